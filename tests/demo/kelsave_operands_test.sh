#!/usr/bin/env bash
# kelsave_operands_test.sh KELSAVE KELRECOVER: what a user meets naming what
# to back up and where. A backup that cannot read one file (as root without
# the capabilities that pass file modes) completes with errors, names the
# file and its skip counts, leaves one metadata file in the cache and
# restores the rest; relative operands are catalogued as absolute paths and
# restore; a backup an earlier kelsave catalogued under a relative name
# (tests/demo/fixtures/kelsave_relative_backup.tar.gz, made by
# `cd "$work" && kelsave ... data`) still restores; a folder that is no mount
# point without fbb, a storage unit the appliance lacks and a device path
# spelt with slashes get messages that name the fault and write nothing.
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

kelsave_workdir kelsave-operands
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 DFA_SI_ZQ_PASSWORD=right
host=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup)
target=("${host[@]}" -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
pw=$(printf right | base64)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$pw")

# run_in DIR NAME PROGRAM ARGS...: output in $work/NAME.out, status in $status.
run_in() {
    local dir=$1 name=$2
    shift 2
    status=0
    (cd "$dir" && "$@") >"$work/$name.out" 2>&1 || status=$?
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|Fatal signal' "$work/$name.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:|Fatal signal' "$work/$name.out" | head -n 30 >&2
        casefail "'$name' crashed or a sanitizer reported a fault"
    fi
}
# sqlite3 would make an empty catalogue file where none is yet.
rowcount() { [ -s "$catalogue" ] && sqlite3 "$catalogue" 'select count(*) from tbl_backups;' || echo 0; }
idof() { sqlite3 "$catalogue" "select transactionID from tbl_backups where savesetName = '$1' order by endTime desc limit 1;"; }
# restore NAME ID DEST: kelrecover of backup ID into DEST as a hand run does it.
restore() {
    BXR_MAST=1 run_in "$work" "$1" "$kelrecover" -S "$2" -d "$3" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || { tail -n 8 "$work/$1.out" >&2; casefail "the restore '$1' gave exit $status"; }
}

data="$work/data"
mkdir -p "$data/sub"
echo one >"$data/a.txt"
seq 1 500 >"$data/sub/b.txt"
ln -s a.txt "$data/link"

startcase "a backup that cannot read a file completes with errors, counts it and restores the rest"
echo secret >"$data/locked.txt"
chmod 000 "$data/locked.txt"
# Root without the capabilities that read past file modes, as on a host that drops them.
for n in 1 2; do
    run_in "$work" skip$n capsh --drop=cap_dac_override,cap_dac_read_search -- -c \
        "$(printf '%q ' "$kelsave" "${target[@]}" "$data")"
    [ "$status" -ne 0 ] || casefail "run $n ended 0 although a file was skipped"
    grep -q "Unable to open '$data/locked.txt' for backup: Permission denied" "$work/skip$n.out" ||
        casefail "run $n does not name the file it could not read"
    grep -q "Command completed with exceptions (1 error" "$work/skip$n.out" ||
        casefail "run $n does not end 'completed with exceptions': $(grep 'Command completed' "$work/skip$n.out")"
    grep -qE "<1> Name: $data \| DataSkipFilesCount: 1 \| DataSkipFolderCount: 0 \| ACLSkipFilesCount: 0 \| ACLSkipFolderCount: 0$" \
        "$work/skip$n.out" || casefail "run $n lacks the skip counts of its asset"
done
# The cache keeps the newest metadata file of the asset, not one per run.
recs=$(find "$install/tmp" -name '*.rec' -path '*cache01*' | wc -l)
[ "$recs" -eq 1 ] || casefail "the cache holds $recs metadata files after two runs of one asset"
chmod 644 "$data/locked.txt"
restore skiprec "$(idof "$data")" "$work/back1"
[ ! -e "$work/back1$data/locked.txt" ] || casefail "the skipped file came back"
diff -r --no-dereference --exclude=locked.txt "$data" "$work/back1$data" || casefail "the restore differs"
rm -f "$data/locked.txt"

startcase "relative operands are catalogued as the absolute paths they name and restore"
mkdir -p "$work/sub/deeper"
# operand, folder it is given in: each names $data.
n=0
while read -r operand dir; do
    n=$((n + 1))
    before=$(rowcount)
    run_in "$work/$dir" "rel$n" "$kelsave" "${target[@]}" "$operand"
    [ "$status" -eq 0 ] || { tail -n 5 "$work/rel$n.out" >&2; casefail "'$operand' in $dir gave exit $status"; }
    [ "$(rowcount)" -eq $((before + 1)) ] || casefail "'$operand' in $dir added no catalogue row"
    name=$(sqlite3 "$catalogue" 'select savesetName from tbl_backups order by rowid desc limit 1;')
    [ "$name" = "$data" ] || casefail "'$operand' in $dir is catalogued as '$name', not '$data'"
    grep -q "<1> Name: $data, save set ID" "$work/rel$n.out" || casefail "the summary of '$operand' names another asset"
done <<EOF
data .
./data/ .
../data sub
../../sub/../data sub/deeper
EOF
restore relrec "$(idof "$data")" "$work/back2"
diff -r --no-dereference "$data" "$work/back2$data" || casefail "the relative operand's backup restores differently"
[ "$(readlink "$work/back2$data/link")" = a.txt ] || casefail "the link is not restored"

startcase "a folder that is no mount point without fbb is named as such and nothing is written"
before=$(rowcount)
run_in "$work" plain "$kelsave" "${host[@]}" -a DFA_SI_DEVICE_PATH=su1 "$data"
[ "$status" -ne 0 ] || casefail "the run ended 0"
grep -q "Skipping the asset '$data' from the backup: the folder is not a mount point" "$work/plain.out" ||
    casefail "the run does not say the folder is not a mount point"
grep -q "Give '-a DFA_SI_TECHNOLOGY=fbb' to back it up file by file" "$work/plain.out" ||
    casefail "the run does not say what to give"
! grep -qE "Check if asset name is valid|mount issue" "$work/plain.out" || casefail "the run still blames the asset's name"
[ "$(rowcount)" -eq "$before" ] || casefail "the refused run added a catalogue row"

startcase "a storage unit the appliance lacks is named, and nothing is made"
before=$(rowcount)
run_in "$work" nounit "$kelsave" "${host[@]}" -a DFA_SI_DEVICE_PATH=su9 -a DFA_SI_TECHNOLOGY=fbb "$data"
[ "$status" -ne 0 ] || casefail "the run ended 0"
grep -q "Unable to connect to 'zq1': it has no storage unit 'su9'" "$work/nounit.out" ||
    casefail "the run does not name the missing unit: $(grep -i 'connect' "$work/nounit.out" | head -n 3)"
grep -q "no such storage unit 'su9'" "$work/nounit.out" || casefail "the appliance's answer is not shown"
! grep -qE "access rights|credentials are invalid" "$work/nounit.out" || casefail "the run blames the credentials"
[ ! -e "$app/zq1/su9" ] || casefail "the missing unit was made"
[ "$(rowcount)" -eq "$before" ] || casefail "the refused run added a catalogue row"
# A unit the user may not use is still told as a matter of rights.
mkdir "$app/zq1/su2"
run_in "$work" norights "$kelsave" "${host[@]}" -a DFA_SI_DEVICE_PATH=su2 -a DFA_SI_TECHNOLOGY=fbb "$data"
[ "$status" -ne 0 ] || casefail "a unit of another user was written"
grep -q "does not have sufficient access rights" "$work/norights.out" || casefail "a unit without rights is not told so"

startcase "a device path spelt with slashes is one unit"
for spelling in /su1/ //su1 su1/; do
    run_in "$work" "unit${spelling//\//_}" "$kelsave" "${host[@]}" -a "DFA_SI_DEVICE_PATH=$spelling" -a DFA_SI_TECHNOLOGY=fbb "$data"
    [ "$status" -eq 0 ] || casefail "'$spelling' gave exit $status"
done
units=$(sqlite3 "$catalogue" 'select distinct devicePath from tbl_backups;')
[ "$units" = /su1 ] || casefail "the catalogue holds the units '$(echo $units)'"

startcase "a backup catalogued under a relative name by an earlier kelsave still restores"
old="$work/old"
mkdir -p "$old"
tar -xzf "$here/fixtures/kelsave_relative_backup.tar.gz" -C "$old"
cp "$app/zq1/.zqpstub/users" "$old/appliance/zq1/.zqpstub/users"
cp "$old/opt/quenapps/fileward/settings/fwdb.rec" "$catalogue"
id=$(idof data)
[ -n "$id" ] || casefail "the fixture's catalogue has no row named 'data'"
ZQPSTUB_ROOT="$old/appliance" restore oldrec "$id" "$work/back3"
grep -qE "recover saveset name is invalid|Windows backup" "$work/oldrec.out" && casefail "the relative name is refused"
diff -r --no-dereference "$old/data" "$work/back3/data" || casefail "the old relative backup restores differently"

finish "all operand checks passed"
