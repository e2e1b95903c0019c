#!/usr/bin/env bash
# usage: benchmarks/random_chains.sh [--from SEED] [--seeds N] [--incrementals K] [--jobs J] [--build DIR]
# random_chains.sh: the seeded random-chain test of the suite
# (tests/demo/kelsave_random_chain_test.sh: a random tree, its full and K
# incrementals with random changes of every kind between them, every backup
# restored by kelrecover and compared entry by entry) for N seeds from SEED
# (default 20 seeds from 1000, 6 incrementals each), J at a time (default
# 3), with the kelsave and kelrecover of the build DIR (default
# $KP_BENCH_BUILD, else build/rel, a Release build made when needed; a
# sanitizer build such as build/test works too). Each seed's output is kept
# in $KP_BENCH_TMP (default build/)/chains.XXXXXX/seed<N>.log; the seeds
# that failed are named at the end with the line that runs one again. The
# test runs itself in a mount namespace of its own (root only). Exits 1 when
# a seed failed, 2 when it cannot run, 0 when every chain restored equal.
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
cd "$(dirname "$0")/.."
from=1000 seeds=20 incrementals=6 jobs=3 build=${KP_BENCH_BUILD:-build/rel} given=0
while [ $# -gt 0 ]; do
    case "$1" in
    --from) from=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --incrementals) incrementals=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2 given=1; shift 2 ;;
    *) usage >&2; exit 2 ;;
    esac
done
bad() { echo "random_chains: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || bad "the test needs root (a mount namespace of its own)"
source benchmarks/benchcommon.sh
[ "$given" = 1 ] || release_build kelsave kelrecover
bin=$(cd "$(progdir "$build")" && pwd)
if [ ! -x "$bin/kelsave" ] || [ ! -x "$bin/kelrecover" ]; then bad "no kelsave and kelrecover in $bin"; fi

tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
out=$(mktemp -d "$tmp/chains.XXXXXX")
test=$PWD/tests/demo/kelsave_random_chain_test.sh
# one SEED: the test of SEED, its verdict in $out/seed<SEED>.rc.
one() {
    local rc=0
    TMPDIR=$out bash "$test" "$bin/kelsave" "$bin/kelrecover" "$1" "$incrementals" >"$out/seed$1.log" 2>&1 || rc=$?
    echo "$rc" >"$out/seed$1.rc"
}
running=0
for ((s = from; s < from + seeds; s++)); do
    one "$s" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=() skipped=0
for ((s = from; s < from + seeds; s++)); do
    rc=$(cat "$out/seed$s.rc" 2>/dev/null || echo none)
    case "$rc" in
    0) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failed+=("$s") ;;
    esac
done
[ "$skipped" -eq 0 ] || bad "$skipped seeds were skipped: $(grep -h SKIP "$out"/seed*.log | sort -u | head -n 1)"
echo "random_chains: $seeds seeds from $from, $incrementals incrementals each, with $bin: $((seeds - ${#failed[@]})) restored equal"
if [ "${#failed[@]}" -gt 0 ]; then
    for s in "${failed[@]}"; do
        echo "seed $s failed ($out/seed$s.log):"
        grep -E '^(FAILED|differs|missing|extra)' "$out/seed$s.log" | head -n 8 | sed 's/^/  /'
    done
    echo "one again: bash $test $bin/kelsave $bin/kelrecover SEED $incrementals"
    exit 1
fi
rm -rf "$out"
