#!/usr/bin/env bash
# kelsave_secrets_test.sh KELSAVE KELRECOVER KELCON KELADMIN: the appliance password
# of a running kelsave (-a) and kelrecover (-h) is not in its argument list
# (plain or Base64), and another process of the same user, without the
# privilege to trace processes, can read neither its environment nor its
# memory (the programs are not dumpable: no core file holds the password);
# kelsave given the password both ways keeps neither in its environment;
# kelsave without a stored password names the credential store, the
# environment variable and the descriptor form; under umask 000 a backup, an
# incremental, a restore, keladmin keycoffer -set and a controller backup leave every file and folder
# they made in the agent's folder and the appliance folder without group or
# other bits, while the restored files keep the modes they were backed up with.
#
# Each run is held inside the appliance stand-in (a hold rule of
# ZQPSTUB_FAULTS) while it is looked at, so nothing waits on time. The
# programs and the processes that look at them run as root without
# capabilities (setpriv), the same user and no privilege, as a hostile local
# user would be. Runs itself again in a mount namespace of its own with a
# private /opt and an /etc/hosts that names ::1.
set -euo pipefail
kelsave=$1
kelrecover=$2
kelcon=$3
keladmin=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

nocaps=(setpriv --inh-caps=-all --bounding-set=-all)
if ! "${nocaps[@]}" true 2>/dev/null; then
    echo "SKIP: setpriv cannot drop the capabilities here"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-secrets.XXXXXX")
pid=""
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
# The programs make their own folders; the credential store and its crypto module lie beside the appliance library.
rm -rf "$install/logs" "$install/tmp" "$install/settings"
kelsave_install_keycoffer
app="$work/appliance"
# A password of its own, so that any copy of it is found; the appliance folder is the test's, made private.
password="Qv7-kept-secret-41"
b64=$(printf %s "$password" | base64)
echo "backup:$(openssl passwd -6 -salt kpsalt12 "$password"):su1" >"$app/zq1/.zqpstub/users"
chmod 0600 "$app/zq1/.zqpstub/users"
chmod 0700 "$app" "$app/zq1" "$app/zq1/su1" "$app/zq1/.zqpstub"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)

# The fixture: modes a restore must give back, made under the usual umask.
src="$work/src"
mkdir -p "$src/open" "$src/shut"
echo hello >"$src/readme.txt"
seq 1 20000 >"$src/open/list.txt"
printf 'run\n' >"$src/open/tool"
chmod 0640 "$src/readme.txt"
chmod 0604 "$src/open/list.txt"
chmod 0755 "$src/open/tool"
chmod 0751 "$src/open"
chmod 0775 "$src/shut"
modes() { (cd "$1" && find . -printf '%m %p\n' | sort); }

# held NAME GATE PROGRAM ARGS...: starts the program without capabilities in
# the background (output in $work/NAME.out, its pid in $pid) and waits until
# the stand-in holds it at the rule's call ($GATE.held made).
held() {
    local name=$1 gate=$2
    shift 2
    (cd "$work" && exec "${nocaps[@]}" "$@") >"$work/$name.out" 2>&1 &
    pid=$!
    until [ -e "$gate.held" ]; do
        kill -0 "$pid" 2>/dev/null || { cat "$work/$name.out" >&2; fail "'$name' ended before it was held"; }
        sleep 0.05
    done
}

# release NAME GATE: lets the held run go on and sets status to its exit code.
release() {
    touch "$2"
    status=0
    wait "$pid" || status=$?
    pid=""
    sanitizer_check "$1"
}

# looked_at NAME: what another process of the same user without privilege reads of the held run $pid.
looked_at() {
    local name=$1 cmdline
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
    case "$cmdline" in
    *"$password"* | *"$b64"*) casefail "the argument list of '$name' shows the password: $cmdline" ;;
    esac
    grep -q 'DFA_SI_ZQ_PASSWORD=\*\*\*' <<<"$cmdline" || casefail "the password pair of '$name' is not starred: $cmdline"
    for f in environ mem; do
        ! opens "/proc/$pid/$f" || casefail "another process of the same user opens /proc/<pid>/$f of '$name'"
    done
}

