#!/usr/bin/env bash
# usage: benchmarks/backup.sh [--tiny N] [--small N] [--large N] [--mixed-small N] [--mixed-large N]
#                              [--check-pairs N] [--check-chain N] [--rounds N] [--no-profile]
#                              [--no-strace] [--tenfold] [--folder N]
# backup.sh [options]: the one benchmark of backup and restore. The engine's
# file-based backup (fbbdemo), the agent's backup program kelsave and its
# recover program kelrecover (Release build) side by side with GNU tar in one
# run, on three generated trees (gen_tree.py): a tiny tree of small files, a
# default-shaped tree of small and large files and a mixed tree of a few
# thousand small files beside two large ones. Per tree and program: a full
# backup against tar -cf + sync; a restore of that full into a fresh folder
# against tar -xf + sync and cp -a + sync (fbbdemo restores its own backup,
# kelrecover restores kelsave's; each checked with diff -r); an unchanged
# incremental against its full and against a stat walk of the same tree in
# the same round (find -printf of size, times, mode and owner, the cache warm
# as for the backup), with the space it adds to the appliance folder; the
# stored-data check's cost: unchanged incrementals at the default
# --verify-runs beside ones with --verify-runs=0 (the check off), in pairs
# from copies of the same full, alternated, the cost as % of the one at the
# default (goal < 10 %), and the same over a chain of as many incrementals as
# the default rotation takes to read everything once (each run reads back its
# turn's share of the shared files: the share, and so the cost, changes from
# run to run), the cost of the whole chain and of its dearest run; an
# incremental after 1 % of the files changed
# against its full and against the stat walk, with the blocks it adds against the changed files' bytes
# + 8 KiB a changed file. Every incremental's row names the stat walk of the
# same round (goal <= 3x the walk). On the default
# tree fbbdemo then runs four more unchanged incrementals (five in a row, the
# fifth against the first), and each program's full backup runs once idle and
# once beside a CPU-bound load on the same CPUs (two busy loops a CPU, both
# runs pinned to the same CPUs with taskset: KP_BENCH_LOAD_CPUS, default the
# first four; KP_BENCH_LOAD_LOOPS busy loops instead). Every backup is
# verified: fbbdemo's by fbbdemo, kelsave's newest by a restore of
# kelrecover compared with diff -r (kelsave runs at its own container size). Four folders that
# together hold as much as the default tree are backed up by kelsave in one
# run of a work order naming the four, against four kelsave runs one after
# another (each restored by kelrecover and compared, untimed). One folder
# of --folder entries of 0 to 2 KiB: kelsave's full and its unchanged
# incremental against GNU tar's listed incremental of the same folder (tar
# -g with a copy of its full's snapshot file, + sync) and the stat walk
# (goal <= 3x tar -g), the newest restored and compared. With
# --tenfold, a tree ten times the tiny one is backed up (full and unchanged
# incremental) and restored once by each program, for its peak RSS.
# Prints the load, the file system type of the trees and of the appliance
# folders and whether the latter shares blocks (a cp --reflink=always
# there), the tiny tree's full backups beside tar -cf + sync of the same
# round (wall and CPU seconds, user + sys, and their ratios to tar's, a line
# a round with the file system and the load average, then the medians),
# then one table of the goals: each step for each tree and program
# with its figure, its goal and whether it is met; then wall seconds and
# peak RSS (/usr/bin/time -v) of every run beside tar and cp -a, and the
# highest peak RSS of any run. The space an unchanged incremental adds is
# given twice, each as % of the tree's bytes and as bytes a file: as blocks
# in use (what du adds up for the appliance folder, without
# --apparent-size, where its file system shares no blocks; what df says the
# file system gained where it does, since du counts a shared block once per
# file there) and as the apparent size (du --apparent-size). Each
# measurement is the median of --rounds rounds run interleaved. The goals
# against other backup products are not measured: none is run here.
# kelsave and kelrecover keep their install folder in /opt/quenapps/fileward
# and need ::1 in /etc/hosts: the script runs itself again in a mount
# namespace of its own with a private /opt and hosts file (as root; elsewhere
# their rows are left out, saying so). benchmarks/kelrecover.sh measures
# kelrecover's restores alone.
#
# Options (defaults keep the run to a few minutes):
#   --tiny N        files of the tiny tree, 0 to 2 KiB (default 20000)
#   --small N       small files of the default tree, 1 to 64 KiB (default 4000)
#   --large N       64 MiB files of the default tree (default 2)
#   --mixed-small N small files of the mixed tree, 1 to 64 KiB (default 5000)
#   --mixed-large N 64 MiB files of the mixed tree (default 2)
#   --check-pairs N pairs of unchanged incrementals (check at the default, check off) a
#                   tree, program and round (default 3; 0 leaves the check's rows out)
#   --check-chain N two chains of N unchanged incrementals of fbbdemo a tree and round, check
#                   at the default and off, by turns (default 10, a whole turn of the default
#                   rotation; 0 leaves them out)
#   --rounds N      rounds, the median counts (default 1)
#   --no-profile    leave out the profile of the file index's and the digest's share (below)
#   --no-strace     leave out the system calls a file (below; at the goal sizes they take
#                   a quarter of an hour under strace)
#   --folder N      entries of the one folder (default 100000; 0 leaves it out)
#   --tenfold       also back up and restore a tree of ten times --tiny files, once,
#                   for the peak RSS goal (200,000 files by default; 2 million at the
#                   goal sizes)
# With perf on the path (and not --no-profile), one more full backup of the
# tiny tree and its 1 % incremental, and one more full backup of the default
# tree and its unchanged incremental, run under perf (call graphs, 250 Hz, not
# timed); the share of CPU samples whose call chain passes through the file
# index (file_index_*) and the share that passes through the content digest
# (lowhash_*, SHA-1: the content hash) are printed.
# With strace on the path (and not --no-strace), one more full backup of the
# tiny tree and its restore run under strace -c -f (not timed): the system
# calls a file of each, with the calls made most, are printed (without
# strace, one line says so).
# The containers, metadata files and index dumps of this build against an
# earlier one: benchmarks/same_output.sh (a check of its own, not run here).
# The sizes the goals are stated for: --tiny 200000 --small 20000 --large 8 --mixed-small 5000
# --mixed-large 2 --folder 1000000 --rounds 3 (and --tiny 50000 for the 1 % row of 50,000 small files).
#
# KP_BENCH_BUILD: the Release build folder (default build/rel; configured and
# built here when needed; an older checkout's build folder works too: only the
# programs' long-standing commands are used). KP_BENCH_TMP: where trees,
# archives, the agent's temporary folders (fbbdemo --temp: its cache of the
# newest metadata file) and appliance folders go (default build/).
# KP_BENCH_APP: where the appliance folders go instead (default: with the
# trees); put it on a file system that shares blocks (XFS with reflink, btrfs)
# to see the appliance folder's growth as it is there (the agent's temporary
# folders stay with the trees, so the growth is the appliance's alone), e.g. a
# loop-mounted image:
#   truncate -s 20G x.img && mkfs.xfs -m reflink=1 x.img && mount -o loop x.img /mnt/x
#   KP_BENCH_APP=/mnt/x benchmarks/backup.sh
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
tiny=20000 small=4000 large=2 msmall=5000 mlarge=2 pairs=3 chain=10 rounds=1 profile=1 calls=1 tenfold=0 folder=100000
while [ $# -gt 0 ]; do
    case "$1" in
    --tiny) tiny=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --large) large=$2; shift 2 ;;
    --mixed-small) msmall=$2; shift 2 ;;
    --mixed-large) mlarge=$2; shift 2 ;;
    --check-pairs) pairs=$2; shift 2 ;;
    --check-chain) chain=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --no-profile) profile=0; shift ;;
    --no-strace) calls=0; shift ;;
    --tenfold) tenfold=1; shift ;;
    --folder) folder=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
    esac
