#!/usr/bin/env bash
# kelsave_killed_runs_test.sh KELSAVE KELRECOVER KELADMIN: what killed runs
# leave, a clean-up beside a running backup, and a damaged catalogue.
# - kill -9 of an incremental at chosen points (the stand-in holds the call):
#   the next run of the folder removes every file of the killed run on the
#   appliance (containers, metadata file, checked record, the stub that
#   reserved its id, the stand-in's records of them; only the stub when the
#   kill came inside the reservation), its catalogue copies
#   in the agent's tmp folder, and nothing is ever left in TMPDIR; the
#   earlier backups still restore equal to the folder as it was. A run
#   killed once its backup's row is written is a recorded backup: its files
#   stay, and it restores.
# - a run that meets another run's clearing of a killed run says it waits
#   for it, and SIGTERM ends the wait and the run; the clearing run ends 0.
#   The same for a run that meets another's reservation of its backup id.
# - "keladmin clean -metarec" while an incremental is held at its first data
#   write leaves the run's files alone: the run ends 0 and restores equal.
# - the catalogue's copy on the appliance damaged: the next backup makes it
#   again and counts that as its warning.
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
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-killed
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
unit="$app/zq1/su1"
# The programs' TMPDIR: nothing of theirs may stay in it.
runtmp="$work/runtmp"
mkdir -p "$runtmp"

# backup NAME [RULE]: an incremental (a full for "full") of $src; with a
# hold rule in the background (pid), else waited for (status).
backup() {
    local name=$1 rule=${2:-} level=(-l incr) mast=1
    [ "$name" != full ] || { level=(); mast=""; }
    before_backup "$src"
    (cd "$work" && TMPDIR=$runtmp BXR_MAST=$mast ZQPSTUB_FAULTS="$rule" exec "$kelsave" "${target[@]}" \
        ${level[@]+"${level[@]}"} "$src") >"$work/$name.out" 2>&1 &
    pid=$!
    [ -n "$rule" ] && return 0
    status=0
    wait "$pid" || status=$?
    pid=""
    after_backup
    run_sanitizer_check "$name"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "backup $name gave exit $status"; }
}
# held GATE NAME: waits until the background run holds at GATE.
held() {
    local k=0
    until [ -e "$1.held" ]; do
        kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/$2.out" >&2; fail "$2 ended before the held call"; }
        k=$((k + 1))
        [ "$k" -lt 6000 ] || fail "$2 never reached the held call"
        read -r -t 0.01 <> <(:) || true
    done
}
idof() { sed -n "s|.*Metadata file path for asset '.*' is '.*/\([0-9]*\)\.rec'.*|\1|p" "$work/$1.out" | tail -n 1; }
# Files of save set $1 on the appliance and in the stand-in's records.
filesof() { find "$unit" "$app/zq1/.zqpstub/meta" \( -name "$1" -o -name "$1.*" -o -name "$1_*" \) -type f 2>/dev/null || true; }
copies() { find "$runtmp" "$install/tmp" -name 'fwdb*' ! -name '.fwdb.lock' 2>/dev/null || true; }
# restore NAME ID TREE: backup ID restored equal to TREE.
restore() {
    id=$2
    kelrecover_run "$1" "$work" -d "$work/$1"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; casefail "the restore of $2 gave exit $status"; return; }
    diff -r --no-dereference "$3" "$work/$1$src" >&2 || casefail "the restore of $2 differs from the folder"
}

src="$work/src"
mkdir -p "$src/sub"
echo one >"$src/a.txt"
seq 1 3000 >"$src/sub/list.txt"
ln -s a.txt "$src/link"
startcase "the first full backup"
backup full
first=$(idof full)
cp -a "$src" "$work/first.tree"

