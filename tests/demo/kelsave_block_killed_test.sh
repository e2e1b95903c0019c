#!/usr/bin/env bash
# kelsave_block_killed_test.sh KELSAVE KELRECOVER WTDRIVER_LIBRARY WTDRIVERCTL:
# a block-based incremental of a volume killed after its image is written and
# before its row (SIGKILL at the first open of the local catalogue's journal,
# by strace) leaves its image, record and stub on the appliance, all named by
# its run's note; the next block-based backup of the volume removes them and
# says so, as the file road does, and every backup the catalogue lists
# restores equal to the volume it saved.
#
# The volume is an ext4 file system on a loop device, its writes tracked by
# the write-tracking driver's stand-in (its library and tool given), as
# docs/INSTALLED.md backs one up.
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
driverlib=$3
driverctl=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools strace sqlite3 losetup mkfs.ext4
kelsave_enter 77 "$0" "$@"
losetup -f >/dev/null 2>&1 || { echo "SKIP: no free loop device here"; exit 77; }

kelsave_workdir kelsave-block-killed
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
# The technology is the program's choice for a volume.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1)
# LeakSanitizer does not work under ptrace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# The driver's stand-in in a folder root alone may change, as kelsave wants it.
kelsave_install_driver "$driverlib" "$driverctl" "$work/target"

kelsave_tracked_volume
# The files on the appliance of no backup the catalogue lists: "<path> <size>".
strays() {
    local ids
    ids=$(listed | paste -sd'|')
    find "$app/zq1/su1" -type f -regex '.*/[0-9]+\(\.[a-z.]+\)?' -printf '%P %s\n' |
        grep -Ev "(^|/)(${ids:-none})(\.[a-z.]+)? " | sort || true
}

startcase "a block-based full and an incremental killed before its row"
kelsave_backup full "${target[@]}" "$work/vol"
grep -q "tech: BBB" "$work/full.out" || casefail "the full of the volume is not block-based"
keep_volume "$id"
[ -z "$(strays)" ] || casefail "the full left files of no listed backup: $(strays | xargs)"

change "killed"
BXR_MAST=1 run_prog killed timeout -k 5 100 strace -o "$work/killed.strace" -f -P "$catalogue-journal" \
    -e trace=openat -e inject=openat:signal=KILL:when=1 "$kelsave" "${target[@]}" -l incr "$work/vol"
grep -q "+++ killed by SIGKILL" "$work/killed.strace" ||
    { tail -n 8 "$work/killed.out" >&2; fail "the incremental was not killed at its catalogue's journal"; }
[ "$(listed | wc -l)" -eq 1 ] || fail "the killed incremental is listed"
strays >"$work/left"
grep -q '\.ss [1-9]' "$work/left" || fail "the killed incremental left no image to remove (left: $(xargs <"$work/left"))"
# What it noted names what it left: a note nobody holds for each id it left.
sed -n 's|.*/\([0-9]*\)\.ss .*|\1|p' "$work/left" >"$work/dead"
while read -r stray; do
    [ -n "$(find "$install/tmp" -name "$stray.run")" ] ||
        casefail "the killed run's image $stray is named by no note of its run"
done <"$work/dead"

startcase "the next incremental removes what the killed run left"
kelsave_backup next "${target[@]}" -l incr "$work/vol"
# A full where the killed run left the driver's record of changed blocks unsure.
grep -q "tech: BBB" "$work/next.out" || casefail "the next backup is not block-based"
keep_volume "$id"
[ -z "$(strays)" ] ||
    casefail "what the killed run left is still on the appliance: $(strays | xargs) (it had left: $(xargs <"$work/left"))"
[ -z "$(find "$install/tmp" -name '*.run')" ] || casefail "a note of a run is left: $(find "$install/tmp" -name '*.run')"
while read -r stray; do
    grep -q "Removed what the killed backup '$stray' of '$work/vol' left on the data target: [1-9][0-9]* bytes." \
        "$work/next.out" || casefail "the next backup does not say it removed what the killed run $stray left"
done <"$work/dead"

startcase "every listed backup restores"
[ "$(listed | wc -l)" -eq 2 ] || casefail "the catalogue lists $(listed | wc -l) block-based backups, not 2"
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
    [ "$status" -eq 0 ] || { tail -n 8 "$work/restore.$id.out" >&2; casefail "the restore of $id gave exit $status"; continue; }
    mount -o ro "$tloop" "$work/target"
    diff -r --no-dereference -x lost+found "$work/saved.$id" "$work/target" >&2 ||
        casefail "the restore of $id differs from the volume it saved"
    umount "$work/target"
done

finish "PASS: a block-based incremental killed after its image is written leaves nothing on the appliance once the next backup of the volume has run, and every listed backup restores"
