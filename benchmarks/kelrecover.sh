#!/usr/bin/env bash
# usage: benchmarks/kelrecover.sh [--rounds N] [--quick]
# kelrecover.sh: the agent's recover program restoring a file-based backup
# (Release build) beside cp -a of the same tree, on two trees made by
# ../shared/bench/gen_tree.py: its default tree, and a tree of 200,000 small
# files (--small 200000 --min-bytes 0 --max-bytes 2048 --large 0). Per tree
# kelsave backs the tree up once onto the appliance stand-in (not timed);
# then kelrecover -S <id> -d <fresh folder> and cp -a into a fresh folder,
# each followed by sync, run --rounds times interleaved. Prints the best
# wall seconds, MB/s, files/s and peak RSS (/usr/bin/time -v) of each, and
# checks the restored tree against the source with diff -r.
# The programs keep their install folder in /opt/quenapps/fileward and need
# ::1 in /etc/hosts: the script runs itself again in a mount namespace of its
# own with a private /opt and hosts file (as root).
#
# Options:
#   --rounds N   rounds, the best counts (default 1)
#   --quick      smaller trees (2,000 small files of the default shape, 20,000 tiny ones)
#
# KP_BENCH_BUILD: the Release build folder (default build/rel). KP_BENCH_TMP:
# where trees and appliance folders go (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
rounds=1 quick=0
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "kelrecover.sh runs as root (a private /opt for the programs' install folder)" >&2; exit 2; }
source benchmarks/benchcommon.sh
private_mounts ${args[@]+"${args[@]}"} || { echo "kelrecover.sh: no private mount namespace here" >&2; exit 2; }
build=${KP_BENCH_BUILD:-build/rel}
runs=1
release_build kelsave kelrecover
kelsave="$(cd "$build" && pwd)/bin/kelsave"
kelrecover="$(cd "$build" && pwd)/bin/kelrecover"
gen=../shared/bench/gen_tree.py
[ -f "$gen" ] || gen=benchmarks/gen_tree.py
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/kelrecover.XXXXXX")
trap 'umount -l /opt /etc/hosts 2>/dev/null || true; rm -rf "$out"' EXIT

kel_install "$out"
export ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install"
password=$(printf right | base64)

# bench TREE GEN-ARGS...: one backup, then the rounds of restore and copy.
bench() {
    local tree=$1 root="$out/$1.app" files bytes id
    shift
    python3 "$gen" "$@" "$out/$tree" >/dev/null
    files=$(find "$out/$tree" -type f | wc -l)
    bytes=$(du -sb --apparent-size "$out/$tree" | awk '{ print $1 }')
    kel_appliance "$root"
    export ZQPSTUB_ROOT="$root"
    (cd "$out" && DFA_SI_ZQ_PASSWORD=right "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup \
        -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb "$out/$tree") \
        >"$out/kelsave.out" 2>&1 || { tail -n 20 "$out/kelsave.out" >&2; exit 1; }
    id=$(sed -n 's/.*save set ID: \([0-9]*\),.*/\1/p' "$out/kelsave.out" | tail -n 1)
    [ -n "$id" ] || { echo "kelsave named no backup" >&2; exit 1; }
    local best_r="" rss_r="" best_c="" rss_c="" i line
    for ((i = 0; i < rounds; i++)); do
        rm -rf "$out/restored" "$out/copied"
        sync
        line=$(cd "$out" && measure restore env BXR_MAST=1 sh -c '"$0" "$@" && sync' "$kelrecover" -S "$id" \
            -d "$out/restored" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
            -h "DFA_SI_ZQ_PASSWORD=$password")
        set -- $line
        if [ -z "$best_r" ] || awk -v a="$2" -v b="$best_r" 'BEGIN { exit !(a < b) }'; then best_r=$2 rss_r=$3; fi
        diff -r --no-dereference "$out/$tree" "$out/restored$out/$tree" >/dev/null ||
            { echo "the restored $tree differs from its source" >&2; exit 1; }
        sync
        line=$(measure copy sh -c 'cp -a "$0" "$1" && sync' "$out/$tree" "$out/copied")
        set -- $line
        if [ -z "$best_c" ] || awk -v a="$2" -v b="$best_c" 'BEGIN { exit !(a < b) }'; then best_c=$2 rss_c=$3; fi
    done
    rm -rf "$out/restored" "$out/copied" "$out/$tree" "$root"
    awk -v t="$tree" -v f="$files" -v b="$bytes" -v r="$best_r" -v rr="$rss_r" -v c="$best_c" -v rc="$rss_c" 'BEGIN {
        if (r <= 0) r = 0.01; if (c <= 0) c = 0.01
        printf "%-8s %8d files %9.1f MB | kelrecover %7.2f s %7.1f MB/s %8.0f files/s %6.1f MB RSS | cp -a %7.2f s %7.1f MB/s %8.0f files/s %6.1f MB RSS | %.2fx\n",
            t, f, b / 1e6, r, b / 1e6 / r, f / r, rr / 1024, c, b / 1e6 / c, f / c, rc / 1024, r / c }'
}

echo "kelrecover restore of a kelsave backup (+ sync) beside cp -a (+ sync); best of $rounds"
if [ "$quick" -eq 1 ]; then
    bench default --small 2000 --large 1
    bench tiny --small 20000 --min-bytes 0 --max-bytes 2048 --large 0
else
    bench default
    bench tiny --small 200000 --min-bytes 0 --max-bytes 2048 --large 0
fi
