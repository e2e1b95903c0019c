#!/usr/bin/env bash
# usage: benchmarks/nas_bench.sh   (no arguments; root needed)
# Listing speed of the NAS road over NFS version 3 (nasdemo walk through the
# agent's connection source): one directory of 100,000 entries with 1 thread,
# and a gen_tree.py tree (--small 5000 --large 1 --large-mb 8) with 8 threads,
# against an NFS server (nfs-ganesha, VFS back end) on 127.0.0.1 in namespaces
# of its own. Prints entries per second for each (best of KP_BENCH_RUNS,
# default 2). nasdemo is built in the Release folder (KP_BENCH_BUILD, default
# build/rel); files go under KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    build="${KP_BENCH_BUILD:-$root/build/rel}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON -DKP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target nasdemo >/dev/null
    export KP_IN_NETNS=1 NASDEMO="$build/bin/nasdemo"
    exec "$root/tests/support/netns-run" bash "$0" "$@"
fi
grep -qw '::1' /etc/hosts || sysctl -qw net.ipv6.conf.lo.disable_ipv6=1

runs="${KP_BENCH_RUNS:-2}"
entries="${KP_BENCH_ENTRIES:-100000}"
base="${KP_BENCH_TMP:-$root/build}"
mkdir -p "$base"
work=$(mktemp -d "$base/nas-bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

gen="$root/../shared/bench/gen_tree.py"
tree_args=(--small 5000 --large 1 --large-mb 8)
if [ ! -f "$gen" ]; then
    gen="$root/benchmarks/gen_tree.py"
    tree_args=(--small 5000 --large 1 --large-bytes 8388608)
fi
mkdir -p "$work/one" "$work/state"
python3 - "$work/one" "$entries" <<'EOF'
import os, sys
for i in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "e%06d" % i), "w").close()
EOF
python3 "$gen" "$work/tree" "${tree_args[@]}" >/dev/null

cat >"$work/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3; NFS_Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = $work/state; }
NFS_KRB5 { Active_krb5 = false; }
EXPORT { Export_Id = 1; Path = $work/one; Pseudo = $work/one; Protocols = 3; Transports = TCP;
         Access_Type = RO; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }
EXPORT { Export_Id = 2; Path = $work/tree; Pseudo = $work/tree; Protocols = 3; Transports = TCP;
         Access_Type = RO; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }
EOF
rpcbind -f -w &
pids+=($!)
registered() { rpcinfo -p 127.0.0.1 2>/dev/null | grep -q "$1"; }
for _ in $(seq 600); do registered portmapper && break; sleep 0.05; done
ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
pids+=($!)
for _ in $(seq 600); do registered '100005    3   tcp' && registered '100003    3   tcp' && break; sleep 0.05; done
registered '100003    3   tcp' || { echo "the NFS server did not register" >&2; exit 1; }

# bench NAME EXPORT THREADS: best entries per second of the runs.
bench() {
    cat >"$work/order.json" <<EOF
{ "naslibParams": { "UseNasfsApi": "true", "naslibServer": "127.0.0.1", "naslibProto": "nasfs_nfsv3",
  "naslibExppath": "$2", "naslibMntpath": "/mnt/bench" } }
EOF
    local best=0
    for _ in $(seq "$runs"); do
        local t0 t1 n rate
        t0=$(date +%s.%N)
        "$NASDEMO" walk "$work/order.json" /mnt/bench "$3" >"$work/out" 2>"$work/err" ||
            { echo "nasdemo failed: $(tail -3 "$work/err")" >&2; exit 1; }
        t1=$(date +%s.%N)
        n=$(wc -l <"$work/out")
        rate=$(awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", n / (b - a) }')
        [ "$rate" -gt "$best" ] && best=$rate
    done
    printf '%-40s %8d entries %10d entries/s\n' "$1" "$n" "$best"
}
bench "one directory, 1 thread" "$work/one" 1
bench "gen_tree tree, 8 threads" "$work/tree" 8
