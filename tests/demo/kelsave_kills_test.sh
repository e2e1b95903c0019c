#!/usr/bin/env bash
# kelsave_kills_test.sh KELSAVE KELRECOVER KELADMIN: kelsave killed at a
# chosen call on the file it works on (strace), then the next backup, then a
# restore of every backup the local catalogue lists.
# - SIGKILL after the lock file on the data target is made and before (or
#   while) its holder note is written: the next backup takes it over at
#   once; it never waits for it.
# - SIGKILL at the sync of the local catalogue's journal in the commit: the
#   next backup rolls the journal back and calls nothing damaged; the backup
#   made before to a second appliance stays listed and restores.
# - SIGTERM at the last steps of the commit (the appliance stand-in holds
#   the call): a run that stopped says it was stopped and ends non-zero;
#   one that had finished says it finished, and its backup is listed.
# - SIGTERM by strace at a sync or removal of the local catalogue or its
#   journal in the commit, which lands on the engine's thread alone, and at
#   the first look-up of the host's names as the run begins, and at the
#   first opens of the local catalogue and of the note of given ids before
#   the engine runs: the same, never a silent success nor a silent end by the
#   signal, and the closing line says the run was stopped.
# - The local catalogue damaged where its rows still read: the next backup
#   rebuilds it from the data target's and keeps the other appliance's rows.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
keladmin=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools strace sqlite3 python3
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-kills
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
mkdir -p "$app/zq2/su1" "$app/zq2/.zqpstub"
cp "$app/zq1/.zqpstub/users" "$app/zq2/.zqpstub/users"
# LeakSanitizer does not work under ptrace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

src="$work/src"
mkdir -p "$src/sub"
echo one >"$src/a.txt"
seq 1 2000 >"$src/sub/list.txt"
ln -s a.txt "$src/link"