done
build=${KP_BENCH_BUILD:-build/rel}
runs=1
source benchmarks/benchcommon.sh
release_build fbbdemo kelsave kelrecover
demo="$(cd "$build" && pwd)/bin/fbbdemo"
kelsave="$(cd "$build" && pwd)/bin/kelsave"
kelrecover="$(cd "$build" && pwd)/bin/kelrecover"
# An older checkout's build keeps the programs where they were then.
if [ ! -x "$demo" ] && [ -x "$build/demo/fbbdemo" ]; then
    demo="$(cd "$build" && pwd)/demo/fbbdemo"
    kelsave="$(cd "$build" && pwd)/demo/kelsave"
    kelrecover="$(cd "$build" && pwd)/kelrecover"
fi
private_mounts ${args[@]+"${args[@]}"} || {
    echo "no private mount namespace here (needs root): the kelsave and kelrecover rows are left out" >&2
    kelsave=""
}
started=$SECONDS uptime0=$(uptime | sed "s/^ *//")
tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/backup.XXXXXX")
apps=$out
if [ -n "${KP_BENCH_APP:-}" ]; then
    mkdir -p "$KP_BENCH_APP"
    apps=$(mktemp -d "$KP_BENCH_APP/backup-app.XXXXXX")
fi
loadpids=()
stopload() {
    local p
    for p in ${loadpids[@]+"${loadpids[@]}"}; do kill "$p" 2>/dev/null || :; done
    for p in ${loadpids[@]+"${loadpids[@]}"}; do wait "$p" 2>/dev/null || :; done
    loadpids=()
}
trap 'stopload; rm -rf "$out" "$apps"; [ -z "$kelsave" ] || umount -l /opt /etc/hosts 2>/dev/null || true' EXIT

# The CPUs of the load row: the first four this process may use, unless set.
if [ -n "${KP_BENCH_LOAD_CPUS:-}" ]; then
    loadcpus=$KP_BENCH_LOAD_CPUS
else
    loadcpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:4]))')
