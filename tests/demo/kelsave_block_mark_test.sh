#!/usr/bin/env bash
# kelsave_block_mark_test.sh KELSAVE KELRECOVER WTDRIVER_LIBRARY WTDRIVERCTL ZQPSTUB:
# a block-based full and an incremental that shares bytes of the full's
# stored image; then damage written into such a shared block below the
# appliance's file system, so that the image's size, times and inode are as
# they were. The checked mark that spares an incremental's parent check the
# reading does not see it, but it vouches for at most 10 checksums
# (docs/LAYOUT.md), so the 11th incremental after the damage at the latest
# names it ("The previous backup '<id>' ... is damaged") and is made a full.
# The incrementals that reported success before that cannot be restored (at
# most 10), every backup after it restores, and every restore that ends 0
# gives back the volume as its backup saved it.
#
# The appliance's folder is an ext4 file system on a loop device: unmounted,
# 16 bytes are written into the block of its image file that debugfs names,
# and it is mounted again. The volume is another ext4 file system on a loop
# device, its writes tracked by the write-tracking driver's stand-in, as
# docs/INSTALLED.md backs one up.
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
driverlib=$3
driverctl=$4
zqpstub=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools sqlite3 losetup mkfs.ext4 debugfs
kelsave_enter 77 "$0" "$@"
losetup -f >/dev/null 2>&1 || { echo "SKIP: no free loop device here"; exit 77; }

kelsave_workdir kelsave-block-mark
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
# The technology is the program's choice for a volume.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1)
kelsave_install_driver "$driverlib" "$driverctl" "$work/target" "$app"
# The checksums a mark vouches for before the image is read whole again (docs/LAYOUT.md).
vouches=10

# The appliance's folder on a file system of its own, 4 KiB blocks.
truncate -s 400M "$work/store.img"
mkfs.ext4 -q -b 4096 "$work/store.img"
sloop=$(losetup -f --show "$work/store.img")
loops+=("$sloop")
mv "$app" "$work/appliance.seed"
mkdir "$app"
mount "$sloop" "$app"
cp -a "$work/appliance.seed/." "$app/"

kelsave_tracked_volume
# What the file system says of a file: size, modification and change times (ns), inode.
status_of() { stat -c '%s %.9Y %.9Z %i' "$1"; }

startcase "a block-based full and an incremental, the full's image damaged below the file system"
kelsave_backup full "${target[@]}" "$work/vol"
grep -q "tech: BBB" "$work/full.out" || fail "the full of the volume is not block-based"
full=$id
keep_volume "$full"
fullimage=$(find "$app/zq1/su1" -path '*/data_ss/*' -name "$full.ss")
[ -f "$fullimage" ] || fail "no image of backup $full on the appliance"
change "first"
kelsave_backup first "${target[@]}" -l incr "$work/vol"
first=$id
keep_volume "$first"
# The damage goes where the incremental's image shares the full's bytes, so that what is built on
# it holds it too: the first range of the incremental stored in another file.
firstimage=$(find "$app/zq1/su1" -path '*/data_ss/*' -name "$first.ss")
read -r image off len < <("$zqpstub" where "$firstimage" 0 "$(stat -c %s "$firstimage")" | awk -v own="$firstimage" '$1 != own')
[ -n "${image:-}" ] && [ "$(stat -c %i "$image")" = "$(stat -c %i "$fullimage")" ] ||
    fail "the incremental $first shares no range of the full's image (${image:-none})"
