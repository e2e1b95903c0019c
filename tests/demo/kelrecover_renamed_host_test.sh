#!/usr/bin/env bash
# kelrecover_renamed_host_test.sh KELSAVE KELRECOVER: a host renamed after its
# backups restores them by id. In a UTS namespace of its own the host is named
# "before", a folder is backed up, the host is renamed "renamed" (and /etc/hosts
# with it), and `kelrecover -S <id>` without -c restores the folder from the client
# folder the backup's own catalogue row names: exit 0, and the restored folder is
# the folder (diff -r).
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kelsave_install_lib.sh"
kelsave_enter_uts "$0" "$@"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelrecover-renamed
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

kelsave_install
kelsave_appliance_env
src="$work/src"
mkdir -p "$src/sub"
printf 'first\n' >"$src/a.txt"
seq 1 2000 >"$src/sub/n.txt"
ln -s a.txt "$src/link"

kelsave_rename_host before
(cd "$work" && BXR_MAST=1 "$kelsave" "${target[@]}" "$src") >"$work/backup.out" 2>&1 ||
    { tail -n 15 "$work/backup.out" >&2; echo "FAILED: the backup as host 'before'"; exit 1; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ "$(sqlite3 "$catalogue" "select basePath from tbl_backups where transactionID = $id")" = before ] ||
    fail "the row of $id does not name the client folder 'before'"

kelsave_rename_host renamed
status=0
(cd "$work" && BXR_MAST=1 setsid -w "$kelrecover" "${recovertarget[@]}" -S "$id" -d "$work/ren" </dev/null) \
    >"$work/recover.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "kelrecover -S $id on the renamed host: exit $status: $(tail -n 5 "$work/recover.out")"
diff -r --no-dereference "$src" "$work/ren$src" >"$work/diff.out" 2>&1 ||
    fail "the folder restored on the renamed host differs: $(head -n 5 "$work/diff.out")"

[ "$failures" -eq 0 ] || exit 1
echo "a backup made before the host was renamed restores by id after it"
