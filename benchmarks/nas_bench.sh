#!/usr/bin/env bash
# usage: benchmarks/nas_bench.sh   (no arguments; root needed)
# Listing speed of the NAS road over NFS version 3 (nasdemo walk through the
# agent's connection source): one directory of 100,000 entries with 1 thread,
# and a gen_tree.py tree (--small 5000 --large 1 --large-mb 8) with 8 threads,
# against an NFS server (nfs-ganesha, VFS back end) on 127.0.0.1 in namespaces
# of its own. Prints entries per second for each (best of KP_BENCH_RUNS,
# default 2). Then the incremental of the same tree by a kelsave work order:
# over the NAS road (naslibParams, NFS version 3; listing and attributes over
# NFS, data through the folder the share is mounted on) beside the same tree
# as a local folder, each after its own full, with 50 files grown before
# each incremental (the NFS server then caches no attributes, so that the
# changes show); entries a second are the tree's entries over kelsave's
# wall time (best of the runs), both of the 100,000-entry directory and of
# the gen_tree tree. The file system under KP_BENCH_TMP and the
# load average are printed beside the figures. nasdemo and kelsave are built
# in the Release folder (KP_BENCH_BUILD, default build/rel); files go under
# KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    build="${KP_BENCH_BUILD:-$root/build/rel}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_BENCHMARKS=ON -DKP_BUILD_TESTS=OFF >/dev/null
    # The machine is shared: at most six jobs.
    cmake --build "$build" -j 6 --target nasdemo kelsave >/dev/null
    export KP_IN_NETNS=1 NASDEMO="$build/bin/nasdemo" KELSAVE="$build/bin/kelsave"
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
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
    umount -l "$work/one" "$work/tree" 2>/dev/null || true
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

# The incrementals must see the files changed between runs: the server
# starts again caching no attributes or directories (as scripts/nas-check's).
ganesha=${pids[-1]}
kill -TERM "$ganesha"
wait "$ganesha" 2>/dev/null || true
sed -e 's/^NFS_KRB5 .*/&\nMDCACHE { Dir_Chunk = 0; }/' -e 's/SecType = sys;/& Attr_Expiration_Time = 0;/' \
    "$work/ganesha.conf" >"$work/ganesha-nocache.conf"
ganesha.nfsd -F -f "$work/ganesha-nocache.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
pids+=($!)
for _ in $(seq 600); do rpcinfo -t 127.0.0.1 nfs 3 >/dev/null 2>&1 && rpcinfo -t 127.0.0.1 mountd 3 >/dev/null 2>&1 && break; sleep 0.05; done
rpcinfo -t 127.0.0.1 nfs 3 >/dev/null 2>&1 || { echo "the NFS server did not start again" >&2; exit 1; }

# The incremental of the tree by kelsave: the agent's install folder on a
# private /opt (this script's mount namespace is its own) and the appliance
# stand-in below $work.
# shellcheck source=benchmarks/benchcommon.sh
source "$root/benchmarks/benchcommon.sh"
kelsave=$KELSAVE
kel_install "$work"
kel_appliance "$work/appliance"
export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
# order FILE NAS SSID: a work order of the tree (a full when SSID is empty),
# over the NAS road when NAS is 1.
order() {
    local create=true
    [ -z "$3" ] || create=false
    {
        printf '{"version": "1.0", '
        [ "$2" != 1 ] || printf '"naslibParams": {"UseNasfsApi": "TRUE", "naslibServer": "127.0.0.1", "naslibProto": "nasfs_nfsv3", "naslibUserName": "", "naslibPasswd": "", "naslibExppath": "%s", "naslibMntpath": "%s"}, ' "$tree" "$tree"
        printf '"container": [{"containerName": "c1", "assetName": "%s", "naturalId": "n1", "ssid": "%s", "taskId": "t1", ' "$tree" "$3"
        printf '"sizeInBytes": "100", "mountedOnPath": "%s", "mountType": "%s", "mountVersion": "3", "createContainer": "%s"}]}' \
            "$tree" "$([ "$2" = 1 ] && echo nfs3 || echo ext4)" "$create"
    } >"$1"
}
# kelrun NAS LEVEL SSID: one kelsave run of the tree; sets id and secs.
kelrun() {
    local args=()
    [ "$2" = full ] || args=(-l incr)
    order "$work/order.json" "$1" "$3"
    local t0 t1
    t0=$(date +%s.%N)
    # A level is taken from the command line only in a run the managing service started (BXR_MAST).
    (cd "$work" && BXR_MAST=1 "$kelsave" -I "$work/order.json" "${target[@]}" "${args[@]}" "$tree") >"$work/kel.out" 2>&1 ||
        { echo "kelsave failed: $(tail -5 "$work/kel.out")" >&2; exit 1; }
    t1=$(date +%s.%N)
    grep -q "Summary: Total assets: 1, successful: 1," "$work/kel.out" ||
        { echo "kelsave's backup did not succeed: $(tail -5 "$work/kel.out")" >&2; exit 1; }
    grep -q "level: $2, tech: FBB" "$work/kel.out" || { echo "kelsave's backup is no $2" >&2; exit 1; }
    if [ "$1" = 1 ]; then
        grep -q "Successfully opened direct NASFS connection" "$work/kel.out" ||
            { echo "kelsave did not take the NAS road" >&2; exit 1; }
    fi
    id=$(jq -r --arg p "$tree" '[.. | objects | select(.name? == $p) | .transactionId] | first // empty' "$work/order_response.json")
    [ -n "$id" ] || { echo "kelsave's response names no backup" >&2; exit 1; }
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    sent=$(sed -n 's/.*file data transferred: \([0-9]*\) bytes.*/\1/p' "$work/kel.out" | head -n 1)
}
# incr NAME NAS TREE: a full of TREE, then KP_BENCH_RUNS incrementals each
# after 50 files grew; prints the best entries a second.
round=0
incr() {
    tree=$3
    local treeentries changed
    treeentries=$(find "$tree" | wc -l)
    mapfile -t changed < <(find "$tree" -type f | sort | sed -n '1,50p')
    kelrun "$2" full ""
    local best=0 rate
    for _ in $(seq "$runs"); do
        round=$((round + 1))
        for f in "${changed[@]}"; do
            printf 'round %d\n' "$round" >>"$f"
        done
        kelrun "$2" incr "$id"
        rate=$(awk -v n="$treeentries" -v s="$secs" 'BEGIN { printf "%d", n / s }')
        [ "$rate" -gt "$best" ] && best=$rate
    done
    printf '%-40s %8d entries %10d entries/s  (last: %s bytes of file data sent)\n' "$1" "$treeentries" "$best" "$sent"
}
# The NAS road reads the files' data through the share's mount on this host: a bind
# mount of each exported folder over itself stands in for it.
for t in "$work/one" "$work/tree"; do
    mountpoint -q "$t" || mount --bind "$t" "$t"
done
echo "file system under $base: $(df -T "$base" | awk 'NR == 2 { print $2 }'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
incr "kelsave incremental, NFS v3, one dir" 1 "$work/one"
incr "kelsave incremental, local, one dir" 0 "$work/one"
incr "kelsave incremental, NFS v3, gen_tree" 1 "$work/tree"
incr "kelsave incremental, local, gen_tree" 0 "$work/tree"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
