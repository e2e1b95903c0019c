#!/usr/bin/env bash
# kelsave_fifo_asset_test.sh KELSAVE KELRECOVER (as root): FIFOs of an
# ordinary user's folder beside root's backups. User 1234 owns u/ and u/h/ (in
# a folder of the test's own under /tmp) and a FIFO in h/ that no one writes: root's
# full ends 0, keeps the FIFO as a FIFO, and its restore equals the folder.
# Then the user puts a FIFO where the asset was (rm -rf h; mkfifo h): root's
# next backup ends at once, non-zero, with a line that names the FIFO, and
# records no backup; the full before it still restores. Last the user puts
# the FIFO there after the run has checked the asset and before its walk
# lists it (strace stops kelsave at its third look at the path), and keeps a
# writer that never writes: the read waits, and SIGTERM ends the wait and the
# run (173, said), which records no backup.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$(realpath "$1")
kelrecover=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the backups run as root beside user 1234"; exit 77; }

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools setpriv sqlite3 timeout strace
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-fifo-asset
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
as_user() { setpriv --reuid=1234 --regid=1234 --clear-groups "$@"; }
top=$(mktemp -d /tmp/kelsave-fifo-asset.XXXXXX)
chmod 0755 "$top"
trap 'rm -rf "$top"; kelsave_cleanup' EXIT
h="$top/h"
# The user owns the folder that holds the asset too: it may replace the asset.
mkdir "$top/u"
chown 1234:1234 "$top/u"
h="$top/u/h"
as_user mkdir -p "$h/sub"
as_user sh -c 'printf "mine\n" >"$1/sub/kept"; printf "top\n" >"$1/file"; mkfifo "$1/pipe"' _ "$h"

# backup NAME: root's backup of h; a run that waits for ever is ended by the
# guard (exit 137), which no run that ends by itself gets near.
backup() {
    BXR_MAST=1 run_prog "$1" timeout -s KILL 120 "$kelsave" "${target[@]}" -l full "$h"
    : >"$work/$1.err"
    id=$(ssidof "$1")
}

startcase "a FIFO in the user's folder that no one writes is kept as a FIFO"
backup first
[ "$status" -eq 0 ] || { tail -n 10 "$work/first.out" >&2; casefail "the full gave exit $status"; }
first=$id
if [ -n "$first" ]; then
    mkdir -p "$work/r1"
    kelrecover_run r1 "$work/r1" -d "$work/r1"
    [ "$status" -eq 0 ] || { tail -n 8 "$work/r1.out" >&2; casefail "the restore gave exit $status"; }
    [ "$(stat -c %F "$work/r1$h/pipe" 2>/dev/null)" = fifo ] || casefail "h/pipe did not come back as a FIFO"
    diff -r --no-dereference -x pipe "$h" "$work/r1$h" >&2 || casefail "the restored folder differs"
else
    casefail "the full recorded no backup"
fi

startcase "a FIFO the user put where the asset was is refused at once"
as_user rm -rf "$h"
as_user mkfifo "$h"
rows=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
backup swapped
[ "$status" -ne 137 ] || casefail "the backup waited at the FIFO until it was killed"
[ "$status" -ne 0 ] || casefail "the backup exited 0"
grep -qF "The asset '$h' is a FIFO: it cannot be backed up." "$work/swapped.out" ||
    { tail -n 8 "$work/swapped.out" >&2; casefail "the run does not say the asset is a FIFO"; }
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows" ] ||
    casefail "the refused run recorded a backup"
if [ -n "$first" ]; then
    id=$first
    mkdir -p "$work/r2"
    kelrecover_run r2 "$work/r2" -d "$work/r2"
    [ "$status" -eq 0 ] || casefail "the restore of the full before it gave exit $status"
    [ "$(cat "$work/r2$h/sub/kept" 2>/dev/null)" = mine ] || casefail "the full before it no longer restores"
fi

startcase "a FIFO put in the asset's place once it was checked: SIGTERM ends the read's wait"
# wait_for WHAT TEST...: polls TEST for up to 60 s, failing the case with WHAT.
wait_for() {
    local what=$1 k=0
    shift
    until "$@"; do
        k=$((k + 1))
        [ "$k" -lt 6000 ] || { casefail "$what"; return 1; }
        read -r -t 0.01 <> <(:) || true
    done
}
holds_fifo() {
    local fd
    for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd" 2>/dev/null)" = "$h" ] && return 0; done
    return 1
}
stopped() { grep -q -e '--- stopped by SIGSTOP ---' "$work/race.strace" 2>/dev/null || ! kill -0 "$tracer" 2>/dev/null; }
as_user rm -f "$h"
as_user mkdir -p "$h/sub"
as_user sh -c 'printf "mine\n" >"$1/sub/kept"' _ "$h"
rows=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
# LeakSanitizer does not work under ptrace.
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 exec strace -o "$work/race.strace" -f \
    -P "$h" -e trace=newfstatat -e inject=newfstatat:signal=STOP:when=3 "$kelsave" "${target[@]}" -l full "$h") \
    >"$work/race.out" 2>&1 &
tracer=$!
writer=""
status=""
if wait_for "kelsave was never stopped at its third look at the asset" stopped && kill -0 "$tracer" 2>/dev/null; then
    kp=$(pgrep -P "$tracer" -x kelsave)
    as_user rm -rf "$h"
    as_user mkfifo "$h"
    # A writer that holds the FIFO open and never writes.
    setpriv --reuid=1234 --regid=1234 --clear-groups bash -c 'exec 3<>"$1"; exec sleep 600' _ "$h" &
    writer=$!
    wait_for "the user's writer never opened the FIFO" holds_fifo "$writer"
    kill -CONT "$kp"
    if wait_for "the run never opened the FIFO" holds_fifo "$kp"; then
        kill -TERM "$kp"
        wait_for "the run did not end after SIGTERM" sh -c '! kill -0 "$1" 2>/dev/null' _ "$kp" || kill -9 "$kp"
    fi
fi
status=0
wait "$tracer" || status=$?
[ -z "$writer" ] || kill "$writer" 2>/dev/null || true
: >"$work/race.err"
[ "$status" -eq 173 ] || { tail -n 8 "$work/race.out" >&2; casefail "the stopped run gave exit $status, not 173"; }
grep -qF "The run was asked to stop (SIGTERM)." "$work/race.out" || casefail "the run does not say it was asked to stop"
grep -q "Command failed (.*externally cancelled by TERM signal" "$work/race.out" ||
    casefail "the run's closing line does not say it was stopped"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows" ] ||
    casefail "the stopped run recorded a backup"

finish "a FIFO of a user's folder never holds root's backup"
