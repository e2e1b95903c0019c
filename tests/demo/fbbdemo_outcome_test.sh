#!/usr/bin/env bash
# fbbdemo_outcome_test.sh FBBDEMO: a run's outcome is true, its files are
# private and its errors clear, end to end on the appliance stand-in:
# - every file and folder a backup makes is 0600/0700 under umask 0, and the
#   catalogue rows hold the backup's size and its start and end in seconds;
# - an appliance folder inside the source folder is left out, with one line;
# - a full appliance mid-run (the stand-in's fault hook, and a small tmpfs
#   when run as root) fails the run with a last line naming the cause, leaves
#   no catalogue row and no file of the failed backup, and the next
#   incremental builds on the earlier complete backup;
# - a run killed with SIGKILL at several points (held there by the stand-in's
#   delay hook, the kill sent once the point's file shows it is there) leaves
#   nothing that the next incremental builds on: the catalogue row, written
#   last, is what makes a backup complete;
# - as nobody, a read-only appliance gives errors naming the path and the
#   system's reason.
#
# fbbdemo_outcome_test.sh FBBDEMO KELSAVE: the same with kelsave making the
# backups (backupprog_lib.sh), each appliance a stand-in root of its own and
# the host's catalogue shared by them. Where kelsave's sound outcome differs
# from the demo's, the expectation is kelsave's own: the data target's
# layout gives its files 0640 and folders 0750 (nothing open to others, none
# writable by the group), so those are checked; it exits with the engine's
# code for a run the engine failed, and its closing line is in its own output and log; the appliance
# stand-in is a data target it reaches by name, not a folder it could know
# inside the source, and it runs as the agent's root, so the appliance
# folder inside the source and the read-only appliance as nobody are the
# demo's cases only. kelsave's own case: a data target that refuses the
# credentials fails a work order's run with exit 1 and a FAILURE response
# naming the cause, with nothing left on the data target.
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
# shellcheck source=reachable_lib.sh
source "$here/reachable_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbboutcome.XXXXXX")
mounted=""
cleanup() {
    if [ -n "$mounted" ]; then umount "$mounted" || true; fi
    program_cleanup
    rm -rf "$work"
}
trap cleanup EXIT
program_setup

