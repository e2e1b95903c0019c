#!/usr/bin/env bash
# backup.sh [TREE]: a full file-based backup of TREE onto the local-folder
# appliance stand-in, then an unchanged incremental of it, both by fbbdemo
# from a Release build; prints wall seconds, files/s, MB/s and peak RSS
# (/usr/bin/time -v) of each. Without TREE a tree of 20,008 files and about
# 1.2 GB is generated first (gen_tree.py) and removed at the end.
#
# KP_BENCH_BUILD: the Release build folder (default build/rel; configured and
# built here when needed). KP_BENCH_TMP: where the appliance folder (and a
# generated tree) go (default build/), best on the disk of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KP_BENCH_BUILD:-build/rel}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON \
          -DKP_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -t fbbdemo >/dev/null
demo="$PWD/$build/demo/fbbdemo"
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/backup.XXXXXX")
trap 'rm -rf "$out"' EXIT

if [ $# -ge 1 ]; then
    tree=$(cd "$1" && pwd)
else
    tree="$out/tree"
    python3 benchmarks/gen_tree.py "$tree" >/dev/null
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
# The tree's data is read once first, so the full backup does not pay for a cold cache.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

# measure NAME COMMAND...: "NAME SECONDS KIB" of one run; a failing command ends the script.
measure() {
    local name=$1 t m
    shift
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
    echo "$name $t $m"
}

appliance="$out/appliance"
mkdir -p "$appliance"
results=()
results+=("$(measure full "$demo" backup "$tree" "$appliance")")
results+=("$(measure incremental "$demo" backup "$tree" "$appliance" --incremental)")
"$demo" verify "$tree" "$appliance" >/dev/null

printf '%s: %s files, %s bytes\n' "$tree" "$files" "$bytes"
printf '%-12s %9s %10s %9s %8s\n' run seconds files/s MB/s rss_MB
for r in "${results[@]}"; do
    set -- $r
    awk -v n="$1" -v t="$2" -v m="$3" -v f="$files" -v b="$bytes" 'BEGIN {
        if (t <= 0) t = 0.01
        printf "%-12s %9.2f %10.0f %9.1f %8.1f\n", n, t, f / t, b / 1e6 / t, m / 1024 }'
done
