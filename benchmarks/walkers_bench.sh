#!/usr/bin/env bash
# usage: benchmarks/walkers_bench.sh [walkers_bench arguments...]   (root needed)
# The NAS walker over one directory of 100,000 entries (KP_BENCH_ENTRIES)
# against an NFS server (nfs-ganesha, VFS back end) on 127.0.0.1 in
# namespaces of its own, next to the NAS road's own listing of the same
# directory (nasdemo walk, as nas_bench.sh measures it); then the crawl
# walker over 1,000,000 rows in each mode (arguments go to walkers_bench). walkers_bench and nasdemo come
# from KP_BENCH_BUILD (default build/rel, configured when it is not);
# files go under KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    build="${KP_BENCH_BUILD:-$root/build/rel}"
    [ -f "$build/build.ninja" ] ||
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON -DKP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target nasdemo walkers_bench >/dev/null
    export KP_IN_NETNS=1 NASDEMO="$build/bin/nasdemo" WALKERS="$build/benchmarks/walkers_bench"
    exec "$root/tests/support/netns-run" bash "$0" "$@"
fi
grep -qw '::1' /etc/hosts || sysctl -qw net.ipv6.conf.lo.disable_ipv6=1

entries="${KP_BENCH_ENTRIES:-100000}"
base="${KP_BENCH_TMP:-$root/build}"
mkdir -p "$base"
work=$(mktemp -d "$base/walkers-bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/one" "$work/state"
python3 - "$work/one" "$entries" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "e%06d" % i), "w").close()
PY
cat >"$work/ganesha.conf" <<CONF
NFS_CORE_PARAM { Protocols = 3; NFS_Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = $work/state; }
NFS_KRB5 { Active_krb5 = false; }
EXPORT { Export_Id = 1; Path = $work/one; Pseudo = $work/one; Protocols = 3; Transports = TCP;
         Access_Type = RO; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }
CONF
rpcbind -f -w &
pids+=($!)
registered() { rpcinfo -p 127.0.0.1 2>/dev/null | grep -q "$1"; }
for _ in $(seq 600); do registered portmapper && break; sleep 0.05; done
ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
pids+=($!)
for _ in $(seq 600); do registered '100005    3   tcp' && registered '100003    3   tcp' && break; sleep 0.05; done
registered '100003    3   tcp' || { echo "the NFS server did not register" >&2; exit 1; }

cat >"$work/order.json" <<JSON
{ "naslibParams": { "UseNasfsApi": "true", "naslibServer": "127.0.0.1", "naslibProto": "nasfs_nfsv3",
  "naslibExppath": "$work/one", "naslibMntpath": "/mnt/bench" } }
JSON
t0=$(date +%s.%N)
"$NASDEMO" walk "$work/order.json" /mnt/bench 1 >"$work/out" 2>"$work/err" ||
    { echo "nasdemo failed: $(tail -3 "$work/err")" >&2; exit 1; }
t1=$(date +%s.%N)
n=$(wc -l <"$work/out")
awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%-40s %8d entries %10d entries/s\n", "nasdemo walk, one directory", n, n / (b - a) }'
KP_BENCH_NAS_EXPORT="$work/one" TMPDIR="$work" "$WALKERS" "$@"
