#!/usr/bin/env bash
# kelsave_cut_test.sh KELSAVE KELRECOVER (as root): a file cut while the
# backup reads it. h/cut holds 300000 bytes when the walk lists it; the open
# gate (tests/support/open-gate --read) holds kelsave's first read of it, the
# test cuts it to 1000 bytes meanwhile, and the read goes on. The full ends
# with errors, names h/cut and is recorded; its restore never ends 0 with
# h/cut left out unnamed: it names h/cut and why, gives no file of zeros at its
# name, and the rest of the folder restores equal. The next incremental reads
# h/cut again and restores the whole folder equal.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$(realpath "$1")
kelrecover=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the open gate needs root"; exit 77; }

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools python3 cmp diff
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-cut
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
needs_open_gate

kelsave_install
kelsave_appliance_env
top=$(mktemp -d /tmp/kelsave-cut.XXXXXX)
trap 'rm -rf "$top"; kelsave_cleanup' EXIT
h="$top/h"
listed=300000
kept=1000
mkdir -p "$h/sub"
head -c "$listed" /dev/urandom >"$h/cut"
printf 'first\n' >"$h/a"
printf 'kept\n' >"$h/sub/kept"
head -c 70000 /dev/urandom >"$h/sub/big"

startcase "a full during which h/cut is cut to $kept bytes at its first read"
rm -f "$work/gate.in" "$work/cut.done"
mkfifo "$work/gate.in"
python3 "$gate_prog" --read kelsave "$h/cut" <"$work/gate.in" >"$work/gate.out" &
gate=$!
exec 9>"$work/gate.in"
until grep -q . "$work/gate.out" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
[ "$(head -n 1 "$work/gate.out")" = ready ] || fail "the open gate did not start: $(cat "$work/gate.out")"
# Beside the run: once the gate holds the read, the file is cut; the run goes on.
(
    set +e
    until grep -q '^held ' "$work/gate.out" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
    if grep -q '^held ' "$work/gate.out"; then
        truncate -s "$kept" "$h/cut" && [ "$(stat -c %s "$h/cut")" = "$kept" ] && : >"$work/cut.done"
    fi
    echo go >&9
) &
side=$!
BXR_MAST=1 run_prog full "$kelsave" "${target[@]}" -l full "$h"
full_status=$status
: >"$work/full.err"
[ -e "$work/cut.done" ] || echo go >&9
exec 9>&-
wait "$side" || true
wait "$gate" 2>/dev/null || true
[ -e "$work/cut.done" ] || fail "the gate never held kelsave's read of h/cut, or the cut failed"
full=$(ssidof full)
[ "$full_status" -ne 0 ] || casefail "the full that stored zeros for h/cut ended 0"
grep -qE "Command completed with exceptions \([1-9][0-9]* errors?" "$work/full.out" ||
    { tail -n 5 "$work/full.out" >&2; casefail "the full does not count the error"; }
grep -qF "Problem backing up file '$h/cut'" "$work/full.out" ||
    { grep -F cut "$work/full.out" >&2 || true; casefail "the full does not name h/cut"; }
grep -qF "File \"h/cut\" changed during backup: $((listed - kept)) missing bytes were stored as zeros" \
    "$work/full.out" || casefail "the full does not say how many bytes of h/cut are zeros"
grep -q "Summary: Total assets: 1, successful: 1," "$work/full.out" || casefail "the full's asset is not kept"
[ -n "$full" ] || { tail -n 15 "$work/full.out" >&2; fail "the full recorded no backup (exit $full_status)"; }

startcase "the restore of that full names h/cut and restores the rest equal"
id=$full
mkdir -p "$work/r1"
kelrecover_run r1 "$work/r1" -d "$work/r1"
[ "$status" -ne 0 ] || { tail -n 8 "$work/r1.out" >&2; casefail "the restore that left out h/cut ended 0"; }
grep -F "$h/cut" "$work/r1.out" | grep -qF "changed while it was backed up" ||
    { tail -n 8 "$work/r1.out" >&2; casefail "the restore does not name h/cut and why it is left out"; }
grep -qF "The entry '$h/cut' of backup '$full' is not restored." "$work/r1.out" ||
    casefail "the restore's closing lines do not name h/cut"
[ ! -e "$work/r1$h/cut" ] || casefail "h/cut came back ($(stat -c %s "$work/r1$h/cut") bytes) as if it were the file"
diff -r -x cut "$h" "$work/r1$h" >&2 || casefail "the rest of h did not restore equal"

startcase "the next incremental reads h/cut again and restores equal"
BXR_MAST=1 run_prog incr "$kelsave" "${target[@]}" -l incr "$h"
: >"$work/incr.err"
id=$(ssidof incr)
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; casefail "the incremental gave exit $status"; }
[ -n "$id" ] && [ "$id" != "$full" ] || fail "the incremental recorded no backup"
# h/cut's $kept bytes are read again; h/sub/big's 70000 are not.
sent=$(sed -n 's/.*file data transferred: \([0-9]*\) bytes.*/\1/p' "$work/incr.out" | tail -n 1)
[ -n "$sent" ] && [ "$sent" -ge "$kept" ] && [ "$sent" -lt 70000 ] ||
    casefail "the incremental did not read h/cut (and only it) again: file data transferred '$sent'"
mkdir -p "$work/r2"
kelrecover_run r2 "$work/r2" -d "$work/r2"
[ "$status" -eq 0 ] || { tail -n 8 "$work/r2.out" >&2; casefail "the restore of the incremental gave exit $status"; }
cmp "$h/cut" "$work/r2$h/cut" || casefail "h/cut did not restore as the $kept bytes it holds"
diff -r "$h" "$work/r2$h" >&2 || casefail "h did not restore equal from the incremental"

finish "a file cut while it is read is named by the backup and by its restore, and read again next"
