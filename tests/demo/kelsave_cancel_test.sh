#!/usr/bin/env bash
# kelsave_cancel_test.sh KELSAVE KELRECOVER: cancels of a kelsave run
# of four folder assets in one work order, which one engine run backs up
# together. The managing service's end of the agent bus is a pyzmq peer
# (kelsave_cancel_peer.py) that records what kelsave publishes and sends the
# "Cancel" messages. A table of cases, each a run with the appliance
# stand-in holding one container write until the cancel was announced (or
# the signal taken), so nothing depends on timing:
#   - one asset of four cancelled before its path starts (one stream: the
#     paths run one after the other in their order);
#   - one asset cancelled during its walk (held in its own container write);
#   - the whole job cancelled during the third asset: the two committed
#     ones stay, the others leave nothing;
#   - the whole job cancelled while all four run at once (the default
#     streams): each asset ends committed or cancelled, never both;
#   - SIGTERM during the second asset.
# For each: every asset's status in the response and its final status on the
# bus, the summary, the exit code and the response's status; a cancelled
# asset leaves no file on the appliance and no catalogue row, and every
# asset that ended successful is restored by kelrecover -S and compared
# with diff -r.
#   - an asset entry with one slice (a crawl database of its files on the
#     appliance) is backed up whole and restores equal; with two slices the
#     engine backs up one sub-asset per slice, each read from its crawl
#     database, and the folder restores equal; an incremental of the two
#     slices (each the change list of its part) restores equal, and one
#     with no backup to build on fails instead of backing up one slice.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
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
    -a "JOB_ID=$job")

# Four folders, each with a hard link, an ACL and enough data for several container writes.
for i in 1 2 3 4; do
    mkdir -p "$work/w$i/sub"
    printf 'asset %s\n' "$i" >"$work/w$i/file"
    head -c $((i * 300000)) /dev/urandom >"$work/w$i/sub/data"
    ln "$work/w$i/file" "$work/w$i/sub/link"
    setfacl -m u:nobody:r "$work/w$i/file"
done
# The second and third folders are large enough that their containers are written while their walks still run.
for k in 1 2 3 4 5 6; do head -c 1048576 /dev/urandom >"$work/w2/sub/big$k"; done
for k in 1 2 3; do head -c 1048576 /dev/urandom >"$work/w3/sub/big$k"; done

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
    # A name of its own each time: an earlier run's gate files are still there.
    gates=$((${gates:-0} + 1))
    gate="$work/gate.$gates"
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

recover=(env BXR_MAST=1 "$kelrecover" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
    -h DFA_SI_ZQ_PASSWORD="$(printf right | base64)")
# recovered NAME PATH ID: kelrecover -S of backup ID into $work/NAME, equal to PATH by diff -r.
recovered() {
    local name=$1 path=$2 id=$3 status=0
    rm -rf "${work:?}/$name"
    (cd "$work" && "${recover[@]}" -S "$id" -d "$work/$name") >"$work/$name.out" 2>&1 || status=$?
    sanitizer_check "$name"
    [ "$status" -eq 0 ] || { tail -n 5 "$work/$name.out" >&2; casefail "the restore of $path ($id) gave exit $status"; return; }
    diff -r --no-dereference "$path" "$work/$name$path" >"$work/$name.diff" 2>&1 ||
        { head -n 5 "$work/$name.diff" >&2; casefail "the restore of $path ($id) differs from the folder"; }
}

# The stand-in's trace of an undisturbed run on one stream: the number of the
# .ss write that opens each asset's container (w1 first: the paths run in order).
peer bus0
order "$work/order0.json" "$(entry 1)" "$(entry 2)" "$(entry 3)" "$(entry 4)"
status=0
(cd "$work" && ZQPSTUB_TRACE="$work/trace" exec "$kelsave" -M 1 -I "$work/order0.json" "${target[@]}" \
    "$work/w1" "$work/w2" "$work/w3" "$work/w4") >"$work/plain.out" 2>&1 || status=$?
