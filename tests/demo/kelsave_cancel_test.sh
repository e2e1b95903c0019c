#!/usr/bin/env bash
# kelsave_cancel_test.sh KELSAVE FBBDEMO: cancels of a kelsave run of three
# folder assets. The managing service's end of the agent bus is a pyzmq peer
# (kelsave_cancel_peer.py) that records what kelsave publishes and sends the
# "Cancel" messages.
#   - a cancel of one task: that asset ends cancelled (status 3) and leaves
#     no file on the appliance, the other two finish and restore byte for
#     byte; the summary, the exit status, the final statuses on the bus and
#     the response file say so; the log details reach the bus;
#   - a cancel of the asset being backed up stops its engine run as
#     cancelled and the next asset runs; a cancel of the whole job during
#     the second asset keeps the first and leaves nothing of the others;
#   - SIGTERM during the second asset: the first keeps its backup, the
#     second stops cancelled and the third never starts, neither leaves a
#     file, the run exits non-zero and its response says so;
#   - an asset entry with one slice (a crawl database of its files on the
#     appliance) is backed up whole and restores equal; with two slices the
#     engine backs up one sub-asset per slice, each read from its crawl
#     database, and the folder restores equal; an incremental of the two
#     slices (each the change list of its part) restores equal, and one
#     with no backup to build on fails instead of backing up one slice.
# Each point is reached by the appliance stand-in holding a container write
# until the test lets it go, after the cancel was announced or the signal
# was taken, so nothing depends on timing.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
fbbdemo=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "${KELSAVE_TEST_INSIDE:-}" != 1 ] && ! /usr/bin/python3 -c 'import zmq' 2>/dev/null; then
    echo "SKIP: python3-zmq is not installed"
    exit 77