fi
nloadcpus=$(python3 -c 'import sys
n = 0
for p in sys.argv[1].split(","):
    a, _, b = p.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$loadcpus")
# Two busy loops a CPU: the backup's threads then get a third of each CPU,
# where a run that yields the processor per file waits behind the loops.
loadloops=${KP_BENCH_LOAD_LOOPS:-$((2 * nloadcpus))}
# The busy loops of the load row, pinned there.
startload() {
    local i
    for ((i = 0; i < loadloops; i++)); do
        taskset -c "$loadcpus" sh -c 'while :; do :; done' &
        loadpids+=($!)
    done
}

# kelsave_full T: kelsave's full backup of $tree (tree T) on a fresh install,
# noted as T.kfull; the backup's id in $kid.
kelsave_full() {
    kelsave_fresh "$1"
    readall "$tree"
    sync
    m=$(kelsave_measure kfull "$1") || exit 1
    note "$1.kfull" "$m"
    notecpu "$1.kfull"
    kid=$(sed -n 's/.*save set ID: \([0-9]*\),.*/\1/p' "$out/kfull.out" | tail -n 1)
    [ -n "$kid" ] || { echo "kelsave named no backup of $1" >&2; exit 1; }
    sync
}

# kelsave's install folder, the stand-in's user and the data target.
if [ -n "$kelsave" ]; then
    kel_install "$out"
    export ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
    # kelsave's own container size: the trees stay below it, so each backup is
    # one container, which fbbdemo's verify reads.
    ktarget=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
    kpassword=$(printf right | base64)
fi
# kelsave_fresh TREE: an empty stand-in appliance and catalogue for TREE.
kelsave_fresh() { kel_appliance "$apps/$1.kel"; }
# kelsave_measure NAME TREE [incr] [PREFIX...]: one kelsave backup of TREE,
# measured; the prefix (such as taskset) runs it.
kelsave_measure() {
    local name=$1 tree=$2 pre=() level=()
    if [ "${3:-}" = incr ]; then
        # A level is taken from the command line only in a run the managing
        # service started.
        pre=(env BXR_MAST=1)
        level=(-l incr)
    fi
    shift 2
    [ $# -eq 0 ] || shift
    (cd "$out" && export ZQPSTUB_ROOT="$apps/$tree.kel" &&
        measure "$name" "$@" ${pre[@]+"${pre[@]}"} "$kelsave" "${ktarget[@]}" ${level[@]+"${level[@]}"} "$out/$tree")
}
# kelsave_restores APPLIANCE FOLDER WHAT: kelrecover restores kelsave's
# newest backup of FOLDER from the stand-in APPLIANCE (untimed), which must
# equal FOLDER; WHAT names the backup in a failure.
kelsave_restores() {
    local id
    id=$(sqlite3 "$install/settings/fwdb.rec" \
        "select transactionId from tbl_backups where SavesetName = '$2' order by endTime;" | tail -n 1)
    [ -n "$id" ] || { echo "the catalogue names no backup of $3" >&2; exit 1; }
    rm -rf "$out/check.rest"
    (cd "$out" && export ZQPSTUB_ROOT="$1" && env BXR_MAST=1 "$kelrecover" -S "$id" \
        -d "$out/check.rest" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
        -h "DFA_SI_ZQ_PASSWORD=$kpassword") >"$out/check.rest.out" 2>&1 ||
        { tail -n 5 "$out/check.rest.out" >&2; echo "the restore of $3 failed" >&2; exit 1; }
    diff -r --no-dereference "$2" "$out/check.rest$2" >/dev/null ||
        { echo "the restore of $3 differs from it" >&2; exit 1; }
    rm -rf "$out/check.rest"
}
# kelsave_verify TREE: kelsave's newest backup of TREE restores equal.
# fbbdemo's verify reads only backups of container size 0, and kelsave runs
# here at its own.
kelsave_verify() { kelsave_restores "$apps/$1.kel" "$out/$1" "kelsave's newest backup of $1"; }
# kelrecover_measure NAME TREE ID DEST: kelrecover restores kelsave's backup
# ID of TREE into the fresh folder DEST (+ sync), measured; DEST then holds
# the tree under its full path.
kelrecover_measure() {
    (cd "$out" && export ZQPSTUB_ROOT="$apps/$2.kel" &&
        measure "$1" env BXR_MAST=1 sh -c '"$0" "$@" && sync' "$kelrecover" -S "$3" -d "$4" \
            -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$kpassword")
}

# Bytes in use on the file system of a folder (shared blocks count once).
fsused() { df -P -B1 "$1" | awk 'NR == 2 { print $3 }'; }
# Bytes of the blocks the files of a folder occupy (shared blocks count per file).
duused() { du -s -B1 "$1" | awk '{ print $1 }'; }
# Bytes the files of a folder hold by their sizes (du --apparent-size).
apused() { du -s -b "$1" | awk '{ print $1 }'; }
# Seconds and KiB of one measure line.
secs() { set -- $1; echo "$2"; }
kib() { set -- $1; echo "$3"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
readall() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }

# Whether the appliance folders' file system shares blocks of copied files.
head -c 65536 /dev/urandom >"$apps/.reflink-probe"
if cp --reflink=always "$apps/.reflink-probe" "$apps/.reflink-copy" 2>/dev/null; then
    shares=yes
else
    shares=no
fi
rm -f "$apps/.reflink-probe" "$apps/.reflink-copy"

trees=(tiny default mixed)
python3 benchmarks/gen_tree.py "$out/tiny" --small "$tiny" --min-bytes 0 --max-bytes 2048 --large 0 >/dev/null
python3 benchmarks/gen_tree.py "$out/default" --small "$small" --large "$large" >/dev/null
python3 benchmarks/gen_tree.py "$out/mixed" --small "$msmall" --large "$mlarge" --seed 77 >/dev/null
declare -A fig
for t in "${trees[@]}"; do
    fig[$t.files]=$(find "$out/$t" -type f | wc -l)
    fig[$t.bytes]=$(find "$out/$t" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
    fig[$t.mb]=$(awk -v b="${fig[$t.bytes]}" 'BEGIN { printf "%.0f", b / 1e6 }')
done

# One entry per measurement: "seconds kib" of each round.
declare -A got
note() { got[$1]="${got[$1]:-} $(secs "$2"):$(kib "$2")"; }
# The CPU seconds (user + sys, children counted) of the run just measured
# (measure's last run: this script measures each once), a value per round;
# and the load average then.
declare -A cpu
notecpu() {
    cpu[$1]="${cpu[$1]:-} $(awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $2 }
        END { printf "%.2f", s }' "$out/time")"
    cpu[$1.load]="${cpu[$1.load]:-}|$(cut -d' ' -f1-3 /proc/loadavg)"
}
# used FOLDER: "du df apparent" bytes of the folder now.
used() { sync; echo "$(duused "$1") $(fsused "$1") $(apused "$1")"; }
# growth KEY FOLDER BEFORE: the folder's growth in bytes since BEFORE (what
# used printed), by du, by df and by its apparent size.
growth() {
    local du fs ap du0 fs0 ap0
    read -r du fs ap <<<"$(used "$2")"
    read -r du0 fs0 ap0 <<<"$3"
    got[$1.du]="${got[$1.du]:-} $((du - du0))"
    got[$1.fs]="${got[$1.fs]:-} $((fs - fs0))"
    got[$1.ap]="${got[$1.ap]:-} $((ap - ap0))"
}

# The engine reads its settings from HOME/.kelsave too (kelsave after its
# install folder's file): an empty one runs the check at its default, the
# other turns it off.
mkdir -p "$out/home.def" "$out/home.off"
echo "--verify-runs=0" >"$out/home.off/.kelsave"
# checkpairs TREE: $pairs pairs of fbbdemo's unchanged incrementals, each
# from a copy of the full (TREE.snap, TREE.snapagent) on the same file
# system, check off then at the default, noted as TREE.chko and TREE.chkd.
checkpairs() {
    local i mode capp=$apps/$1.chk.app cagent=$out/$1.chk.agent
    for ((i = 0; i < pairs; i++)); do
        for mode in off def; do
            rm -rf "$capp" "$cagent"
            cp -a "$apps/$1.snap" "$capp"
            [ ! -d "$out/$1.snapagent" ] || cp -a "$out/$1.snapagent" "$cagent"
            readall "$out/$1"
            sync
            note "$1.chk${mode:0:1}" "$(measure "chk$mode" env HOME="$out/home.$mode" "$demo" backup "$out/$1" \
                "$capp" --incremental --temp "$cagent")"
        done
    done
    rm -rf "$capp" "$cagent"
    checkchain "$1"
    rm -rf "$apps/$1.snap" "$out/$1.snapagent"
}
# checkchain TREE: the rotating read-back turns with the run's number in the
# chain: two chains of $chain unchanged incrementals of fbbdemo from copies of
# the full, one with the check off and one at the default, run by turns, each
# run noted by its number (TREE.cco.I, TREE.ccd.I).
checkchain() {
    local i mode
    [ "$chain" -gt 0 ] || return 0
    for mode in off def; do
        rm -rf "$apps/$1.cc$mode" "$out/$1.cc$mode.agent"
        cp -a "$apps/$1.snap" "$apps/$1.cc$mode"
        [ ! -d "$out/$1.snapagent" ] || cp -a "$out/$1.snapagent" "$out/$1.cc$mode.agent"
    done
    for ((i = 1; i <= chain; i++)); do
        for mode in off def; do
            readall "$out/$1"
            sync
            note "$1.cc${mode:0:1}.$i" "$(measure "cc$mode" env HOME="$out/home.$mode" "$demo" backup "$out/$1" \
                "$apps/$1.cc$mode" --incremental --temp "$out/$1.cc$mode.agent")"
        done
    done
    rm -rf "$apps/$1.ccoff" "$apps/$1.ccdef" "$out/$1.ccoff.agent" "$out/$1.ccdef.agent"
}
# kelsave's pairs likewise, from copies of the stand-in and of the install
# folder's catalogue and tmp as they were after its full (TREE.ksnap):
# noted as TREE.kchko and TREE.kchkd; the run's own chain is put back after.
kelsave_snap() {
    rm -rf "$apps/$1.ksnap" "$out/$1.ksnapset" "$out/$1.ksnaptmp"
    cp -a "$apps/$1.kel" "$apps/$1.ksnap"
    cp -a "$install/settings" "$out/$1.ksnapset"
    cp -a "$install/tmp" "$out/$1.ksnaptmp"
}
kelsave_pairs() {
    local i mode m
    mv "$apps/$1.kel" "$apps/$1.kmain"
    mv "$install/settings" "$out/$1.kmainset"
    mv "$install/tmp" "$out/$1.kmaintmp"
    for ((i = 0; i < pairs; i++)); do
        for mode in off def; do
            rm -rf "$apps/$1.kel" "$install/settings" "$install/tmp"
            cp -a "$apps/$1.ksnap" "$apps/$1.kel"
            cp -a "$out/$1.ksnapset" "$install/settings"
            cp -a "$out/$1.ksnaptmp" "$install/tmp"
            readall "$out/$1"
            sync
            m=$(kelsave_measure "kchk$mode" "$1" incr env HOME="$out/home.$mode") || exit 1
            note "$1.kchk${mode:0:1}" "$m"
        done
    done
    rm -rf "$apps/$1.kel" "$install/settings" "$install/tmp" "$apps/$1.ksnap" "$out/$1.ksnapset" "$out/$1.ksnaptmp"
    mv "$apps/$1.kmain" "$apps/$1.kel"
    mv "$out/$1.kmainset" "$install/settings"
    mv "$out/$1.kmaintmp" "$install/tmp"
}

for ((r = 0; r < rounds; r++)); do
    for t in "${trees[@]}"; do
        tree="$out/$t" app="$apps/$t.app" agent="$out/$t.agent"
        rm -rf "$app" "$agent" "$out/$t.tar" "$out/$t.rest" "$out/$t.krest" "$out/$t.untar"
        mkdir -p "$app"
        readall "$tree"
        sync # what earlier steps left to write is charged to none of the measurements
        note "$t.tar" "$(measure tar sh -c "tar -cf '$out/$t.tar' -C '$tree' . && sync")"
        notecpu "$t.tar"
        readall "$tree"
        sync
        note "$t.full" "$(measure full "$demo" backup "$tree" "$app" --temp "$agent")"
        notecpu "$t.full"
        sync
        if [ -n "$kelsave" ]; then
            kelsave_full "$t"
        fi
        note "$t.untar" "$(measure untar sh -c "mkdir '$out/$t.untar' && tar -xf '$out/$t.tar' -C '$out/$t.untar' && sync")"
        rm -rf "$out/$t.untar" "$out/$t.tar"
        sync
        note "$t.restore" "$(measure restore sh -c "'$demo' restore '$app' '$out/$t.rest' >/dev/null && sync")"
        diff -r "$tree" "$out/$t.rest" >/dev/null || { echo "restore of $t differs from its tree" >&2; exit 1; }
        rm -rf "$out/$t.rest"
        if [ -n "$kelsave" ]; then
            sync
            m=$(kelrecover_measure krestore "$t" "$kid" "$out/$t.krest") || exit 1
            note "$t.krestore" "$m"
            diff -r --no-dereference "$tree" "$out/$t.krest$tree" >/dev/null ||
                { echo "kelrecover's restore of $t differs from its tree" >&2; exit 1; }
            rm -rf "$out/$t.krest"
        fi
        readall "$tree"
        sync
        note "$t.cpa" "$(measure cpa sh -c "cp -a '$tree' '$out/$t.cpa' && sync")"
        rm -rf "$out/$t.cpa"
        # The floor of an unchanged incremental: a stat of every entry of
        # the tree, the cache warm as for the backups.
        readall "$tree"
        sync
        note "$t.walk" "$(measure walk sh -c "find '$tree' -printf '%s %T@ %C@ %m %U %G\n' >/dev/null")"
        # The copies of the full the check's pairs start from.
        if [ $((pairs + chain)) -gt 0 ]; then
            rm -rf "$apps/$t.snap" "$out/$t.snapagent"
            cp -a "$app" "$apps/$t.snap"
            [ ! -d "$agent" ] || cp -a "$agent" "$out/$t.snapagent"
            [ -z "$kelsave" ] || kelsave_snap "$t"
        fi
        # The unchanged incremental, and what it adds to the appliance folder.
        readall "$tree"
        used0=$(used "$app")
        note "$t.incr" "$(measure incr "$demo" backup "$tree" "$app" --incremental --temp "$agent")"
        growth "$t.grow" "$app" "$used0"
        if [ "$t" = default ]; then
            # Four more in a row: each one's base is the one before, so a
            # cost that grows with the chain shows in the fifth.
            for i in 2 3 4 5; do
                sync
                note "$t.incr$i" "$(measure incr$i "$demo" backup "$tree" "$app" --incremental --temp "$agent")"
            done
        fi
        if [ -n "$kelsave" ]; then
            readall "$tree"
            used0=$(used "$apps/$t.kel")
            m=$(kelsave_measure kincr "$t" incr) || exit 1
            note "$t.kincr" "$m"
            growth "$t.kgrow" "$apps/$t.kel" "$used0"
        fi
        # The stored-data check: unchanged incrementals with it off and at
        # its default, alternated, each from its own copy of the full.
        if [ $((pairs + chain)) -gt 0 ]; then
            checkpairs "$t"
            [ -z "$kelsave" ] || [ "$pairs" = 0 ] || kelsave_pairs "$t"
        fi
        # 1 % of the files get new contents of a new size: their count and
        # bytes (after the change) for the goal of the blocks added.
        find "$tree" -type f | sort | awk 'NR % 100 == 0' >"$out/changed.list"
        while read -r f; do echo "changed $r" >>"$f"; done <"$out/changed.list"
        got[$t.cfiles]="${got[$t.cfiles]:-} $(wc -l <"$out/changed.list")"
        got[$t.cbytes]="${got[$t.cbytes]:-} $(tr '\n' '\0' <"$out/changed.list" | xargs -0 stat -c %s |
            awk '{ s += $1 } END { printf "%.0f", s }')"
        readall "$tree"
        sync
        used0=$(used "$app")
        note "$t.cincr" "$(measure cincr "$demo" backup "$tree" "$app" --incremental --temp "$agent")"
        growth "$t.cgrow" "$app" "$used0"
        if [ -n "$kelsave" ]; then
            readall "$tree"
            sync
            used0=$(used "$apps/$t.kel")
            m=$(kelsave_measure kcincr "$t" incr) || exit 1
            note "$t.kcincr" "$m"
            growth "$t.kcgrow" "$apps/$t.kel" "$used0"
        fi
        "$demo" verify "$tree" "$app" >/dev/null || { echo "verify of $t failed" >&2; exit 1; }
        if [ -n "$kelsave" ]; then
            kelsave_verify "$t"
            rm -rf "$apps/$t.kel"
        fi
        rm -rf "$app" "$agent"
        if [ "$t" = default ]; then
            # The full backup on the load row's CPUs, idle and then beside one
            # busy loop a CPU there.
            for load in idle busy; do
                rm -rf "$app" "$agent"
                mkdir -p "$app"
                readall "$tree"
                sync
                [ "$load" = idle ] || startload
                m=$(measure "full$load" taskset -c "$loadcpus" "$demo" backup "$tree" "$app" --temp "$agent") ||
                    { stopload; exit 1; }
                stopload
                note "$t.full$load" "$m"
                if [ -n "$kelsave" ]; then
                    kelsave_fresh "$t"
                    readall "$tree"
                    sync
                    [ "$load" = idle ] || startload
                    m=$(kelsave_measure "kfull$load" "$t" full taskset -c "$loadcpus") || { stopload; exit 1; }
                    stopload
                    note "$t.kfull$load" "$m"
                    rm -rf "$apps/$t.kel"
                fi
            done
            rm -rf "$app" "$agent"
        fi
    done
done

# One folder of $folder entries: kelsave's full and unchanged incremental
# beside tar's full and listed incremental (-g, the full's snapshot file
# copied) of it and the stat walk, each round; the newest backup restores equal.
if [ -n "$kelsave" ] && [ "$folder" -gt 0 ]; then
    t=folder tree="$out/folder"
    python3 benchmarks/gen_tree.py "$tree" --small "$folder" --per-dir "$folder" --min-bytes 0 --max-bytes 2048 \
        --large 0 >/dev/null
    fig[$t.files]=$(find "$tree" -type f | wc -l)
    fig[$t.mb]=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s / 1e6 }')
    for ((r = 0; r < rounds; r++)); do
        kelsave_full "$t"
        rm -f "$out/folder.snar" "$out/folder.snar1" "$out/folder.tar" "$out/folder.1.tar"
        readall "$tree"
        sync
        note "$t.tar" "$(measure tar sh -c 'tar -cf "$0" -g "$1" -C "$2" . && sync' "$out/folder.tar" \
            "$out/folder.snar" "$tree")"
        cp "$out/folder.snar" "$out/folder.snar1"
        rm -f "$out/folder.tar"
        sync
        note "$t.targ" "$(measure targ sh -c 'tar -cf "$0" -g "$1" -C "$2" . && sync' "$out/folder.1.tar" \
            "$out/folder.snar1" "$tree")"
        note "$t.walk" "$(measure walk sh -c "find '$tree' -printf '%s %T@ %C@ %m %U %G\n' >/dev/null")"
        sync
        m=$(kelsave_measure kincr "$t" incr) || exit 1
        note "$t.kincr" "$m"
        [ "$r" -lt $((rounds - 1)) ] || kelsave_verify "$t"
        rm -rf "$apps/$t.kel" "$out/folder.snar" "$out/folder.snar1" "$out/folder.1.tar"
    done
    rm -rf "$tree"
fi

# Ten times the tiny tree, once, for the peak RSS of each program's full
# backup, unchanged incremental and restore of it.
if [ "$tenfold" = 1 ]; then
    t=tiny10 tree="$out/tiny10" app="$apps/tiny10.app" agent="$out/tiny10.agent"
    python3 benchmarks/gen_tree.py "$tree" --small $((10 * tiny)) --min-bytes 0 --max-bytes 2048 --large 0 >/dev/null
    fig[$t.files]=$(find "$tree" -type f | wc -l)
    mkdir -p "$app"
    readall "$tree"
    sync
    note "$t.full" "$(measure full "$demo" backup "$tree" "$app" --temp "$agent")"
    sync
    note "$t.restore" "$(measure restore sh -c "'$demo' restore '$app' '$out/$t.rest' >/dev/null && sync")"
    diff -r "$tree" "$out/$t.rest" >/dev/null || { echo "restore of $t differs from its tree" >&2; exit 1; }
    rm -rf "$out/$t.rest"
    readall "$tree"
    note "$t.incr" "$(measure incr "$demo" backup "$tree" "$app" --incremental --temp "$agent")"
    rm -rf "$app" "$agent"
    if [ -n "$kelsave" ]; then
        kelsave_full "$t"
        m=$(kelrecover_measure krestore "$t" "$kid" "$out/$t.krest") || exit 1
        note "$t.krestore" "$m"
        diff -r --no-dereference "$tree" "$out/$t.krest$tree" >/dev/null ||
            { echo "kelrecover's restore of $t differs from its tree" >&2; exit 1; }
        rm -rf "$out/$t.krest"
        readall "$tree"
        m=$(kelsave_measure kincr "$t" incr) || exit 1
        note "$t.kincr" "$m"
        rm -rf "$apps/$t.kel"
    fi
    rm -rf "$tree"
fi

# Four folders of one job: kelsave backs them up in one run of a work order
# that names the four, against four kelsave runs one after another, each on
# a fresh appliance. Together the four hold as much as the default tree.
# Every backup is restored by kelrecover (untimed) and compared with diff -r.
if [ -n "$kelsave" ]; then
    four=()
    for i in 1 2 3 4; do
        python3 benchmarks/gen_tree.py "$out/four$i" --small $((small / 4)) --large "$large" \
            --large-bytes $((16 << 20)) --seed $((100 + i)) >/dev/null
        four+=("$out/four$i")
    done
    fig[four.files]=$(find "${four[@]}" -type f | wc -l)
    fig[four.mb]=$(find "${four[@]}" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s / 1e6 }')
    {
        printf '{"version": "1.0", "container": ['
        for i in 1 2 3 4; do
            [ "$i" -gt 1 ] && printf ', '
            printf '{"containerName": "c%s", "assetName": "%s", "naturalId": "n%s", "ssid": "", "taskId": "t%s", ' \
                "$i" "${four[$((i - 1))]}" "$i" "$i"
            printf '"sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true"}'
        done
        printf ']}'
    } >"$out/four.json"
    # The four runs one after another, each of one folder.
    for f in "${four[@]}"; do printf '%q ' "$kelsave" "${ktarget[@]}" "$f"; printf '|| exit 1\n'; done >"$out/fourseq.sh"
    # fourcheck NAME: the run NAME backed up all four, and each restores equal.
    fourcheck() {
        local f
        for f in "${four[@]}"; do
            kelsave_restores "$apps/four.kel" "$f" "$1: $f"
        done
        rm -rf "$apps/four.kel"
    }
    for ((r = 0; r < rounds; r++)); do
        kel_appliance "$apps/four.kel"
        for f in "${four[@]}"; do readall "$f"; done
        sync
        m=$(cd "$out" && export ZQPSTUB_ROOT="$apps/four.kel" &&
            measure kfour "$kelsave" -I "$out/four.json" "${ktarget[@]}" "${four[@]}") || exit 1
        note four.order "$m"
        grep -q "Summary: Total assets: 4, successful: 4," "$out/kfour.out" ||
            { tail -n 10 "$out/kfour.out" >&2; echo "the work order of four folders did not back up all four" >&2; exit 1; }
        fourcheck kfour
        kel_appliance "$apps/four.kel"
        for f in "${four[@]}"; do readall "$f"; done
        sync
        m=$(cd "$out" && export ZQPSTUB_ROOT="$apps/four.kel" && measure kfourseq bash "$out/fourseq.sh") || exit 1
        note four.seq "$m"
        fourcheck kfourseq
    done
fi

# Median seconds and median peak RSS (MB) of a measurement.
med_s() { median $(printf '%s\n' ${got[$1]} | cut -d: -f1); }
med_mb() { median $(printf '%s\n' ${got[$1]} | cut -d: -f2 | awk '{ printf "%.1f\n", $1 / 1024 }'); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }
# Whether a figure is at most its goal.
met() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "MISSED") }'; }
has() { [ -n "${got[$1]:-}" ]; }