# opens FILE: whether a process of the same user without privilege can open FILE for reading.
opens() { "${nocaps[@]}" sh -c 'exec 3<"$1"' - "$1" 2>/dev/null; }

startcase "the check itself: a process of the same user without privilege reads a dumpable process"
"${nocaps[@]}" sleep 60 &
probe=$!
# Looked at only once it runs sleep, its privileges dropped: before, it is a root shell with
# every capability, which no process without them may look into.
until [ "$(cat "/proc/$probe/comm" 2>/dev/null)" = sleep ]; do
    kill -0 "$probe" 2>/dev/null || fail "the unprivileged probe process did not start"
    sleep 0.01
done
for f in environ mem; do
    opens "/proc/$probe/$f" ||
        casefail "an unprivileged process cannot open /proc/<pid>/$f of a dumpable one: the checks below prove nothing"
done
kill "$probe"
wait "$probe" 2>/dev/null || true

umask 000

startcase "a running kelsave shows no password in its argument list and lets no one read its memory"
held backup "$work/go1" env BXR_MAST=1 ZQPSTUB_FAULTS="zqp_write(*.ss)#1=hold:$work/go1" \
    "$kelsave" "${target[@]}" -a "DFA_SI_ZQ_PASSWORD=$b64" "$src"
looked_at backup
release backup "$work/go1"
[ "$status" -eq 0 ] || { tail -n 15 "$work/backup.out" >&2; casefail "the backup gave exit $status"; }
grep -q "Summary: Total assets: 1, successful: 1" "$work/backup.out" || casefail "the backup has no good summary"
! grep -qF -e "$password" -e "$b64" "$work/backup.out" || casefail "the backup printed the password"
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where backupLevel='full'")
[ -n "$id" ] || casefail "the backup has no catalogue row"

startcase "kelsave given the password as a pair and in the environment too keeps neither in its environment"
# The root test reads the held run's environment block, which only the same user with the privilege to trace may.
held both "$work/go3" env BXR_MAST=1 DFA_SI_ZQ_PASSWORD="$password" ZQPSTUB_FAULTS="zqp_write(*.ss)#1=hold:$work/go3" \
    "$kelsave" "${target[@]}" -a "DFA_SI_ZQ_PASSWORD=$b64" "$src"
! tr '\0' '\n' <"/proc/$pid/environ" | grep -qF -e "$password" -e "$b64" ||
    casefail "kelsave keeps the environment's password in its environment while a pair gave one"
release both "$work/go3"
[ "$status" -eq 0 ] || { tail -n 15 "$work/both.out" >&2; casefail "the backup given both gave exit $status"; }

startcase "an incremental that fetches its parent's metadata file, by the environment's password"
rm -rf "$install/tmp/cache01"
echo more >>"$src/readme.txt"
run_prog incr env BXR_MAST=1 DFA_SI_ZQ_PASSWORD="$password" "$kelsave" "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; casefail "the incremental gave exit $status"; }
grep -q "level: incr" "$work/incr.out" || casefail "the second backup is no incremental"

startcase "a running kelrecover shows no password in its argument list and lets no one read its memory"
# Without the cache the restore fetches the backup's metadata into the agent's tmp/Images.
rm -rf "$install/tmp/cache01" "$install/tmp/Images"
held restore "$work/go2" env BXR_MAST=1 ZQPSTUB_FAULTS="zqp_read(*.ss)#1=hold:$work/go2" \
    "$kelrecover" "${recovertarget[@]}" -h "DFA_SI_ZQ_PASSWORD=$b64" -S "$id" -d "$work/back"
