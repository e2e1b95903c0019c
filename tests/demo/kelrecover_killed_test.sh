#!/usr/bin/env bash
# kelrecover_killed_test.sh KELSAVE KELRECOVER: a restore killed (SIGKILL)
# in the middle of a file's data, at a write the test names (strace's
# injection at the write call that a whole run under strace shows putting
# the file's tenth block, the same point on every run), leaves no
# cut file under a real name: every file of the killed run that stands under
# its own name is whole and equal to its source, and of the file cut, written
# as an unnamed file where the file system has them, nothing is left at all.
# A second restore into the
# same destination then ends 0 with the backup whole beside the killed run's
# folder, equal to the source (diff -r, stat, cmp). A restore killed at each
# link and rename that names a file leaves no name of its own behind. On
# kelsave's defaults.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v strace >/dev/null; then
    echo "SKIP: strace is not installed (it stops the restore at a chosen write)"
    exit 77
fi
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelrecover-killed
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

src="$work/src"
mkdir -p "$src/sub"
echo first >"$src/a.txt"
head -c 8000000 /dev/urandom >"$src/sub/big"
seq 1 3000 >"$src/sub/z.txt"
# A further name of a file: the restore writes its copy, then makes the name the first one's link.
ln "$src/a.txt" "$src/sub/hard"
(cd "$work" && "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb "$src") >"$work/backup.out" 2>&1 ||
    { tail -n 15 "$work/backup.out" >&2; fail "the backup of the fixture failed"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "the backup is not in the catalogue"
dst="$work/dst"

# Where to stop: a restore run whole under strace shows the writes of the
# thread that writes big; the run to kill is stopped (SIGKILL, injected by
# strace) at that thread's write that puts big's tenth block, the same call
# on every run of the same program and backup.
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -y -o "$work/calibrate" -e trace=write \
    setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$work/calibrate-dst" </dev/null) \
    >"$work/calibrate.out" 2>&1 || { tail -n 8 "$work/calibrate.out" >&2; fail "the whole restore under strace failed"; }
# big is written under a spare name of its own, or as an unnamed file in sub
# (strace names it sub/#INODE (deleted)), the one file there of more than
# one block.
when=$(awk '/^[0-9]+ +write\(/ { n[$1]++ }
    /^[0-9]+ +write\([0-9]+<[^>]*(big|\/sub\/#[0-9]+>\(deleted\))/ && ++blocks == 10 { print n[$1]; exit }' "$work/calibrate")
[ -n "$when" ] || fail "the whole restore wrote big in fewer than ten writes"
unnamed=0
! grep -qE '^[0-9]+ +write\([0-9]+<[^>]*/sub/#[0-9]+>\(deleted\)' "$work/calibrate" || unnamed=1
status=0
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -o /dev/null -e trace=write -e "inject=write:signal=KILL:when=$when" \
    setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$dst" </dev/null) >"$work/killed.out" 2>&1 ||
    status=$?
[ "$status" -ne 0 ] || fail "the restore was not stopped at the write named"
killed="$dst$src"
# The kill came in the middle of big's data: part of it was written to its
# spare name, or to an unnamed file that went with the process.
part=$(find "$dst" -type f -name '*big*' -printf '%s\n' 2>/dev/null | head -n 1 || true)
if [ "$unnamed" -eq 1 ]; then
    [ -z "$part" ] || fail "the killed run left $part bytes of big, written as an unnamed file"
else
    [ -n "$part" ] && [ "$part" -gt 0 ] && [ "$part" -lt 8000000 ] ||
        fail "the kill did not come while big was written (found: ${part:-nothing})"
fi

startcase "killed restore"
# Every file standing under its own name is whole.
while IFS= read -r -d '' f; do
    rel=${f#"$killed"/}
    case "${rel##*/}" in .*) continue ;; esac
    cmp -s "$src/$rel" "$f" || casefail "the killed run left '$rel' cut or wrong under its name ($(stat -c %s "$f") bytes)"
done < <(find "$killed" -type f -print0)

startcase "second restore"
status=0
(cd "$work" && BXR_MAST=1 setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$dst" </dev/null) \
    >"$work/second.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { casefail "the second restore ended $status"; tail -n 8 "$work/second.out" >&2; }
again=$(find "$(dirname "$killed")" -maxdepth 1 -name "src-$id-*" | head -n 1)
[ -n "$again" ] || casefail "the second restore is not beside the killed run's folder"
[ -z "$again" ] || compare "$src" "$again" || casefail "the second restore differs from the source"
while IFS= read -r -d '' f; do
    rel=${f#"$killed"/}
    case "${rel##*/}" in .*) continue ;; esac
    cmp -s "$src/$rel" "$f" || casefail "after the second restore '$rel' stands cut under its name"
done < <(find "$killed" -type f -print0)

# A restore killed (SIGKILL) at each call that gives a file its name or a
# further one (every link and rename a whole restore under strace makes, by
# its count in its thread): no name of the restore's own is left in the
# destination, and every file standing under its name is whole.
startcase "killed at each link and rename that names a file"
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -o "$work/names" -e trace=linkat,renameat \
    setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$work/names-dst" </dev/null) \
    >"$work/names.out" 2>&1 || { tail -n 8 "$work/names.out" >&2; fail "the whole restore under strace failed"; }
points=$(awk 'match($0, /^[0-9]+ +(linkat|renameat)\(/) { c = $2; sub(/\(.*/, "", c); print c, ++n[$1 " " c] }' "$work/names")
[ -n "$points" ] || fail "the whole restore made no link or rename"
k=0
while read -r call at; do
    k=$((k + 1))
    out="$work/names$k"
    status=0
    (cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -qq -o /dev/null -e trace="$call" -e "inject=$call:signal=KILL:when=$at" \
        setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$out" </dev/null) >"$out.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || { casefail "the restore was not stopped at $call $at"; continue; }
    left=$(find "$out" -name '.kelrecover-*' 2>/dev/null || true)
    [ -z "$left" ] || casefail "the restore killed at $call $at left its own names: $(echo $left)"
    while IFS= read -r -d '' f; do
        rel=${f#"$out$src"/}
        cmp -s "$src/$rel" "$f" || casefail "the restore killed at $call $at left '$rel' cut or wrong under its name"
    done < <(find "$out$src" -type f -print0 2>/dev/null)
done <<<"$points"

finish "kelrecover after a killed restore: every case passed"