stop_peer
[ "$status" -eq 0 ] || { tail -n 15 "$work/plain.out" >&2; fail "an undisturbed run gave exit $status"; }
# (The reserved identifiers' stubs are opened for writing too, but never written.)
firsts=$(awk '$3 ~ /^zqp_open_file/ && /\.ss / && /access=2/ {
        for (i = 4; i <= NF; i++) if ($i ~ /^fd=/) { ss[$i] = $0; written[$i] = 0 }
    }
    $3 == "zqp_write" && ($4 in ss) {
        n++
        if (!written[$4]) { written[$4] = 1; printf "%d ", n }
    }' "$work/trace")
read -r -a first <<<"$firsts"
[ "${#first[@]}" -eq 4 ] || fail "the trace shows the containers of ${#first[@]} assets, not 4: '$firsts'"

# cancel_case NAME STREAMS WRITE CANCEL EXPECTED: a run of w1..w4 on STREAMS
# streams (empty: the default) held in .ss write WRITE; CANCEL is "task
# TASK[:N]..." (the peer's cancel of one task, awaiting its announcements),
# "job AWAIT..." (the whole job) or "term"; EXPECTED holds one letter per
# asset: S succeeded, C cancelled, ? either.
cancel_case() {
    local name=$1 streams=$2 write=$3 cancel=$4 expected=$5 i want got id ok=0 cancelled=0
    local -a streamargs=()
    [ -z "$streams" ] || streamargs=(-M "$streams")
    peer "bus-$name"
    order "$work/$name.json" "$(entry 1)" "$(entry 2)" "$(entry 3)" "$(entry 4)"
    held "$write" "${streamargs[@]}" -I "$work/$name.json" "${target[@]}" "$work/w1" "$work/w2" "$work/w3" "$work/w4"
    read -r -a words <<<"$cancel"
    case ${words[0]} in
    task)
        echo "cancel $job ${words[1]%%:*} ${words[*]:1}" >"$peercmd"
        for want in "${words[@]:1}"; do await "$peerout" "^pending ${want%%:*}\$" "kelsave announced the cancel of $want"; done
        ;;
    job)
        echo "cancel $job - ${words[*]:1}" >"$peercmd"
        for want in "${words[@]:1}"; do await "$peerout" "^pending ${want%%:*}\$" "kelsave announced the cancel of $want"; done
        ;;
    term)
        kill -TERM "$pid"
        await "$work/held.out" '^\*INTERRUPT\*' "kelsave took SIGTERM"
        ;;
    esac
    finish_held
    cp "$work/held.out" "$work/$name.out"
    stop_peer
    response="$work/${name}_response.json"
    [ -f "$response" ] || { casefail "no response file beside the work order"; return; }
    [ "$status" -ne 0 ] || casefail "a run with a cancel exited 0"
    for i in 1 2 3 4; do
        want=${expected:$((i - 1)):1}
        got=$(status_of "$response" "$work/w$i")
        id=$(ssid_of "$response" "$work/w$i")
        [ -n "$id" ] || { casefail "the response names no save set of w$i"; continue; }
        if [ "$want" = "?" ]; then
            case $got in SUCCESS) want=S ;; CANCELED) want=C ;; *) casefail "w$i is '$got' in the response" ; continue ;; esac
        fi
        if [ "$want" = S ]; then
            ok=$((ok + 1))
            [ "$got" = SUCCESS ] || casefail "w$i is '$got' in the response, not SUCCESS"
            # A cancel of the whole job came too late for a committed asset: denied.
            local fin="SUCCESS "
            [ "${words[0]}" != job ] || fin="SUCCESS CANCEL_DENIED"
            [ "$(final "$work/bus-$name.bus" "t$i")" = "$fin" ] ||
                casefail "the final status of t$i is '$(final "$work/bus-$name.bus" "t$i")', not '$fin'"
            recovered "restored-$name-w$i" "$work/w$i" "$id"
        else
            cancelled=$((cancelled + 1))
            [ "$got" = CANCELED ] || casefail "w$i is '$got' in the response, not CANCELED"
            [ -z "$(files_of "$id")" ] || casefail "the cancelled asset w$i left files: $(files_of "$id")"
            [ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where transactionId = '$id';")" = 0 ] ||
                casefail "the catalogue has a row of the cancelled asset w$i"
            [ "$(final "$work/bus-$name.bus" "t$i" | cut -d' ' -f1)" = CANCELED ] ||
                casefail "the final status of t$i is '$(final "$work/bus-$name.bus" "t$i")', not cancelled"
            [ "${words[0]}" = term ] || [ "$(final "$work/bus-$name.bus" "t$i")" = "CANCELED CANCEL_COMPLETED" ] ||
                casefail "the final status of t$i is '$(final "$work/bus-$name.bus" "t$i")', not a completed cancel"
        fi
    done
    grep -q "Summary: Total assets: 4, successful: $ok, unsuccessful: 0, invalid: 0, canceled: $cancelled." "$work/$name.out" ||
        { grep Summary "$work/$name.out" >&2; casefail "the summary does not count $ok successes and $cancelled cancels"; }
    [ "$cancelled" -gt 0 ] || casefail "nothing was cancelled"
    jq -e '.response.status == "CANCELED"' "$response" >/dev/null ||
        casefail "the response's status is not CANCELED: $(jq -c .response.status "$response")"
}