# kapp APP: APP made a stand-in appliance root with kelsave's data target.
kapp() {
    [ -d "$1/zq1/.zqpstub" ] && return 0
    mkdir -p "$1/zq1/su1" "$1/zq1/.zqpstub"
    echo "backup:$(openssl passwd -6 -salt kpsalt12 right):su1" >"$1/zq1/.zqpstub/users"
}
# backupcmd FOLDER APP [--incremental]: sets cmd to a backup of FOLDER onto APP.
backupcmd() {
    local folder=$1 appdir=$2
    shift 2
    if [ "$program" = fbbdemo ]; then
        cmd=("$demo" backup "$folder" "$appdir" "$@")
    else
        kapp "$appdir"
        backup_cmd "$folder" "$@"
        cmd=(env ZQPSTUB_ROOT="$appdir" "${cmd[@]}")
    fi
}
dobackup() {
    backupcmd "$@"
    "${cmd[@]}"
}
# kwhere APP: fbbdemo's reader options for kelsave's backups on APP.
kwhere() {
    local d
    d=$(find "$1/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
    kw=(--catalogue "$catalogue" --unit su1 --client "${d#"$1/zq1/su1/"}")
}
doverify() {
    if [ "$program" = fbbdemo ]; then
        "$demo" verify "$1" "$2"
    else
        kwhere "$2"
        "$demo" verify "$1" "$2/zq1" "${kw[@]}"
    fi
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The end of a run's output; a sanitizer's report in it whole, from its first line.
endof() {
    if grep -q -E '^==[0-9]+==ERROR: |runtime error: ' "$1"; then
        sed -n -E '/^==[0-9]+==ERROR: |runtime error: /,$p' "$1" >&2
    else
        tail -n 12 "$1" >&2
    fi
}

# A small fixture: files of a few sizes in two levels.
fixture() {
    mkdir -p "$1/sub/deeper"
    printf 'one\n' >"$1/one"
    : >"$1/empty"
    head -c 300000 /dev/urandom >"$1/sub/mid"
    head -c 2000000 /dev/urandom >"$1/sub/deeper/big"
}

# The save set id a run's output names ("backup <id> of ...", or kelsave's
# summary, or its line on the files of its failed backup).
idof() {
    sed -n -e 's/^backup \([0-9]*\) of .*/\1/p' -e 's/.*, save set ID: \([0-9]*\), .*/\1/p' \
        -e "s/.*The files of the failed backup '\([0-9]*\)' of .*/\1/p" "$1" | tail -1
}

# The engine's log of an appliance and its last line (kelsave's: the newest
# log and its closing line).
logof() {
    if [ "$program" = fbbdemo ]; then
        echo "$1/.agent/logs/fbbdemo.log"
    else
        ls -t "$install"/logs/kelsave_*.log | head -n 1
    fi
}
lastline() {
    if [ "$program" = fbbdemo ]; then
        tail -n 1 "$(logof "$1")"
    else
        grep '<5314>' "$(logof "$1")" | tail -n 1
    fi
}

# rows APP FOLDER: the catalogue rows of the backups of FOLDER on APP.
rows() {
    if [ "$program" = fbbdemo ]; then
        sqlite3 "$1/.agent/settings/fwdb.rec" "SELECT COUNT(*) FROM tbl_backups"
    else
        sqlite3 "$catalogue" "SELECT COUNT(*) FROM tbl_backups WHERE SavesetName = '$2'"
    fi
}

# Files of the appliance named by a save set id (containers, metadata files).
filesof() {
    find "$1" -path "$1/zq1/.zqpstub" -prune -o -name "$2*" \( -name '*.ss' -o -name '*.rec' \) -print |
        grep -v '/\.agent/' || true
}

# An incremental that must build on the backup id $3 and succeed.
builds_on() {
    local src=$1 app=$2 base=$3 out=$4
    dobackup "$src" "$app" --incremental >"$out" 2>&1 || { cat "$out"; fail "incremental after $base"; }
    grep -q "Last successful backup for the asset '$src' : '$base'" "$out" ||
        { grep "Last successful\|newest\|not on the data" "$out" || true; fail "the incremental does not build on $base"; }
    # An id is a save time: one below its base's would make the base "the newest backup".
    [ "$(idof "$out")" -gt "$base" ] || fail "the incremental's id $(idof "$out") is not after $base"
    doverify "$src" "$app" >"$out.verify" 2>&1 || { cat "$out.verify"; fail "verify after building on $base"; }
}

# ---- modes and the catalogue row ----
src="$work/src"
app="$work/app"
fixture "$src"
srcsize() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s}'; }
fullsize=$(srcsize "$src")
t0=$(date +%s)
(
    umask 0
    dobackup "$src" "$app" >"$work/full.out" 2>&1 || { cat "$work/full.out"; fail "full backup"; }
    printf 'changed\n' >>"$src/one"
    dobackup "$src" "$app" --incremental >"$work/incr.out" 2>&1 || { cat "$work/incr.out"; fail "incremental"; }
)
t1=$(date +%s)
if [ "$program" = fbbdemo ]; then
    open=$(find "$app" \( -type f ! -perm 0600 \) -o \( -type d ! -perm 0700 \) -printf '%m %p\n' | head -5)
    catalogues=("$app/.agent/settings/fwdb.rec" "$app/demo/fbbdemo/fwdb.rec")
else
    # What the runs made: the data target's files, the catalogue and the
    # cache of metadata files. (The log's mode is the message library's,
    # shared by every program, and not checked here.)
    open=$(find "$app/zq1/su1" "$install/settings" "$install/tmp" -mindepth 1 -perm /0027 -printf '%m %p\n' | head -5)
    kwhere "$app"
    catalogues=("$catalogue" "$app/zq1/su1/${kw[-1]%%/*}/fwdb.rec")
fi
[ -z "$open" ] || fail "files or folders open to others under umask 0: $open"
[ "$(find "$app" -name '*.ss' | wc -l)" -ge 2 ] || fail "no containers were made"
incrsize=$(srcsize "$src")
for cat in "${catalogues[@]}"; do
    [ "$(sqlite3 "$cat" 'SELECT COUNT(*) FROM tbl_backups')" -eq 2 ] || fail "$cat does not hold two rows"
    # A row starts at its save set's id, which tells backups of one second apart (its start
    # in seconds and one more digit for fbbdemo; for kelsave its start, or one more than an
    # earlier backup's id of that second): its end is a time of the run, or for kelsave, whose
    # id may lie seconds ahead of the clock, its start where that is later.
    sqlite3 -separator ' ' "$cat" 'SELECT backupLevel, sizeInBytes, transactionID, startTime, endTime FROM tbl_backups' |
        while read -r level bytes id start end; do
            size=$fullsize
            [ "$level" = incr ] && size=$incrsize
            [ "$bytes" -eq "$size" ] || fail "$level row of $cat: sizeInBytes $bytes, the source holds $size"
            [ "$start" = "$id" ] || fail "$level row of $cat: startTime $start is not its id $id"
            if [ "$id" -gt "$t1" ] && [ $((id - t1)) -le 86400 ]; then
                [ "$end" = "$id" ] || fail "$level row of $cat: endTime $end before its start $id"
            else
                [ "$end" -ge "$t0" ] && [ "$end" -le "$t1" ] || fail "$level row of $cat: endTime $end outside $t0..$t1"
            fi
        done
done

# ---- the appliance folder inside the source folder ----
inner="$work/inner"
fixture "$inner"
kinds=(full incremental)
if [ "$program" = kelsave ]; then
    echo "fbbdemo_outcome: the appliance folder inside the source is the demo's case only"
    kinds=()
fi
for kind in ${kinds[@]+"${kinds[@]}"}; do
    flag=""
    [ "$kind" = incremental ] && flag=--incremental
    "$demo" backup "$inner" "$inner/app" $flag >"$work/inner.$kind" 2>&1 ||
        { cat "$work/inner.$kind"; fail "$kind backup with the appliance inside the source"; }
    n=$(grep -c "Leaving out \"$inner/app\" from the backup: it is the data target's folder." "$work/inner.$kind" || true)
    [ "$n" -eq 1 ] || fail "$kind backup: $n lines about the appliance folder, one expected"
    "$demo" list "$inner/app" >"$work/inner.list"
    ! grep -q ' app\(/\|$\)' "$work/inner.list" || fail "$kind backup holds the appliance folder"
    grep -q ' sub/deeper/big$' "$work/inner.list" || fail "$kind backup lacks the source's files"
done

# ---- a full appliance: the stand-in's writes fail with "no space" ----
# Each road a backup writes by meets the full appliance in turn: the new
# data of a container, the existing file data it synthesizes from the
# previous backup (both stop the run), the metadata file (its commit fails).
# Whichever write fails, the last line names the cause.
full="$work/full"
fixture "$full"
dobackup "$full" "$full.app" >"$work/f0.out" 2>&1 || { cat "$work/f0.out"; fail "full backup before the fill"; }
good=$(idof "$work/f0.out")
n=0
for road in 'stop zqp_write(*.ss)#2+=5005' 'stop zqp_synthesize_file#2+=5005' 'commit zqp_write(*_ts10k_*.rec)#1+=5005'; do
    read -r ends rule <<<"$road"
    n=$((n + 1))
    head -c 1500000 /dev/urandom >"$full/more$n"
    status=0
    backupcmd "$full" "$full.app" --incremental
    ZQPSTUB_FAULTS="$rule" "${cmd[@]}" >"$work/f1.$n.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$rule: an incremental onto a full appliance exits 0"
    if [ "$program" = kelsave ]; then
        [ "$status" -ge 151 ] && [ "$status" -le 214 ] || fail "$rule: kelsave's failed run exits $status, not the engine's code"
        grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/f1.$n.out" ||
            fail "$rule: the summary does not count the failed asset"
    fi
    failed=$(idof "$work/f1.$n.out")
    [ -n "$failed" ] || fail "$rule: the failed run names no save set id"
    last=$(lastline "$full.app")
    case "$last" in
    *"<5314>: Command failed ("*"No space left on the data target"*) ;;
    *) fail "$rule: the last line does not name the cause: $last" ;;
    esac
    ! grep -q "externally aborted" "$(logof "$full.app")" || fail "$rule: a failed run is said to be ended by a signal"
    [ "$ends" = commit ] || grep -q "FATAL <5155>: Backup aborted due to earlier errors.  No backup created on the server.$" \
        "$(logof "$full.app")" || fail "$rule: the fatal lines run together"
    [ "$(rows "$full.app" "$full")" -eq "$n" ] || fail "$rule: the failed backup has a catalogue row"
    [ -z "$(filesof "$full.app" "$failed")" ] || fail "$rule: the failed backup left $(filesof "$full.app" "$failed")"
    builds_on "$full" "$full.app" "$good" "$work/f2.$n.out"
    good=$(idof "$work/f2.$n.out")
