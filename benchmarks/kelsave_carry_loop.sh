#!/usr/bin/env bash
# usage: benchmarks/kelsave_carry_loop.sh [--rounds N | --minutes M] [--copies C] [--cpu-load L]
#            [--io-load I] [--cpus LIST] [--tmp DIR] [--build BUILD]
# kelsave_carry_loop.sh: the chain of tests/demo/kelsave_carry_test.sh (a
# full and eight incrementals of a deep tree, each restored and compared,
# at kelsave's default container size and at DFA_SI_CONTAINER_SIZE=0) run
# round after round under load, to catch a restore that comes back short
# once in many runs. Each round starts C copies of the test side by side
# (default 3), each in a folder of its own below DIR (default
# build/test/tmp), beside L processes that spin on the CPU (default 2) and
# I processes that write and fsync 256 MiB files in DIR over and over
# (default 1); the whole lot is held to the CPUs of LIST (taskset, default
# the last six of the host), so the load stays within six cores on a
# shared machine. The programs are the build BUILD's kelsave and kelrecover
# (default build/test, the sanitized build the suite runs).
# A copy that fails keeps, in DIR/kept/round<R>.copy<K>/: the test's
# output, and for each container size its work folder as the test left it:
# the agent folder (its tmp/cache01/*/*.rec is the newest backup's file
# index), the appliance stand-in (every backup's containers, and its file
# index in meta_rec/), the tree and every program's output; the restored
# trees are removed by the test after their compare. A passing copy's
# folder is removed. Stops after N rounds (default 20) or once M minutes
# have passed (the round under way is finished), and prints one line a
# round and then "rounds R, copies run X, failed F, skipped S, load: ..."
# (the load and the file system of DIR). Exits 1 when a copy failed, 2
# when it cannot run (not root, a missing program or tool, a copy that
# skipped), 0 when every copy passed.
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
cd "$(dirname "$0")/.."
rounds=20 minutes="" copies=3 cpuload=2 ioload=1 cpus="" tmp="" build=build/test
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; minutes=""; shift 2 ;;
    --minutes) minutes=$2; rounds=""; shift 2 ;;
    --copies) copies=$2; shift 2 ;;
    --cpu-load) cpuload=$2; shift 2 ;;
    --io-load) ioload=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --tmp) tmp=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) usage >&2; exit 2 ;;
    esac
done
bad() { echo "kelsave_carry_loop: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || bad "the test needs root (a private mount namespace)"
kelsave=$(realpath "$build/bin/kelsave" 2>/dev/null) || bad "no $build/bin/kelsave"
kelrecover=$(realpath "$build/bin/kelrecover" 2>/dev/null) || bad "no $build/bin/kelrecover"
if [ ! -x "$kelsave" ] || [ ! -x "$kelrecover" ]; then bad "$build/bin has no kelsave or kelrecover"; fi
command -v taskset >/dev/null || bad "taskset is not installed"
test=$PWD/tests/demo/kelsave_carry_test.sh
if [ -z "$cpus" ]; then
    n=$(nproc)
    cpus="$((n > 6 ? n - 6 : 0))-$((n - 1))"
fi
tmp=$(realpath -m "${tmp:-$build/tmp}")
mkdir -p "$tmp/kept"
fs=$(df --output=fstype "$tmp" | tail -n 1 | tr -d ' ')
load="$copies copies side by side, $cpuload CPU spinners, $ioload fsync writers of 256 MiB files in $tmp ($fs), all on CPUs $cpus"

loaders=()
stop_load() {
    local p
    for p in ${loaders[@]+"${loaders[@]}"}; do kill "$p" 2>/dev/null || true; done
    for p in ${loaders[@]+"${loaders[@]}"}; do wait "$p" 2>/dev/null || true; done
    rm -f "$tmp"/io-load.*
}
trap stop_load EXIT
for ((i = 0; i < cpuload; i++)); do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    loaders+=($!)
done
for ((i = 0; i < ioload; i++)); do
    # shellcheck disable=SC2016 # the writer's own $0
    taskset -c "$cpus" bash -c 'while :; do dd if=/dev/zero of="$0" bs=1M count=256 conv=fsync status=none; done' \
        "$tmp/io-load.$i" &
    loaders+=($!)
done

start=$(date +%s) round=0 ran=0 failed=0 skipped=0
while :; do
    if [ -n "$rounds" ]; then
        [ "$round" -lt "$rounds" ] || break
    elif [ $(($(date +%s) - start)) -ge $((minutes * 60)) ]; then
        break
    fi
    round=$((round + 1))
    pids=() dirs=()
    for ((k = 1; k <= copies; k++)); do
        d="$tmp/round$round.copy$k"
        rm -rf "$d"
        mkdir -p "$d"
        dirs+=("$d")
        TMPDIR=$d KEEP=1 taskset -c "$cpus" bash "$test" "$kelsave" "$kelrecover" >"$d/test.out" 2>&1 &
        pids+=($!)
    done
    line="round $round:"
    for ((k = 0; k < copies; k++)); do
        d=${dirs[$k]}
        rc=0
        wait "${pids[$k]}" || rc=$?
        ran=$((ran + 1))
        case $rc in
        0) line+=" ok"; rm -rf "$d" ;;
        77) line+=" skipped"; skipped=$((skipped + 1)); rm -rf "$d" ;;
        *)
            failed=$((failed + 1))
            line+=" FAILED($rc)"
            keep="$tmp/kept/round$round.copy$((k + 1))"
            mv "$d" "$keep"
            grep -h 'FAILED' "$keep/test.out" | sed "s|^|  copy $((k + 1)): |" >&2 || true
            ;;
        esac
    done
    echo "$line ($(($(date +%s) - start)) s)"
    [ "$skipped" -eq 0 ] || break
done
echo "rounds $round, copies run $ran, failed $failed, skipped $skipped, load: $load; kept in $tmp/kept"
[ "$skipped" -eq 0 ] || exit 2
[ "$failed" -eq 0 ] || exit 1
