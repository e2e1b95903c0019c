#!/usr/bin/env bash
# bxriscsi_damaged_image_test.sh KELSAVE BXRISCSI WTDRIVER_LIBRARY WTDRIVERCTL ZQPSTUB:
# the image of a block-based full on the appliance stand-in, served by bxriscsi
# as a local file (-t 1) and through the data target (-t 0), read by qemu-img.
# Undamaged, both roads serve the volume exactly. With 16 bytes flipped in each
# of three 4 KiB blocks of the stored image, a read of a damaged block fails
# MEDIUM ERROR, UNRECOVERED READ ERROR on both roads (libiscsi's answer, as
# qemu-img reports it), the target's log names the image, the backup and the
# offset of the damaged block, and nothing damaged goes out as data. A local
# image whose checksums the user cannot read is refused at the start (exit 4).
#
# The volume is an ext4 file system on a loop device, its writes tracked by the
# write-tracking driver's stand-in, as docs/INSTALLED.md backs one up.
set -euo pipefail
kelsave=$1
bxriscsi=$2
driverlib=$3
driverctl=$4
zqpstub=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools qemu-img sqlite3 losetup mkfs.ext4 setpriv
kelsave_enter 77 "$0" "$@"
losetup -f >/dev/null 2>&1 || { echo "SKIP: no free loop device here"; exit 77; }
qemu-img --help | grep -qw iscsi || { echo "SKIP: qemu-img reads no iscsi:// here"; exit 77; }

kelsave_workdir bxriscsi-flipped
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
# uid 1234 runs bxriscsi too: both programs from the private install (one copy of
# the libraries), wherever the build folder lies.
kelsave_install_programs kelsave bxriscsi
kelsave_appliance_env
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1)
kelsave_install_driver "$driverlib" "$driverctl" "$work/disk"

# Three files of distinct text: the damage goes into the image's copy of each.
mkdir -p "$work/tree/sub" "$work/vol" "$work/disk"
seq 1 20000 >"$work/tree/sub/numbers"
for m in one two three; do head -c 65536 < <(yes "marker-$m-") >"$work/tree/$m"; done
truncate -s 24M "$work/vol.img"
mkfs.ext4 -q -d "$work/tree" "$work/vol.img"
loop=$(losetup -f --show "$work/vol.img")
loops+=("$loop")
mount -o ro "$loop" "$work/vol"
"$install/platform/wtdriverctl" version 8 5 268 8.5.268 >/dev/null
"$install/platform/wtdriverctl" track "$loop" 09080706050403020100010203040506 >/dev/null

lists=$work
kelsave_backup full "${target[@]}" "$work/vol"
grep -q "tech: BBB" "$work/full.out" || fail "the full of the volume is not block-based"
image=$(find "$app/zq1/su1" -path '*/data_ss/*' -name "$id.ss")
[ -f "$image" ] || fail "no image of backup $id on the appliance"
# bxriscsi reads the appliance as any user may, the stand-in taking any password without a users file.
rm -f "$app/zq1/.zqpstub/users"

