#!/usr/bin/env bash
# kelsave_catalogue_wait_test.sh KELSAVE: a backup that finds the local
# catalogue (settings/fwdb.rec) held by another process says that it waits.
# A full makes the catalogue; sqlite3 then holds a read transaction on it
# while an incremental runs. The hold is released only once the incremental
# has printed its waiting line (the test is gated on the line, never timed);
# the incremental then ends 0 and its row is in the catalogue. A run that
# waits for the data target's lock file (held by a file the test puts there)
# and is stopped with SIGTERM says in one sentence that the wait was cancelled.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools sqlite3

kelsave_workdir kelsave-catalogue-wait
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

line="Waiting for a catalogue that another process is writing"
rows() { sqlite3 "$catalogue" "select count(*) from tbl_backups where SavesetName = '$1'"; }

src="$work/src"
mkdir -p "$src"
printf 'one\n' >"$src/a"
startcase "the full makes the catalogue"
BXR_MAST=1 run_prog full "$kelsave" "${target[@]}" "$src"
[ "$status" -eq 0 ] || fail "the full gave exit $status: $(tail -n 5 "$work/full.out")"
[ "$(rows "$src")" -eq 1 ] || fail "the full left no catalogue row"

startcase "an incremental that meets a read transaction on the catalogue says it waits"
printf 'two\n' >>"$src/a"
mkfifo "$work/hold.in"
sqlite3 "$catalogue" <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder=$!
exec 7>"$work/hold.in"
echo "BEGIN; SELECT 'held', count(*) FROM tbl_backups;" >&7
until grep -q '^held|' "$work/hold.out"; do
    kill -0 "$holder" 2>/dev/null || fail "sqlite3 could not hold the catalogue: $(cat "$work/hold.out")"
    sleep 0.1
done

before_backup "$src"
(cd "$work" && BXR_MAST=1 exec "$kelsave" "${target[@]}" -l incr "$src") >"$work/incr.out" 2>&1 &
pid=$!
# The hold lasts until the line is printed, or the incremental ends without it.
until grep -qF "$line" "$work/incr.out"; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
seen=0
grep -qF "$line" "$work/incr.out" && seen=1
echo "COMMIT;" >&7
exec 7>&-
wait "$holder" || true
status=0
wait "$pid" || status=$?
pid=""
after_backup
run_sanitizer_check incr

[ "$seen" -eq 1 ] || casefail "the incremental waited for the catalogue without saying so"
[ "$status" -eq 0 ] || {
    tail -n 8 "$work/incr.out" >&2
    casefail "the incremental gave exit $status once the catalogue was free"
}
grep -q "level: incr, tech: FBB" "$work/incr.out" || casefail "the run is no incremental"
[ "$(rows "$src")" -eq 2 ] || casefail "the incremental's row is not in the catalogue"
! grep -q "Unable to create the SQLite database" "$work/incr.out" ||
    casefail "a catalogue that is there is said to be made"

startcase "a run stopped while it waits for the data target's lock file says so in one sentence"
lock=$(find "$app/zq1/su1" -name fwdb.rec | head -n 1).lck
[ "$lock" != .lck ] || fail "no catalogue on the data target"
: >"$lock"
before_backup "$src"
(cd "$work" && BXR_MAST=1 exec "$kelsave" "${target[@]}" -l incr "$src") >"$work/stopped.out" 2>&1 &
pid=$!
until grep -q "Waiting for the lock file" "$work/stopped.out"; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
grep -q "Waiting for the lock file" "$work/stopped.out" || casefail "the run did not say that it waits for the lock file"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
pid=""
after_backup
rm -f "$lock"
run_sanitizer_check stopped
[ "$status" -ne 0 ] || casefail "the stopped run ended 0"
grep -q "ended: the run was cancelled\.$" "$work/stopped.out" || casefail "no line says the wait was cancelled"
! grep -q "the run was cancelled\.\." "$work/stopped.out" || casefail "the cancel line ends in two periods"

finish "kelsave says that it waits for a held catalogue: ok"