# what | the call the killed run is held at | its backup recorded (kept) or not (gone)
points=(
    "its reservation of the backup id, the stub made|zqp_stat(*/data_ss/*)#1|gone"
    "the close of its checked record, its metadata file written|zqp_close_file(*.checked)#1|gone"
    "the copy of the appliance's catalogue that gets its row, the local row written|zqp_open_file(*/fwdb.rec)#1|kept"
)
n=0
for point in "${points[@]}"; do
    IFS='|' read -r what rule outcome <<<"$point"
    n=$((n + 1))
    startcase "kill -9 at $what"
    head -c 3000000 /dev/urandom >"$src/big$n"
    before=$(ls "$unit"/*/ | grep -x '[0-9]*' | sort -n | tail -n 1)
    backup "killed$n" "$rule=hold:$work/gate$n"
    held "$work/gate$n" "killed$n"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
    killed=$(ls "$unit"/*/ | grep -x '[0-9]*' | sort -n | tail -n 1)
    [ "$killed" != "$before" ] || fail "the killed run reserved no id"
    [ -n "$(filesof "$killed")" ] || fail "the killed run $killed left nothing to clear"
    backup "next$n"
    next=$(idof "next$n")
    left=$(filesof "$killed")
    listed=$(sqlite3 "$catalogue" "select count(*) from tbl_backups where transactionID = $killed")
    if [ "$outcome" = gone ]; then
        [ -z "$left" ] || casefail "files of the killed run $killed are left: $(echo $left)"
        [ "$listed" = 0 ] || casefail "the killed run $killed is in the catalogue"
    else
        [ "$listed" = 1 ] || casefail "the recorded backup $killed is not in the catalogue"
        for f in "$killed" "$killed.rec" "$killed.checked" "${killed}_1.ss"; do
            grep -q "/$f\$" <<<"$left" || casefail "the recorded backup $killed lacks its $f"
        done
        # Nothing changed since the kill: the recorded backup restores equal.
        restore "kept$n" "$killed" "$src"
    fi
    [ -z "$(copies)" ] || casefail "catalogue copies are left: $(echo $(copies))"
    restore "back$n" "$next" "$src"
done
startcase "a run that meets another's clearing of a killed run waits, says so, and ends on SIGTERM"
head -c 3000000 /dev/urandom >"$src/big.clear"
backup killed.clear "zqp_close_file(*.checked)#1=hold:$work/gate.killed"
held "$work/gate.killed" killed.clear
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
killed=$(ls "$unit"/*/ | grep -x '[0-9]*' | sort -n | tail -n 1)
# The next run clears it, held at the removal of its stub, which comes last.
backup clearing "zqp_unlink(*/$killed)#1=hold:$work/gate.clearing"
clearer=$pid
held "$work/gate.clearing" clearing
(cd "$work" && TMPDIR=$runtmp BXR_MAST=1 exec "$kelsave" "${target[@]}" -l incr "$src") >"$work/waiting.out" 2>&1 &
waiter=$!
k=0
until grep -qF "Waiting for the lock '" "$work/waiting.out" && grep -qF "another run of '$src' is removing what killed runs left." "$work/waiting.out"; do
    kill -0 "$waiter" 2>/dev/null || { tail -n 15 "$work/waiting.out" >&2; fail "the second run ended before it waited for the clearing"; }
    k=$((k + 1))
    [ "$k" -lt 6000 ] || fail "the second run never said it waits for the clearing"
    read -r -t 0.01 <> <(:) || true
done
kill -TERM "$waiter"
k=0
while kill -0 "$waiter" 2>/dev/null; do
    k=$((k + 1))
    [ "$k" -lt 6000 ] || { kill -9 "$waiter"; casefail "the waiting run did not end on SIGTERM"; break; }
    read -r -t 0.01 <> <(:) || true
done
status=0
wait "$waiter" || status=$?
run_sanitizer_check waiting
[ "$status" -ne 0 ] || casefail "the run stopped in its wait ended 0"
grep -qF "The run was asked to stop (SIGTERM)." "$work/waiting.out" || casefail "the stopped run does not say it was asked to stop"
grep -qF "ended: the run was asked to stop." "$work/waiting.out" || casefail "the stopped run does not say its wait ended"
touch "$work/gate.clearing"
pid=$clearer
status=0
wait "$pid" || status=$?
pid=""
after_backup
run_sanitizer_check clearing
[ "$status" -eq 0 ] || { tail -n 15 "$work/clearing.out" >&2; casefail "the clearing run gave exit $status"; }
[ -z "$(filesof "$killed")" ] || casefail "files of the killed run $killed are left"
restore back.clear "$(idof clearing)" "$src"