# serve NAME TYPE IMAGE [RUNAS...]: bxriscsi serves IMAGE (-t TYPE, read-only), qemu-img reads
# the disk into $work/NAME.raw; qemu-img's output and exit in NAME.qemu and qstatus, the target's
# log in NAME.log and its exit in tstatus. The session's logout ends the target.
serve() {
    local name=$1 type=$2 line=$3
    shift 3
    [ "$type" = 1 ] || line=su1/${line#"$app/zq1/su1/"}
    echo "$line" >"$lists/$name.list"
    : >"$work/$name.port"
    rm -f "$work/$name.raw"
    exec 3>"$work/$name.port"
    "$@" env -i g_pwdenctd=none ZQPSTUB_ROOT="$app" BXR_DIR_PATH="${agentdir:-$install}" PATH="$PATH" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
        "$bxriscsi" -h 127.0.0.1 -d zq1 -u backup -s su1 -t "$type" -m 1 -A readme -L "$lists/$name.list" -P 3 \
        >"$work/$name.log" 2>&1 &
    pid=$!
    exec 3>&-
    until [ "$(stat -c %s "$work/$name.port")" -ge 4 ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    local port
    port=$(od -An -td4 --endian=big "$work/$name.port" | tr -d ' ')
    qstatus=0
    if [ -n "$port" ] && [ "$port" -gt 0 ]; then
        qemu-img convert -f raw -O raw "iscsi://127.0.0.1:$port/iqn.readme:disk/0" "$work/$name.raw" \
            >"$work/$name.qemu" 2>&1 || qstatus=$?
    else
        qstatus=-1
    fi
    tstatus=0
    wait "$pid" || tstatus=$?
    pid=""
    cp "$work/$name.log" "$work/$name.out"
    run_sanitizer_check "$name"
}

# The served disk's one partition, from 2 MiB, is the volume.
same_volume() {
    mount -o ro,loop,offset=2097152 "$work/$1.raw" "$work/disk"
    local rc=0
    diff -r "$work/vol" "$work/disk" >&2 || rc=1
    umount "$work/disk"
    return $rc
}

startcase "an undamaged image is served exactly on both roads"
for type in 1 0; do
    serve "clean$type" "$type" "$image"
    [ "$qstatus" -eq 0 ] || { cat "$work/clean$type.qemu" "$work/clean$type.log" >&2; casefail "qemu-img read the undamaged disk (-t $type) with exit $qstatus"; continue; }
    [ "$tstatus" -eq 0 ] || casefail "bxriscsi -t $type ended with $tstatus after serving the undamaged disk"
    same_volume "clean$type" || casefail "the undamaged disk served with -t $type is not the volume"
done
if ! [ -f "$work/clean1.raw" ] || ! cmp "$work/clean1.raw" "$work/clean0.raw"; then
    casefail "the two roads serve different disks"
fi

# 16 bytes flipped inside the stored image's copy of each marker file.
blocks=()
for m in one two three; do
    at=$(grep -obUa -m1 "marker-$m-" "$image" | head -n1 | cut -d: -f1)
    [ -n "$at" ] || fail "the image holds no copy of the file '$m'"
    at=$((at + 8192))
    "$zqpstub" xor "$image" "$at" 16 || fail "zqpstub could not damage the image at $at"
    blocks+=($((at / 4096 * 4096)))
done

# damaged NAME TYPE: the read of the damaged disk failed as a medium error, a line of the log names
# the image (as that road names it), the backup and an offset inside a damaged block, and no
# damaged byte was served.
damaged() {
    local name=$1 type=$2 b o named=0 offsets
    [ "$qstatus" -ne 0 ] || casefail "qemu-img read the damaged disk (-t $type) with exit 0"
    # libiscsi's words for MEDIUM ERROR (3), UNRECOVERED READ ERROR (11/00).
    grep -q "SENSE KEY:.*(3) ASCQ:.*(0x1100)" "$work/$name.qemu" ||
        { cat "$work/$name.qemu" >&2; casefail "qemu-img's failure (-t $type) is no medium error"; }
    [ "$tstatus" -eq 0 ] || casefail "bxriscsi -t $type ended with $tstatus after the failed read"
    offsets=$(grep -F "'$(cat "$work/$name.list")'" "$work/$name.log" | grep -F "backup '$id'" |
        grep -o 'offset [0-9]*' | cut -d' ' -f2 || true)
    for b in "${blocks[@]}"; do
        for o in $offsets; do [ "$o" -lt "$b" ] || [ "$o" -ge $((b + 4096)) ] || named=1; done
    done
    [ "$named" -eq 1 ] ||
        { cat "$work/$name.log" >&2; casefail "the log of -t $type names no damaged block (${blocks[*]}) of the image and backup $id"; }
    ! grep -q "std::exception" "$work/$name.log" || casefail "the log of -t $type says std::exception"
    # What qemu-img wrote before it stopped is the disk or not written (zeros): nothing damaged.
    if [ -f "$work/$name.raw" ]; then
        { cmp -l "$work/$name.raw" "$work/clean1.raw" 2>/dev/null || true; } | awk '$2 != 0 { n++ } END { exit n > 0 }' ||
            casefail "the damaged disk (-t $type) was served with changed bytes"
    fi
}

startcase "a damaged image is read as a medium error on the local road"
serve bad1 1 "$image"
damaged bad1 1

startcase "a damaged image is read as a medium error through the data target"
serve bad0 0 "$image"
damaged bad0 0

startcase "a local image whose checksums cannot be read is refused"
# A copy of the appliance folder (cp -a keeps the checksums) where a user may read the image but
# not the appliance's own folder that keeps them.
pub=$(mktemp -d /tmp/bxriscsi-flipped.XXXXXX)
trap 'rm -rf "$pub"; kelsave_volume_cleanup' EXIT
chmod 0755 "$pub"
cp -a "$app/zq1" "$pub/zq1"
chmod -R a+rX "$pub/zq1"
chmod 0700 "$pub/zq1/.zqpstub"
copy=$pub/zq1/${image#"$app/zq1/"}
lists=$pub
# The user's own agent folder for its log: root's it may not use.
agentdir=$pub/agent
mkdir -p "$agentdir/logs"
chown -R 1234:1234 "$agentdir"
serve unread 1 "$copy" setpriv --reuid=1234 --regid=1234 --clear-groups
[ "$tstatus" -eq 4 ] || { cat "$work/unread.log" >&2; casefail "bxriscsi served a local image whose checksums it cannot read (exit $tstatus)"; }
grep "'$copy'" "$work/unread.log" | grep -q checksum || { cat "$work/unread.log" >&2; casefail "the refusal does not name the image and its checksums"; }

finish "PASS: a block image damaged on the appliance is read as a medium error on both of bxriscsi's roads, named in its log, and an undamaged one is served exactly"