looked_at restore
release restore "$work/go2"
[ "$status" -eq 0 ] || { tail -n 15 "$work/restore.out" >&2; casefail "the restore gave exit $status"; }
! grep -qF -e "$password" -e "$b64" "$work/restore.out" || casefail "the restore printed the password"
[ -d "$install/tmp/Images" ] || casefail "the restore made no tmp/Images: it did not fetch the backup's metadata"
# The full backup holds the file as it was before the incremental.
sed -i '$d' "$src/readme.txt"
diff -r --no-dereference "$src" "$work/back$src" || casefail "the restore differs from the folder"
[ "$(modes "$src")" = "$(modes "$work/back$src")" ] ||
    { diff <(modes "$src") <(modes "$work/back$src") >&2; casefail "the restored files lack their backed-up modes"; }

startcase "kelsave without a stored password names the credential store, the environment and a descriptor"
run_prog nopassword env -u DFA_SI_ZQ_PASSWORD "$kelsave" "${target[@]}" "$src"
[ "$status" -ne 0 ] || casefail "kelsave without a password gave exit 0"
for said in "Store it with 'keladmin keycoffer -set" "the environment variable DFA_SI_ZQ_PASSWORD" \
    "DFA_SI_ZQ_PASSWORD_FD=n to read its first line from the open descriptor n"; do
    grep -qF -- "$said" "$work/nopassword.out" || casefail "the refusal does not say \"$said\""
done
! grep -qF -- "-a DFA_SI_ZQ_PASSWORD=the_password" "$work/nopassword.out" ||
    casefail "the refusal still tells the user to put the password on the command line"

startcase "the credential store and the controller under umask 000"
run_prog keycoffer sh -c "printf '%s\n%s\n' '$password' '$password' | '$keladmin' keycoffer -set -d=zq1 -u=backup -s=/su1"
[ "$status" -eq 0 ] || { cat "$work/keycoffer.out" >&2; casefail "keladmin keycoffer -set gave exit $status"; }
grep -q "has been added in the keycoffer" "$work/keycoffer.out" || casefail "the password was not stored"
cat >"$work/backup.json" <<EOF
{"command": "backup", "arguments": {"backupArguments": {
  "parentSessionId": "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
  "backupTargets": [{"zqHost": {"value": "zq1"}, "devicePath": "su1", "username": "backup", "password": "$b64"}],
  "assetInfo": [{"taskId": "task-1", "assetObject": {"name": "$src"}}],
  "backupParameters": {"backupLevel": "full", "backupLevelType": "FULL", "retentionLock": false,
                       "subTechnology": "fbb"}}}}
EOF
run_prog controller sh -c "'$kelcon' <'$work/backup.json'"
[ "$status" -eq 0 ] || casefail "kelcon gave exit $status"
[ "$(jq -r .response.status "$work/controller.out" 2>/dev/null)" = SUCCESS ] ||
    { tail -n 20 "$work/controller.out" >&2; casefail "the controller's backup did not succeed"; }
for f in "$install/settings/.app.settings" "$install/keycoffer"/*; do
    ! grep -qF -e "$password" -e "$b64" "$f" || casefail "$f holds the password as it was given"
done

startcase "under umask 000 every file the agent made is its owner's alone"
# The install folder itself and its lib/ are the package's, readable by all.
open=$(find "$install" -mindepth 1 -path "$install/lib" -prune -o -perm /077 -printf '%m %p\n')
[ -z "$open" ] || { printf '%s\n' "$open" >&2; casefail "files of the agent's folder have group or other bits"; }
open=$(find "$app" -perm /077 -printf '%m %p\n')
[ -z "$open" ] || { printf '%s\n' "$open" >&2; casefail "files of the appliance folder have group or other bits"; }
for f in settings/fwdb.rec settings/.app.settings settings/.app.settings.lck keycoffer tmp/Images; do
    [ -e "$install/$f" ] || casefail "no $f: its mode was not checked"
done

finish "all secret and mode checks passed"
