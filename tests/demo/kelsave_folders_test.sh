#!/usr/bin/env bash
# kelsave_folders_test.sh KELSAVE KELRECOVER: several folders in one kelsave
# run. Four folders, named as four operands and as a work order of four
# asset entries (-I), each get a backup of their own that kelrecover -S
# restores equal to its folder (diff -r). A folder that is missing among
# them fails alone: the others are backed up whole, the run exits non-zero
# and its summary names the one that failed; a folder with a file that
# cannot be read (root without the capabilities that read past file modes)
# is counted with its skip, the others are whole; a folder whose top cannot
# be opened fails its asset and leaves no backup. Each table row runs a few
# times, so that a run that hangs or mixes up its assets now and then shows;
# a generous cap only keeps a hung run from stopping the test for ever.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-folders
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_USER=backup \
    DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
recover=(env BXR_MAST=1 "$kelrecover" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
    -h DFA_SI_ZQ_PASSWORD="$(printf right | base64)")
rounds=${KELSAVE_FOLDERS_ROUNDS:-3}

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    status=0
    (cd "$work" && timeout 600 "$kelsave" "$@") >"$work/$name.out" 2>&1 || status=$?
    [ "$status" -ne 124 ] || fail "kelsave '$name' did not end within 600 seconds"
    sanitizer_check "$name"
}
# The id of the newest backup of folder PATH in the catalogue.
idof() {
    sqlite3 "$catalogue" "select transactionId from tbl_backups where SavesetName = '$1' order by endTime, transactionId;" |
        tail -n 1
}
# restored NAME PATH: kelrecover -S of PATH's newest backup into $work/NAME, equal to PATH.
restored() {
    local name=$1 path=$2 id status=0
    id=$(idof "$path")
    [ -n "$id" ] || { casefail "the catalogue names no backup of $path"; return; }
    rm -rf "${work:?}/$name"
    (cd "$work" && "${recover[@]}" -S "$id" -d "$work/$name") >"$work/$name.out" 2>&1 || status=$?
    sanitizer_check "$name"
    [ "$status" -eq 0 ] || { tail -n 5 "$work/$name.out" >&2; casefail "the restore of $path ($id) gave exit $status"; return; }
    diff -r --no-dereference "$path" "$work/$name$path" >"$work/$name.diff" 2>&1 ||
        { head -n 5 "$work/$name.diff" >&2; casefail "the restore of $path ($id) differs from the folder"; }
}
# order FILE PATH...: a work order of one folder asset entry per PATH.
order() {
    local file=$1 i=0 p
    shift
    {
        printf '{"version": "1.0", "container": ['
        for p in "$@"; do
            i=$((i + 1))
            [ "$i" -gt 1 ] && printf ', '
            printf '{"containerName": "c%s", "assetName": "%s", "naturalId": "n%s", "ssid": "", "taskId": "t%s", ' \
                "$i" "$p" "$i" "$i"
            printf '"sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true"}'
        done
        printf ']}'
    } >"$file"
}
# The folders differ in size and content, so that one restored as another's shows.
folders=()
for i in 1 2 3 4; do
    f="$work/f$i"
    mkdir -p "$f/sub/deeper"
    for j in $(seq 1 $((i * 5))); do head -c $((i * j * 700)) /dev/urandom >"$f/sub/file$j"; done
    printf 'folder %s\n' "$i" >"$f/name.txt"
    seq 1 $((i * 1000)) >"$f/sub/deeper/numbers"
    ln -s name.txt "$f/link"
    folders+=("$f")
done
# change ROUND: each round's backups hold something the last one did not.
change() {
    local i
    for i in 1 2 3 4; do printf 'round %s\n' "$1" >>"$work/f$i/sub/deeper/numbers"; done
}

# how: operands, or a work order of the same folders.
for how in operands order; do
    for round in $(seq 1 "$rounds"); do
        startcase "four folders as $how in one run, round $round: each restores equal to its folder"
        change "$how$round"
        args=()
        if [ "$how" = order ]; then
            order "$work/order.json" "${folders[@]}"
            args=(-I "$work/order.json")
        fi
        level=()
        [ "$round" -eq 1 ] || level=(-l incr)
        BXR_MAST=1 kel "$how$round" "${args[@]}" "${target[@]}" "${level[@]}" "${folders[@]}"
        [ "$status" -eq 0 ] || { tail -n 15 "$work/$how$round.out" >&2; casefail "the run gave exit $status"; }
        grep -q "Summary: Total assets: 4, successful: 4, unsuccessful: 0, invalid: 0, canceled: 0." \
            "$work/$how$round.out" || casefail "the summary does not count four successes"
        for f in "${folders[@]}"; do restored "r-$how$round-${f##*/}" "$f"; done
    done
done