# on HOST: the target options of kelsave and kelrecover for appliance HOST.
on() {
    target=(-a "DFA_SI_ZQ_HOST=$1" -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
    recovertarget=(-h "DFA_SI_ZQ_HOST=$1" -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
        -h "DFA_SI_ZQ_PASSWORD=$(printf right | base64)")
    host=$1
}
# The tree each backup saved, by id, and the appliance it went to.
declare -A saved_on
keep_tree() {
    [ -n "$2" ] || return 0
    rm -rf "$work/tree.$2"
    cp -a "$src" "$work/tree.$2"
    saved_on[$2]=$host
}
# backup NAME [ARG...]: a backup of $src that must succeed, within 100 s and
# without a wait for a lock.
backup() {
    local name=$1
    shift
    last_trace="$work/$name.zqptrace"
    BXR_MAST=1 ZQPSTUB_TRACE=$last_trace run_prog "$name" timeout -k 5 100 "$kelsave" "${target[@]}" "$@" "$src"
    : >"$work/$name.err"
    id=$(ssidof "$name")
    [ "$status" -ne 124 ] || casefail "backup $name still waited after 100 s"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "backup $name gave exit $status"; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/$name.out" ||
        casefail "backup $name is not counted a success"
    [ -n "$id" ] || casefail "backup $name reported no save set id"
    ! grep -qi damaged "$work/$name.out" || casefail "backup $name calls something damaged"
    ! grep -q "Waiting for the lock file" "$work/$name.out" || casefail "backup $name waited for a lock file"
    keep_tree "$name" "$id"
}
# killed NAME FILE CALL N SIGNAL [ARG...]: an incremental of $src whose Nth
# CALL on FILE gets SIGNAL; status and output as run_prog's.
killed() {
    local name=$1 file=$2 call=$3 n=$4 sig=$5
    shift 5
    BXR_MAST=1 kill_at "$name" "$call" "$n" "$sig" -P "$file" -- "$kelsave" "${target[@]}" -l incr "$@" "$src"
    [ "$status" -ne 124 ] || casefail "$name still waited after 100 s"
    [ "$hit" -eq 1 ] || casefail "$name: no thread made $n calls of $call on $file"
    [ "$sig" != KILL ] || grep -q "+++ killed by SIGKILL" "$work/$name.strace" ||
        casefail "$name: the signal was not given at call $n of $call on $file"
}
# judge_stop NAME: the run NAME, given SIGTERM, either stopped and says so
# (non-zero; its backup listed only when said kept) or finished and says that
# (0; its backup listed).
judge_stop() {
    local name=$1 stopped closing
    stopped=$(ssidof "$name")
    closing=$(grep 'Command \(completed\|failed\)' "$work/$name.out" || true)
    if [ "$status" -eq 0 ]; then
        grep -q "The run was asked to stop once its backups were complete: it finished, and they are kept." \
            "$work/$name.out" || casefail "$name ended 0 with no word of the stop: $closing"
        grep -qx "$stopped" <<<"$(listed)" || casefail "the finished backup $stopped is not listed"
        keep_tree "$name" "$stopped"
    else
        grep -q "Command failed (.*externally cancelled by TERM signal" <<<"$closing" ||
            casefail "the stopped run $name ended $status without saying it was stopped: $closing"
        # Kept: said so, or (a stop taken once the asset was done) named
        # among the successful backups of the summary.
        local kept=0
        grep -q "The backup '$stopped' of '.*' completed before the cancel was taken; it is kept\." "$work/$name.out" &&
            kept=1
        if [ -n "$stopped" ] && sed -n '/Backups are successful for the following assets:/,/Backups are [a-z]* for/p' \
            "$work/$name.out" | grep -q "save set ID: $stopped,"; then kept=1; fi
        [ "$kept" -eq 1 ] || ! grep -qx "$stopped" <<<"$(listed)" ||
            casefail "the stopped backup $stopped is listed and not said kept"
        [ "$kept" -eq 0 ] || keep_tree "$name" "$stopped"
    fi
}
# listed: the ids the local catalogue lists, as keladmin gives them.
listed() { listed_backups; }
# restore_all: every listed backup restores equal to the tree it saved.
restore_all() {
    local ids one
    ids=$(listed)
    for one in "${!saved_on[@]}"; do
        grep -qx "$one" <<<"$ids" || casefail "backup $one is no longer listed by keladmin backup query -local"
    done
    for one in $ids; do
        [ -n "${saved_on[$one]:-}" ] || continue
        on "${saved_on[$one]}"
        id=$one
        rm -rf "$work/back.$one"
        kelrecover_run "restore.$one" "$work" -d "$work/back.$one"
        [ "$status" -eq 0 ] || { tail -n 15 "$work/restore.$one.out" >&2; casefail "the restore of $one gave exit $status"; continue; }
        diff -r --no-dereference "$work/tree.$one" "$work/back.$one$src" >&2 ||
            casefail "the restore of $one differs from the folder it saved"
    done
}

startcase "a full to a second appliance and one to the first"
on zq2
backup second
on zq1
# The holder note's name is the agent's own: found from the calls of the first full.
strace -o "$work/full.strace" -f -e trace=openat "$kelsave" "${target[@]}" "$src" >"$work/full.out" 2>&1 ||
    { tail -n 15 "$work/full.out" >&2; fail "the first full to zq1 failed"; }
keep_tree full "$(ssidof full)"
holder=$(grep -o "$install/settings/fwdb.rec.holder.[0-9a-f]*" "$work/full.strace" | head -n 1)
[ -n "$holder" ] || fail "the full made no holder note in $install/settings"
restore_all

# what | the call on the holder note that gets SIGKILL | its count on that
# file | whether the lock file on the appliance is left (any: either way)
points=(
    "the first cut of the holder note|ftruncate|1|any"
    "the lock file made, its time not yet noted|pwrite64|2|left"
)
n=0
for point in "${points[@]}"; do
    IFS='|' read -r what call at lock <<<"$point"
    n=$((n + 1))
    startcase "SIGKILL at $what"
    echo "change $n" >>"$src/a.txt"
    killed "lock$n" "$holder" "$call" "$at" KILL
    [ "$status" -ne 0 ] || casefail "the killed run lock$n ended 0"
    [ "$lock" = any ] || [ -n "$(find "$app/zq1/su1" -name fwdb.rec.lck)" ] ||
        casefail "the killed run lock$n left no lock file to take over"
    echo "next $n" >"$src/next.txt"
    backup "afterlock$n" -l incr
    [ -z "$(find "$app/zq1/su1" -name fwdb.rec.lck)" ] || casefail "a lock file is left after the next backup"
    restore_all
done

startcase "SIGKILL at the sync of the local catalogue's journal in the commit"
echo journal >"$src/j.txt"
killed journal "$catalogue-journal" fsync,fdatasync 1 KILL
[ "$status" -ne 0 ] || casefail "the killed run ended 0"
[ -e "$catalogue-journal" ] || casefail "the killed run left no journal of the local catalogue"
backup afterjournal -l incr
! grep -q "damaged" "$work/afterjournal.out" || casefail "the journal a killed run left was taken for damage"
[ -z "$(find "$install/settings" -name '*damaged*')" ] || casefail "a catalogue was set aside: $(ls "$install/settings")"
restore_all

# SIGTERM to the process while the stand-in holds a call of the commit's
# last steps; the call goes on once the run has taken the signal.
# what | the held call
# (@release: the release of the lock file that follows the rename, counted
# in the trace of the backup before)
stops=(
    "the rename of the catalogue's copy on the appliance|zqp_rename#1"
    "the release of the commit's lock file|zqp_unlink(*/fwdb.rec.lck)#@release"
    "the lock of the closing synchronisation|zqp_utime(*/fwdb.rec.lck)#1"
)
n=0
for point in "${stops[@]}"; do
    IFS='|' read -r what rule <<<"$point"
    release=$(awk '$3 == "zqp_rename" { renamed = 1 } $3 == "zqp_unlink" && $5 ~ /fwdb\.rec\.lck$/ { n++; if (renamed) { print n; exit } }' "$last_trace")
    [ -n "$release" ] || fail "the trace of the backup before shows no release of the lock after the rename"
    rule=${rule/@release/$release}
    n=$((n + 1))
    startcase "SIGTERM at $what"
    echo "stop $n" >"$src/stop.txt"
    gate="$work/gate$n"
    : >"$work/term$n.err"
    before_backup "$src"
    (cd "$work" && BXR_MAST=1 ZQPSTUB_FAULTS="$rule=hold:$gate" exec "$kelsave" "${target[@]}" -l incr "$src") \
        >"$work/term$n.out" 2>&1 &
    pid=$!
    until [ -e "$gate.held" ]; do
        kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/term$n.out" >&2; fail "term$n ended before the held call"; }
        read -r -t 0.01 <> <(:) || true
    done
    kill -TERM "$pid"
    k=0
    until grep -q "The run was asked to stop (SIGTERM)" "$work/term$n.out"; do
        kill -0 "$pid" 2>/dev/null || break
        k=$((k + 1))
        [ "$k" -lt 6000 ] || { casefail "term$n never said it was asked to stop"; break; }
        read -r -t 0.01 <> <(:) || true
    done
    touch "$gate"
    status=0
    wait "$pid" || status=$?
    pid=""
    after_backup
    run_sanitizer_check "term$n"
    judge_stop "term$n"
    backup "afterterm$n" -l incr
    restore_all
done

# SIGTERM by strace at a call on the local catalogue, its journal or the note
# of given ids: before the engine runs (the main thread's first opens), or in
# the commit, where strace gives it to the thread making the call, which is
# the engine's.
# what | the file | the call | its count on that file
termcalls=(
    "the first open of the local catalogue, before the engine runs|$catalogue|openat|1"
    "the open of the reservation's note of given ids, before the engine runs|$install/settings/savetime.given|openat|1"
    "the second sync of the local catalogue|$catalogue|fdatasync|2"
    "the second sync of the catalogue's journal|$catalogue-journal|fdatasync|2"
    "the second removal of the catalogue's journal|$catalogue-journal|unlink|2"
)
n=0
for point in "${termcalls[@]}"; do
    IFS='|' read -r what file call at <<<"$point"
    n=$((n + 1))
    startcase "SIGTERM by strace at $what"
    echo "traced stop $n" >"$src/stop.txt"
    killed "traced$n" "$file" "$call" "$at" TERM
    [ "$status" -ne 143 ] || casefail "traced$n was ended by the signal itself, with no word"
    judge_stop "traced$n"
    backup "aftertraced$n" -l incr
    restore_all
done

# SIGTERM by strace as the run begins: at the first look-up of the host's
# names, before the run's signals are taken on their own thread.
startcase "SIGTERM at the first read of /etc/hosts, as the run begins"
echo "start" >"$src/stop.txt"
before=$(listed)
killed start /etc/hosts openat 1 TERM
[ "$status" -ne 143 ] || casefail "start was ended by the signal itself, with no word"
grep -qF "The run was asked to stop (SIGTERM)." "$work/start.out" || casefail "start does not say it was asked to stop"
if [ "$status" -eq 0 ]; then
    judge_stop start
else
    [ "$status" -eq 173 ] || casefail "start ended $status, not as a run stopped by SIGTERM (173)"
    grep -q "Command failed (.*externally cancelled by TERM signal" "$work/start.out" ||
        casefail "start ends with no closing line saying it was stopped"
    [ "$(listed)" = "$before" ] || casefail "the run stopped as it began recorded a backup"
fi
backup afterstart -l incr
restore_all

# Damage that SQLite's check finds while every row still reads: a page the
# file's header counts and no table uses. The next backup to zq1 calls the
# local catalogue damaged and rebuilds it from zq1's; zq2's backups stay.
startcase "the local catalogue damaged where its rows still read: the rebuild keeps the other appliance's backups"
on zq1
python3 - "$catalogue" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
size = struct.unpack(">H", data[16:18])[0]
size = 65536 if size == 1 else size
pages = struct.unpack(">I", data[28:32])[0]
data[28:32] = struct.pack(">I", pages + 1)
open(path, "wb").write(bytes(data) + bytes(size))
PY
[ "$(sqlite3 "$catalogue" 'PRAGMA quick_check;' | head -n 1)" != ok ] || fail "the catalogue's added page was not taken for damage"
echo "rebuilt" >"$src/stop.txt"
: >"$work/rebuilt.err"
BXR_MAST=1 run_prog rebuilt timeout -k 5 100 "$kelsave" "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/rebuilt.out" >&2; casefail "the backup after the damage gave exit $status"; }
grep -qF "The local catalogue '$catalogue' is damaged" "$work/rebuilt.out" ||
    { grep -i catalogue "$work/rebuilt.out" | tail -n 5 >&2; casefail "the backup does not say the local catalogue is damaged"; }
keep_tree rebuilt "$(ssidof rebuilt)"
restore_all

finish "kills at the lock, the holder note and the catalogue's journal cost the next backup nothing"
