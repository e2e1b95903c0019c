#!/usr/bin/env bash
# kelrecover_calls_test.sh KELSAVE KELRECOVER: a restore of many small files
# reads the backup's file index inside one read transaction, looks once for
# what lies at each file's name and reaches each folder from the one above.
# kelsave backs up 1,000 small files in four folders and 120 folders below
# them, beside one entry of every kind (links, hard links, ACLs, extended
# attributes, a sparse file, nodes); kelrecover -S restores them into a
# fresh folder under strace (skipped without it): the restore equals the
# source (diff -r, stat, readlink, getfacl, getfattr), SQLite's file locks
# number fewer than one a file (a lock taken per statement made twelve),
# each file's name is looked at by exactly one stat call before the file is
# created in its folder without a name (O_TMPFILE), written through that one
# descriptor and linked to its own name only while that is free (a link
# fails on a taken name); on a file system without unnamed files, created
# with O_EXCL under a spare name, opened once, and renamed to its own name
# only while that is free (RENAME_NOREPLACE); a file made in a folder that
# passes no ACL on is neither asked for an inherited ACL nor looked at again
# through its descriptor (each folder is asked once for its default ACL),
# while in a destination that passes one on every file is asked, and the
# restore there equals the source; and fewer calls than there are folders
# name a path in the destination from / (two walks from / a folder made
# about thirty); the names of a hard link, read to compare them, are opened
# without waiting (a FIFO at one never holds the restore). A second restore, overwriting, meets a folder at one file's
# name: that file is reported and the exit code says so, the folder and
# what it holds stay, and everything else is restored whole.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "strace is not installed: skipped"; exit 77; }

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelrecover-calls
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
pw=$(printf right | base64)

files=1000
src="$work/src"
for d in a b c d; do mkdir -p "$src/$d"; done
for ((i = 0; i < files; i++)); do
    d=$(echo abcd | cut -c $((i % 4 + 1)))
    # Half of them in folders two levels further down.
    [ "$i" -lt 500 ] || d="$d/n$((i % 40))/m$((i % 3))"
    mkdir -p "$src/$d"
    printf 'file %d\n' "$i" >"$src/$(printf '%s/f%04d.dat' "$d" "$i")"
