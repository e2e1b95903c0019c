#!/usr/bin/env bash
# kelsave_backup_test.sh KELSAVE FBBDEMO: kelsave backs folders up onto the
# local-folder appliance and the engine's reader brings them back. One folder
# of every kind (hard links, sparse file, ACLs, attributes, long names) is
# backed up full, listed and restored by fbbdemo through kelsave's catalogue,
# unit and client, and compared with the source; an unchanged incremental
# reads no file again; the catalogue's tbl_backups names both with their
# levels; a work order of three folders backs up each one and writes the
# response file; kill -9 during a later backup leaves the earlier ones intact
# and the next run completes.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
fbbdemo=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-backup
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
# One container per backup (size 0): an incremental of rolled-over containers
# is not yet read back by the demo's reader, whichever program wrote it.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb
    -a DFA_SI_CONTAINER_SIZE=0)

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    status=0
    [ ! -d "${!#}" ] || before_backup "${!#}"
    (cd "$work" && "$kelsave" "$@") >"$work/$name.out" 2>&1 || status=$?
    after_backup
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault in '$name'"
    fi
}
# demo NAME ARGS...: fbbdemo with its output kept, as the library's run does.
demo=$fbbdemo
# The client folder kelsave writes below the unit: "<host>/1/2.0".
client_folder() {
    local d
    d=$(find "$app/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
    echo "${d#"$app/zq1/su1/"}"
}
rows() { sqlite3 "$catalogue" "select SavesetName || '|' || backupLevel from tbl_backups order by endTime, SavesetName;"; }

src="$work/src"
make_fixture "$src"
long=$(printf 'n%.0s' $(seq 1 250))
printf 'long name\n' >"$src/$long"
mkdir -p "$src/$long.d"
printf 'deep long\n' >"$src/$long.d/$long"

startcase "a full backup of one folder comes back whole"
kel full "${target[@]}" "$src"
if [ "$status" -ne 0 ]; then
    tail -n 15 "$work/full.out" >&2
    casefail "the full backup gave exit $status"
fi
client=$(client_folder)
[ -n "$client" ] || fail "no client folder on the appliance"
where=(--catalogue "$catalogue" --unit su1 --client "$client")
run list1 list "$app/zq1" "${where[@]}"
[ "$status" -eq 0 ] || { tails list1; casefail "listing kelsave's backup gave exit $status"; }
for f in sparse hard1 hard2 sub/hard3 acl xattr sub/blocks "$long" "$long.d/$long"; do
    sum=$(sha1sum "$src/$f" | cut -d' ' -f1)
    grep -qF -- "  $sum  $f" "$work/list1.out" || casefail "the listing lacks $f with its SHA-1"
done
run verify1 verify "$src" "$app/zq1" "${where[@]}"
[ "$status" -eq 0 ] || { tails verify1; casefail "verify found differences (exit $status)"; }
restore_compare "$app/zq1" "$src" restored1 "${where[@]}"
grep -q "Summary: Total assets: 1, successful: 1, unsuccessful: 0, invalid: 0, canceled: 0." "$work/full.out" ||
    casefail "no summary of one successful asset"

startcase "an unchanged incremental reuses the full and the catalogue names both"
# A level is taken from the command line only in a run the managing service started.
BXR_MAST=1 kel incr "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; casefail "the incremental gave exit $status"; }
grep -qE "level: incr, tech: FBB" "$work/incr.out" || casefail "the summary does not name an incremental"
log=$(ls -t "$install"/logs/kelsave_*.log | head -n 1)
read_bytes=$(sed -n 's/.*data transferred: \([0-9]*\) bytes.*/\1/p' "$work/incr.out" | tail -n 1)
full_bytes=$(sed -n 's/.*data transferred: \([0-9]*\) bytes.*/\1/p' "$work/full.out" | tail -n 1)
[ -n "$read_bytes" ] && [ -n "$full_bytes" ] && [ "$read_bytes" -lt $((full_bytes / 10)) ] ||
    casefail "the unchanged incremental moved $read_bytes bytes after a full of $full_bytes (log $log)"
mapfile -t backups < <(rows)
[ "${#backups[@]}" -eq 2 ] && [[ ${backups[0]} == "$src|full" ]] && [[ ${backups[1]} == "$src|incr" ]] ||
    casefail "tbl_backups holds '${backups[*]}', not the full and the incremental of $src"
restore_compare "$app/zq1" "$src" restored2 "${where[@]}"

startcase "kill -9 during a backup leaves the earlier ones intact, and the next run completes"
head -c 30000000 /dev/urandom >"$src/big"
# The stand-in holds the run at its second data write, so the kill always
# lands inside the backup however fast the host is.
gate="$work/gate"
(cd "$work" && ZQPSTUB_FAULTS="zqp_write(*.ss)#2=hold:$gate" exec "$kelsave" "${target[@]}" "$src") >"$work/killed.out" 2>&1 &
pid=$!
for _ in $(seq 1 30000); do
    [ -e "$gate.held" ] && break
    kill -0 "$pid" 2>/dev/null || break
    read -r -t 0.01 <> <(:) || true
done
[ -e "$gate.held" ] || { tail -n 15 "$work/killed.out" >&2; fail "kelsave never reached its second data write"; }
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
rm -f "$src/big"
restore_compare "$app/zq1" "$src" restored3 "${where[@]}"
kel after "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/after.out" >&2; casefail "the run after the kill gave exit $status"; }
restore_compare "$app/zq1" "$src" restored4 "${where[@]}"

