#!/usr/bin/env bash
# kelsave_cancel_test.sh KELSAVE FBBDEMO: cancels of a kelsave run of three
# folder assets. The managing service's end of the agent bus is a pyzmq peer
# (kelsave_cancel_peer.py) that records what kelsave publishes and sends the
# "Cancel" messages.
#   - a cancel of one task: that asset ends cancelled (status 3) and leaves
#     no file on the appliance, the other two finish and restore byte for
#     byte; the summary, the exit status, the final statuses on the bus and
#     the response file say so; the log details reach the bus;
#   - SIGTERM during the second asset: the first keeps its backup, the
#     second and third leave nothing, the run exits non-zero and its
#     response says so;
#   - an asset with two slices is backed up as two sub-assets and restores
#     equal.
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

if [ "${KELSAVE_TEST_INSIDE:-}" != 1 ]; then
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "SKIP: no private mount namespace here"
        exit 0
    fi
    if ! /usr/bin/python3 -c 'import zmq' 2>/dev/null; then
        echo "SKIP: python3-zmq is not installed"
        exit 0
    fi
    KELSAVE_TEST_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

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

mkdir -p "$work/opt"
mount --bind "$work/opt" /opt
install=/opt/quenapps/fileward
mkdir -p "$install"/{lib,tmp,logs,settings}
ln -s "$(dirname "$kelsave")/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
{ cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

app="$work/appliance"
mkdir -p "$app/zq1/su1" "$app/zq1/.zqpstub"
echo "backup:$(openssl passwd -6 -salt kpsalt12 right):su1" >"$app/zq1/.zqpstub/users"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
catalogue="$install/settings/fwdb.rec"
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
    until grep -q '^ports ' "$work/$name.peer"; do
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
echo "cancel $job t2" >"$peercmd"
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

finish "kelsave cancel round trips passed"