startcase "one asset of four cancelled before its path starts: it leaves nothing, the others finish"
cancel_case before 1 "${first[0]}" "task t4:2" SSSC
# -M 1: one engine run of the four, one path at a time.
[ "$(grep -c "Starting back up at" "$work/before.out")" = 1 ] || casefail "the four assets were not one engine run"
grep -q "Parallel pool is initialized with maximum of 1 slots" "$work/before.out" || casefail "-M 1 did not give one stream"
# Its path took the cancel before its walk began.
! grep -q "Initializing backup metadata for '$work/w4'" "$work/before.out" || casefail "the walk of w4 began"
grep -q "The backup of '$work/w4' is cancelled." "$work/before.out" ||
    casefail "the engine does not say that w4 alone is cancelled"
jq -e --arg l "$(basename "$(ls -t "$install"/logs/kelsave_*.log | head -n 1)")" \
    'select(.topic == "Logdetails") | .body | contains($l)' "$work/bus-before.bus" | grep -q true ||
    casefail "no log details of the run's log reached the bus"

startcase "one asset cancelled during its walk: it stops cancelled, the others finish"
# Held in the third write of the second asset's container.
cancel_case walk 1 "$((first[1] + 2))" "task t2:2" SCSS
grep -q "The backup of '$work/w2' is cancelled." "$work/walk.out" ||
    casefail "the engine does not say that w2 alone is cancelled"
# The others succeeded: the engine's run ends as a cancelled one, not as an error.
grep -q "<5314>: Command failed (.*exit code 10013: externally cancelled" "$work/walk.out" ||
    casefail "the engine's closing line does not say that the run was cancelled: $(grep "<5314>" "$work/walk.out")"

startcase "the whole job cancelled during the third asset: the committed two stay, the others leave nothing"
cancel_case job 1 "$((first[2] + 1))" "job t3:2 t4:2" SSCC

startcase "the whole job cancelled while the four run at once: each is committed or leaves nothing"
cancel_case parallel "" 2 "job t1:2 t2:2 t3:2 t4:2" "????"
grep -q "Parallel pool is initialized with maximum of 4 slots" "$work/parallel.out" ||
    casefail "the four assets did not run at once"

startcase "SIGTERM during the second asset: the first keeps its backup, the others leave nothing"
cancel_case term 1 "$((first[1] + 2))" term SCCC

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
    recovered restored-oneslice "$sliced" "$id"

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
    recovered restored-twoslices "$sliced" "$id"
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
    recovered restored-twoslices-incr "$sliced" "$id"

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
