#!/usr/bin/env bash
# kelsave_single_file_test.sh KELSAVE KELRECOVER: a file-based asset is a
# folder. An asset that is not one is refused, a single regular file with a
# line that names it and says to back up its folder, a FIFO or a character
# device with a line that names its kind (a FIFO's open would wait for a
# writer), counted invalid, ends the run non-zero and leaves no backup in
# the catalogue; the folder named beside it is backed up. No success is
# reported for what no restore can bring back. The folder that holds the
# file is the road the line names: its backup restores the file whole by
# -S and alone by -I (cmp, stat).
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

kelsave_workdir kelsave-single-file
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

data="$work/data"
mkdir -p "$data" "$work/other"
seq 1 3000 >"$data/report.pdf"
chmod 0640 "$data/report.pdf"
touch -d '2001-02-03 04:05:06' "$data/report.pdf"
mkfifo "$data/pipe"
mknod "$data/null" c 1 3
echo beside >"$work/other/kept"
rows=0

# The refusals: name | the asset | the line that refuses it.
refusals=(
    "regular file|$data/report.pdf|The asset '$data/report.pdf' is not a folder; back up the folder that holds it instead."
    "FIFO|$data/pipe|The asset '$data/pipe' is a FIFO: it cannot be backed up."
    "character device|$data/null|The asset '$data/null' is a character device: it cannot be backed up."
)
for row in "${refusals[@]}"; do
    IFS='|' read -r name asset line <<<"$row"
    startcase "a $name named as the asset is refused, not reported backed up"
    out="single-${name// /-}"
    # A writer at the FIFO: a run that reads it ends at its end; one that
    # does not leaves the writer to be let go here.
    [ "$name" != FIFO ] || { printf 'piped\n' >"$asset" & pid=$!; }
    BXR_MAST=1 run_prog "$out" "$kelsave" "${target[@]}" "$asset" "$work/other"
    if [ -n "$pid" ]; then
        exec 4<>"$asset"
        wait "$pid" || true
        exec 4<&-
        pid=""
    fi
    [ "$status" -ne 0 ] || casefail "the run exited 0"
    [ "$(grep -cF "$line" "$work/$out.out")" -ge 1 ] ||
        { tail -n 8 "$work/$out.out" >&2; casefail "the run does not say: $line"; }
    grep -q "Summary: Total assets: 2, successful: 1, unsuccessful: 0, invalid: 1" "$work/$out.out" ||
        casefail "the summary does not count the asset invalid: $(grep Summary "$work/$out.out")"
    ! grep -qF "Backing up a single file" "$work/$out.out" || casefail "the run backed the asset up"
    [ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$asset';")" = 0 ] ||
        casefail "the catalogue records a backup of the asset"
    rows=$((rows + 1))
    [ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$work/other';")" = "$rows" ] ||
        casefail "the folder beside it was not backed up"
done

startcase "the file alone in a run: refused, exit non-zero"
BXR_MAST=1 run_prog alone "$kelsave" "${target[@]}" "$data/report.pdf"
[ "$status" -ne 0 ] || casefail "the run exited 0"
grep -qF "The asset '$data/report.pdf' is not a folder" "$work/alone.out" ||
    { tail -n 8 "$work/alone.out" >&2; casefail "the run does not say the asset is not a folder"; }
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$data/report.pdf';")" = 0 ] ||
    casefail "the catalogue records a backup of the file"

startcase "the folder that holds it restores the file by -S and alone by -I"
rm "$data/pipe" "$data/null"
kelsave_backup folder "${target[@]}" "$data"
kelrecover_run whole "$work" -d "$work/whole"
[ "$status" -eq 0 ] || { tail -n 8 "$work/whole.out" >&2; casefail "-S gave exit $status"; }
printf '%s\n' "$data/report.pdf" >"$work/list"
kelrecover_run listed "$work" -I "$work/list" -d "$work/listed"
[ "$status" -eq 0 ] || { tail -n 8 "$work/listed.out" >&2; casefail "-I gave exit $status"; }
for dest in whole listed; do
    got="$work/$dest$data/report.pdf"
    cmp -s "$data/report.pdf" "$got" || casefail "-d $dest: the file did not come back as it was"
    [ "$(stat -c '%s %a %u:%g %Y' "$data/report.pdf")" = "$(stat -c '%s %a %u:%g %Y' "$got" 2>/dev/null)" ] ||
        casefail "-d $dest: the file came back with another size, mode, owner or time"
done

finish "an asset that is not a folder is refused, and its folder restores it"