done

# ---- kelsave: a data target that refuses the credentials ----
# A work order's run fails at once with exit 1, before it reserves an id;
# its response file says FAILURE and names the cause.
if [ "$program" = kelsave ]; then
    refused="$work/refused"
    fixture "$refused"
    printf '{"version": "1.0", "container": [{"containerName": "c1", "assetName": "%s", "naturalId": "n1", "ssid": "",
        "taskId": "t1", "sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1",
        "createContainer": "true"}]}' "$refused" >"$work/refused.json"
    kapp "$refused.app"
    backup_cmd "$refused"
    status=0
    (cd "$work" && DFA_SI_ZQ_PASSWORD=wrong exec env ZQPSTUB_ROOT="$refused.app" "${cmd[@]}" -a JOB_ID=j1 -I "$work/refused.json") \
        >"$work/refused.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || { tail -n 5 "$work/refused.out"; fail "a run with a refused password exits $status, not 1"; }
    response="$work/refused_response.json"
    [ -f "$response" ] || fail "the refused run wrote no response file"
    jq -e '.response.status == "FAILURE"' "$response" >/dev/null || fail "the refused run's response is not FAILURE: $(cat "$response")"
    jq -e '.errors.errorMessage | test("credentials are invalid")' "$response" >/dev/null ||
        fail "the refused run's response does not name the credentials: $(jq -c .errors "$response")"
    [ -z "$(find "$refused.app/zq1/su1" -mindepth 1 -print -quit)" ] || fail "the refused run left files on the data target"
    [ "$(rows "$refused.app" "$refused")" -eq 0 ] || fail "the refused run has a catalogue row"