fstype() { df --output=fstype "$1" 2>/dev/null | tail -n 1 || stat -f -c %T "$1"; }
printf 'rounds: %d (medians); the measured runs took %d s\n' "$rounds" "$((SECONDS - started))"
printf 'uptime at the start:     %s\n' "$uptime0"
printf 'uptime after the rounds: %s\n' "$(uptime | sed "s/^ *//")"
printf 'trees on %s: %s\n' "$out" "$(fstype "$out")"
printf 'appliance folders on %s: %s, %s\n' "$apps" "$(fstype "$apps")" \
    "$([ "$shares" = yes ] && echo "shares blocks (reflink)" || echo "shares no blocks (no reflink)")"
for t in "${trees[@]}"; do
    printf '%s tree: %s files, %s MB\n' "$t" "${fig[$t.files]}" "${fig[$t.mb]}"
done
[ -n "$kelsave" ] || echo "(kelsave and kelrecover left out: no private mount namespace)"

# The tiny tree's full backups beside tar -cf + sync of the same round: wall
# and CPU seconds (user + sys) of each and their ratios to tar's, with the
# trees' file system and the load average as the round's last backup ended.
wallround() { echo "${got[$1]}" | awk -v i="$2" '{ split($i, a, ":"); print a[1] }'; }
cpuround() { echo "${cpu[$1]}" | awk -v i="$2" '{ print $i }'; }
if [ -n "${cpu[tiny.tar]:-}" ]; then
    printf '\nfull backup of the tiny tree (%s files), beside tar -cf + sync: wall s, CPU s (user + sys)\n' \
        "${fig[tiny.files]}"
    tinyrow() { # label tar-wall tar-cpu key-wall-cpu getter...
        local line="$1: tar $2 s, $3 s CPU" p k w c
        for p in full:fbbdemo kfull:kelsave; do
            k=${p%%:*}
            [ -n "${cpu[tiny.$k]:-}" ] || continue
            read -r w c <<<"$("$4" "$k")"
            line="$line; ${p#*:} $w s ($(ratio "$w" "$2")x), $c s CPU ($(ratio "$c" "$3")x)"
        done
        echo "$line"
    }
    for ((r = 1; r <= rounds; r++)); do
        roundof() { echo "$(wallround "tiny.$1" "$r") $(cpuround "tiny.$1" "$r")"; }
        loads=${cpu[tiny.kfull.load]:-${cpu[tiny.full.load]}}
        printf '  %s; on %s; load average %s\n' \
            "$(tinyrow "round $r" "$(wallround tiny.tar "$r")" "$(cpuround tiny.tar "$r")" roundof)" \
            "$(fstype "$out")" "$(echo "$loads" | cut -d'|' -f$((r + 1)))"
    done
    medianof() { echo "$(med_s "tiny.$1") $(median ${cpu[tiny.$1]})"; }
    printf '  %s; on %s\n' "$(tinyrow median "$(med_s tiny.tar)" "$(median ${cpu[tiny.tar]})" medianof)" \
        "$(fstype "$out")"
