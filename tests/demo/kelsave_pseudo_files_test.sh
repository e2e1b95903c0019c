#!/usr/bin/env bash
# kelsave_pseudo_files_test.sh KELSAVE KELRECOVER: the kernel's files of /proc
# list 0 bytes and those of /sys 4096, and their read gives other bytes.
# A folder of them is backed up as what was read: kelsave ends 0 counting it
# a success, and kelrecover -S brings every file back with the bytes read
# (cmp for the files that read the same each time), its mode and owner. A
# file whose data in the container are damaged fails the restore, and the
# line that names it says why.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-pseudo-files
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# backup NAME FOLDER: kelsave of FOLDER as the managing service starts it;
# status and id set, the run must end 0 with one successful asset. (Not
# run_prog: the clock of change times cannot be probed inside /proc.)
backup() {
    local name=$1 folder=$2
    status=0
    (cd "$work" && BXR_MAST=1 "$kelsave" "${target[@]}" "$folder") >"$work/$name.out" 2>&1 || status=$?
    run_sanitizer_check "$name"
    : >"$work/$name.err"
    id=$(ssidof "$name")
    [ "$status" -eq 0 ] || { tail -n 8 "$work/$name.out" >&2; casefail "the backup gave exit $status"; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/$name.out" ||
        casefail "the backup is not counted a success"
}

# The folders: folder | its files that read the same each time | the others.
folders=(
    "/proc/sys/kernel/random|boot_id poolsize urandom_min_reseed_secs write_wakeup_threshold|uuid entropy_avail"
    "/sys/kernel/mm/transparent_hugepage/khugepaged|alloc_sleep_millisecs defrag max_ptes_none pages_to_scan scan_sleep_millisecs|full_scans pages_collapsed"
)
for row in "${folders[@]}"; do
    IFS='|' read -r folder same others <<<"$row"
    startcase "$folder is backed up as read and restores"
    if [ ! -r "$folder/${same%% *}" ]; then
        note "not on this host: $folder"
        continue
    fi
    name=$(basename "$folder")
    backup "b-$name" "$folder"
    [ -n "$id" ] || { casefail "no save set id"; continue; }
    dest="$work/out-$name"
    kelrecover_run "r-$name" "$work" -d "$dest"
    [ "$status" -eq 0 ] || { grep -v '^20' "$work/r-$name.out" | tail -n 8 >&2; casefail "the restore gave exit $status"; }
    for f in $same $others; do
        [ -e "$folder/$f" ] || continue
        got="$dest$folder/$f"
        if [ ! -f "$got" ] || [ ! -s "$got" ]; then
            casefail "$f did not come back with data"
            continue
        fi
        [ "$(stat -c '%a %u:%g' "$folder/$f")" = "$(stat -c '%a %u:%g' "$got")" ] ||
            casefail "$f came back with another mode or owner"
        # Through a pipe: cmp would go by the listed size of a regular file.
        # shellcheck disable=SC2002
        case " $same " in
        *" $f "*) cat "$folder/$f" | cmp -s - "$got" || casefail "$f came back with other bytes than it reads" ;;
        esac
    done
    if [ -e "$folder/uuid" ] && [ -f "$dest$folder/uuid" ]; then
        grep -qxE '[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}' "$dest$folder/uuid" ||
            casefail "uuid came back as '$(head -c 60 "$dest$folder/uuid" | od -c | head -n 2)'"
    fi
done

startcase "a file whose data are damaged fails the restore, and the line says why"
src="$work/src"
mkdir -p "$src"
echo "the marker of the damaged file, once" >"$src/damaged"
echo intact >"$src/intact"
backup damaged "$src"
container=$(find "$app/zq1/su1" -name "${id}_*.ss" | head -n 1)
at=$(grep -obaF "the marker of the damaged file" "$container" | head -n 1 | cut -d: -f1)
[ -n "$at" ] || fail "the file's data are not found in the container"
printf 'T' | dd of="$container" bs=1 seek="$at" conv=notrunc status=none
kelrecover_run restore-damaged "$work" -d "$work/out-damaged"
[ "$status" -ne 0 ] || casefail "the restore of a damaged file exited 0"
line="Unable to recover the element '$work/out-damaged$src/damaged': the data differ from the content hash the backup recorded."
grep -qF "$line" "$work/restore-damaged.out" ||
    { grep 'Unable to recover' "$work/restore-damaged.out" >&2 || true; casefail "no line '$line'"; }
[ ! -e "$work/out-damaged$src/damaged" ] || casefail "the damaged data were left at the file's name"
cmp -s "$src/intact" "$work/out-damaged$src/intact" || casefail "the intact file did not come back"

finish "pseudo-files are backed up as read and restore; a failed element says why"