done
make_fixture "$src/kinds"
folders=$(find "$src" -type d | wc -l)
setfacl -m u:nobody:r "$src/a/f0000.dat"
setfattr -n user.note -v kept "$src/b/f0001.dat"
(cd "$work" && "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb "$src") >"$work/backup.out" 2>&1 ||
    { tail -n 15 "$work/backup.out" >&2; fail "the backup of the fixture failed"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "the backup is not in the catalogue"

# LeakSanitizer cannot run under ptrace: leaks are left to the other restore tests.
status=0
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o "$work/trace" -e trace=fcntl,openat,stat,lstat,newfstatat,statx,access,faccessat,faccessat2,renameat2,linkat,fgetxattr,syncfs,write "$kelrecover" -S "$id" \
    -d "$work/restored" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
    -h "DFA_SI_ZQ_PASSWORD=$pw" </dev/null) >"$work/restore.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 15 "$work/restore.out" >&2; fail "the restore ended with $status"; }
! grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/restore.out" ||
    { grep -E -A20 'ERROR: AddressSanitizer|runtime error:' "$work/restore.out" | head -n 30 >&2; fail "a sanitizer reported a fault"; }
compare "$src" "$work/restored$src" || fail "the restore differs from the source"

# The restored data are on disk before the run says the restore is complete:
# the destination's file system is synced after the last file took its name.
last_named=$({ grep -nE 'linkat\(.*"f[0-9]{4}\.dat"' "$work/trace" || true; } | tail -n 1 | cut -d: -f1)
synced=$({ grep -nE 'syncfs\([0-9]+\) += 0' "$work/trace" || true; } | tail -n 1 | cut -d: -f1)
told=$({ grep -nE 'write\(.*is completed' "$work/trace" || true; } | head -n 1 | cut -d: -f1)
[ -n "$last_named" ] && [ -n "$synced" ] && [ "$synced" -gt "$last_named" ] ||
    fail "the destination was not synced after the last file was named (named at ${last_named:-none}, synced at ${synced:-none})"
[ -z "$told" ] || [ "$synced" -lt "$told" ] || fail "the restore said it was complete before its data were synced"
echo "synced once the files were named: line $synced of the trace"

locks=$(grep -c 'F_SETLK' "$work/trace" || true)
[ "$locks" -lt "$files" ] || fail "the restore took $locks file locks for $files files"
echo "file locks: $locks for $files files"

# Every stat-family call that names a restored file, by path or by name.
grep -E '(stat|statx|access)[^(]*\(' "$work/trace" | grep -oE 'f[0-9]{4}\.dat"' | sort | uniq -c |
    awk '{ print $1 }' | sort | uniq -c >"$work/looks"
[ "$(cat "$work/looks")" = "$(printf '%7d 1' "$files")" ] ||
    fail "the files' names were not each looked at once: $(tr '\n' ' ' <"$work/looks")(count, looks)"
spares=$(grep -cE 'openat\([0-9]+, "\.f[0-9]{4}\.dat\.kelrecover-[0-9a-f]{8}"' "$work/trace" || true)
if grep -qE 'openat\([0-9]+, "\.", [^)]*O_TMPFILE, 0600\) = [0-9]+$' "$work/trace"; then
    unnamed=$(grep -cE 'openat\([0-9]+, "\.", [^)]*O_TMPFILE, 0600\) = [0-9]+$' "$work/trace")
    [ "$unnamed" -ge "$files" ] || fail "$unnamed files were made without a name for $files files"
    [ "$spares" -eq 0 ] || fail "$spares spare names were made where unnamed files can be"
    # By the file's own descriptor, or through its /proc name where the kernel refuses that.
    grep -cE 'linkat\(([0-9]+, "", [0-9]+, "f[0-9]{4}\.dat", AT_EMPTY_PATH|AT_FDCWD, "/proc/self/fd/[0-9]+", [0-9]+, "f[0-9]{4}\.dat", AT_SYMLINK_FOLLOW)\) = 0' "$work/trace" |
        grep -qx "$files" || fail "the files were not each linked to their own name in their folder"
    echo "unnamed files: $unnamed, linked to $files names"
else
    grep -cE 'openat\([0-9]+, "\.f[0-9]{4}\.dat\.kelrecover-[0-9a-f]{8}", [^)]*O_CREAT\|O_EXCL' "$work/trace" | grep -qx "$files" ||
        fail "the files were not each created with O_EXCL under a spare name in their folder"
    [ "$spares" -eq "$files" ] || fail "the spare names were opened $spares times for $files files, not once each"
    grep -cE 'renameat2\([0-9]+, "\.f[0-9]{4}\.dat\.kelrecover-[0-9a-f]{8}", [0-9]+, "f[0-9]{4}\.dat", RENAME_NOREPLACE\) = 0' "$work/trace" |
        grep -qx "$files" || fail "the files were not each renamed into place only while their name was free"
fi
# A file made in a folder that passes no ACL on carries none: it is not asked
# for one (the folders and the entries of other kinds still are) nor looked
# at again through its descriptor (fewer looks than files, the index's and
# the containers' own among them); each folder is asked once.
others=$(($(find "$src" | wc -l) - files))
asked=$(grep -cE 'fgetxattr\([0-9]+, "system\.posix_acl_access"' "$work/trace" || true)
[ "$asked" -le "$others" ] || fail "$asked entries were asked for an inherited ACL: $files files and $others other entries"
looked=$(grep -cE 'newfstatat\([0-9]+, "", ' "$work/trace" || true)
[ "$looked" -lt "$files" ] || fail "$looked descriptors were looked at for $files files"
defaults=$(grep -cE 'fgetxattr\([0-9]+, "system\.posix_acl_default"' "$work/trace" || true)
[ "$defaults" -le "$folders" ] || fail "$defaults looks for a default ACL for $folders folders"
echo "inherited ACLs asked for: $asked, descriptors looked at: $looked, default ACLs looked for: $defaults"

# The names of a hard link are compared by reading both; a FIFO a user put at
# either name must not hold the restore: every such open waits on nothing (an
# O_PATH open, which holds the first name's file for its link, never does).
compared=$(grep -E 'openat\([0-9]+, "hard[0-9]", O_RDONLY' "$work/trace" || true)
[ -n "$compared" ] || fail "the hard links' names were not opened to compare them"
! grep -v -e O_NONBLOCK -e O_PATH <<<"$compared" >&2 || fail "a hard link's name was opened for its comparison in a way that waits on a FIFO"

# Where the destination passes an ACL on, every file is asked for it, and it is cleared.
inheriting="$work/inheriting"
mkdir "$inheriting"
setfacl -d -m u:nobody:rwx,g:daemon:r-x "$inheriting"
status=0
(cd "$work" && BXR_MAST=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o "$work/inheriting.trace" -e trace=fgetxattr "$kelrecover" -S "$id" \
    -d "$inheriting" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup \
    -h "DFA_SI_ZQ_PASSWORD=$pw" </dev/null) >"$work/inheriting.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 15 "$work/inheriting.out" >&2; fail "the restore into a folder that passes an ACL on ended with $status"; }
compare "$src" "$inheriting$src" || fail "the restore into a folder that passes an ACL on differs from the source"
asked=$(grep -cE 'fgetxattr\([0-9]+, "system\.posix_acl_access"' "$work/inheriting.trace" || true)
[ "$asked" -ge "$files" ] || fail "only $asked files were asked for an inherited ACL for $files files"
echo "under a default ACL, inherited ACLs asked for: $asked"

# Calls that name a path in the destination from / walk every level above it.
walks=$(grep -cE '^[0-9]+ +[a-z0-9_]+\((AT_FDCWD, )?"'"$work/restored/" "$work/trace" || true)
[ "$walks" -lt "$folders" ] || fail "$walks calls named a path in the destination from / for $folders folders"
echo "calls by full path: $walks for $folders folders"

# Overwriting, with a folder (holding a file of its own) at one file's name.
dest="$work/again"
mkdir -p "$dest$src/kinds/regular"
printf 'mine\n' >"$dest$src/kinds/regular/keep"
status=0
(cd "$work" && BXR_MAST=1 "$kelrecover" -S "$id" -i o -d "$dest" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 \
    -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$pw" </dev/null) >"$work/again.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a restore that could not write a file ended with 0"
grep -q "kinds/regular" "$work/again.out" || { tail -n 15 "$work/again.out" >&2; fail "the file that was not written is not named"; }
[ "$(cat "$dest$src/kinds/regular/keep")" = mine ] || fail "the folder in the file's place lost what it held"
# Both without that name; the folders keep the times they had.
kept=$(stat -c %Y "$dest$src/kinds")
rm -r "$dest$src/kinds/regular"
touch -d "@$kept" "$dest$src/kinds"
cp -a "$src" "$work/expected"
rm "$work/expected/kinds/regular"
touch -r "$src/kinds" "$work/expected/kinds"
compare "$work/expected" "$dest$src" || fail "besides the file that was not written, the restore differs from the source"
echo "PASS"