fi

# The goals, a row per step, tree and program.
goalfmt='%-48s %-8s %-11s %9s %34s  %-26s %s\n'
# shellcheck disable=SC2059 # the one format of the table's rows
printf "\n$goalfmt" step tree program seconds figure goal ""
goalrow() { # step tree program seconds figure goal-text limit value: met when value <= limit
    local s=$4
    [ "$s" = - ] || s=$(printf '%.3f' "$s")
    # shellcheck disable=SC2059
    printf "$goalfmt" "$1" "$2" "$3" "$s" "$5" "$6" "$(met "$8" "$7")"
}
# spacerow step tree program BYTES: the space an unchanged incremental added,
# against at most 1 % of the tree's bytes and at most 50 bytes a file.
spacerow() {
    local pct bpf
    pct=$(awk -v g="$4" -v b="${fig[$2.bytes]}" 'BEGIN { printf "%.2f", g * 100 / b }')
    bpf=$(awk -v g="$4" -v n="${fig[$2.files]}" 'BEGIN { printf "%.0f", g / n }')
    goalrow "$1" "$2" "$3" - "$(awk -v g="$4" 'BEGIN { printf "%.2f", g / 1e6 }') MB, $pct %, $bpf B/file" \
        "<= 1 % and <= 50 B/file" 1 "$(awk -v p="$pct" -v f="$bpf" 'BEGIN { print (p > f / 50 ? p : f / 50) }')"
}
# rssrow step tree program KEY...: the highest peak RSS of every run of the keys.
rssrow() {
    local step=$1 t=$2 p=$3 k v hi="" which="" mb
    shift 3
    for k in "$@"; do
        has "$t.$k" || continue
        for v in ${got[$t.$k]}; do
            if [ -z "$hi" ] || [ "${v#*:}" -gt "$hi" ]; then hi=${v#*:} which=$k; fi
        done
    done
    [ -n "$hi" ] || return 0
    mb=$(awk -v k="$hi" 'BEGIN { printf "%.1f", k / 1024 }')
    goalrow "$step" "$t" "$p" - "$mb MB (highest: $which)" "<= 100 MB" 100 "$mb"
}
rsskeys() { # program: its runs' keys
    case $1 in
    fbbdemo) echo "full incr cincr restore incr2 incr3 incr4 incr5 fullidle fullbusy chko chkd" ;;
    kelsave) echo "kfull kincr kcincr kfullidle kfullbusy kchko kchkd" ;;
    kelrecover) echo "krestore" ;;
    esac
}
# The blocks in use the goal counts: df where blocks are shared, else du.
blocks="du"
[ "$shares" = no ] || blocks=fs
for t in "${trees[@]}"; do
    flimit=1.0
    [ "$t" != tiny ] || flimit=2.5
    x=$(med_s "$t.tar")
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}full" || continue
        e=$(med_s "$t.${k}full")
        goalrow "full backup (x tar -cf + sync)" "$t" "$p" "$e" "$(ratio "$e" "$x")x of $x s" "<= ${flimit}x" \
            "$flimit" "$(ratio "$e" "$x")"
    done
    w=$(med_s "$t.walk")
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}full" || continue
        f=$(med_s "$t.${k}full")
        e=$(med_s "$t.${k}incr")
        goalrow "unchanged incremental (x its full)" "$t" "$p" "$e" "$(ratio "$e" "$f")x of $f s" "<= 0.2x" 0.2 \
            "$(ratio "$e" "$f")"
        goalrow "unchanged incremental (x a stat walk)" "$t" "$p" "$e" "$(ratio "$e" "$w")x of $w s" "<= 3x" 3 \
            "$(ratio "$e" "$w")"
    done
    # The stored-data check: its pairs' medians, at the default against off.
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}chkd" || continue
        f=$(med_s "$t.${k}full")
        d=$(med_s "$t.${k}chkd") o=$(med_s "$t.${k}chko")
        goalrow "unchanged incr., check off (x a stat walk)" "$t" "$p" "$o" \
            "$(ratio "$o" "$f")x its full, $(ratio "$o" "$w")x of $w s" "<= 3x" 3 "$(ratio "$o" "$w")"
        goalrow "unchanged incr., check at default (x walk)" "$t" "$p" "$d" \
            "$(ratio "$d" "$f")x its full, $(ratio "$d" "$w")x of $w s" "<= 3x" 3 "$(ratio "$d" "$w")"
        c=$(awk -v d="$d" -v o="$o" 'BEGIN { if (d <= 0) d = 0.001; printf "%.1f", (d - o) * 100 / d }')
        goalrow "stored-data check (% of its unchanged incr.)" "$t" "$p" - \
            "$c % ($d s at default, $o s off)" "< 10 %" 9.99 "$c"
    done
    # The chains: the check's cost over all their runs, and the dearest run.
    if has "$t.ccd.1"; then
        sd=0 so=0 worst="" wi=0
        for ((i = 1; i <= chain; i++)); do
            d=$(med_s "$t.ccd.$i") o=$(med_s "$t.cco.$i")
            sd=$(awk -v a="$sd" -v b="$d" 'BEGIN { print a + b }') so=$(awk -v a="$so" -v b="$o" 'BEGIN { print a + b }')
            c=$(awk -v d="$d" -v o="$o" 'BEGIN { if (d <= 0) d = 0.001; printf "%.1f", (d - o) * 100 / d }')
            if [ -z "$worst" ] || awk -v a="$c" -v b="$worst" 'BEGIN { exit !(a > b) }'; then worst=$c wi=$i; fi
        done
        c=$(awk -v d="$sd" -v o="$so" 'BEGIN { if (d <= 0) d = 0.001; printf "%.1f", (d - o) * 100 / d }')
        goalrow "stored-data check over $chain runs (% of them)" "$t" fbbdemo "$sd" \
            "$c % in all; dearest run $wi: $worst %" "< 10 %" 9.99 "$c"
    fi
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}full" || continue
        f=$(med_s "$t.${k}full")
        e=$(med_s "$t.${k}cincr")
        goalrow "1 %-changed incremental (x its full)" "$t" "$p" "$e" "$(ratio "$e" "$f")x of $f s" "<= 0.3x" 0.3 \
            "$(ratio "$e" "$f")"
        goalrow "1 %-changed incremental (x a stat walk)" "$t" "$p" "$e" "$(ratio "$e" "$w")x of $w s" "<= 3x" 3 \
            "$(ratio "$e" "$w")"
    done
    # The blocks a 1 %-changed incremental adds, against the changed files'
    # bytes and 8 KiB a changed file.
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}cgrow.du" || continue
        g=$(median ${got[$t.${k}cgrow.$blocks]}) n=$(median ${got[$t.cfiles]}) b=$(median ${got[$t.cbytes]})
        lim=$(awk -v b="$b" -v n="$n" 'BEGIN { printf "%.0f", b + 8192 * n }')
        goalrow "1 %-changed incr., blocks added a changed file" "$t" "$p" - \
            "$(awk -v g="$g" -v n="$n" 'BEGIN { if (n <= 0) n = 1; printf "%.2f MB, %.0f B/file", g / 1e6, g / n }')" \
            "<= $(awk -v l="$lim" -v n="$n" 'BEGIN { if (n <= 0) n = 1; printf "%.0f B/file", l / n }') (+8 KiB)" \
            1 "$(ratio "$g" "$lim")"
    done
    for p in fbbdemo kelsave; do
        k=""
        [ "$p" = fbbdemo ] || k=k
        has "$t.${k}grow.du" || continue
        spacerow "space per unchanged incr., blocks in use" "$t" "$p" "$(median ${got[$t.${k}grow.$blocks]})"
        spacerow "space per unchanged incr., apparent size" "$t" "$p" "$(median ${got[$t.${k}grow.ap]})"
    done
    x=$(med_s "$t.untar")
    for p in fbbdemo kelrecover; do
        k=restore
        [ "$p" = fbbdemo ] || k=krestore
        has "$t.$k" || continue
        e=$(med_s "$t.$k")
        goalrow "restore into a fresh folder (x tar -xf + sync)" "$t" "$p" "$e" "$(ratio "$e" "$x")x of $x s" \
            "<= 1.1x" 1.1 "$(ratio "$e" "$x")"
    done
    for p in fbbdemo kelsave kelrecover; do
        # shellcheck disable=SC2046 # the keys are words
        rssrow "peak RSS, every run" "$t" "$p" $(rsskeys "$p")
    done
