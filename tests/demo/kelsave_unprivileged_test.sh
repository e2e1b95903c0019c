#!/usr/bin/env bash
# kelsave_unprivileged_test.sh KELSAVE KELADMIN: an ordinary user (uid 1234) beside
# the agent root installed and backed up with is told why at once. kelsave's lock
# that cannot be taken for want of permission ends the run with an error naming the
# file: the root-only settings folder itself (kelsave refuses at once that it must
# run as root), and, where that folder lets the user in, the appliance's lock file;
# no row and no container are written. A wait for the lock a live holder keeps ends on SIGTERM (the stand-in
# holds the run's third look at the lock file until the signal is sent).
# `keladmin backup query -local` over the root-only record file prints one line,
# that keladmin must run as root, naming the file and "Permission denied", and
# exits non-zero.
set -euo pipefail
kelsave=$1
keladmin=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setpriv sqlite3

# The user reaches the test's folder (its source folder, the appliance).
kelsave_workdir kelsave-unprivileged /var/tmp
failed=0
fail() { echo "FAILED: $*" >&2; exit 1; }
casefail() { echo "FAILED ($case): $*" >&2; failed=1; }

kelsave_install
# The programs as installed, where the user runs them.
kelsave_install_programs kelsave keladmin
kelsave_appliance_env
# The modes the package gives the agent's folders; the user reaches the test's own folder.
chmod 0700 "$install"/{tmp,logs,settings}
chmod 0755 "$work"
src="$work/src"
mkdir -p "$src"
printf 'hello\n' >"$src/a.txt"
user=(setpriv --reuid=1234 --regid=1234 --clear-groups)

rows() { sqlite3 "$catalogue" 'select count(*) from tbl_backups'; }
containers() { find "$app/zq1" -name '*.ss' -type f | wc -l; }

# The catalogue and the appliance's folders root makes with a first backup.
(cd "$work" && BXR_MAST=1 "$kelsave" "${target[@]}" "$src") >"$work/root.out" 2>&1 ||
    { tail -n 15 "$work/root.out" >&2; fail "root's backup failed"; }
[ "$(rows)" -eq 1 ] || fail "root's backup left $(rows) catalogue rows"
before=$(containers)
# The catalogue's folder on the appliance (this host's), and its lock file as the appliance names it.
folder=$(basename "$(find "$app/zq1/su1" -mindepth 1 -maxdepth 1 -type d | head -n 1)")
lockfile="$app/zq1/su1/$folder/fwdb.rec.lck"

# case, the mode of the settings folder, the file the error must name
# (a settings folder the user cannot read is refused before anything else, in one line)
for row in "settings 0700 '$install/settings'" "appliance 1777 /su1/$folder/fwdb.rec.lck"; do
    read -r case mode file <<<"$row"
    chmod "$mode" "$install/settings"
    status=0
    (cd "$work" && BXR_MAST=1 timeout -k 5 60 "${user[@]}" "$kelsave" "${target[@]}" "$src") \
        >"$work/$case.out" 2>&1 || status=$?
    chmod 0700 "$install/settings"
    [ "$status" -ne 0 ] || casefail "kelsave as uid 1234 ended with 0"
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || casefail "kelsave as uid 1234 still waited after 60 seconds"
    grep -F -- "$file" "$work/$case.out" | grep -q 'Permission denied' ||
        casefail "no line names $file and 'Permission denied': $(tail -n 5 "$work/$case.out")"
    [ "$(rows)" -eq 1 ] && [ "$(containers)" -eq "$before" ] || casefail "the refused run wrote a row or a container"
done

# A live holder's lock file: root's kelsave waits for it, and SIGTERM ends the wait.
case=SIGTERM
touch "$lockfile"
gate="$work/gate"
(cd "$work" && BXR_MAST=1 ZQPSTUB_FAULTS="zqp_access(*fwdb.rec.lck)#3=hold:$gate" exec "$kelsave" "${target[@]}" "$src") \
    >"$work/term.out" 2>&1 &
pid=$!
n=0
until [ -e "$gate.held" ]; do
    kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/term.out" >&2; fail "kelsave ended before it waited for the lock"; }
    n=$((n + 1))
    [ "$n" -lt 30000 ] || fail "kelsave never looked at the lock file three times"
    sleep 0.01
done
kill -TERM "$pid"
touch "$gate"
n=0
while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -lt 3000 ] || { kill -9 "$pid"; casefail "kelsave still waited for the lock 30 seconds after SIGTERM"; break; }
    sleep 0.01
done
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -ne 0 ] || casefail "kelsave ended with 0 after SIGTERM"
[ "$(rows)" -eq 1 ] && [ "$(containers)" -eq "$before" ] || casefail "the cancelled run wrote a row or a container"
[ -e "$lockfile" ] || casefail "the cancelled run removed the holder's lock file"
rm -f "$lockfile"

# keladmin's query over the root-only record file: one line, why, and a failing exit.
case=keladmin
status=0
(cd "$work" && "${user[@]}" "$keladmin" backup query -local) >"$work/query.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || casefail "keladmin backup query -local as uid 1234 ended with 0"
[ "$(wc -l <"$work/query.out")" -eq 1 ] || casefail "keladmin printed more than one line: $(cat "$work/query.out")"
grep -qE "must run as root: .*'$catalogue'.*Permission denied" "$work/query.out" ||
    casefail "keladmin does not say it must run as root, naming $catalogue: $(cat "$work/query.out")"

[ "$failed" -eq 0 ] || exit 1
echo "an ordinary user is refused at once with the file named; SIGTERM ends the lock wait"
