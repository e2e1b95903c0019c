#!/usr/bin/env bash
# kelsave_growing_test.sh KELSAVE KELRECOVER (as root): a file of an ordinary
# user's folder that changes while root's backup reads it. User 1234 owns h/
# (in a folder of the test's own under /tmp); h/grow holds 100000 bytes when
# the walk lists it. The open gate (tests/support/open-gate) holds kelsave's
# open of h/a, after h/ was listed and before h/grow is read, or the first
# read of h/grow itself; the user then appends 3 MB to h/grow, starts a
# writer that goes on until the backup has ended, rewrites it in place at its
# length while its read is held, or rewrites it so and sets its modification
# time back a day before it is opened; the read goes on. The run ends, names
# h/grow as changed while it was read and counts the warning; the backup holds
# the 100000 bytes listed, which restore as the file's first 100000 bytes, and
# the rest of the folder restores equal.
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
needs_tools python3 setpriv cmp
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-growing
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
needs_open_gate

kelsave_install
kelsave_appliance_env
as_user() { setpriv --reuid=1234 --regid=1234 --clear-groups "$@"; }
# The user's folder, where the user reaches it.
top=$(mktemp -d /tmp/kelsave-growing.XXXXXX)
chmod 0755 "$top"
stop_writer() { [ ! -s "$work/writer" ] || kill "$(cat "$work/writer")" 2>/dev/null || true; rm -f "$work/writer"; }
trap 'stop_writer; rm -rf "$top"; kelsave_cleanup' EXIT
h="$top/h"
listed=100000

# case | the gate's option and file | what the user does while it holds | the
# change is seen (a test that reads no file the gate holds) | what the run says
# of h/grow after its path
rewrite="as_user dd if=/dev/urandom of=\"\$h/grow\" bs=\$listed count=1 conv=notrunc status=none"
cases=(
    "appended 3 MB|a|as_user sh -c 'head -c 3000000 /dev/urandom >>\"\$1\"' _ \"\$h/grow\"|[ \"\$(stat -c %s \"\$h/grow\")\" -gt \$listed ]|changed while it was read: it grew past the $listed bytes it was listed with; those are backed up."
    "a writer that goes on until the backup ends|a|as_user bash -c 'trap \"\" XFSZ; ulimit -f 131072; exec yes 2>/dev/null >>\"\$1\"' _ \"\$h/grow\" & echo \$! >\"\$work/writer\"|[ \"\$(stat -c %s \"\$h/grow\")\" -gt \$listed ]|changed while it was read: it grew past the $listed bytes it was listed with; those are backed up."
    "rewritten at its length while its read is held|--read grow|$rewrite|true|changed while it was read: its modification time and its change time changed; the $listed bytes read are backed up."
    "rewritten at its length and its time set back before its open|a|$rewrite; as_user touch -d '1 day ago' \"\$h/grow\"|true|changed while it was read: its modification time changed; the $listed bytes read are backed up."
)
n=0
for row in "${cases[@]}"; do
    IFS='|' read -r name gated action seen said <<<"$row"
    n=$((n + 1))
    startcase "a file that changed while it was read: $name"
    rm -rf "$h"
    mkdir -p "$h/sub"
    head -c "$listed" /dev/urandom >"$h/grow"
    printf 'gate\n' >"$h/a"
    printf 'kept\n' >"$h/sub/kept"
    chown -R 1234:1234 "$h"
    rm -f "$work/gate.in"
    mkfifo "$work/gate.in"
    read -r -a gateargs <<<"$gated"
    gatefile=${gateargs[-1]}
    unset 'gateargs[-1]'
    python3 "$gate_prog" "${gateargs[@]}" kelsave "$h/$gatefile" <"$work/gate.in" >"$work/gate$n" &
    gate=$!
    exec 9>"$work/gate.in"
    until grep -q . "$work/gate$n" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
    [ "$(head -n 1 "$work/gate$n")" = ready ] || fail "the open gate did not start: $(cat "$work/gate$n")"
    # Beside the run: once the gate holds, the user changes h/grow, and the run goes on.
    (
        set +e
        until grep -q '^held ' "$work/gate$n" || ! kill -0 "$gate" 2>/dev/null; do sleep 0.1; done
        if grep -q '^held ' "$work/gate$n"; then
            eval "$action"
            until eval "$seen"; do sleep 0.1; done
            : >"$work/grown$n"
        fi
        echo go >&9
    ) &
    side=$!
    BXR_MAST=1 run_prog "grow$n" "$kelsave" "${target[@]}" -l full "$h"
    : >"$work/grow$n.err"
    id=$(ssidof "grow$n")
    [ -e "$work/grown$n" ] || echo go >&9
    exec 9>&-
    wait "$side" || true
    stop_writer
    wait "$gate" 2>/dev/null || true
    [ -e "$work/grown$n" ] || fail "$name: the gate never held kelsave's read"
    [ -n "$id" ] || { tail -n 15 "$work/grow$n.out" >&2; casefail "no backup was recorded (exit $status)"; continue; }
    grep -qF "'$h/grow' $said" "$work/grow$n.out" || { grep -F grow "$work/grow$n.out" >&2 || true; casefail "the run does not name h/grow as changed while it was read"; }
    grep -qE "Command completed \([1-9][0-9]* warnings?" "$work/grow$n.out" ||
        { tail -n 5 "$work/grow$n.out" >&2; casefail "the run does not count the warning"; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/grow$n.out" ||
        casefail "the backup is not counted a success"
    mkdir -p "$work/r$n"
    kelrecover_run "r$n" "$work/r$n" -d "$work/r$n"
    [ "$status" -eq 0 ] || { tail -n 8 "$work/r$n.out" >&2; casefail "the restore gave exit $status"; }
    got="$work/r$n$h/grow"
    [ "$(stat -c %s "$got" 2>/dev/null)" = "$listed" ] ||
        casefail "the restored h/grow is not of the $listed bytes listed ($(stat -c %s "$got" 2>/dev/null) bytes)"
    cmp -s -n "$listed" "$h/grow" "$got" || casefail "the restored h/grow is not the file's first $listed bytes"
    for f in a sub; do
        diff -r "$h/$f" "$work/r$n$h/$f" >&2 || casefail "h/$f did not restore equal"
    done
done

finish "a file that grows or changes while it is read is read as listed and named"