done
if has folder.kincr; then
    x=$(med_s folder.tar) g=$(med_s folder.targ) w=$(med_s folder.walk) f=$(med_s folder.kfull) e=$(med_s folder.kincr)
    goalrow "unchanged incremental (x tar -g + sync)" folder kelsave "$e" "$(ratio "$e" "$g")x of $g s" "<= 3x" 3 \
        "$(ratio "$e" "$g")"
    goalrow "unchanged incremental (x a stat walk)" folder kelsave "$e" "$(ratio "$e" "$w")x of $w s" "<= 3x" 3 \
        "$(ratio "$e" "$w")"
    printf '%-48s %s\n' "  (one folder)" "${fig[folder.files]} files, ${fig[folder.mb]} MB in one folder on $(fstype "$out"); full: kelsave $f s, tar -cf -g + sync $x s ($(ratio "$f" "$x")x)"
fi
if [ "$tenfold" = 1 ]; then
    for p in fbbdemo kelsave kelrecover; do
        # shellcheck disable=SC2046
        rssrow "peak RSS, every run, 10x the tiny tree" tiny10 "$p" $(rsskeys "$p")
    done
    printf '%-48s %s\n' "  (10x the tiny tree)" "${fig[tiny10.files]} files; full, unchanged incremental and restore, once"
else
    printf '%-48s %s\n' "peak RSS, 10x the tiny tree" "not run (--tenfold runs it)"
fi
if has four.order; then
    e=$(med_s four.order) q=$(med_s four.seq)
    goalrow "four folders, one work order (x one by one)" four kelsave "$e" "$(ratio "$e" "$q")x of $q s" \
        "< 1x (several at once)" 0.995 "$(ratio "$e" "$q")"
