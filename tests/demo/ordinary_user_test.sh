#!/usr/bin/env bash
# ordinary_user_test.sh KELSAVE KELADMIN KELRECOVER KELCON BXRSAVE BXRISCSI
# KELTOOL: beside the agent root installed, with its folders in the package's
# owner-only modes, an ordinary user (uid 1234) who runs kelsave, kelrecover,
# kelcon, bxrsave, bxriscsi, keltool, keladmin keycoffer -set, keladmin clean -metarec or
# keladmin sync gets one line, that the program must run as root and which
# folder is refused, and a failing exit; nothing else, no prompt, no backup.
# Every program's --help (keladmin's sub-commands' -help), by root and by the
# user, answers with exit 0 and makes nothing under /opt, on a host where the
# agent's folders are not made yet. A user whose own agent folder BXR_DIR_PATH
# names restores with kelrecover, told first that the entries cannot get their
# recorded owners. Root's sync still works after them. At a terminal, root's
# kelsave -l incr without BXR_MAST says why it makes a full, and kelrecover on a
# host without a credential store says that it runs without the agent bus.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1; the build is reached through a folder below
# /tmp that the user can enter wherever the checkout lies.
set -euo pipefail
kelsave=$1
keladmin=$2
kelrecover=$3
kelcon=$4
bxrsave=$5
bxriscsi=$6
keltool=$7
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
kelcon="$reach/build/${kelcon#"$build"/}"
bxrsave="$reach/build/${bxrsave#"$build"/}"
bxriscsi="$reach/build/${bxriscsi#"$build"/}"
keltool="$reach/build/${keltool#"$build"/}"
as_user=(setpriv --reuid=1234 --regid=1234 --clear-groups)

kelsave_install
kelsave_install_keycoffer

# Help, by root and by the user, before the agent's folders are made: the usage, and nothing made.
rmdir "$install"/{tmp,logs,settings}
before=$(find /opt | sort)
# program words...: each a help command line
while IFS= read -r line; do
    [ -n "$line" ] || continue
    read -r -a words <<<"$line"
    for who in root user; do
        startcase "$who: $line"
        runner=()
        [ "$who" = root ] || runner=("${as_user[@]}")
        status=0
        (cd "$reach" && "${runner[@]}" env -i PATH=/usr/bin:/bin "${!words[0]}" "${words[@]:1}" </dev/null) \
            >"$work/help.out" 2>"$work/help.err" || status=$?
        [ "$status" -eq 0 ] || casefail "it ended with $status: $(cat "$work/help.err")"
        grep -qiE '^ *usage:|^(Usage: |The kelcon binary)' "$work/help.out" ||
            casefail "no usage on standard output: $(head -c 300 "$work/help.out")"
        [ ! -s "$work/help.err" ] || casefail "it wrote to standard error: $(head -c 300 "$work/help.err")"
        [ "$(find /opt | sort)" = "$before" ] || casefail "it made $(comm -13 <(echo "$before") <(find /opt | sort) | head -n 5)"
    done
done <<HELPS
kelsave --help
kelrecover --help
kelcon --help
bxrsave --help
bxriscsi --help
keltool --help
keladmin --help
keladmin backup -help
keladmin keycoffer -help
keladmin sync -help
keladmin clean -help
keladmin keycoffer --help
HELPS
mkdir -p "$install"/{tmp,logs,settings}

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
mkdir -p "$install/validation"
chmod 0700 "$install"/{tmp,logs,settings,keycoffer,validation}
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
    words=("${words[@]//@kelrecover/$kelrecover}")
    words=("${words[@]//@kelcon/$kelcon}")
    words=("${words[@]//@bxrsave/$bxrsave}")
    words=("${words[@]//@keltool/$keltool}")
    words=("${words[@]//@bxriscsi/$bxriscsi}")
    words=("${words[@]//@id/$id}")
    words=("${words[@]//@src/$src}")
    status=0
    (cd "$reach" && setpriv --reuid=1234 --regid=1234 --clear-groups "${words[@]}" </dev/null) \
        >"$work/$case.out" 2>&1 || status=$?
    run_sanitizer_check "$case"
    [ "$status" -ne 0 ] || casefail "it ended with 0"
    printf '%s\n' "$line" | cmp -s - "$work/$case.out" ||
        casefail "it printed, not the one line '$line':$(printf '\n%s' "$(cat "$work/$case.out")")"
