#!/usr/bin/env bash
# usage: benchmarks/compare.sh TREE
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
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: benchmarks/compare.sh TREE" >&2
    exit 2
fi
tree=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
build=${KP_BENCH_BUILD:-build/rel}
runs=${KP_BENCH_RUNS:-2}
source benchmarks/benchcommon.sh
release_build qmsfdemo
demo="$(cd "$build" && pwd)/bin/qmsfdemo"
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/compare.XXXXXX")
trap 'rm -rf "$out"' EXIT
stream="$out/tree.qmsf"
archive="$out/tree.tar"

# The tree's data is read once first, so that neither side pays for a cold cache.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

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