fi

# ---- a full appliance for real: a small tmpfs (needs root to mount) ----
if [ "$(id -u)" -eq 0 ] && mkdir "$work/small" && mount -t tmpfs -o size=1800k tmpfs "$work/small" 2>/dev/null; then
    mounted="$work/small"
    tiny="$work/tiny"
    mkdir "$tiny"
    printf 'small\n' >"$tiny/a"
    dobackup "$tiny" "$mounted" >"$work/t0.out" 2>&1 || { cat "$work/t0.out"; fail "full backup on tmpfs"; }
    good=$(idof "$work/t0.out")
    head -c 1700000 /dev/urandom >"$tiny/big"
    status=0
    dobackup "$tiny" "$mounted" --incremental >"$work/t1.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "an incremental onto a full tmpfs exits 0"
    failed=$(idof "$work/t1.out")
    # The agent's cache shares the tmpfs: either may be the first to find it full.
    if ! lastline "$mounted" | grep -Eq "Command failed \(.*(No space left on the data target|disk is full)"; then
        grep -iE "error|space|full" "$(logof "$mounted")" | tail -n 20 >&2 || true
        fail "the last line on a full tmpfs does not name the cause: $(lastline "$mounted")"
    fi
    [ "$(rows "$mounted" "$tiny")" -eq 1 ] || fail "the failed backup on tmpfs has a catalogue row"
    [ -z "$(filesof "$mounted" "$failed")" ] || fail "the failed backup left files on the tmpfs"
    mount -o remount,size=16m "$mounted"
    builds_on "$tiny" "$mounted" "$good" "$work/t2.out"
