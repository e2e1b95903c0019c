#!/usr/bin/env bash
# kelsave_swapped_link_test.sh KELSAVE KELRECOVER (as root): a user who owns
# a folder being backed up exchanges a file and a link of it (renameat2
# RENAME_EXCHANGE) after the walk listed them as what they were and before the
# link is read. User 1234 owns h/ (in a folder of the test's own under /tmp):
# h/f a file, h/f.alt a link to the user's h/target. The readdir gate
# (tests/support/readdir-gate) holds kelsave's last read of h/'s entries,
# after it saw each of them; the user exchanges h/f and h/f.alt then, and the
# walk goes on. The run names both as changed while they were read (the link
# that is a file now, the file that is a link now), counts them skipped, and
# the backup is kept: the rest of h/ restores equal, and neither name comes
# back as the other's content.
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
needs_tools python3 setpriv
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-swapped-link
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
gate_prog="$here/../support/readdir-gate"
top=$(mktemp -d /tmp/kelsave-swapped-link.XXXXXX)
chmod 0755 "$top"
trap 'rm -rf "$top"; kelsave_cleanup' EXIT
h="$top/h"
mkdir "$h"
gate_why=$(python3 "$gate_prog" kelsave 2 "$h" </dev/null 2>&1 | head -n 1)
[ "$gate_why" = ready ] || { echo "SKIP: no readdir gate here: $gate_why"; exit 77; }

kelsave_install
kelsave_appliance_env
as_user() { setpriv --reuid=1234 --regid=1234 --clear-groups "$@"; }

mkdir -p "$h/sub"
printf 'the user data\n' >"$h/f"
printf 'the link target\n' >"$h/target"
printf 'kept\n' >"$h/sub/kept"
ln -s target "$h/f.alt"
chown -R -h 1234:1234 "$h"

startcase "a file and a link exchanged between the listing and the read"
rm -f "$work/gate.in"
mkfifo "$work/gate.in"
python3 "$gate_prog" kelsave 2 "$h" <"$work/gate.in" >"$work/gate.out" &
gate=$!
exec 9>"$work/gate.in"
until grep -q . "$work/gate.out" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
[ "$(head -n 1 "$work/gate.out")" = ready ] || fail "the readdir gate did not start: $(cat "$work/gate.out")"
(
    set +e
    until grep -q '^held' "$work/gate.out" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
    if grep -q '^held' "$work/gate.out"; then
        # The system's python: a user reaches it wherever root's own may lie.
        as_user /usr/bin/python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
if libc.renameat2(fd, b"f", fd, b"f.alt", 2) != 0:
    raise OSError(ctypes.get_errno(), "renameat2")
' "$h" && : >"$work/swapped"
    fi
    echo go >&9
) &
side=$!
BXR_MAST=1 run_prog held "$kelsave" "${target[@]}" -l full "$h"
: >"$work/held.err"
id=$(ssidof held)
[ -e "$work/swapped" ] || echo go >&9
exec 9>&-
wait "$side" || true
wait "$gate" 2>/dev/null || true
[ -e "$work/swapped" ] || fail "the gate never held the listing of h/"
! grep -qF "FATAL <5155>" "$work/held.out" || casefail "the exchange stopped the backup"
[ -n "$id" ] || { tail -n 15 "$work/held.out" >&2; fail "no backup was recorded (exit $status)"; }
grep -qF "Unable to read symbolic link $h/f.alt: it changed while it was read (listed as a symbolic link, now a file); it is left out." \
    "$work/held.out" || { grep -F "f.alt" "$work/held.out" >&2 || true; casefail "the run does not name h/f.alt as changed while it was read"; }
grep -qF "Unable to open '$h/f' for backup: it changed while it was read (listed as a file, opened as a symbolic link)" \
    "$work/held.out" || { grep -F "$h/f" "$work/held.out" >&2 || true; casefail "the run does not name h/f as changed while it was read"; }
! grep -qF "Input/output error" "$work/held.out" || casefail "the run calls the exchange a disk error"
grep -qE "DataSkipFilesCount: 2 " "$work/held.out" || casefail "the two entries left out are not counted skipped"
grep -q "Summary: Total assets: 1, successful: 1," "$work/held.out" || casefail "the asset is not kept"
mkdir -p "$work/r"
kelrecover_run r "$work/r" -d "$work/r"
[ "$status" -eq 0 ] || { tail -n 8 "$work/r.out" >&2; casefail "the restore gave exit $status"; }
for f in target sub; do
    diff -r "$h/$f" "$work/r$h/$f" >&2 || casefail "h/$f did not restore equal"
done
[ ! -e "$work/r$h/f" ] && [ ! -L "$work/r$h/f" ] || casefail "h/f came back though it was left out"
[ ! -e "$work/r$h/f.alt" ] && [ ! -L "$work/r$h/f.alt" ] || casefail "h/f.alt came back though it was left out"

finish "an entry exchanged while the walk reads it is named and left out, the asset kept"
