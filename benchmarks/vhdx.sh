#!/usr/bin/env bash
# usage: benchmarks/vhdx.sh [--volume MIB] [--data MIB] [--rounds N] [--cold]
# Speed of storing a volume as a VHDX image: builds vhdxdemo and
# vhdx_read_bench in the Release folder (KP_BENCH_BUILD, default build/rel),
# makes an ext4 volume file of --volume MiB (default 1024) holding --data MiB
# (default 512) of random files written with debugfs, and prints the best
# wall seconds, peak RSS and MB/s of the volume's bytes for "vhdxdemo full"
# and for "qemu-img convert -O vhdx -o subformat=dynamic" of the same volume,
# then, one run each, kelsave's block-based full backup of it (the volume on
# a loop device mounted read-only, tracked by the write-tracking driver
# stand-in, into a VHDX image on the appliance stand-in; as root, in a mount
# namespace of its own with a private /opt and hosts file, else the rows are
# left out), an incremental of the unchanged volume and one after one 4 KiB block
# of a file changed on the device (written there raw, the file system
# unaware; the driver stand-in records that block alone): for each backup
# its time, the bytes it added to the appliance folder (du, its bookkeeping
# included; then the part of it that is the new image's own bytes and the
# part that is the stand-in's records in .zqpstub) and the bytes kelsave read
# (rchar: the volume's and the appliance's files), each line with the file system of the work folder and
# the load average when it ran (with --cold each backup starts with the pages
# of the appliance folder's files and of the volume dropped from the page
# cache, dd iflag=nocache, as after a restart); then the read rate of a built image of a 1 TiB sparse disk with 100,000
# extents (vhdx_read_bench). Files go to a fresh folder under KP_BENCH_TMP
# (default build/), removed at the end. Not a test: nothing is asserted.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
volume_mib=1024 data_mib=512 runs=${KP_BENCH_RUNS:-2} cold=0
while [ $# -gt 0 ]; do
    case "$1" in
    --volume) volume_mib=$2; shift 2 ;;
    --data) data_mib=$2; shift 2 ;;
    --rounds) runs=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    *) echo "vhdx.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
