#!/usr/bin/env bash
# kelsave_security_test.sh KELSAVE KELRECOVER: an incremental reuses the
# previous backup's capture of the extended attributes and ACLs of a file
# whose change time lies before that backup began, and reads them again
# wherever they may have moved. A full of a fixture whose files carry
# attributes and ACLs, made at least three seconds after them; an unchanged
# incremental under strace makes no llistxattr, lgetxattr or ACL read of any
# of them, and restores them all equal (diff -r, getfattr -d, getfacl). Then,
# after that incremental, a table of changes with the content unchanged (an
# attribute set, an ACL set, both, an attribute removed) and one with the
# content rewritten; the next incremental restores each as it is now. Last a
# file changed just before an incremental starts (within its second or the
# one before): the incremental after that one reads its attributes again,
# since its change time is inside the margin of that start. And after a
# backup with "--ignoreacls" (no attributes or ACLs kept), the next one
# reads every file's again and restores them.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools strace setfattr getfattr setfacl getfacl sqlite3
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-security
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
export DFA_SI_ZQ_USER=backup
src="$work/src"
mkdir -p "$src/sub"
if ! setfattr -n user.probe -v 1 "$src" 2>/dev/null || ! setfacl -m u:nobody:r "$src" 2>/dev/null; then
    echo "SKIP: $work's file system keeps no user attributes or ACLs"
    exit 77
fi
setfattr -x user.probe "$src"
setfacl -b "$src"

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    run_prog "$name" env BXR_MAST=1 "$kelsave" "$@"
}
backup() {
    kel "$1" "${target[@]}" -l "$2" "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; fail "the backup '$1' gave exit $status"; }
}
# traced NAME: an incremental under strace, the calls on the fixture's paths in $work/NAME.trace.
traced() {
    # LeakSanitizer does not run under ptrace.
    run_prog "$1" env BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o "$work/$1.trace" \
        -e trace=llistxattr,listxattr,lgetxattr,getxattr "$kelsave" "${target[@]}" -l incr "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; fail "the incremental '$1' gave exit $status"; }
}
# security_calls NAME FILE: the attribute and ACL reads of FILE in that trace.
security_calls() { grep -cF "\"$src/$2\"" "$work/$1.trace" || true; }
newest() { sqlite3 "$catalogue" "select transactionId from tbl_backups order by endTime, transactionId;" | tail -n 1; }
# restored NAME: the newest backup restored into $work/NAME, compared with the folder.
restored() {
    local id
    id=$(newest)
    run_prog "$1" env BXR_MAST=1 "$kelrecover" "${recovertarget[@]}" -S "$id" -d "$work/$1"
    [ "$status" -eq 0 ] || { tail -n 10 "$work/$1.out" >&2; casefail "the restore of $id gave exit $status"; return; }
    compare "$src" "$work/$1$src" || casefail "the restore of $id differs from the folder"
}

names=(xattr acl both dropped data recent plain)
for n in "${names[@]}"; do printf '%s\n' "$n" >"$src/sub/$n.txt"; done
setfattr -n user.colour -v blue "$src/sub/xattr.txt"
# Names that differ only by letter case are two attributes.
setfattr -n user.foo -v lower "$src/sub/xattr.txt"
setfattr -n user.FOO -v upper "$src/sub/xattr.txt"
setfacl -m u:nobody:r "$src/sub/acl.txt"
setfattr -n user.colour -v red "$src/sub/both.txt"
setfacl -m u:nobody:rw "$src/sub/both.txt"
setfattr -n user.gone -v soon "$src/sub/dropped.txt"
setfattr -n user.kept -v data "$src/sub/data.txt"
setfattr -n user.kept -v recent "$src/sub/recent.txt"
# The files' change times must lie more than the margin (2 s) before the
# full's start for the incremental after it to reuse the full's capture.
sleep 3

startcase "a full, then an unchanged incremental that reads no file's attributes or ACLs"
backup full full
traced unchanged
for n in "${names[@]}"; do
    calls=$(security_calls unchanged "sub/$n.txt")
    [ "$calls" -eq 0 ] ||
        casefail "the unchanged incremental made $calls attribute or ACL calls on sub/$n.txt, changed before the full"
done
restored restored-unchanged

startcase "attributes and ACLs changed after the incremental, content unchanged, and content rewritten"
setfattr -n user.colour -v green "$src/sub/xattr.txt"
setfacl -m u:nobody:rwx "$src/sub/acl.txt"
setfattr -n user.colour -v black "$src/sub/both.txt"
setfacl -m g:nogroup:r "$src/sub/both.txt"
setfattr -x user.gone "$src/sub/dropped.txt"
printf 'rewritten\n' >"$src/sub/data.txt"
traced changed
for n in xattr acl both dropped data; do
    calls=$(security_calls changed "sub/$n.txt")
    [ "$calls" -gt 0 ] || casefail "the incremental after sub/$n.txt changed did not read its attributes"
done
[ "$(security_calls changed sub/plain.txt)" -eq 0 ] || casefail "the unchanged sub/plain.txt was read again"
restored restored-changed

startcase "a change just before an incremental starts is read again by the one after it"
setfattr -n user.kept -v moved "$src/sub/recent.txt"
backup at-once incr
traced after-once
[ "$(security_calls after-once sub/recent.txt)" -gt 0 ] ||
    casefail "sub/recent.txt, changed inside the margin of the previous start, was not read again"
setfattr -n user.kept -v again "$src/sub/recent.txt"
traced after-again
[ "$(security_calls after-again sub/recent.txt)" -gt 0 ] ||
    casefail "sub/recent.txt, changed after the previous incremental, was not read again"
restored restored-recent

startcase "after a backup that kept no ACLs or attributes, the next one reads them all again"
# Every file's change time more than the margin before this backup's start.
sleep 3
echo "--ignoreacls" >"$install/settings/.kelsave.filewardconfig"
traced without
rm "$install/settings/.kelsave.filewardconfig"
[ "$(security_calls without sub/xattr.txt)" -eq 0 ] || fail "the backup with --ignoreacls read attributes"
traced with
for n in xattr acl both data recent; do
    [ "$(security_calls with "sub/$n.txt")" -gt 0 ] ||
        casefail "sub/$n.txt's attributes were not read after a backup that kept none"
done
restored restored-with

finish "kelsave reuses the previous capture only of files that did not change"
