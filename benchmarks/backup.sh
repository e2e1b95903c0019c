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
# Each run starts from its own appliance folder state, so it runs once.
runs=1
source benchmarks/benchcommon.sh
release_build fbbdemo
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