build=${KP_BENCH_BUILD:-build/rel}
source benchmarks/benchcommon.sh
release_build vhdxdemo vhdx_read_bench kelsave wtdriverso wtdriverctl
top=$(cd "$build" && pwd)
kelsave=$top/bin/kelsave
private_mounts ${args[@]+"${args[@]}"} || kelsave=""
out=$(mktemp -d "${KP_BENCH_TMP:-build}/vhdxbench.XXXXXX")
out=$(cd "$out" && pwd)
loop=""
cleanup() {
    if [ -n "$loop" ]; then
        umount "$out/mnt" 2>/dev/null || true
        losetup -d "$loop" 2>/dev/null || true
    fi
    [ -z "$kelsave" ] || umount -l /opt /etc/hosts 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

volume=$out/volume.ext4
truncate -s "${volume_mib}M" "$volume"
mkfs.ext4 -q -F "$volume"
mkdir "$out/tree"
script=$out/debugfs
: >"$script"
for ((i = 0; i < data_mib / 64; i++)); do
    head -c $((64 << 20)) /dev/urandom >"$out/tree/f$i"
    echo "write $out/tree/f$i f$i" >>"$script"
done
debugfs -w -f "$script" "$volume" >/dev/null 2>&1
rm -rf "$out/tree"
bytes=$(stat -c %s "$volume")

report() { # name seconds rss
    awk -v n="$1" -v s="$2" -v r="$3" -v b="$bytes" \
        'BEGIN { printf "%-28s %8.2f s %10d KiB %9.1f MB/s\n", n, s, r, (s > 0 ? b / s / 1e6 : 0) }'
}

echo "volume: ${volume_mib} MiB with ${data_mib} MiB of files; best of $runs"
read -r _ s r < <(measure vhdxdemo_full "$build/bin/vhdxdemo" full "$volume" "$out/image.vhdx")
report "vhdxdemo full" "$s" "$r"
read -r _ s r < <(measure qemu_convert qemu-img convert -f raw -O vhdx -o subformat=dynamic "$volume" "$out/qemu.vhdx")
report "qemu-img convert (dynamic)" "$s" "$r"

# kelsave: every run is a full backup of the volume into an image of its own.
[ -z "$kelsave" ] || loop=$(losetup -f --show "$volume" 2>/dev/null) || loop=""
if [ -n "$loop" ]; then
    mkdir -p "$out/opt" "$out/mnt" "$out/appliance/zq1/su1" "$out/appliance/zq1/.zqpstub"
    mount --bind "$out/opt" /opt
    install=/opt/quenapps/fileward
    mkdir -p "$install"/{lib,tmp,logs,settings}
    ln -s "$top/platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
    # kelsave loads only a driver library that root alone may change.
    install -m 0755 "$top/platform/lib/libwtdriver.so" "$install/lib/libwtdriver.so"
    { cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$out/hosts"
    mount --bind "$out/hosts" /etc/hosts
    mount -o ro "$loop" "$out/mnt"
    echo "backup:$(openssl passwd -6 -salt kpsalt12 right):su1" >"$out/appliance/zq1/.zqpstub/users"
    export WTDRIVER_STATE=$out/driver.state
    "$top/platform/wtdriverctl" version 8 5 268 8.5.268 >/dev/null
    "$top/platform/wtdriverctl" track "$loop" 09080706050403020100010203040506 >/dev/null
    cat >"$out/order.json" <<EOF
{"version": "1.0", "container": [{"containerName": "c0", "assetName": "$out/mnt", "naturalId": "n0",
 "ssid": "", "taskId": "t0", "sizeInBytes": "100", "mountedOnPath": "$out/mnt", "mountType": "ext4",
 "mountVersion": "1", "createContainer": "true"}]}
EOF
    fs=$(findmnt -no FSTYPE -T "$out" 2>/dev/null || stat -f -c %T "$out")
    # Bytes of the appliance folder in use, and a backup's line: its time, what it added there,
    # what kelsave read (rchar of the shell that waited for it: its own and its reaped child's).
    inuse() { du -sB1 "${1:-$out/appliance}" | cut -f1; }
    backup() { # NAME LEVEL LABEL
        local name=$1 level=$2 before records image
        before=$(inuse)
        records=$(du -sB1 --exclude=donors "$out/appliance/zq1/.zqpstub" | cut -f1)
        if [ "$cold" = 1 ]; then
            sync
            find "$out/appliance" "$volume" -type f -exec dd if={} iflag=nocache count=0 status=none \;
            dd if="$loop" iflag=nocache count=0 status=none
        fi
        read -r _ s r < <(cd "$out" && export ZQPSTUB_ROOT="$out/appliance" ZQPSTUB_AUTOCREATE=0 \
            BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right BXR_BBB_NO_SHADOW=1 \
            BXR_BBB_DRIVER_LIBRARY="$install/lib/libwtdriver.so" && runs=1 &&
            if [ "$level" = full ]; then unset BXR_MAST; else export BXR_MAST=1; fi &&
            measure "$name" sh -c '"$@"; rc=$?; grep "^rchar" /proc/$$/io >"$0"; exit $rc' "$out/$name.io" \
                "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
                -l "$level" -I "$out/order.json" "$out/mnt")
        grep -q "level: $level, tech: BBB" "$out/$name.out" &&
            grep -q "successful: 1, unsuccessful: 0" "$out/$name.out" ||
            { tail -n 20 "$out/$name.out" >&2; echo "kelsave's block-based $level failed" >&2; exit 1; }
        awk -v n="$3" -v s="$s" -v r="$r" -v w="$(($(inuse) - before))" -v rd="$(awk '{ print $2 }' "$out/$name.io")" \
            -v fs="$fs" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
            'BEGIN { printf "%-28s %8.2f s %10d KiB %12d B stored %12d B read  (%s, load %s)\n", n, s, r, w, rd, fs, l }'
        image=$(find "$out/appliance/zq1/su1" -path '*/data_ss/*' -name '*.ss' -type f -printf '%T@ %p\n' |
            sort -n | tail -n 1 | cut -d' ' -f2-)
        printf '%-28s %12d B of it the image'"'"'s own, %d B the stand-in'"'"'s records\n' "" \
            "$(du -B1 "$image" | cut -f1)" \
            "$(($(du -sB1 --exclude=donors "$out/appliance/zq1/.zqpstub" | cut -f1) - records))"
    }
    echo "kelsave, one run each$([ "$cold" = 0 ] || echo ", cold"): time, peak RSS, bytes added to the appliance, bytes read"
    backup kelsave_bbb full "kelsave block-based full"
    used=$(df -B1 --output=used "$out/mnt" | tail -n 1)
    printf '%-28s %12d bytes in use on the volume\n' "" "$used"
    backup kelsave_same incr "kelsave incr, unchanged"
    # One 4 KiB block of f0 changed on the device, recorded by the driver.
    cp --sparse=always "$volume" "$out/before"
    bs=$(dumpe2fs -h "$volume" 2>/dev/null | awk -F': *' '/^Block size/ { print $2 }')
    block=$(debugfs -R "bmap f0 400" "$volume" 2>/dev/null)
    umount "$out/mnt"
    head -c 4096 /dev/urandom | dd of="$loop" bs=4096 seek=$(((block * bs + 4095) / 4096)) conv=notrunc status=none
    mount -o ro "$loop" "$out/mnt"
    changed=$("$top/platform/wtdriverctl" changes "$loop" "$out/before")
    rm -f "$out/before"
    backup kelsave_incr incr "kelsave incr, 4 KiB changed"
    echo "(the driver recorded $changed 4 KiB block(s) of the volume as changed)"
else
    echo "(kelsave left out: needs root, a loop device and a private mount namespace)"
fi
"$build/benchmarks/vhdx_read_bench" --benchmark_min_time=1