startcase "a run that meets another's reservation of a backup id waits, says so, and ends on SIGTERM"
echo reserve >"$src/reserve.txt"
# Held inside its reservation, after its stub was made.
backup reserving "zqp_stat(*/data_ss/*)#1=hold:$work/gate.reserving"
reserver=$pid
held "$work/gate.reserving" reserving
(cd "$work" && TMPDIR=$runtmp BXR_MAST=1 exec "$kelsave" "${target[@]}" -l incr "$src") >"$work/second.out" 2>&1 &
waiter=$!
k=0
until grep -qF "Waiting for '$install/settings/savetime.given': another run of this host is reserving its backup id." "$work/second.out"; do
    kill -0 "$waiter" 2>/dev/null || { tail -n 15 "$work/second.out" >&2; fail "the second run ended before it waited for the reservation"; }
    k=$((k + 1))
    [ "$k" -lt 6000 ] || fail "the second run never said it waits for the reservation"
    read -r -t 0.01 <> <(:) || true
done
kill -TERM "$waiter"
status=0
wait "$waiter" || status=$?
run_sanitizer_check second
[ "$status" -ne 0 ] || casefail "the run stopped in its wait ended 0"
grep -qF "The wait for '$install/settings/savetime.given' ended: the run was asked to stop." "$work/second.out" ||
    casefail "the stopped run does not say its wait ended"
touch "$work/gate.reserving"
pid=$reserver
status=0
wait "$pid" || status=$?
pid=""
after_backup
run_sanitizer_check reserving
[ "$status" -eq 0 ] || { tail -n 15 "$work/reserving.out" >&2; casefail "the reserving run gave exit $status"; }
restore back4 "$(idof reserving)" "$src"

startcase "the earlier backups still restore"
restore first "$first" "$work/first.tree"

startcase "keladmin clean -metarec beside an incremental held at its first data write"
echo change >>"$src/a.txt"
backup cleaned "zqp_write(*.ss)#1=hold:$work/gate.clean"
held "$work/gate.clean" cleaned
status=0
(cd "$work" && "$keladmin" clean -metarec) >"$work/clean.out" 2>&1 || status=$?
run_sanitizer_check clean
[ "$status" -eq 0 ] || { cat "$work/clean.out" >&2; casefail "keladmin clean gave exit $status"; }
touch "$work/gate.clean"
status=0
wait "$pid" || status=$?
pid=""
after_backup
[ "$status" -eq 0 ] || { tail -n 15 "$work/cleaned.out" >&2; casefail "the incremental beside the clean gave exit $status"; }
restore cleanedback "$(idof cleaned)" "$src"

startcase "a damaged catalogue on the appliance is made again with a counted warning"
remote=$(find "$unit" -maxdepth 2 -name fwdb.rec -type f | head -n 1)
[ -n "$remote" ] || fail "no catalogue on the appliance"
printf 'this is no database' | dd of="$remote" bs=1 seek=0 conv=notrunc status=none
echo healed >"$src/healed.txt"
backup healed
grep -q "The catalogue '.*' on the data target is damaged" "$work/healed.out" ||
    casefail "the run does not say the catalogue was damaged"
grep -q "Warning.*The catalogue '.*' on the data target is damaged" "$work/healed.out" ||
    casefail "the damaged catalogue is not told as a warning"
grep -q "Command completed (1 warning, exit code 0: success)" "$work/healed.out" ||
    casefail "the closing line does not count the warning: $(grep 'Command completed' "$work/healed.out")"
restore healedback "$(idof healed)" "$src"

finish "killed runs leave nothing for good, a clean-up leaves a running backup alone, a damaged catalogue is a warning"
