#!/usr/bin/env bash
# fbbdemo_folders_test.sh FBBDEMO: an appliance that holds backups of two
# folders. verify without --backup reads the newest backup of the folder it
# is given, whatever folder was backed up last; list and restore, which name
# no folder, and verify of a folder with no backup there, refuse with the
# list of folders and restore nothing; with one folder only they take its
# newest backup. The demo's log lines carry its own name.
set -euo pipefail
# shellcheck source=change_times_lib.sh
source "$(dirname "$0")/change_times_lib.sh"
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-folders.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/one/sub" "$work/two"
echo first >"$work/one/sub/a"
echo second >"$work/two/b"
app="$work/appliance"
before_backup "$work/one"
"$demo" backup "$work/one" "$app" >"$work/one.out" 2>&1 || fail "backup of one: $(tail -n 3 "$work/one.out")"
after_backup
! grep -q kelsave "$work/one.out" "$app/.agent/logs/fbbdemo.log" || fail "the demo's log lines name kelsave"
"$demo" list "$app" >"$work/list1.out" 2>&1 || fail "list with one folder: $(cat "$work/list1.out")"
grep -q "sub/a" "$work/list1.out" || fail "list of the only folder's backup lacks its file"

before_backup "$work/two"
"$demo" backup "$work/two" "$app" >"$work/two.out" 2>&1 || fail "backup of two: $(tail -n 3 "$work/two.out")"
after_backup
"$demo" verify "$work/one" "$app" >"$work/v1.out" 2>&1 || fail "verify one: $(cat "$work/v1.out")"
grep -q "^verified: 3 entries equal" "$work/v1.out" || fail "verify one read another backup: $(cat "$work/v1.out")"
"$demo" verify "$work/two" "$app" >"$work/v2.out" 2>&1 || fail "verify two: $(cat "$work/v2.out")"
grep -q "^verified: 2 entries equal" "$work/v2.out" || fail "verify two: $(cat "$work/v2.out")"
# A folder with no backup of its own (a copy, say) has none to choose among several.
status=0
"$demo" verify "$work" "$app" >"$work/v3.out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "holds backups of 2 folders" "$work/v3.out" ||
    fail "verify of a folder never backed up: $status $(cat "$work/v3.out")"

for command in "list $app" "restore $app $work/restored"; do
    status=0
    # shellcheck disable=SC2086
    "$demo" $command >"$work/refused.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "$command without --backup: status $status"
    grep -q "holds backups of 2 folders ('$work/one', '$work/two'): name the backup with --backup" \
        "$work/refused.out" || fail "$command: $(cat "$work/refused.out")"
done
[ ! -e "$work/restored" ] || fail "a refused restore made its folder"

# An incremental builds on the newest complete backup of its own folder,
# passed over a newer one of the other folder: the file unchanged since is
# reused from it, and the backup restores equal to the folder.
echo keep >"$work/one/keep"
before_backup "$work/one"
"$demo" backup "$work/one" "$app" --incremental >"$work/one2.out" 2>&1 || fail "incremental of one: $(tail -n 3 "$work/one2.out")"
after_backup
before_backup "$work/two"
"$demo" backup "$work/two" "$app" --incremental >"$work/two2.out" 2>&1 || fail "incremental of two: $(tail -n 3 "$work/two2.out")"
after_backup
echo more >>"$work/one/sub/a"
before_backup "$work/one"
"$demo" backup "$work/one" "$app" --incremental >"$work/one3.out" 2>&1 || fail "incremental of one: $(tail -n 3 "$work/one3.out")"
after_backup
grep -q "^files: 2; read 1, reused 1 from the previous backup" "$work/one3.out" ||
    fail "the incremental of one did not build on one's backup: $(tail -n 3 "$work/one3.out")"
id=$(sed -n 's/^backup \([0-9]*\) of .*/\1/p' "$work/one3.out")
[ -n "$id" ] || fail "no backup id in: $(tail -n 3 "$work/one3.out")"
"$demo" restore "$app" "$work/restored" --backup "$id" >"$work/restore.out" 2>&1 || fail "restore of $id: $(tail -n 3 "$work/restore.out")"
diff -r "$work/one" "$work/restored" || fail "the restored incremental differs from one"
echo "fbbdemo_folders: all cases passed"
