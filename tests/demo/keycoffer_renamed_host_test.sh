#!/usr/bin/env bash
# keycoffer_renamed_host_test.sh KELSAVE KELRECOVER KELCON KELADMIN: the credential
# store is bound to the host under its name. In a UTS namespace of its own the host
# is named "before", the appliance password is stored with keladmin keycoffer -set
# and a folder backed up by it; the host is renamed "renamed" (and /etc/hosts with
# it). Then kelsave, kelrecover and kelcon's answer to a delete say, in one line, that the store
# was bound to this host under a former name and which keladmin command stores the
# password again; that command, run as printed, keeps the old store aside and makes
# a new one, after which a backup and a restore by id work (diff -r).
set -euo pipefail
kelsave=$1
kelrecover=$2
kelcon=$3
keladmin=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter_uts "$0" "$@"
kelsave_enter 77 "$0" "$@"
needs_tools jq sqlite3

kelsave_workdir keycoffer-renamed
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_install_keycoffer
kelsave_appliance_env
# The password comes from the credential store alone.
unset DFA_SI_ZQ_PASSWORD
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)
store="$install/keycoffer/agents.kcf"
src="$work/src"
mkdir -p "$src/sub"
printf 'first\n' >"$src/a.txt"
seq 1 2000 >"$src/sub/n.txt"
ln -s a.txt "$src/link"

# keycoffer NAME COMMAND: runs a keladmin command line, answering its two password prompts.
keycoffer() {
    run_prog "$1" sh -c "printf 'right\nright\n' | $2"
}

startcase "as host 'before': the password stored, a backup by it"
kelsave_rename_host before
keycoffer set "'$keladmin' keycoffer -set -d=zq1 -u=backup -s=/su1"
[ "$status" -eq 0 ] || { cat "$work/set.out" >&2; fail "keladmin keycoffer -set gave exit $status"; }
kelsave_backup full "${target[@]}" "$src"
[ "$failures" -eq 0 ] || fail "the backup as host 'before' failed"

kelsave_rename_host renamed
rebind="keladmin keycoffer -set -d=zq1 -u=backup -s=/su1"
said="The credential store '$store' was bound to this host under a former host name, not 'renamed': run '$rebind' to store the password again for this host."
# told NAME: the output of NAME has the line, once, and not the refusal for a password never stored.
told() {
    [ "$(grep -cF -- "$said" "$work/$1.out")" -eq 1 ] ||
        { tail -n 8 "$work/$1.out" >&2; casefail "'$1' does not say in one line what binds the store again"; }
    ! grep -qF "was not found in the credential store" "$work/$1.out" ||
        casefail "'$1' still says the password was never stored"
}

startcase "as host 'renamed': kelsave names the command that binds the store again"
BXR_MAST=1 run_prog again "$kelsave" "${target[@]}" "$src"
[ "$status" -ne 0 ] || casefail "kelsave without an open store gave exit 0"
told again

startcase "as host 'renamed': kelrecover -S names it too"
kelrecover_run recover "$work" -d "$work/early"
[ "$status" -ne 0 ] || casefail "kelrecover without an open store gave exit 0"
told recover
[ ! -e "$work/early" ] || casefail "kelrecover left $work/early behind"

startcase "as host 'renamed': kelcon's answer to a delete, which reads the store, names it too"
cat >"$work/delete.json" <<EOF
{"command": "delete", "arguments": {"deleteArguments": {"copyDeletionInfo": [{"copies": [
  {"assetIds": ["$src"], "naturalIds": ["n1"], "transactionId": "$id", "clientName": "before",
   "backupTargets": [{"ddHostInfo": {"value": "zq1"}, "username": "backup", "devicePath": "su1"}]}]}]}}}
EOF
run_prog controller sh -c "'$kelcon' <'$work/delete.json'"
jq -r '.. | strings' "$work/controller.out" 2>/dev/null | grep -qF -- "$said" ||
    { tail -n 10 "$work/controller.out" >&2; casefail "kelcon's answer does not say what binds the store again"; }
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where transactionID = $id")" = 1 ] ||
    casefail "the delete without an open store removed the backup's row"

startcase "the command as printed binds the store again, the old store kept"
keycoffer rebind "'$keladmin' ${rebind#keladmin }"
[ "$status" -eq 0 ] || { cat "$work/rebind.out" >&2; casefail "'$rebind' gave exit $status"; }
grep -qF "it is kept as '$store.former'" "$work/rebind.out" ||
    { cat "$work/rebind.out" >&2; casefail "'$rebind' does not say where the old store is kept"; }
[ -f "$store.former" ] && [ -f "$store.former.FCD" ] || casefail "the old store is not kept as $store.former"
[ -f "$store" ] || casefail "no new store at $store"

startcase "as host 'renamed': a backup and a restore by id from the store bound again"
echo second >>"$src/a.txt"
kelsave_backup after "${target[@]}" "$src"
kelrecover_run restore "$work" -d "$work/ren"
[ "$status" -eq 0 ] || { tail -n 8 "$work/restore.out" >&2; casefail "kelrecover -S $id gave exit $status"; }
diff -r --no-dereference "$src" "$work/ren$src" >"$work/diff.out" 2>&1 ||
    casefail "the restored folder differs: $(head -n 5 "$work/diff.out")"

finish "a store bound under the host's former name names the command that binds it again, and that command does"
