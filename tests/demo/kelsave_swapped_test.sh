#!/usr/bin/env bash
# kelsave_swapped_test.sh KELSAVE KELRECOVER FBBDEMO (as root): a user who
# owns a folder being backed up swaps a file and a folder of it for links to
# root-only entries after the walk listed them and before they are read; the
# backup never holds the root-only bytes or entries under the user's names.
# User 1234 owns h/; h/f.alt links to a root-only 0600 file, h/d.alt to a
# root-only folder of 0600 files, both outside the backed-up folder. The open
# gate (tests/support/open-gate) holds the read of h/a, after h/ was listed;
# the user then exchanges h/f with h/f.alt and h/d with h/d.alt
# (renameat2 RENAME_EXCHANGE) and the read goes on. kelsave and fbbdemo, run
# as root, each name both entries as changed while they were read, count the
# file skipped, and their restores (and the appliance's files) hold none of
# the root-only bytes or names. Then a loop form: the user exchanges both
# pairs without pause beside four fulls; no full nor its restore holds them.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$(realpath "$1")
kelrecover=$(realpath "$2")
fbbdemo=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the backups run as root beside user 1234"; exit 77; }

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools python3 setpriv
kelsave_enter 77 "$0" "$@"

# The user reaches the test's folder (its own folder below src, the stop file).
kelsave_workdir kelsave-swapped /var/tmp
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
needs_open_gate

