# Shared by the benchmark scripts (sourced from the repository root):
# release_build TARGET... configures the Release build in $build when needed
# and builds the targets; measure NAME COMMAND... runs the command $runs
# times with its output in $out/NAME.out and prints "NAME SECONDS KIB", the
# best wall seconds (to the millisecond) and that run's peak RSS
# (/usr/bin/time -v). A failing
# command ends the script with its output. kel_install and kel_appliance set
# up the agent's programs' install folder and an empty appliance stand-in;
# base_programs builds an earlier revision's programs to compare with;
# private_mounts runs the script again in a mount namespace of its own.

# private_mounts ARG...: runs this script again with ARG..., once, in a mount
# namespace of its own (a private /opt and /etc/hosts for the agent's
# programs); returns 1 where none can be made (not root), 0 inside it.
private_mounts() {
    [ "${KP_BENCH_INSIDE:-}" != 1 ] || return 0
    if unshare -m --propagation private true 2>/dev/null; then
        KP_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
    fi
    return 1
}

release_build() {
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON \
              -DKP_BUILD_TESTS=OFF >/dev/null
    fi
    # The machine is shared: at most six jobs, at low priority.
    nice cmake --build "$build" -j 6 -t "$@" >/dev/null
}

# progdir DIR: where a build folder keeps its programs (demo/ in builds from before bin/).
progdir() { if [ -d "$1/bin" ]; then echo "$1/bin"; else echo "$1/demo"; fi; }

# base_programs REV: the Release build of the sources of REV alone (no tests,
# no benchmarks; its fbbdemo and kelsave) in $KP_SAME_BASE/<revision>
# (default /tmp/fbbdemo-base), made when not there yet; its programs' folder
# in $base_dir. Returns 2 with the reason on standard error when it cannot.
base_programs() {
    local rev=$1 full basedir
    full=$(git rev-parse --verify -q "$1^{commit}") || { echo "no revision '$rev'" >&2; return 2; }
    basedir=${KP_SAME_BASE:-/tmp/fbbdemo-base}/${full:0:12}
    if [ ! -x "$(progdir "$basedir/build")/fbbdemo" ] || [ ! -x "$(progdir "$basedir/build")/kelsave" ]; then
        echo "building $rev (${full:0:12}) in $basedir" >&2
        rm -rf "$basedir"
        mkdir -p "$basedir/src"
        git archive "$full" | tar -x -C "$basedir/src" || { echo "cannot unpack $rev" >&2; return 2; }
        cmake -S "$basedir/src" -B "$basedir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_TESTS=OFF \
            -DKP_BUILD_BENCHMARKS=OFF >"$basedir/configure.log" 2>&1 ||
            { tail -n 20 "$basedir/configure.log" >&2; echo "cannot configure $rev" >&2; return 2; }
        nice cmake --build "$basedir/build" -j6 -t fbbdemo kelsave >"$basedir/build.log" 2>&1 ||
            { tail -n 20 "$basedir/build.log" >&2; echo "cannot build $rev" >&2; return 2; }
    fi
    base_dir=$(progdir "$basedir/build")
}

measure() {
    local name=$1 best="" rss="" i t t0 m
    shift
    for ((i = 0; i < runs; i++)); do
        # time's own wall clock counts hundredths: a stat walk of a small
        # tree takes less than that, so the wall time is taken here.
        t0=$(date +%s%N)
        /usr/bin/time -v -o "$out/time" "$@" >"$out/$name.out" 2>&1 || {
            echo "$name failed:" >&2
            tail -n 30 "$out/$name.out" "$out/time" >&2
            exit 1
        }
        t=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        m=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$t rss=$m
        fi
    done
    echo "$name $best $rss"
}

# kel_install DIR: inside a private mount namespace, the agent's install
# folder (install=/opt/quenapps/fileward) on a private /opt kept in DIR/opt,
# with the platform library $kelsave's build made, and an /etc/hosts
# (DIR/hosts) that names ::1 for the library's start-up check.
kel_install() {
    mkdir -p "$1/opt"
    mount --bind "$1/opt" /opt
    install=/opt/quenapps/fileward
    mkdir -p "$install"/{lib,tmp,logs,settings}
    ln -s "$(dirname "$kelsave")/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
    { cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$1/hosts"
    mount --bind "$1/hosts" /etc/hosts
}

# kel_appliance ROOT: an empty appliance stand-in under ROOT (the appliance
# "zq1", its unit "su1", the user "backup" of password "right") and empty
# settings and tmp folders of the install, so no catalogue carries over.
kel_appliance() {
    rm -rf "$1" "$install/settings" "$install/tmp"
    mkdir -p "$1/zq1/su1" "$1/zq1/.zqpstub" "$install/settings" "$install/tmp"
    echo "backup:$(openssl passwd -6 -salt kpsalt12 right):su1" >"$1/zq1/.zqpstub/users"
}