fi
for p in fbbdemo kelsave; do
    k=""
    [ "$p" = fbbdemo ] || k=k
    has "default.${k}fullbusy" || continue
    i=$(med_s "default.${k}fullidle") b=$(med_s "default.${k}fullbusy")
    goalrow "full beside a CPU-bound load (x idle)" default "$p" "$b" "$(ratio "$b" "$i")x of $i s" "<= 3x" 3 \
        "$(ratio "$b" "$i")"
done
printf '%-48s %s\n' "  (stat walk)" "find TREE -printf '%s %T@ %C@ %m %U %G\\n' >/dev/null, the cache warm, in each round"
if [ "$pairs" -gt 0 ]; then
    printf '%-48s %s\n' "  (check)" "$pairs pairs a tree, program and round, each from a copy of the full, alternated:"
    printf '%-48s %s\n' "" "--verify-runs=0 against the default; the medians; cost = (default - off) / default"
fi
if [ "$chain" -gt 0 ]; then
    printf '%-48s %s\n' "  (check over a chain)" "each run of the chains by its number: seconds with the check off, at the default"
    for t in "${trees[@]}"; do
        has "$t.ccd.1" || continue
        printf '%-48s %s\n' "" "$t: $(for ((i = 1; i <= chain; i++)); do
            printf '%d: %.3f %.3f; ' "$i" "$(med_s "$t.cco.$i")" "$(med_s "$t.ccd.$i")"; done)"
    done
fi
for t in "${trees[@]}"; do
    has "$t.cfiles" || continue
    printf '%-48s %s\n' "  (1 % changed, $t)" "$(median ${got[$t.cfiles]}) files of $(median ${got[$t.cbytes]}) bytes after the change; blocks by $blocks"
done
printf '%-48s %s\n' "  (load row)" "CPUs $loadcpus, $loadloops busy loops; idle and loaded runs pinned there alike"
printf '%-48s %s\n' "  (space)" "blocks in use by $([ "$shares" = yes ] && echo "df of the appliance's file system" ||
    echo "du of the appliance folder")$(for t in "${trees[@]}"; do for p in "" k; do
        has "$t.${p}grow.du" || continue
        printf '; %s %s: du %.2f MB, df %.2f MB, apparent %.2f MB' "$t" "$([ -z "$p" ] && echo fbbdemo || echo kelsave)" \
            "$(median ${got[$t.${p}grow.du]} | awk '{ print $1 / 1e6 }')" \
            "$(median ${got[$t.${p}grow.fs]} | awk '{ print $1 / 1e6 }')" \
            "$(median ${got[$t.${p}grow.ap]} | awk '{ print $1 / 1e6 }')"
    done; done)"
printf '%-48s %s\n' "" "(the apparent size counts the ranges the appliance shares with the previous backup: the stand-in keeps them as holes)"
printf '%-48s %s\n' "  (other products)" "none is run here: the goals against them are not measured"

# Beside tar: the full backups, the restores, the five in a row.
printf '\n%-28s %9s %8s %9s %8s %8s %s\n' measurement ours_s rss_MB tar_s tar_MB ratio goal
row() { # name our-key reference-key goal
    local e=$(med_s "$2") r=$(med_s "$3")
    printf '%-28s %9.2f %8.1f %9.2f %8.1f %8s %s\n' "$1" "$e" "$(med_mb "$2")" "$r" "$(med_mb "$3")" \
        "$(ratio "$e" "$r")" "$4"
}
row "full, tiny tree" tiny.full tiny.tar "<= 2.5x tar -cf + sync"
row "full, default tree" default.full default.tar "<= 1.0x tar -cf + sync"
row "full, mixed tree" mixed.full mixed.tar "<= 1.0x tar -cf + sync"
if has default.kfull; then
    row "kelsave full, tiny tree" tiny.kfull tiny.tar "<= 2.5x tar -cf + sync"
    row "kelsave full, default tree" default.kfull default.tar "<= 1.0x tar -cf + sync"
    row "kelsave full, mixed tree" mixed.kfull mixed.tar "<= 1.0x tar -cf + sync"
fi
# The five unchanged incrementals in a row: the fifth against the first.
e=$(med_s default.incr5) f=$(med_s default.incr)
printf '%-28s %9.2f %8.1f %9.2f %8s %8s %s\n' "fifth of five unchanged incr." "$e" "$(med_mb default.incr5)" "$f" \
    "(first)" "$(ratio "$e" "$f")" "fifth no slower than the first (<= 1x)"
printf '%-28s %s\n' "  the five, s" "$(for k in incr incr2 incr3 incr4 incr5; do
    printf '%.2f ' "$(med_s "default.$k")"; done)(stat walk $(med_s default.walk) s)"
# Four folders of one job: one work order against four runs one after another.
if has four.order; then
    e=$(med_s four.order) q=$(med_s four.seq)
    printf '%-28s %9.2f %8.1f %9.2f %8.1f %8s %s\n' "kelsave, four folders" "$e" "$(med_mb four.order)" "$q" \
        "$(med_mb four.seq)" "$(ratio "$e" "$q")" "(one work order; tar_s: four runs in a row)"
    printf '%-28s %s\n' "  the four folders" "${fig[four.files]} files, ${fig[four.mb]} MB; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
fi
# A restore row: the restore's seconds, MB/s, files/s and peak RSS beside tar -xf and cp -a of the same tree.
restorerow() { # name tree key goal
    local e=$(med_s "$2.$3") x=$(med_s "$2.untar") c=$(med_s "$2.cpa")
    local rate=$(awk -v m="${fig[$2.mb]}" -v s="$e" 'BEGIN { if (s <= 0) s = 0.01; printf "%.1f", m / s }')
    local files=$(awk -v n="${fig[$2.files]}" -v s="$e" 'BEGIN { if (s <= 0) s = 0.01; printf "%.0f", n / s }')
    printf '%-28s %9.2f %8.1f %9.2f %8.1f %8s %s\n' "$1" "$e" "$(med_mb "$2.$3")" "$x" "$(med_mb "$2.untar")" \
        "$(ratio "$e" "$x")" "$4"
    printf '%-28s %9s %8s %9.2f %8.1f %8s %s\n' "  $rate MB/s, $files files/s" "" "" "$c" "$(med_mb "$2.cpa")" \
        "$(ratio "$e" "$c")" "(cp -a + sync)"
}
restorerow "restore, tiny tree" tiny restore "<= 1.1x tar -xf + sync"
restorerow "restore, default tree" default restore "<= 1.1x tar -xf + sync"
restorerow "restore, mixed tree" mixed restore "<= 1.1x tar -xf + sync"
if has tiny.krestore; then
    restorerow "kelrecover, tiny tree" tiny krestore "<= 1.1x tar -xf + sync"
    restorerow "kelrecover, default tree" default krestore "<= 1.1x tar -xf + sync"
    restorerow "kelrecover, mixed tree" mixed krestore "<= 1.1x tar -xf + sync"
fi
# The highest peak RSS of every single run (fbbdemo, kelsave, kelrecover,
# every round), and which run it was.
peak=$(for k in "${!got[@]}"; do
    case "$k" in *.tar | *.targ | *.untar | *.cpa | *.walk | *.du | *.fs | *.ap | *.cfiles | *.cbytes) continue ;; esac
    for v in ${got[$k]}; do echo "${v#*:} $k"; done