kelsave_install
kelsave_appliance_env
export DFA_SI_ZQ_USER=backup
# The user must reach its own folder.
chmod 0755 "$work"
as_user() { setpriv --reuid=1234 --regid=1234 --clear-groups "$@"; }
marker="root-only-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# swap DIR [loop STOP] A B...: the user exchanges DIR/A and DIR/B (and each
# further pair) at once; with "loop" it does so without pause until the file
# STOP appears.
swap() {
    # The system's python: a user reaches it wherever root's own may lie.
    as_user /usr/bin/python3 - "$@" <<'EOF'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d, pairs, loop = sys.argv[1], sys.argv[2:], False
stop = None
if pairs and pairs[0] == "loop":
    loop, stop, pairs = True, pairs[1], pairs[2:]
fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
def exchange(a, b):
    if libc.renameat2(fd, a.encode(), fd, b.encode(), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2 %s %s" % (a, b))
while True:
    for i in range(0, len(pairs), 2):
        exchange(pairs[i], pairs[i + 1])
    if not loop or os.path.exists(stop):
        break
EOF
}

secret="$work/secret"
src="$work/src"
h="$src/h"
# fixture: the user's folder with its entries and links, the root-only ones
# outside the backed-up folder.
fixture() {
    rm -rf "$secret" "$src" "$work/stop"
    mkdir -p "$secret/dir" "$h/d"
    printf '%s file\n' "$marker" >"$secret/shadow"
    for i in 1 2 3 4 5; do printf '%s %s\n' "$marker" "$i" >"$secret/dir/root$i"; done
    chmod 0600 "$secret/shadow" "$secret"/dir/*
    chmod 0700 "$secret" "$secret/dir"
    printf 'gate\n' >"$h/a"
    printf 'the user data\n' >"$h/f"
    printf 'the user folder\n' >"$h/d/mine"
    ln -s "$secret/shadow" "$h/f.alt"
    ln -s "$secret/dir" "$h/d.alt"
    chown -R -h 1234:1234 "$h"
}

# holds_secret WHERE...: whether any of them holds the root-only bytes or names.
holds_secret() {
    grep -rqaF "$marker" "$@" 2>/dev/null && return 0
    [ -n "$(find "$@" -name 'root[0-9]*' 2>/dev/null)" ]
}

# check_restore NAME ROOT: the restored folder ROOT holds no root-only bytes
# or entries, and the user's own entries, where they came back, are the user's.
check_restore() {
    local r=$2/h
    ! holds_secret "$2" || casefail "$1: the restore holds the root-only file's bytes or the root-only folder's files"
    if [ -e "$r/f" ] && [ ! -L "$r/f" ]; then
        [ "$(cat "$r/f")" = "the user data" ] || casefail "$1: the restored h/f is not the user's file"
    fi
    [ -f "$r/a" ] || casefail "$1: h/a did not come back"
}

kel() {
    local name=$1
    shift
    BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" "$@"
    : >"$work/$name.err"
    id=$(ssidof "$name")
}

# gated NAME PROGRAM: PROGRAM backs the fixture up (kelsave's output in
# $work/NAME.out, fbbdemo's in .out and .err) while the gate holds its read
# of h/a; the user exchanges both pairs then.
gated() {
    local name=$1 prog=$2
    fixture
    rm -f "$work/gate.in" "$work/$name.swapped"
    mkfifo "$work/gate.in"
    python3 "$gate_prog" "$prog" "$h/a" <"$work/gate.in" >"$work/$name.gate" &
    local pid=$!
    exec 9>"$work/gate.in"
    until grep -q . "$work/$name.gate" || ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    [ "$(head -n 1 "$work/$name.gate")" = ready ] || fail "the open gate did not start: $(cat "$work/$name.gate")"
    # Beside the run: once the read of h/a is held, the user swaps, and the read goes on.
    (
        set +e
        until grep -q '^held ' "$work/$name.gate" || ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
        if grep -q '^held ' "$work/$name.gate"; then
            swap "$h" f f.alt d d.alt && : >"$work/$name.swapped"
        fi
        echo go >&9
    ) &
    local side=$!
    if [ "$prog" = kelsave ]; then
        kel "$name" -l full "$src"
    else
        demo=$fbbdemo
        run "$name" backup "$src" "$work/fapp"
    fi
    # A run that never read h/a leaves the gate waiting: it is let go.
    [ -e "$work/$name.swapped" ] || echo go >&9
    exec 9>&-
    wait "$side" || true
    wait "$pid" 2>/dev/null || true
    [ -e "$work/$name.swapped" ] || fail "$name: the gate never held the read of h/a"
    cat "$work/$name.err" >>"$work/$name.out" 2>/dev/null || true
}

startcase "kelsave: a file and a folder swapped for links between the listing and the read"
gated held kelsave
[ -n "$id" ] || { tail -n 20 "$work/held.out" >&2; fail "the gated kelsave recorded no backup (exit $status)"; }
grep -qF "Unable to open '$h/f' for backup: it changed while it was read (listed as a file, opened as a symbolic link)" \
    "$work/held.out" || casefail "the run does not name h/f as changed while it was read"
grep -qF "Unable to open directory \"$h/d\" (it changed while it was read: listed as a folder, now a symbolic link)" \
    "$work/held.out" || casefail "the run does not name h/d as changed while it was read"
grep -qE "Command completed \([0-9]+ warnings?" "$work/held.out" || grep -q "completed with errors" "$work/held.out" ||
    casefail "the run ends as if nothing was left out"
grep -qE "DataSkipFilesCount: 1 \| DataSkipFolderCount: 1 " "$work/held.out" ||
    casefail "the file and the folder left out are not counted skipped"
grep -qE '"dataSkipFilesCount" *: *"?[1-9]' "$install"/logs/*.json "$work"/*.json 2>/dev/null ||
! holds_secret "$app" || casefail "the appliance holds the root-only file's bytes"
mkdir -p "$work/r-held"
kelrecover_run r-held "$work/r-held" -d "$work/r-held"
check_restore kelsave "$work/r-held$src"

startcase "fbbdemo: the same swap"
gated fheld fbbdemo
grep -qF "Unable to open '$h/f' for backup: it changed while it was read (listed as a file, opened as a symbolic link)" \
    "$work/fheld.out" || casefail "fbbdemo does not name h/f as changed while it was read"
grep -qF "Unable to open directory \"$h/d\" (it changed while it was read" "$work/fheld.out" ||
    casefail "fbbdemo does not name h/d as changed while it was read"
! holds_secret "$work/fapp" || casefail "fbbdemo's appliance holds the root-only file's bytes"
demo=$fbbdemo
run frestore restore "$work/fapp" "$work/r-fheld"
[ "$status" -eq 0 ] || { tails frestore; casefail "fbbdemo's restore gave exit $status"; }
check_restore fbbdemo "$work/r-fheld"

startcase "kelsave: four fulls beside a loop that swaps both pairs without pause"
fixture
swap "$h" loop "$work/stop" f f.alt d d.alt &
looper=$!
for n in 1 2 3 4; do
    kel "loop$n" -l full "$src"
    if [ -n "$id" ]; then
        mkdir -p "$work/r-loop$n"
        kelrecover_run "r-loop$n" "$work/r-loop$n" -d "$work/r-loop$n"
        ! holds_secret "$work/r-loop$n" || casefail "the restore of full $n holds the root-only bytes or entries"
    fi
done
: >"$work/stop"
wait "$looper" || fail "the swapping loop failed"
! holds_secret "$app" || casefail "the appliance holds the root-only bytes after the loop"
changed=$(cat "$work"/loop[1-4].out | grep -c "changed while it was read" || true)
note "the four fulls named $changed entries as changed while they were read"

finish "a swapped entry is never read through its link"
