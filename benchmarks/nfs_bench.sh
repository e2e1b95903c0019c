#!/usr/bin/env bash
# usage: benchmarks/nfs_bench.sh   (no arguments; root needed)
# Throughput of the NFS client: one file (1 GiB unless KP_BENCH_MB says) is
# written onto and read back from an export through bq_nfs_* (nfsdemo put and
# get) at transfer sizes of 32 KiB (the default) and 1 MiB, against an NFS
# server (nfs-ganesha, VFS back end) on 127.0.0.1 in namespaces of its own;
# cp of the same file into the exported folder on local disk (with sync) is
# the reference. Prints MB/s for each. nfsdemo is built in the Release folder
# (KP_BENCH_BUILD, default build/rel); files go under KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    build="${KP_BENCH_BUILD:-$root/build/rel}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON -DKP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target nfsdemo >/dev/null
    export KP_IN_NETNS=1 NFSDEMO="$build/bin/nfsdemo"
    exec "$root/tests/support/netns-run" bash "$0" "$@"
fi
grep -qw '::1' /etc/hosts || sysctl -qw net.ipv6.conf.lo.disable_ipv6=1

mb="${KP_BENCH_MB:-1024}"
base="${KP_BENCH_TMP:-$root/build}"
mkdir -p "$base"
work=$(mktemp -d "$base/nfs-bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
export_dir="$work/export"
mkdir -p "$export_dir" "$work/state" "$work/src"
cat >"$work/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3; NFS_Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = $work/state; }
NFS_KRB5 { Active_krb5 = false; }
EXPORT { Export_Id = 1; Path = $export_dir; Pseudo = $export_dir; Protocols = 3; Transports = TCP;
         Access_Type = RW; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }
EOF
rpcbind -f -w &
pids+=($!)
registered() { rpcinfo -p 127.0.0.1 2>/dev/null | grep -q "$1"; }
for _ in $(seq 600); do registered portmapper && break; sleep 0.05; done
ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
pids+=($!)
for _ in $(seq 600); do registered '100003    3   tcp' && registered '100005    3   tcp' && break; sleep 0.05; done

head -c $((mb * 1048576)) /dev/urandom >"$work/src/file"
sync
now() { date +%s.%N; }
rate() { awk -v mb="$mb" -v a="$1" -v b="$2" 'BEGIN { printf "%8.1f MB/s", mb / (b - a) }'; }

printf '%-28s %s\n' "what ($mb MiB file)" "throughput"
for size in 32768 1048576; do
    rm -rf "$export_dir/t" "$work/back"
    t0=$(now)
    "$NFSDEMO" -s "$size" put "127.0.0.1:$export_dir/t" "$work/src"
    t1=$(now)
    "$NFSDEMO" -s "$size" get "127.0.0.1:$export_dir/t" "$work/back"
    t2=$(now)
    cmp "$work/src/file" "$work/back/file"
    printf '%-28s %s\n' "bq_nfs write, $((size / 1024)) KiB" "$(rate "$t0" "$t1")"
    printf '%-28s %s\n' "bq_nfs read, $((size / 1024)) KiB" "$(rate "$t1" "$t2")"
done
rm -rf "$export_dir/t"
t0=$(now)
cp "$work/src/file" "$export_dir/cp-file"
sync
t1=$(now)
printf '%-28s %s\n' "cp into the exported folder" "$(rate "$t0" "$t1")"
