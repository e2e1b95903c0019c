# Shared by the benchmark scripts (sourced from the repository root):
# release_build TARGET... configures the Release build in $build when needed
# and builds the targets; measure NAME COMMAND... runs the command $runs
# times with its output in $out/NAME.out and prints "NAME SECONDS KIB", the
# best wall seconds and that run's peak RSS (/usr/bin/time -v). A failing
# command ends the script with its output.

release_build() {
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON \
              -DKP_BUILD_TESTS=OFF >/dev/null
    fi
    # The machine is shared: at most six jobs, at low priority.
    nice cmake --build "$build" -j 6 -t "$@" >/dev/null
}

measure() {
    local name=$1 best="" rss="" i t m
    shift
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -v -o "$out/time" "$@" >"$out/$name.out" 2>&1 || {
            echo "$name failed:" >&2
            tail -n 30 "$out/$name.out" "$out/time" >&2
            exit 1
        }
        t=$(awk -F': ' '/Elapsed \(wall clock\)/ {
                n = split($2, p, ":"); s = 0
                for (k = 1; k <= n; k++) s = s * 60 + p[k]
                print s }' "$out/time")
        m=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$t rss=$m
        fi
    done
    echo "$name $best $rss"
}
