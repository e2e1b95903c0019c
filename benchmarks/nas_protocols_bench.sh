#!/usr/bin/env bash
# usage: benchmarks/nas_protocols_bench.sh   (no arguments; root needed)
# Listing speed of one directory of 100,000 entries (KP_BENCH_ENTRIES) over
# the three NAS backends, one connection each: NFS version 3 and NFS version
# 4.0 from nfs-ganesha (version 4 through the libnfs adapter) and SMB from
# smbd, all on 127.0.0.1 in namespaces of their own (root needed). Prints
# entries per second per protocol (best of KP_BENCH_RUNS, default 2).
# nas_list_bench is built in the Release folder (KP_BENCH_BUILD, default
# build/rel); files go under KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    build="${KP_BENCH_BUILD:-$root/build/rel}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON -DKP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target nas_list_bench >/dev/null
    export KP_IN_NETNS=1 BENCH="$build/benchmarks/nas_list_bench" ADAPTER="$build"
    exec "$root/tests/support/netns-run" bash "$0" "$@"
fi
grep -qw '::1' /etc/hosts || sysctl -qw net.ipv6.conf.lo.disable_ipv6=1

runs="${KP_BENCH_RUNS:-2}"
entries="${KP_BENCH_ENTRIES:-100000}"
base="${KP_BENCH_TMP:-$root/build}"
mkdir -p "$base"
work=$(mktemp -d "$base/nas-protocols.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/one" "$work/state" "$work/smb"/{private,state,cache,lock,pid,ncalrpc,log}
python3 - "$work/one" "$entries" <<'EOF'
import os, sys
for i in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "e%06d" % i), "w").close()
EOF

cat >"$work/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3, 4; NFS_Protocols = 3, 4; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; Minor_Versions = 0; Only_Numeric_Owners = true; RecoveryBackend = fs; RecoveryRoot = $work/state; }
NFS_KRB5 { Active_krb5 = false; }
EXPORT { Export_Id = 1; Path = $work/one; Pseudo = /one; Protocols = 3, 4; Transports = TCP;
         Access_Type = RO; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }
EOF
rpcbind -f -w &
pids+=($!)
registered() { rpcinfo -p 127.0.0.1 2>/dev/null | grep -q "$1"; }
for _ in $(seq 600); do registered portmapper && break; sleep 0.05; done
ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
pids+=($!)
for _ in $(seq 600); do registered '100003    3   tcp' && break; sleep 0.05; done
registered '100003    3   tcp' || { echo "the NFS server did not register" >&2; exit 1; }

s="$work/smb"
cat >"$s/smb.conf" <<EOF
[global]
interfaces = 127.0.0.1
bind interfaces only = yes
server role = standalone server
private dir = $s/private
state directory = $s/state
cache directory = $s/cache
lock directory = $s/lock
pid directory = $s/pid
ncalrpc dir = $s/ncalrpc
log file = $s/log/smbd.log
passdb backend = tdbsam:$s/private/passdb.tdb
load printers = no
disable spoolss = yes
[share]
path = $work/one
read only = yes
force user = root
EOF
printf 'bench-pw\nbench-pw\n' | smbpasswd -c "$s/smb.conf" -a -s nobody >/dev/null
setsid smbd --foreground --no-process-group --configfile="$s/smb.conf" </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break; sleep 0.05; done

libdir="$(pkg-config --variable=libdir smbclient)"
"$BENCH" nasfs_nfsv3 127.0.0.1 "$work/one" "" "" "" "$runs"
"$BENCH" nasfs_nfsv4 127.0.0.1 /one "" "" "$ADAPTER" "$runs"
"$BENCH" nasfs_cifs 127.0.0.1 /share nobody bench-pw "$libdir" "$runs"