done <<EOF
kelsave|kelsave $refused folder '$install/settings' cannot be used by this user: Permission denied.|@kelsave ${target[*]} @src
kelrecover|kelrecover $refused folder '$install/tmp' cannot be used by this user: Permission denied.|@kelrecover -S @id -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -d $work/userback
kelcon|kelcon $refused folder '$install/settings' cannot be used by this user: Permission denied.|@kelcon
bxrsave|bxrsave $refused folder '$install/settings' cannot be used by this user: Permission denied.|@bxrsave -a BXR_DFA_SI=True -a BXR_DFA_SI_USE_ZQ=True -a BXR_DFA_SI_ZQ_HOST=zq1 -a BXR_DFA_SI_ZQ_USER=backup -a BXR_DFA_SI_DEVICE_PATH=su1 @src
bxriscsi|bxriscsi $refused folder '$install/logs' cannot be used by this user: Permission denied.|@bxriscsi -h 127.0.0.1 -d zq1 -u backup -s su1 -t 0 -m 1 -A x -L @src/a.txt -P 3
keltool|keltool $refused folder '$install/validation' cannot be used by this user: Permission denied.|@keltool -a DFA_SI_OPERATION=validate -a DFA_SI_ZQ_HOST=zq1 -S @id -c host @src
keycoffer-set|keladmin $refused folder '$install/keycoffer' cannot be used by this user: Permission denied.|@keladmin keycoffer -set -d=zq1 -u=backup -s=/su1
clean|keladmin $refused folder '$install/tmp' cannot be used by this user: Permission denied.|@keladmin clean -metarec
sync|keladmin $refused folder '$install/settings' cannot be used by this user: Permission denied.|@keladmin sync -d=zq1 -u=backup -s=/su1
EOF
[ "$(rows)" -eq "$before" ] || casefail "the refused runs changed the catalogue"
[ ! -e "$work/userback" ] || casefail "the refused kelrecover made its destination"

startcase "as uid 1234 with an agent folder of its own: kelrecover restores, told first what it cannot give back"
# The user's own folder: the installation's, made the user's for this case, and a copy of the
# appliance the user reaches.
chown -R -h 1234:1234 "$install"
mkdir "$reach/userout" && chown 1234:1234 "$reach/userout"
cp -a "$app" "$reach/app" && chown -R 1234:1234 "$reach/app"
status=0
(cd "$reach" && "${as_user[@]}" env BXR_DIR_PATH="$install" ZQPSTUB_ROOT="$reach/app" DFA_SI_ZQ_PASSWORD=right "$kelrecover" -S "$id" \
    -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -d "$reach/userout/back" </dev/null) \
    >"$work/userrecover.out" 2>&1 || status=$?
run_sanitizer_check userrecover
[ "$(head -n 1 "$work/userrecover.out")" = "kelrecover is not run as root: the restore cannot give the entries their recorded owners." ] ||
    casefail "its first line is not the one about owners: $(head -n 3 "$work/userrecover.out")"
[ "$status" -eq 0 ] || casefail "it ended with $status: $(tail -n 5 "$work/userrecover.out")"
diff -r "$src" "$reach/userout/back$src" >&2 || casefail "the user's restore differs from $src"
rm -rf "$reach/userout" "$reach/app"
chown -R -h 0:0 "$install"
chmod 0700 "$install"/{tmp,logs,settings,keycoffer,validation}

startcase "root's sync still works"
run_prog rootsync "$keladmin" sync -d=zq1 -u=backup -s=/su1
if [ "$status" -ne 0 ] || ! grep -qx "Sync successful." "$work/rootsync.out"; then
    casefail "root's keladmin sync gave exit $status: $(cat "$work/rootsync.out")"
fi

finish "an ordinary user is told in one line by every program that it must run as root, help makes nothing, a user's own agent folder restores; a terminal shows why a full is made and that kelrecover goes on without the agent bus"