# A missing folder among three that exist, as operands and in a work order.
missing="$work/nosuch"
for how in operands order; do
    startcase "a missing folder among four ($how) fails alone; the others are whole and the summary names it"
    change "missing-$how"
    args=()
    if [ "$how" = order ]; then
        order "$work/order.json" "$work/f1" "$work/f2" "$missing" "$work/f4"
        args=(-I "$work/order.json")
    fi
    BXR_MAST=1 kel "missing-$how" "${args[@]}" "${target[@]}" -l incr "$work/f1" "$work/f2" "$missing" "$work/f4"
    [ "$status" -ne 0 ] || casefail "a run with a missing folder exited 0"
    grep -q "Summary: Total assets: 4, successful: 3, unsuccessful: 0, invalid: 1, canceled: 0." \
        "$work/missing-$how.out" || casefail "the summary does not count three successes and one invalid asset"
    grep -A1 "Backups are ignored for the following invalid assets:" "$work/missing-$how.out" |
        grep -qF "Name: '$missing'" || casefail "the summary does not name $missing among the failed assets"
    [ -z "$(idof "$missing")" ] || casefail "the catalogue has a backup of the missing folder"
    if [ "$how" = order ]; then
        jq -e '.response.status == "PARTIAL_SUCCESS"' "$work/order_response.json" >/dev/null ||
            casefail "the response's status is not PARTIAL_SUCCESS: $(jq -c .response.status "$work/order_response.json")"
    fi
    for f in "$work/f1" "$work/f2" "$work/f4"; do restored "r-missing-$how-${f##*/}" "$f"; done
done

startcase "a folder with a file that cannot be read: its skip is counted, the other folders are whole"
change locked
printf 'secret\n' >"$work/f3/locked.txt"
chmod 000 "$work/f3/locked.txt"
status=0
(cd "$work" && capsh --drop=cap_dac_override,cap_dac_read_search -- -c \
    "$(printf '%q ' env BXR_MAST=1 timeout 600 "$kelsave" "${target[@]}" -l incr "${folders[@]}")") \
    >"$work/locked.out" 2>&1 || status=$?
sanitizer_check locked
[ "$status" -ne 124 ] || fail "kelsave 'locked' did not end within 600 seconds"
[ "$status" -ne 0 ] || casefail "a run that skipped a file exited 0"
grep -q "Unable to open '$work/f3/locked.txt' for backup: Permission denied" "$work/locked.out" ||
    casefail "the run does not name the file it could not read"
grep -qE "<[0-9]> Name: $work/f3 \| DataSkipFilesCount: 1 \| DataSkipFolderCount: 0" "$work/locked.out" ||
    casefail "the summary does not count the skip of $work/f3"
for f in f1 f2 f4; do
    ! grep -qE "Name: $work/$f \| DataSkip" "$work/locked.out" || casefail "the summary counts a skip of $work/$f"
done
chmod 644 "$work/f3/locked.txt"
for f in "$work/f1" "$work/f2" "$work/f4"; do restored "r-locked-${f##*/}" "$f"; done
id=$(idof "$work/f3")
rm -rf "$work/r-locked-f3"
(cd "$work" && "${recover[@]}" -S "$id" -d "$work/r-locked-f3") >"$work/r-locked-f3.out" 2>&1 || true
[ ! -e "$work/r-locked-f3$work/f3/locked.txt" ] || casefail "the file that was not read came back"
diff -r --no-dereference --exclude=locked.txt "$work/f3" "$work/r-locked-f3$work/f3" >/dev/null 2>&1 ||
    casefail "the rest of $work/f3 does not restore equal"

# A folder whose own top cannot be opened holds nothing that was read: the
# asset fails with the folder and the cause named, and no backup is recorded.
startcase "a folder whose top cannot be read fails its asset; the other folder is whole"
shut="$work/shut"
mkdir -p "$shut/sub"
printf 'hidden\n' >"$shut/sub/file"
chmod 000 "$shut"
order "$work/shut.json" "$work/f1" "$shut"
status=0
(cd "$work" && capsh --drop=cap_dac_override,cap_dac_read_search -- -c \
    "$(printf '%q ' env BXR_MAST=1 timeout 600 "$kelsave" -I "$work/shut.json" "${target[@]}" -l incr "$work/f1" "$shut")") \
    >"$work/shut.out" 2>&1 || status=$?
sanitizer_check shut
chmod 755 "$shut"
[ "$status" -ne 124 ] || fail "kelsave 'shut' did not end within 600 seconds"
[ "$status" -ne 0 ] || casefail "a run whose folder could not be opened exited 0"
grep -qF "Unable to open directory \"$shut\" (code 13: Permission denied)." "$work/shut.out" ||
    casefail "the run does not name the folder it could not open and why"
grep -q "Summary: Total assets: 2, successful: 1, unsuccessful: 1, invalid: 0, canceled: 0." "$work/shut.out" ||
    casefail "the summary does not count one success and one failure"
jq -e --arg p "$shut" '.response.status == "PARTIAL_SUCCESS" and
    ([.response.applicationInstances[].failedSources[] | select(.name == $p and .status == "FAILURE")] | length) == 1 and
    ([.response.applicationInstances[].successfulSources[] | select(.name == $p)] | length) == 0' \
    "$work/shut_response.json" >/dev/null ||
    casefail "the response does not give $shut as failed: $(jq -c '.response | {status, applicationInstances}' "$work/shut_response.json")"
[ -z "$(idof "$shut")" ] || casefail "the catalogue has a backup of the folder that could not be opened"
restored r-shut-f1 "$work/f1"

finish "kelsave folders: ok"
