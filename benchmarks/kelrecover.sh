#!/usr/bin/env bash
# usage: benchmarks/kelrecover.sh [--rounds N] [--quick] [--scale]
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
# With --scale, instead, each beside GNU tar in the same run (every step +
# sync, once): a tree of 100,000 files of 0 to 2 KiB, backed up by kelsave,
# restored whole (against tar -xf of its archive) and by an -I list naming
# all its 100,000 files; then one folder of 1,000,000 such files: kelsave's
# full (against tar -cf), its unchanged incremental (against tar -g with the
# full's snapshot file), its whole restore (against tar -xf) and a restore by
# an -I list of all 1,000,000 names, each with its peak RSS. Every line names
# the file system of the trees and the load average when it was measured.
#
# Options:
#   --rounds N   rounds, the best counts (default 1)
#   --quick      smaller trees (2,000 small files of the default shape, 20,000 tiny ones;
#                with --scale 10,000 files and a folder of 100,000)
#   --scale      the restores by -I lists and the folder of 1,000,000 entries (above)
#
# KP_BENCH_BUILD: the Release build folder (default build/rel). KP_BENCH_TMP:
# where trees and appliance folders go (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
rounds=1 quick=0 scale=0
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --scale) scale=1; shift ;;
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

# ratio NAME OURS TARS: one line of a --scale step, ours beside tar's (the
# "name seconds KiB" lines of measure), with the file system and the load.
ratio() {
    local o t
    read -r -a o <<<"$2"
    read -r -a t <<<"$3"
    awk -v n="$1" -v os="${o[1]}" -v ok="${o[2]}" -v ts="${t[1]}" -v tk="${t[2]}" -v fs="$fstype" \
        -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
        printf "%-34s %8.2f s %8.1f MB RSS | tar %7.2f s %6.1f MB RSS | %5.2fx tar | %s, load %s\n",
            n, os, ok / 1024, ts, tk / 1024, (ts > 0 ? os / ts : 0), fs, load }'
}

# listfiles TREE: every file (and empty folder) of the tree by its absolute path, one a line.
listfiles() { find "$out/$1" -type f -o -type d -empty >"$out/$1.list"; }

# krestore NAME TREE ID [ARG...]: kelrecover restores backup ID into a fresh
# folder (+ sync), measured; the restored tree is compared with its source.
krestore() {
    local name=$1 tree=$2 id=$3 line
    shift 3
    rm -rf "$out/restored"
    sync
    line=$(cd "$out" && measure "$name" env BXR_MAST=1 sh -c '"$0" "$@" && sync' "$kelrecover" -S "$id" \
        -d "$out/restored" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
        -h "DFA_SI_ZQ_PASSWORD=$password" "$@")
    diff -r --no-dereference "$out/$tree" "$out/restored$out/$tree" >"$out/diff.out" 2>&1 ||
        { head -n 5 "$out/diff.out" "$out/$name.out" >&2; echo "the restored $tree differs from its source" >&2; exit 1; }
    rm -rf "$out/restored"
    echo "$line"
}

# untar NAME TREE: tar -xf of the tree's archive into a fresh folder (+ sync), measured.
untar() {
    rm -rf "$out/untarred"
    sync
    measure "$1" sh -c 'mkdir "$0" && tar -xf "$1" -C "$0" && sync' "$out/untarred" "$out/$2.tar"
    rm -rf "$out/untarred"
}

# ksave TREE [incr]: kelsave's backup of the tree (+ sync), measured: the
# measure line in $kline, the backup's id in $id.
ksave() {
    local level=() pre=(env DFA_SI_ZQ_PASSWORD=right)
    # A level is taken from the command line only in a run the managing service started.
    [ "${2:-}" != incr ] || level=(-l incr) pre+=(BXR_MAST=1)
    sync
    kline=$(cd "$out" && measure "kelsave${2:-}" "${pre[@]}" sh -c '"$0" "$@" && sync' \
        "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
        -a DFA_SI_TECHNOLOGY=fbb ${level[@]+"${level[@]}"} "$out/$1")
    id=$(sed -n 's/.*save set ID: \([0-9]*\),.*/\1/p' "$out/kelsave${2:-}.out" | tail -n 1)
    [ -n "$id" ] || { echo "kelsave named no backup of $1" >&2; exit 1; }
}

# scale LISTED FOLDER: the --scale steps, a tree of LISTED files and a folder of FOLDER.
scale() {
    local t=list a b full n
    # This folder's generator: the one folder of the second tree needs its --per-dir.
    python3 benchmarks/gen_tree.py --small "$1" --min-bytes 0 --max-bytes 2048 --large 0 "$out/$t" >/dev/null
    fstype=$(df --output=fstype "$out/$t" | tail -n 1)
    listfiles "$t"
    n=$(wc -l <"$out/$t.list")
    kel_appliance "$out/$t.app"
    export ZQPSTUB_ROOT="$out/$t.app"
    tar -cf "$out/$t.tar" -C "$out/$t" .
    ksave "$t"
    a=$(krestore whole "$t" "$id")
    b=$(untar untar "$t")
    ratio "restore, $1 files, whole" "$a" "$b"
    a=$(krestore listed "$t" "$id" -I "$out/$t.list")
    b=$(untar untar "$t")
    ratio "restore, same, -I of $n names" "$a" "$b"
    rm -rf "${out:?}/$t" "$out/$t.app" "$out/$t.tar" "$out/$t.list"
    t=folder
    python3 benchmarks/gen_tree.py --small "$2" --per-dir "$2" --min-bytes 0 --max-bytes 2048 --large 0 "$out/$t" >/dev/null
    listfiles "$t"
    n=$(wc -l <"$out/$t.list")
    kel_appliance "$out/$t.app"
    export ZQPSTUB_ROOT="$out/$t.app"
    ksave "$t"
    full=$id
    b=$(measure tarfull sh -c 'tar -cf "$0" -g "$1" -C "$2" . && sync' "$out/$t.tar" "$out/$t.snar" "$out/$t")
    ratio "full, a folder of $2 entries" "$kline" "$b"
    cp "$out/$t.snar" "$out/$t.snar1"
    ksave "$t" incr
    b=$(measure tarincr sh -c 'tar -cf "$0" -g "$1" -C "$2" . && sync' "$out/$t.1.tar" "$out/$t.snar1" "$out/$t")
    ratio "unchanged incremental, same" "$kline" "$b"
    a=$(krestore whole "$t" "$full")
    b=$(untar untar "$t")
    ratio "restore, same, whole" "$a" "$b"
    a=$(krestore listed "$t" "$full" -I "$out/$t.list")
    b=$(untar untar "$t")
    ratio "restore, same, -I of $n names" "$a" "$b"
    rm -rf "${out:?}/$t" "$out/$t.app" "$out/$t".*tar "$out/$t".snar* "$out/$t.list"
}

if [ "$scale" -eq 1 ]; then
    echo "kelrecover and kelsave at scale beside GNU tar, each step + sync, once"
    if [ "$quick" -eq 1 ]; then scale 10000 100000; else scale 100000 1000000; fi
    exit 0
fi

echo "kelrecover restore of a kelsave backup (+ sync) beside cp -a (+ sync); best of $rounds"
if [ "$quick" -eq 1 ]; then
    bench default --small 2000 --large 1
    bench tiny --small 20000 --min-bytes 0 --max-bytes 2048 --large 0
else
    bench default
    bench tiny --small 200000 --min-bytes 0 --max-bytes 2048 --large 0
fi
