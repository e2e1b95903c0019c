#!/usr/bin/env bash
# usage: benchmarks/keltool.sh [gen_tree.py options]
# keltool.sh: the checksum tool's generate over a generated tree: the tree of
# gen_tree.py (its default, about 1.2 GB, unless options are given) is put
# into an ext4 image, which keltool mounts read-only from a loop device as a
# snapshot, hashes and stores a row per folder and file (each row committed
# on its own). Prints the seconds, MB/s of file data and rows per second.
# Needs root (loop device, mount, a mount namespace over /opt).
#
# The tree generator is ../shared/bench/gen_tree.py beside the checkout when
# it is there, else benchmarks/gen_tree.py (KP_GEN_TREE names another). Tree,
# image and install folder go to a fresh folder under KP_BENCH_TMP (default
# build/), removed at the end.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
src=$PWD
if [ "$(id -u)" -ne 0 ]; then
    echo "keltool.sh: needs root (loop device and mount)" >&2
    exit 2
fi
gen=${KP_GEN_TREE:-}
if [ -z "$gen" ]; then
    gen=$src/../shared/bench/gen_tree.py
    [ -f "$gen" ] || gen=$src/benchmarks/gen_tree.py
fi
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/keltool.XXXXXX")
loop=
cleanup() {
    [ -z "$loop" ] || losetup -d "$loop" || true
    rm -rf "$out"
}
trap cleanup EXIT

python3 "$gen" "$out/tree" "$@" >/dev/null
bytes=$(find "$out/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
kib=$(du -sk "$out/tree" | cut -f1)
# Room for the file system's own blocks and inodes beside the data.
size=$((kib + kib / 5 + 65536))
mkfs.ext4 -q -d "$out/tree" "$out/snap.img" "${size}K" >/dev/null
rm -rf "$out/tree"
loop=$(losetup -f --show -r "$out/snap.img")
mkdir -p "$out/opt/quenapps/fileward/validation" "$out/asset"

# In a mount namespace of its own, the install folder over /opt. The image
# was just written: much of it may still be in the page cache.
unshare -m --propagation private bash -c '
    set -euo pipefail
    mount --bind "$1/opt" /opt
    start=$(date +%s.%N)
    python3 "$2/tools/keltool.py" -a DFA_SI_OPERATION=generate -a DFA_SI_SNAPVOL="$3" -S 1 -c bench \
        "$1/asset" 2>"$1/keltool.err" || { cat "$1/keltool.err" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$start $end" >"$1/times"
    sqlite3 /opt/quenapps/fileward/validation/metadata/1 "select count(*) from filesystem" >"$1/rows"
' keltool "$out" "$src" "$loop"
read -r start end <"$out/times"
rows=$(cat "$out/rows")
awk -v s="$start" -v e="$end" -v b="$bytes" -v r="$rows" 'BEGIN {
    t = e - s
    printf "keltool generate: %d rows, %.1f MB of file data\n", r, b / 1e6
    printf "seconds %.2f  MB/s %.1f  rows/s %.0f\n", t, b / 1e6 / t, r / t
}'
