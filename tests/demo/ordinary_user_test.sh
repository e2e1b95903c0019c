#!/usr/bin/env bash
# ordinary_user_test.sh KELSAVE KELADMIN KELRECOVER: beside the agent root
# installed, with its folders in the package's owner-only modes, an ordinary
# user (uid 1234) who runs kelsave, keladmin keycoffer -set, keladmin clean
# -metarec or keladmin sync gets one line, that the program must run as root
# and which folder is refused, and a failing exit; nothing else, no prompt, no
# backup. Root's sync still works after them. At a terminal, root's kelsave
# -l incr without BXR_MAST says why it makes a full, and kelrecover on a host
# without a credential store says that it runs without the agent bus.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1; the build is reached through a folder below
# /tmp that the user can enter wherever the checkout lies.
set -euo pipefail
kelsave=$1
keladmin=$2
kelrecover=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setpriv sqlite3 python3

kelsave_workdir ordinary-user
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

# The build, bound below /tmp (the namespace's own mount, gone with it).
build=$(cd "$(dirname "$kelsave")/.." && pwd)
reach=$(mktemp -d /tmp/ordinary-user.XXXXXX)
chmod 0755 "$reach"
mkdir "$reach/build"
mount --bind "$build" "$reach/build"
trap 'umount -l "$reach/build" 2>/dev/null && rmdir "$reach/build" "$reach"; kelsave_cleanup' EXIT
kelsave="$reach/build/${kelsave#"$build"/}"
keladmin="$reach/build/${keladmin#"$build"/}"
kelrecover="$reach/build/${kelrecover#"$build"/}"

kelsave_install
kelsave_install_keycoffer
kelsave_appliance_env
unset BXR_MAST KEL_VERBOSE
src="$work/src"
mkdir -p "$src"
printf 'hello\n' >"$src/a.txt"
rows() { sqlite3 "$catalogue" 'select count(*) from tbl_backups'; }
# at_terminal NAME PROGRAM ARGS...: run at a pseudo-terminal; what it showed in $work/NAME.out, exit in $status.
at_terminal() {
    local name=$1
    shift
    status=0
    (cd "$work" && python3 "$here/../support/ptyrun.py" "$work/$name.raw" "$@" </dev/null) || status=$?
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    run_sanitizer_check "$name"
}

kelsave_backup full "${target[@]}" "$src"
[ "$failures" -eq 0 ] || fail "root's first backup failed"

startcase "kelrecover without a credential store, at a terminal, says it goes on without the agent bus"
unset DFA_SI_ZQ_PASSWORD
at_terminal nostore "$kelrecover" -S "$id" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
    -d "$work/back"
[ "$status" -ne 0 ] || casefail "kelrecover without a password ended with 0"
for line in "Unable to connect to agent bus. Continuing the recover operation without publishing progress information." \
    "Unable to create the read agent bus handle, Error: no credential store is configured (no keycoffer file '$install/keycoffer/agents.kcf')"; do
    grep -qF -- "$line" "$work/nostore.out" || casefail "the terminal does not show '$line': $(cat "$work/nostore.out")"
done
[ ! -e "$work/back" ] || casefail "kelrecover without a password made $work/back"

startcase "kelsave -l incr by hand at a terminal says why it makes a full"
export DFA_SI_ZQ_PASSWORD=right
before_backup "$src"
at_terminal incr "$kelsave" "${target[@]}" -l incr "$src"
after_backup
[ "$status" -eq 0 ] || casefail "kelsave -l incr ended with $status: $(cat "$work/incr.out")"
why="Client-initiated backup option -l is ignored. The backup is performed at the ad hoc level: the level given ('incr') is taken only in a run the managing service starts (BXR_MAST set), and this run is a full backup."
grep -qF -- "$why" "$work/incr.out" || casefail "the terminal does not say why a full is made: $(cat "$work/incr.out")"
grep -qF "(full, backup " "$work/incr.out" || casefail "the terminal's closing line is not a full's: $(cat "$work/incr.out")"

# The credential store root fills, then the package's modes of the agent's folders.
run_prog set sh -c "printf 'right\nright\n' | '$keladmin' keycoffer -set -d=zq1 -u=backup -s=/su1"
[ "$status" -eq 0 ] || { cat "$work/set.out" >&2; fail "root's keladmin keycoffer -set gave exit $status"; }
chmod 0700 "$install"/{tmp,logs,settings,keycoffer}
unset DFA_SI_ZQ_PASSWORD
before=$(rows)

# case | the one line | the command the user runs
refused="must run as root: the"
while IFS='|' read -r case line command; do
    [ -n "$case" ] || continue
    startcase "as uid 1234: $case"
    read -r -a words <<<"$command"
    words=("${words[@]//@kelsave/$kelsave}")
    words=("${words[@]//@keladmin/$keladmin}")
    words=("${words[@]//@src/$src}")
    status=0
    (cd "$reach" && setpriv --reuid=1234 --regid=1234 --clear-groups "${words[@]}" </dev/null) \
        >"$work/$case.out" 2>&1 || status=$?
    run_sanitizer_check "$case"
    [ "$status" -ne 0 ] || casefail "it ended with 0"
    printf '%s\n' "$line" | cmp -s - "$work/$case.out" ||
        casefail "it printed, not the one line '$line':$(printf '\n%s' "$(cat "$work/$case.out")")"
done <<EOF
kelsave|kelsave $refused agent's folder '$install/settings' cannot be read by this user: Permission denied.|@kelsave ${target[*]} @src
keycoffer-set|keladmin $refused folder '$install/keycoffer' cannot be used by this user: Permission denied.|@keladmin keycoffer -set -d=zq1 -u=backup -s=/su1
clean|keladmin $refused folder '$install/tmp' cannot be used by this user: Permission denied.|@keladmin clean -metarec
sync|keladmin $refused folder '$install/settings' cannot be used by this user: Permission denied.|@keladmin sync -d=zq1 -u=backup -s=/su1
EOF
[ "$(rows)" -eq "$before" ] || casefail "the refused runs changed the catalogue"

startcase "root's sync still works"
run_prog rootsync "$keladmin" sync -d=zq1 -u=backup -s=/su1
if [ "$status" -ne 0 ] || ! grep -qx "Sync successful." "$work/rootsync.out"; then
    casefail "root's keladmin sync gave exit $status: $(cat "$work/rootsync.out")"
fi

finish "an ordinary user is told in one line that the program must run as root; a terminal shows why a full is made and that kelrecover goes on without the agent bus"