done | sort -g | tail -n 1)
runname() { # tree.run: the run in words
    local t=${1%%.*} r=${1#*.}
    case "$r" in
    full) r="fbbdemo full" ;; incr) r="fbbdemo unchanged incremental" ;; cincr) r="fbbdemo 1 % incremental" ;;
    incr[0-9]) r="fbbdemo incremental ${r#incr}" ;; fullidle | fullbusy) r="fbbdemo full (load row)" ;;
    restore) r="fbbdemo restore" ;; kfull) r="kelsave full" ;; kincr) r="kelsave unchanged incremental" ;;
    kcincr) r="kelsave 1 % incremental" ;; kfullidle | kfullbusy) r="kelsave full (load row)" ;;
    krestore) r="kelrecover restore" ;; chko | chkd) r="fbbdemo unchanged incremental (check pair)" ;;
    kchko | kchkd) r="kelsave unchanged incremental (check pair)" ;; order) r="kelsave, one work order" ;; seq) r="kelsave, one run each" ;;
    esac
    echo "$r, $t tree"
}
printf '%-28s %9s %8.1f %9s %8s %8s %s\n' "peak RSS, any run" "-" "$(awk -v k="${peak%% *}" 'BEGIN { print k / 1024 }')" \
    "-" "-" "-" "<= 100 MB (highest: $(runname "${peak#* }"))"

# The backups of each program side by side: seconds, files and megabytes
# per second (of the whole tree; an incremental moves less than that) and
# peak RSS.
persec() { awk -v n="$1" -v s="$2" 'BEGIN { if (s <= 0) s = 0.01; printf "%.1f", n / s }'; }
prow() { # name tree key
    [ -n "${got[$3]:-}" ] || return 0
    local e
    e=$(med_s "$3")
    printf '%-34s %9.2f %10s %8s %8.1f\n' "$1" "$e" "$(persec "${fig[$2.files]}" "$e")" \
        "$(persec "${fig[$2.mb]}" "$e")" "$(med_mb "$3")"
}
printf '\n%-34s %9s %10s %8s %8s\n' "backup" seconds files/s MB/s rss_MB
for t in "${trees[@]}"; do
    prow "full, $t: tar -cf + sync" "$t" "$t.tar"
    prow "stat walk, $t: find -printf" "$t" "$t.walk"
    prow "full, $t: fbbdemo backup" "$t" "$t.full"
    prow "full, $t: kelsave" "$t" "$t.kfull"
    prow "unchanged incr., $t: fbbdemo" "$t" "$t.incr"
    prow "unchanged incr., $t: kelsave" "$t" "$t.kincr"
    prow "1% incremental, $t: fbbdemo" "$t" "$t.cincr"
    prow "1% incremental, $t: kelsave" "$t" "$t.kcincr"
    prow "unch. check off, $t: fbbdemo" "$t" "$t.chko"
    prow "unch. check dflt, $t: fbbdemo" "$t" "$t.chkd"
    prow "unch. check off, $t: kelsave" "$t" "$t.kchko"
    prow "unch. check dflt, $t: kelsave" "$t" "$t.kchkd"
done
prow "full, folder: tar -cf -g + sync" folder folder.tar
prow "unchanged incr., folder: tar -g" folder folder.targ
prow "stat walk, folder: find -printf" folder folder.walk
prow "full, folder: kelsave" folder folder.kfull
prow "unchanged incr., folder: kelsave" folder folder.kincr
prow "full, default: fbbdemo, idle" default default.fullidle
prow "full, default: fbbdemo, loaded" default default.fullbusy
prow "full, default: kelsave, idle" default default.kfullidle
prow "full, default: kelsave, loaded" default default.kfullbusy

# System calls a file of one untimed full backup and one restore of the tiny
# tree under strace -c -f (every thread and child), with the calls made most.
callsper() { # strace-summary files
    awk -v n="$2" '$NF == "total" { t = $4 } $1 ~ /^[0-9.]+$/ && $NF != "total" { c[$NF] = $4 }
        END { if (n <= 0 || t == "") { print "-"; exit }
              printf "%.1f (", t / n
              m = 0
              while (m < 6) { b = ""; for (k in c) if (b == "" || c[k] > c[b]) b = k
                              if (b == "") break
                              printf "%s%s %.2f", m ? ", " : "", b, c[b] / n; delete c[b]; m++ }
              print ")" }' "$1"
}
if [ "$calls" = 0 ]; then
    :
elif command -v strace >/dev/null 2>&1; then
    tree="$out/tiny" app="$apps/tiny.app" agent="$out/tiny.agent"
    rm -rf "$app" "$agent" "$out/tiny.rest"
    mkdir -p "$app"
    if strace -c -f -o "$out/full.strace" "$demo" backup "$tree" "$app" --temp "$agent" >"$out/strace.out" 2>&1 &&
        strace -c -f -o "$out/restore.strace" "$demo" restore "$app" "$out/tiny.rest" >>"$out/strace.out" 2>&1; then
        printf '\n%-28s %s\n' "system calls a file" "(strace -c -f, one untimed run; the most made a file)"
        printf '%-28s %s\n' "  full, tiny" "$(callsper "$out/full.strace" "${fig[tiny.files]}")"
        printf '%-28s %s\n' "  restore, tiny" "$(callsper "$out/restore.strace" "${fig[tiny.files]}")"
    else
        tail -n 5 "$out/strace.out" >&2
        echo "strace could not trace the runs here: no system call counts" >&2
    fi
    rm -rf "$app" "$agent" "$out/tiny.rest"
else
    printf '\nno strace on the path: no system call counts\n'
fi

# Share of a perf recording's samples with a frame matching a pattern in their chain.
share() {
    perf script -i "$1" -F tid,ip,sym 2>/dev/null |
        awk -v pat="$2" 'BEGIN { RS = "" } { n++; if ($0 ~ pat) k++ }
             END { if (n == 0) print "-"; else printf "%.1f", 100 * k / n }'
}
indexshare() { share "$1" file_index; }
digestshare() { share "$1" 'lowhash_|[Ss][Hh][Aa]1'; }
if [ "$profile" = 1 ] && command -v perf >/dev/null 2>&1; then
    tree="$out/tiny" app="$apps/tiny.app" agent="$out/tiny.agent"
    rm -rf "$app" "$agent"
    mkdir -p "$app"
    rec() { perf record -N -q -F 250 -g --call-graph dwarf,16384 -o "$1" "${@:2}" >/dev/null 2>&1; }
    if rec "$out/full.perf" "$demo" backup "$tree" "$app" --temp "$agent"; then
        find "$tree" -type f | sort | awk 'NR % 100 == 50' | while read -r f; do echo "profiled" >>"$f"; done
        rec "$out/incr.perf" "$demo" backup "$tree" "$app" --incremental --temp "$agent" || :
        printf '%-28s %9s %s\n' "file index, full, tiny" "$(indexshare "$out/full.perf")%" \
            "of CPU samples (goal <= 10 %)"
        [ -f "$out/incr.perf" ] && printf '%-28s %9s %s\n' "file index, 1% incr., tiny" \
            "$(indexshare "$out/incr.perf")%" "of CPU samples"
        printf '%-28s %9s %s\n' "content hash, full, tiny" "$(digestshare "$out/full.perf")%" "of CPU samples"
        [ -f "$out/incr.perf" ] && printf '%-28s %9s %s\n' "content hash, 1% incr., tiny" \
            "$(digestshare "$out/incr.perf")%" "of CPU samples"
        rm -rf "$app" "$agent"
        # The default tree: the data's digest on its large files, and on the
        # reuse check's read of an unchanged incremental.
        tree="$out/default" app="$apps/default.app" agent="$out/default.agent"
        mkdir -p "$app"
        if rec "$out/dfull.perf" "$demo" backup "$tree" "$app" --temp "$agent"; then
            rec "$out/dincr.perf" "$demo" backup "$tree" "$app" --incremental --temp "$agent" || :
            printf '%-28s %9s %s\n' "content hash, full, default" "$(digestshare "$out/dfull.perf")%" \
                "of CPU samples"
            [ -f "$out/dincr.perf" ] && printf '%-28s %9s %s\n' "content hash, default incr." \
                "$(digestshare "$out/dincr.perf")%" "of CPU samples"
        fi
    else
        echo "perf could not record here: no profile" >&2
    fi
    rm -rf "$app" "$agent"
fi

printf '\nwhole run %d s; uptime at its end: %s\n' "$((SECONDS - started))" "$(uptime | sed "s/^ *//")"
