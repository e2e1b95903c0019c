#!/usr/bin/env bash
# compare.sh TREE: runs qmsfdemo capture, list and verify and GNU tar's
# create (then fsync of the archive), list (-tvf) and compare (-df) on the
# same tree, one after another, and prints wall seconds, peak RSS and the
# ratio ours/tar in one table. Each step runs KP_BENCH_RUNS times (default
# 2) and the best run counts, since the machine may be busy.
#
# The Release build is in KP_BENCH_BUILD (default build/rel; configured and
# built here when needed). Stream and archive go to a fresh folder under
# KP_BENCH_TMP (default build/), best on the same disk as the tree; it is
# removed at the end.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: benchmarks/compare.sh TREE" >&2
    exit 2
fi
tree=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
build=${KP_BENCH_BUILD:-build/rel}
runs=${KP_BENCH_RUNS:-2}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON \
          -DKP_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -t qmsfdemo >/dev/null
demo="$PWD/$build/demo/qmsfdemo"
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/compare.XXXXXX")
trap 'rm -rf "$out"' EXIT
stream="$out/tree.qmsf"
archive="$out/tree.tar"

# The tree's data is read once first, so that neither side pays for a cold cache.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

# measure NAME COMMAND...: the best wall seconds and that run's peak RSS
# (KiB) of the command, as "NAME SECONDS KIB". Output goes to /dev/null; a
# failing command ends the script.
measure() {
    local name=$1 best="" rss="" i t m
    shift
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -v -o "$out/time" "$@" >/dev/null 2>"$out/err" || {
            echo "$name failed:" >&2
            cat "$out/err" "$out/time" >&2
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

# tar's create is timed with the fsync of its archive, as the capture fsyncs its stream.
tarcreate() { tar -cf "$archive" -C "$tree" . && sync "$archive"; }
export -f tarcreate
export archive tree

results=()
results+=("$(measure capture "$demo" capture "$tree" "$stream")")
results+=("$(measure tar-create bash -c tarcreate)")
results+=("$(measure list "$demo" list "$stream")")
results+=("$(measure tar-list tar -tvf "$archive")")
results+=("$(measure verify "$demo" verify "$tree" "$stream")")
results+=("$(measure tar-compare tar -df "$archive" -C "$tree")")

printf '%s: %s files, %s\n' "$tree" "$(find "$tree" -type f | wc -l)" "$(du -sh "$tree" | cut -f1)"
printf '%-8s %10s %10s %12s %12s %8s %8s\n' step ours_s tar_s ours_rss_MB tar_rss_MB time_x rss_x
for pair in "capture tar-create" "list tar-list" "verify tar-compare"; do
    set -- $pair
    ours=$(printf '%s\n' "${results[@]}" | awk -v n="$1" '$1 == n')
    theirs=$(printf '%s\n' "${results[@]}" | awk -v n="$2" '$1 == n')
    awk -v o="$ours" -v t="$theirs" 'BEGIN {
        split(o, a, " "); split(t, b, " ")
        printf "%-8s %10.2f %10.2f %12.1f %12.1f %8.2f %8.2f\n", a[1], a[2], b[2], a[3] / 1024, b[3] / 1024,
               (b[2] > 0 ? a[2] / b[2] : 0), (b[3] > 0 ? a[3] / b[3] : 0) }'
done