at=$(((off + len / 2) / 4096 * 4096 + 100))
was=$(status_of "$image")
umount "$app"
block=$(debugfs -R "bmap /${fullimage#"$app/"} $((at / 4096))" "$work/store.img" 2>/dev/null | tail -n 1)
[[ "$block" =~ ^[1-9][0-9]*$ ]] || fail "debugfs names no block of the image at $at ($block)"
printf 'DAMAGED-DAMAGED-' | dd of="$work/store.img" bs=1 seek=$((block * 4096 + at % 4096)) conv=notrunc status=none
mount "$sloop" "$app"
cmp -s -i "$at:0" -n 16 "$image" <(printf 'DAMAGED-DAMAGED-') || fail "the image does not hold the bytes written below it"
[ "$(status_of "$image")" = "$was" ] || fail "the image's status changed: $was, now $(status_of "$image")"

startcase "the incrementals after the damage name it within the bound"
# Runs that ended 0 before the damage was named, and the one that named it.
before=() named="" parent=$first
for ((n = 1; n <= vouches + 1; n++)); do
    change "incr $n"
    BXR_MAST=1 run_prog "incr$n" "$kelsave" "${target[@]}" -l incr "$work/vol"
    : >"$work/incr$n.err"
    id=$(ssidof "incr$n")
    [ "$status" -eq 0 ] && [ -n "$id" ] ||
        { tail -n 15 "$work/incr$n.out" >&2; fail "incremental $n gave exit $status (save set '$id')"; }
    keep_volume "$id"
    if grep -q "The previous backup '$parent' of '$work/vol' is damaged: its image '.*' cannot be read whole" \
        "$work/incr$n.out"; then
        grep -q "Performing a full backup." "$work/incr$n.out" || casefail "incremental $n names the damage and is not made a full"
        named=$id
        break
    fi
    ! grep -qi damaged "$work/incr$n.out" || { grep -i damaged "$work/incr$n.out" >&2; casefail "incremental $n says damaged of another backup than $parent"; }
    before+=("$id")
    parent=$id
done
[ -n "$named" ] || casefail "none of the $((vouches + 1)) incrementals after the damage named it"
# One more on top of the full the naming made: built on undamaged data.
change "after"
kelsave_backup after "${target[@]}" -l incr "$work/vol"
after=$id
keep_volume "$after"

startcase "every listed backup restores equal or is one the bound lets by"
truncate -s 24M "$work/target.img"
tloop=$(losetup -f --show "$work/target.img")
loops+=("$tloop")
for id in $(listed); do
    [ -d "$work/saved.$id" ] || { casefail "backup $id is listed but no run reported it"; continue; }
    mkfs.ext4 -q -F "$tloop"
    mount "$tloop" "$work/target"
    status=0
    (cd "$work" && BXR_MAST=1 setsid -w "$kelrecover" -S "$id" -i y -r "$tloop" "${recovertarget[@]}" </dev/null) \
        >"$work/restore.$id.out" 2>&1 || status=$?
    run_sanitizer_check "restore.$id"
    umount "$work/target" 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
        mount -o ro "$tloop" "$work/target"
        diff -r --no-dereference -x lost+found "$work/saved.$id" "$work/target" >&2 ||
            casefail "the restore of $id ended 0 and differs from the volume it saved"
        umount "$work/target"
    fi
    # The damaged full holds the damaged block, the incrementals before the naming share it; the
    # full the naming made and what was built on it hold none.
    case " $first ${before[*]} " in
    *" $id "*) [ "$status" -ne 0 ] || casefail "backup $id shares the damaged block and restored with exit 0" ;;
    *) if [ "$id" = "$full" ]; then
        [ "$status" -ne 0 ] || casefail "the damaged full $id restored with exit 0"
    elif [ "$status" -ne 0 ]; then
        tail -n 8 "$work/restore.$id.out" >&2
        casefail "the restore of $id, made after the damage was named, gave exit $status"
    fi ;;
    esac
done
[ "${#before[@]}" -le "$vouches" ] ||
    casefail "${#before[@]} incrementals reported success on the damaged image, more than the $vouches a mark vouches for"

finish "PASS: damage below the appliance's file system is named by the $((vouches + 1))th block incremental at the latest, no backup after it holds it, and every restore that ends 0 gives back its volume"