startcase "a work order of three folders backs each one up and writes its response"
for i in 1 2 3; do
    mkdir -p "$work/w$i/sub"
    printf 'asset %s\n' "$i" >"$work/w$i/file"
    head -c $((i * 1000)) /dev/urandom >"$work/w$i/sub/data"
    ln "$work/w$i/file" "$work/w$i/sub/link"
    setfacl -m u:nobody:r "$work/w$i/file"
done
order="$work/order.json"
{
    printf '{"version": "1.0", "container": ['
    for i in 1 2 3; do
        [ "$i" -gt 1 ] && printf ', '
        printf '{"containerName": "c%s", "assetName": "%s", "naturalId": "n%s", "ssid": "", "taskId": "t%s", ' \
            "$i" "$work/w$i" "$i" "$i"
        printf '"sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true"}'
    done
    printf ']}'
} >"$order"
kel order -I "$order" "${target[@]}" "$work/w1" "$work/w2" "$work/w3"
[ "$status" -eq 0 ] || { tail -n 15 "$work/order.out" >&2; casefail "the work order run gave exit $status"; }
response="$work/order_response.json"
if [ ! -f "$response" ]; then
    casefail "no response file beside the work order"
else
    jq -e '.response.status == "SUCCESS"' "$response" >/dev/null || casefail "the response's status is not SUCCESS: $(cat "$response")"
    jq -e '.response.applicationInstances | length == 1' "$response" >/dev/null || casefail "the response has no application instance"
    n=$(jq '[.response.applicationInstances[0] | .. | objects | select(has("status")) | select(.status == "SUCCESS")] | length' "$response")
    [ "$n" -ge 3 ] || casefail "the response names $n successful backups, not 3: $(cat "$response")"
    jq -e '.errors == ""' "$response" >/dev/null || casefail "the response names errors"
fi
grep -q "Summary: Total assets: 3, successful: 3, unsuccessful: 0, invalid: 0, canceled: 0." "$work/order.out" ||
    casefail "no summary of three successful assets"
for i in 1 2 3; do
    id=$(sqlite3 "$catalogue" "select SavesetName || ' ' || transactionId from tbl_backups where SavesetName = '$work/w$i';" | awk '{print $2}' | tail -n 1)
    [ -n "$id" ] || { casefail "tbl_backups has no row of $work/w$i"; continue; }
    restore_compare "$app/zq1" "$work/w$i" "restored-w$i" "${where[@]}" --backup "$id"
done

startcase "an asset that does not exist fails alone and the others keep their backups"
kel missing "${target[@]}" "$work/w1" "$work/nosuch"
[ "$status" -ne 0 ] || casefail "a run with a missing asset exited 0"
grep -q "Summary: Total assets: 2, successful: 1" "$work/missing.out" || casefail "the summary does not count one success of two"
id=$(sqlite3 "$catalogue" "select transactionId from tbl_backups where SavesetName = '$work/w1' order by endTime;" | tail -n 1)
restore_compare "$app/zq1" "$work/w1" restored-missing "${where[@]}" --backup "$id"

startcase "a symbolic link named as an asset is refused, not saved as the link alone"
ln -s "$work/w2" "$work/linked"
rows_before=$(sqlite3 "$catalogue" "select count(*) from tbl_backups;")
kel linked "${target[@]}" "$work/linked" "$work/w3"
[ "$status" -ne 0 ] || casefail "a run with a linked asset exited 0"
grep -q "is a symbolic link; back up the folder it points to instead" "$work/linked.out" ||
    casefail "the run does not say the asset is a link: $(tail -n 5 "$work/linked.out")"
grep -q "Summary: Total assets: 2, successful: 1, unsuccessful: 0, invalid: 1" "$work/linked.out" ||
    casefail "the summary does not count the link as invalid: $(grep Summary "$work/linked.out")"
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$work/linked';")" = 0 ] ||
    casefail "the catalogue records a backup of the link"
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups;")" = $((rows_before + 1)) ] ||
    casefail "the other asset was not backed up beside the refused link"

finish "kelsave backup round trips passed"