else
    echo "fbbdemo_outcome: the tmpfs case needs root; the fault-hook case above covers a full appliance"
fi

# ---- SIGKILL at several points ----
# A run held by the delay rule $1 is killed once the test function $2 says
# it is there; $3 is "--incremental" or "", $4 its output.
kill_at() {
    local rule=$1 ready=$2 flag=$3 out=$4 pid n=0
    backupcmd "$kill" "$kill.app" $flag
    (ZQPSTUB_FAULTS="$rule" exec "${cmd[@]}") >"$out" 2>&1 &
    pid=$!
    until "$ready"; do
        kill -0 "$pid" 2>/dev/null || { cat "$out"; fail "the run under '$rule' ended before it was held"; }
        n=$((n + 1))
        [ "$n" -lt 6000 ] || fail "the run under '$rule' never reached its point"
        sleep 0.05
    done
    kill -9 "$pid"
    wait "$pid" || true
}
# The data target's files only: the agent's cache holds metadata files too.
# (kelsave's reservation of an id leaves files of it beside its client folder.)
targetfiles() {
    if [ "$program" = fbbdemo ]; then
        find "$kill.app/demo" -newer "$work/mark" "$@" 2>/dev/null
    else
        find "$kill.app/zq1/su1" -path '*/1/2.0/*' -newer "$work/mark" "$@" 2>/dev/null
    fi
}
newer() { [ -n "$(targetfiles -name "$1" | head -1)" ]; }
container_begun() { newer '*.ss'; }
metadata_begun() { newer '*.rec'; }
# The metadata file is on the data target whole (as large as its local
# copy, which the run keeps): only its catalogue row is missing.
metadata_uploaded() {
    local remote local
    remote=$(targetfiles -name '*.rec' ! -name '*fwdb.rec' | head -1)
    [ -n "$remote" ] || return 1
    local=$(find "$cache" -name "$(basename "$remote")" | head -1)
    [ -n "$local" ] && [ -s "$remote" ] && [ "$(stat -c %s "$remote")" -eq "$(stat -c %s "$local")" ]
}
kill="$work/kill"
cache="$kill.app/.agent/tmp"
[ "$program" = fbbdemo ] || cache=$agenttmp
fixture "$kill"
dobackup "$kill" "$kill.app" >"$work/k0.out" 2>&1 || { cat "$work/k0.out"; fail "full backup before the kills"; }
good=$(idof "$work/k0.out")
step=0
# A full, then incrementals, held while writing the container, while
# writing the metadata file, and with everything written but the catalogue
# row: none of them is complete, and each next incremental builds on the
# last complete backup.
for point in "full zqp_write(*.ss)#2=delay:600000 container_begun" \
    "incremental zqp_write(*.ss)#2=delay:600000 container_begun" \
    "incremental zqp_write(*_ts10k_*.rec)#1=delay:600000 metadata_begun" \
    "incremental upload metadata_uploaded"; do
    read -r kind rule ready <<<"$point"
    # The incremental also opens and closes its previous backup's metadata
    # file (checked, and read from) before and while it writes its own, on
    # more than one thread, and in its turn of the read-back an older
    # backup's: the hold is on the first close of a metadata file whose id
    # is above the previous backup's (a new one), one rule for each digit
    # the id first exceeds it in.
    if [ "$rule" = upload ]; then
        rule=""
        for ((i = 0; i < ${#good}; i++)); do
            d=${good:i:1}
            [ "$d" -lt 9 ] || continue
            rule+="${rule:+;}zqp_close_file(*_ts10k_*/${good:0:i}[$((d + 1))-9]*.rec)#1=delay:600000"
        done
    fi
    # kelsave's reservation of an id writes files of that name beside its
    # client folder first: the hold is on the client folder's.
    [ "$program" != kelsave ] || rule=${rule//(/(*\/1\/2.0\/}
    flag=""
    [ "$kind" = incremental ] && flag=--incremental
    step=$((step + 1))
    printf 'step %d\n' "$step" >>"$kill/sub/changes"
    touch "$work/mark"
    kill_at "$rule" "$ready" "$flag" "$work/k$step.kill"
    [ "$(rows "$kill.app" "$kill")" -eq "$step" ] || fail "a run killed at '$rule' has a catalogue row"
    builds_on "$kill" "$kill.app" "$good" "$work/k$step.next"
    good=$(idof "$work/k$step.next")
done

# ---- a read-only appliance, as a user whom modes bind ----
if [ "$program" = kelsave ]; then
    echo "fbbdemo_outcome: the read-only appliance as nobody is the demo's case only"
elif [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    ro=$(mktemp -d /tmp/fbbreadonly.XXXXXX) # reachable by nobody wherever the checkout lies
    chmod 755 "$ro"
    reachable_copy # and so is the program
    trap 'rm -rf "$ro" "$reach"; cleanup' EXIT
    fixture "$ro/src"
    mkdir "$ro/app"
    chown -R nobody "$ro"
    asnobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
    asnobody "$rdemo" backup "$ro/src" "$ro/app" >"$work/r0.out" 2>&1 || { cat "$work/r0.out"; fail "full as nobody"; }
    # The data target's folders read-only, the agent's own folders writable.
    chmod -R a-w "$ro/app/demo" "$ro/app/.zqpstub"
    status=0
    asnobody "$rdemo" backup "$ro/src" "$ro/app" --incremental >"$work/r1.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "a backup onto a read-only appliance exits 0"
    grep -q "Error <0000>: .*'demo/fbbdemo/1/2.0/data_ss/[^']*\.ss'.*Permission denied\|Error <0000>: Permission denied .*'demo/fbbdemo/1/2.0/data_ss/[^']*\.ss'" "$work/r1.out" ||
        { grep -v " Info " "$work/r1.out"; fail "no error names the container and the system's reason"; }
    case "$(lastline "$ro/app")" in
    *"Command failed ("*"Permission denied"*) ;;
    *)
        endof "$work/r1.out"
        fail "the last line does not say the appliance refused: $(lastline "$ro/app")"
        ;;
    esac
    # The agent's cache read-only too: the metadata file cannot be made. (Its
    # lock and id folders stay writable: without them the demo refuses to
    # start, naming the lock file.)
    chmod -R a-w "$ro/app/.agent/tmp"
    status=0
    asnobody "$rdemo" backup "$ro/src" "$ro/app" >"$work/r2.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "a backup with a read-only cache exits 0"
    grep -q "Error <0000>: Unable to create the metadata file '$ro/app/.agent/tmp/cache01/[0-9a-f]*/[0-9]*\.rec': Permission denied\." \
        "$work/r2.out" || { grep -v " Info " "$work/r2.out"; fail "the metadata error names no file or reason"; }
    grep -q "Command failed (.*Unable to create the metadata file '.*': Permission denied" "$work/r2.out" ||
        { endof "$work/r2.out"; fail "the closing line does not name the metadata file's cause"; }
    ! grep -q "Attempted to create a backup with no data" "$work/r2.out" || fail "a failed asset is called an empty backup"
    chmod -R u+w "$ro"
else
    echo "fbbdemo_outcome: the read-only appliance case needs root (to act as nobody)"
fi
if [ "$program" = fbbdemo ]; then
    echo "fbbdemo_outcome: modes, catalogue rows, own folders, a full appliance, kills and a read-only appliance all checked"
else
    echo "fbbdemo_outcome (kelsave): modes, catalogue rows, a full appliance, refused credentials and kills all checked"
fi