fi
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-cancel.XXXXXX")
peerpid=""
pid=""
cleanup() {
    [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
    [ -z "$peerpid" ] || kill "$peerpid" 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
# Each publishing socket's first message waits for the peer's subscription, however long it takes to come.
export AGENTBUS_SUBSCRIBER_WAIT_MS=600000
job=6f1c2a3e-0b4d-4c55-9e21-7d8a9b0c1d2e
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb
    -a DFA_SI_CONTAINER_SIZE=0 -a "JOB_ID=$job")
demo=$fbbdemo

# Three folders, each with a hard link, an ACL and enough data for several container writes.
for i in 1 2 3; do
    mkdir -p "$work/w$i/sub"
    printf 'asset %s\n' "$i" >"$work/w$i/file"
    head -c $((i * 300000)) /dev/urandom >"$work/w$i/sub/data"
    ln "$work/w$i/file" "$work/w$i/sub/link"
    setfacl -m u:nobody:r "$work/w$i/file"
done
# The second folder is large enough that its container is written while its walk still runs.
for k in 1 2 3 4 5 6; do head -c 1048576 /dev/urandom >"$work/w2/sub/big$k"; done

# order FILE ENTRY...: a work order of the given entries and the peer's agent bus.
order() {
    local file=$1 first=1
    shift
    {
        printf '{"version": "1.0", "agentBus": {"ipAddress": "127.0.0.1", "writePort": "%s", "readPort": "%s", "msgFrequency": "2"}, "container": [' \
            "$writeport" "$readport"
        for e in "$@"; do
            [ "$first" = 1 ] || printf ', '
            first=0
            printf '%s' "$e"
        done
        printf ']}'
    } >"$file"
}
# entry I [EXTRA]: the work order's entry of folder w<I> with task t<I>.
entry() {
    printf '{"containerName": "c%s", "assetName": "%s", "naturalId": "n%s", "ssid": "", "taskId": "t%s", "sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true"%s}' \
        "$1" "$work/w$1" "$1" "$1" "${2:-}"
}

# peer NAME: starts the bus peer logging to $work/NAME.bus; sets writeport and readport.
peer() {
    local name=$1 n=0
    rm -f "$work/$name.cmd" "$work/$name.bus" "$work/$name.peer"
    mkfifo "$work/$name.cmd"
    /usr/bin/python3 "$here/kelsave_cancel_peer.py" "$work/$name.bus" "$work/$name.cmd" >"$work/$name.peer" 2>&1 &
    peerpid=$!
    until grep -qs "^ports " "$work/$name.peer"; do
        kill -0 "$peerpid" 2>/dev/null || fail "the bus peer ended: $(cat "$work/$name.peer")"
        n=$((n + 1))
        [ "$n" -lt 20000 ] || fail "the bus peer never bound its ports"
        sleep 0.01
    done
    read -r _ writeport readport <"$work/$name.peer"
    peercmd="$work/$name.cmd"
    peerout="$work/$name.peer"
}
stop_peer() {
    echo quit >"$peercmd"
    wait "$peerpid" 2>/dev/null || true
    peerpid=""
}
# await FILE PATTERN WHAT: waits until FILE has a line matching PATTERN while kelsave runs.
await() {
    local n=0
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            tail -n 15 "$work/held.out" >&2
            fail "kelsave ended before $3"
        fi
        n=$((n + 1))
        [ "$n" -lt 30000 ] || fail "never $3"
        sleep 0.01
    done
}
# held RULE ARGS...: kelsave in the background with the stand-in holding the
# write RULE names; waits until it is held. pid and gate are set.
held() {
    local rule=$1
    shift
    gate="$work/gate.$RANDOM"
    (cd "$work" && ZQPSTUB_FAULTS="zqp_write(*.ss)#$rule=hold:$gate" exec "$kelsave" "$@") >"$work/held.out" 2>&1 &
    pid=$!
    local n=0
    until [ -e "$gate.held" ]; do
        kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/held.out" >&2; fail "kelsave ended before write $rule"; }
        n=$((n + 1))
        [ "$n" -lt 30000 ] || fail "kelsave never reached write $rule"
        sleep 0.01
    done
}
# finish_held: lets the held write go and waits for kelsave; its exit in status.
finish_held() {
    touch "$gate"
    status=0
    wait "$pid" || status=$?
    pid=""
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/held.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/held.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault"
    fi
}
client_folder() {
    local d
    d=$(find "$app/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
    echo "${d#"$app/zq1/su1/"}"
}
# ssid_of RESPONSE PATH: the save-set identifier the response names for the asset at PATH.
ssid_of() {
    jq -r --arg p "$2" '[.response.applicationInstances[0] | .. | objects | select(.name? == $p) | .transactionId] | first // empty' "$1"
}
# status_of RESPONSE PATH: the status the response names for the asset at PATH.
status_of() {
    jq -r --arg p "$2" '[.response.applicationInstances[0] | .. | objects | select(.name? == $p) | .status] | first // empty' "$1"
}
# files_of ID: every file of save set ID on the appliance and in the agent's folders.
files_of() {
    find "$app" "$install" -name "$1*" 2>/dev/null
}
# final BUS TASK: "status subStatus" of the final status of TASK on the bus.
final() {
    jq -r --arg t "$2" 'select(.topic == "Progress") | .body | fromjson | .activityMsgContainer.activityMsg[]?
        | select(.taskId == $t and .subStatus != "CANCEL_PENDING" and (.status == "SUCCESS" or .status == "FAILURE" or .status == "CANCELED" or .status == "CANCELLED"))
        | "\(.status) \(.subStatus)"' "$1" | tail -n 1
}

startcase "a cancel of one task of three: that asset ends cancelled without files, the others finish"
peer bus1
order "$work/order1.json" "$(entry 1)" "$(entry 2)" "$(entry 3)"
# Held in the first asset's first container write: the cancel of t2 is taken before t2 begins.
held 1 -I "$work/order1.json" "${target[@]}" "$work/w1" "$work/w2" "$work/w3"
echo "cancel $job t2 t2" >"$peercmd"
await "$peerout" '^pending t2$' "kelsave announced the cancel of t2"
finish_held
cp "$work/held.out" "$work/cancel.out"
stop_peer
[ "$status" -ne 0 ] || casefail "a run with a cancelled asset exited 0"
grep -q "Summary: Total assets: 3, successful: 2, unsuccessful: 0, invalid: 0, canceled: 1." "$work/cancel.out" ||
    { tail -n 20 "$work/cancel.out" >&2; casefail "the summary does not count two successes and one cancel"; }
response="$work/order1_response.json"
[ -f "$response" ] || fail "no response file beside the work order"
jq -e '.response.status == "CANCELED"' "$response" >/dev/null ||
    casefail "the response's status is not CANCELED: $(jq -c .response.status "$response")"
[ "$(status_of "$response" "$work/w1")" = SUCCESS ] || casefail "w1 is not SUCCESS in the response"
[ "$(status_of "$response" "$work/w3")" = SUCCESS ] || casefail "w3 is not SUCCESS in the response"
st2=$(status_of "$response" "$work/w2")
[ -n "$st2" ] && [ "$st2" != SUCCESS ] && [ "$st2" != FAILURE ] || casefail "w2's status in the response is '$st2'"
id2=$(ssid_of "$response" "$work/w2")
[ -n "$id2" ] || casefail "the response names no save set of w2"
[ -z "$id2" ] || [ -z "$(files_of "$id2")" ] || casefail "the cancelled asset left files: $(files_of "$id2")"
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$work/w2';")" = 0 ] ||
    casefail "the catalogue has a row of the cancelled asset"
grep -c CANCEL_PENDING "$work/bus1.bus" | grep -qx 1 || casefail "the cancel of t2 was not announced exactly once"
[ "$(final "$work/bus1.bus" t2 | cut -d' ' -f2)" = CANCEL_COMPLETED ] ||
    casefail "the final status of t2 on the bus is '$(final "$work/bus1.bus" t2)', not cancel completed"
[ "$(final "$work/bus1.bus" t1)" = "SUCCESS " ] || casefail "the final status of t1 is '$(final "$work/bus1.bus" t1)'"
jq -e --arg l "$(basename "$(ls -t "$install"/logs/kelsave_*.log | head -n 1)")" \
    'select(.topic == "Logdetails") | .body | contains($l)' "$work/bus1.bus" | grep -q true ||
    casefail "no log details of the run's log reached the bus"
client=$(client_folder)
where=(--catalogue "$catalogue" --unit su1 --client "$client")
for i in 1 3; do
    id=$(ssid_of "$response" "$work/w$i")
    run "list-w$i" list "$app/zq1" "${where[@]}" --backup "$id"
    [ "$status" -eq 0 ] || { tails "list-w$i"; casefail "w$i's backup does not list"; }
    restore_compare "$app/zq1" "$work/w$i" "restored-w$i" "${where[@]}" --backup "$id"
done

# The second asset's third container write, from the stand-in's trace of an undisturbed run.
peer bus0
order "$work/order0.json" "$(entry 1)" "$(entry 2)" "$(entry 3)"
status=0
(cd "$work" && ZQPSTUB_TRACE="$work/trace" exec "$kelsave" -I "$work/order0.json" "${target[@]}" \
    "$work/w1" "$work/w2" "$work/w3") >"$work/plain.out" 2>&1 || status=$?
stop_peer
[ "$status" -eq 0 ] || { tail -n 15 "$work/plain.out" >&2; fail "an undisturbed run gave exit $status"; }
# (The reserved identifiers' stubs are opened for writing too, but never written.)
second=$(awk '$3 ~ /^zqp_open_file/ && /\.ss / && /access=2/ {
        for (i = 4; i <= NF; i++) if ($i ~ /^fd=/) { ss[$i] = $0; written[$i] = 0 }
    }
    $3 == "zqp_write" && ($4 in ss) {
        n++
        if (!written[$4]) { written[$4] = 1; files++ }
        if (files == 2) { print n + 2; exit }
    }' "$work/trace")
[ -n "$second" ] || fail "the trace shows no container write of the second asset"

startcase "a cancel of the asset being backed up stops it cancelled, and the next one runs"
peer bus4
order "$work/order4.json" "$(entry 1)" "$(entry 2)" "$(entry 3)"
held "$second" -I "$work/order4.json" "${target[@]}" "$work/w1" "$work/w2" "$work/w3"
# Announced for the asset list and, once its engine run is told to stop, for the engine's asset.
echo "cancel $job t2 t2:2" >"$peercmd"
await "$peerout" '^pending t2$' "kelsave announced the cancel of t2 twice"
finish_held
cp "$work/held.out" "$work/running.out"
stop_peer
[ "$status" -ne 0 ] || casefail "a run with a cancelled asset exited 0"
grep -q "Summary: Total assets: 3, successful: 2, unsuccessful: 0, invalid: 0, canceled: 1." "$work/running.out" ||
    { tail -n 20 "$work/running.out" >&2; casefail "the summary does not count two successes and one cancel"; }
response="$work/order4_response.json"
[ -f "$response" ] || fail "no response file beside the work order"
jq -e '.response.status == "CANCELED"' "$response" >/dev/null ||
    casefail "the response's status is not CANCELED: $(jq -c .response.status "$response")"
[ "$(status_of "$response" "$work/w2")" = CANCELED ] || casefail "w2 is not CANCELED in the response"
id=$(ssid_of "$response" "$work/w2")
[ -n "$id" ] && [ -z "$(files_of "$id")" ] || casefail "the cancelled asset left files: $(files_of "$id")"
[ "$(final "$work/bus4.bus" t2)" = "CANCELED CANCEL_COMPLETED" ] ||
    casefail "the final status of t2 is '$(final "$work/bus4.bus" t2)'"
for i in 1 3; do
    [ "$(status_of "$response" "$work/w$i")" = SUCCESS ] || casefail "w$i is not SUCCESS in the response"
    id=$(ssid_of "$response" "$work/w$i")
    restore_compare "$app/zq1" "$work/w$i" "restored-running-w$i" "${where[@]}" --backup "$id"
done

startcase "a cancel of the whole job during the second asset: the first is kept, the others leave nothing"
peer bus5
order "$work/order5.json" "$(entry 1)" "$(entry 2)" "$(entry 3)"
held "$second" -I "$work/order5.json" "${target[@]}" "$work/w1" "$work/w2" "$work/w3"
echo "cancel $job - t1 t2:2 t3" >"$peercmd"
await "$peerout" '^pending t3$' "kelsave announced the cancel of t3"
await "$peerout" '^pending t2$' "kelsave announced the cancel of t2 twice"
finish_held
cp "$work/held.out" "$work/whole.out"
stop_peer
[ "$status" -ne 0 ] || casefail "a cancelled job exited 0"
grep -q "Summary: Total assets: 3, successful: 1, unsuccessful: 0, invalid: 0, canceled: 2." "$work/whole.out" ||
    { tail -n 20 "$work/whole.out" >&2; casefail "the summary does not count one success and two cancels"; }
response="$work/order5_response.json"
jq -e '.response.status == "CANCELED"' "$response" >/dev/null ||
    casefail "the response's status is not CANCELED: $(jq -c .response.status "$response")"
for i in 2 3; do
    [ "$(status_of "$response" "$work/w$i")" = CANCELED ] || casefail "w$i is not CANCELED in the response"
    id=$(ssid_of "$response" "$work/w$i")
    [ -n "$id" ] && [ -z "$(files_of "$id")" ] || casefail "the cancelled asset w$i left files: $(files_of "$id")"
done
# The first asset had finished: the cancel came too late for it.
[ "$(final "$work/bus5.bus" t1)" = "SUCCESS CANCEL_DENIED" ] ||
    casefail "the final status of t1 is '$(final "$work/bus5.bus" t1)', not a denied cancel"
id=$(ssid_of "$response" "$work/w1")
restore_compare "$app/zq1" "$work/w1" restored-whole "${where[@]}" --backup "$id"

startcase "SIGTERM during the second asset: the first keeps its backup, the others leave nothing"
peer bus2
order "$work/order2.json" "$(entry 1)" "$(entry 2)" "$(entry 3)"
held "$second" -I "$work/order2.json" "${target[@]}" "$work/w1" "$work/w2" "$work/w3"
kill -TERM "$pid"
await "$work/held.out" '^\*INTERRUPT\*' "kelsave took SIGTERM"
finish_held
cp "$work/held.out" "$work/term.out"
stop_peer
[ "$status" -ne 0 ] || casefail "a run ended by SIGTERM exited 0"
# The signal stops the second asset as cancelled, and the third never starts.
grep -q "Summary: Total assets: 3, successful: 1, unsuccessful: 0, invalid: 0, canceled: 2." "$work/term.out" ||
    { tail -n 20 "$work/term.out" >&2; casefail "the summary does not count one success and two cancels"; }
response="$work/order2_response.json"
[ -f "$response" ] || fail "no response file beside the second work order"
jq -e '.response.status == "CANCELED"' "$response" >/dev/null ||
    casefail "the response's status is not CANCELED: $(jq -c .response.status "$response")"
[ "$(status_of "$response" "$work/w1")" = SUCCESS ] || casefail "w1 is not SUCCESS in the response"
[ "$(status_of "$response" "$work/w2")" = CANCELED ] || casefail "w2 is not CANCELED in the response"
[ "$(status_of "$response" "$work/w3")" = CANCELED ] || casefail "w3 is not CANCELED in the response"
for i in 2 3; do
    id=$(ssid_of "$response" "$work/w$i")
    [ -n "$id" ] || { casefail "the response names no save set of w$i"; continue; }
    [ -z "$(files_of "$id")" ] || casefail "the stopped asset w$i left files: $(files_of "$id")"
done
[ "$(final "$work/bus2.bus" t1)" = "SUCCESS " ] || casefail "the final status of t1 is '$(final "$work/bus2.bus" t1)'"
[ "$(final "$work/bus2.bus" t2 | cut -d' ' -f1)" = CANCELED ] || casefail "the final status of t2 is '$(final "$work/bus2.bus" t2)'"
id=$(ssid_of "$response" "$work/w1")
restore_compare "$app/zq1" "$work/w1" restored-term "${where[@]}" --backup "$id"

startcase "slices of an asset: one is no slice backup, two reach the engine as sub-assets"
# The managing service's crawl of the folder, cut into two slices: each a
# crawl database of its files (directory-entry and stat images as readdir64
# and lstat give them) on the appliance, named in the entry's filePathHash.
sliced="$work/sliced"
mkdir -p "$sliced"
for f in a b c d; do head -c 70000 /dev/urandom >"$sliced/$f"; done
printf 'small\n' >"$sliced/e"
setfacl -m u:nobody:r "$sliced/a"
if [ "$(uname -m)" != x86_64 ]; then
    note "the crawl databases are written with x86_64's stat layout; the sliced case is left out here"
else
    # Crawl databases lie below the client's folder of the storage unit.
    client=$(client_folder)
    crawl="$app/zq1/su1/${client%%/*}/crawl"
    mkdir -p "$crawl"
    cat >"$work/crawl.py" <<'PY'
import os, sqlite3, struct, sys
root, db = sys.argv[1], sys.argv[2]
con = sqlite3.connect(db)
con.execute("CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
            "dirent_blob BLOB, stat_blob BLOB)")
# NAME or NAME:TYPE, the change type of an incremental's change list (N when not given).
for i, arg in enumerate(sys.argv[3:], 1):
    name, _, kind = arg.partition(":")
    st = os.lstat(os.path.join(root, name))
    dirent = struct.pack("<QqHB", st.st_ino, 0, 0, 8) + name.encode() + b"\0"
    image = struct.pack("<QQQIIIiQqqqqqqqqqqqq", st.st_dev, st.st_ino, st.st_nlink, st.st_mode, st.st_uid,
                        st.st_gid, 0, st.st_rdev, st.st_size, st.st_blksize, st.st_blocks,
                        st.st_atime_ns // 10**9, st.st_atime_ns % 10**9, st.st_mtime_ns // 10**9,
                        st.st_mtime_ns % 10**9, st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9, 0, 0, 0)
    con.execute("INSERT INTO crawl_data VALUES (?, ?, ?, '', ?, ?, ?)", (i, name, kind or "N", st.st_size, dirent, image))
con.commit()
PY
    /usr/bin/python3 - "$sliced" "$crawl/slice0.db" a b c <"$work/crawl.py"
    /usr/bin/python3 - "$sliced" "$crawl/slice1.db" d e <"$work/crawl.py"
    # sliced ORDER NAME FILEPATHHASH [ARGS...]: a run of the folder with those slices and kelsave's
    # further ARGS, building on the backup $previous names (none when empty); its output in NAME.out.
    previous=""
    sliced_run() {
        peer "$2"
        order "$work/$1.json" "$(printf '{"containerName": "c9", "assetName": "%s", "naturalId": "n9", "ssid": "%s", "taskId": "t9", "sizeInBytes": "280006", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true", "fileListLocationInZQ": "crawl", "filePathHash": %s}' "$sliced" "$previous" "$3")"
        status=0
        (cd "$work" && exec "$kelsave" -I "$work/$1.json" "${target[@]}" "${@:4}" "$sliced") >"$work/$2.out" 2>&1 || status=$?
        stop_peer
        if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$2.out"; then
            grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$2.out" | head -n 30 >&2
            casefail "a sanitizer reported a fault in '$2'"
        fi
    }
    sliced_run order3 oneslice '[{"recFileName": "slice0.db", "sizeInBytes": 210000}]'
    [ "$status" -eq 0 ] || { tail -n 15 "$work/oneslice.out" >&2; casefail "the backup of one slice gave exit $status"; }
    ! grep -q "Processing sub-assets of the target" "$work/oneslice.out" || casefail "one slice made sub-assets"
    id=$(ssid_of "$work/order3_response.json" "$sliced")
    [ -n "$id" ] || fail "the response names no save set of the folder of one slice"
    restore_compare "$app/zq1" "$sliced" restored-oneslice "${where[@]}" --backup "$id"

    sliced_run order4 twoslices '[{"recFileName": "slice0.db", "sizeInBytes": 210000}, {"recFileName": "slice1.db", "sizeInBytes": 70006}]'
    grep -q "Processing sub-assets of the target '$sliced'" "$work/twoslices.out" ||
        casefail "the engine did not take the two slices as sub-assets"
    ! grep -q "from dovrel failed" "$work/twoslices.out" || casefail "a slice's crawl database was not fetched"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/twoslices.out" >&2; casefail "the backup of two slices gave exit $status"; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/twoslices.out" || casefail "the sliced asset is not counted a success"
    id=$(ssid_of "$work/order4_response.json" "$sliced")
    [ "$(status_of "$work/order4_response.json" "$sliced")" = SUCCESS ] ||
        casefail "the response gives the sliced asset '$(status_of "$work/order4_response.json" "$sliced")'"
    # Both slices' files come back: a, b and c of the first, d and e of the second.
    restore_compare "$app/zq1" "$sliced" restored-twoslices "${where[@]}" --backup "$id"
    previous=$id

    startcase "slices of an asset: the incremental of two slices restores equal"
    # A file changed in each slice, one added to the second. Each slice of an
    # incremental is the change list of its part of the folder.
    printf 'changed in the first slice\n' >"$sliced/b"
    head -c 5000 /dev/urandom >>"$sliced/d"
    printf 'new\n' >"$sliced/f"
    touch -d '2020-02-03 04:05:06' "$sliced/b" "$sliced/d" "$sliced/f"
    # e grew without a change list saying so. Its previous copy lies in the
    # second slice's container, which the incremental's one container cannot
    # take it from: it is read again, and stored as it is now, not with its
    # old size over its new data.
    printf 'grown\n' >>"$sliced/e"
    /usr/bin/python3 - "$sliced" "$crawl/changes0.db" b:M <"$work/crawl.py"
    /usr/bin/python3 - "$sliced" "$crawl/changes1.db" d:M f:N <"$work/crawl.py"
    # The managing service names the backup an incremental builds on in the entry's ssid.
    BXR_MAST=1 sliced_run order6 twoslices-incr '[{"recFileName": "changes0.db", "sizeInBytes": 27}, {"recFileName": "changes1.db", "sizeInBytes": 75004}]' -l incr
    grep -q "The change list 'crawl/changes1.db' of another slice is added" "$work/twoslices-incr.out" ||
        casefail "the second slice's change list was not read"
    # A previous copy is looked for in its own container, never at its offset in another.
    ! grep -q "in the previous backup '$previous' is damaged" "$work/twoslices-incr.out" ||
        casefail "a previous copy of the second slice was looked for in the wrong container"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/twoslices-incr.out" >&2; casefail "the incremental of two slices gave exit $status"; }
    grep -qE "level: incr, tech: FBB" "$work/twoslices-incr.out" || casefail "the summary does not name an incremental"
    id=$(ssid_of "$work/order6_response.json" "$sliced")
    [ -n "$id" ] && [ "$id" != "$previous" ] || casefail "the response names no incremental of the sliced asset"
    [ "$(status_of "$work/order6_response.json" "$sliced")" = SUCCESS ] ||
        casefail "the response gives the incremental '$(status_of "$work/order6_response.json" "$sliced")'"
    # The unchanged a, c and e come from the full, b, d and f from the incremental.
    restore_compare "$app/zq1" "$sliced" restored-twoslices-incr "${where[@]}" --backup "$id"

    startcase "slices of an asset: an incremental with no backup to build on fails, not a full of one slice"
    previous=""
    BXR_MAST=1 sliced_run order7 twoslices-noprevious '[{"recFileName": "changes0.db", "sizeInBytes": 27}, {"recFileName": "changes1.db", "sizeInBytes": 75004}]' -l incr
    [ "$status" -ne 0 ] || casefail "an incremental of two slices without a previous backup exited 0"
    grep -q "an asset of two or more slices is not backed up in full from its first slice alone" \
        "$work/twoslices-noprevious.out" || casefail "the run does not say why the sliced asset failed"
    [ "$(status_of "$work/order7_response.json" "$sliced")" = FAILURE ] ||
        casefail "the response gives the sliced asset '$(status_of "$work/order7_response.json" "$sliced")'"
    id=$(ssid_of "$work/order7_response.json" "$sliced")
    [ -n "$id" ] && [ -z "$(files_of "$id")" ] || casefail "the failed asset left files: $(files_of "$id")"
fi

finish "kelsave cancel round trips passed"
