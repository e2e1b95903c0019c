#!/usr/bin/env bash
# fbbdemo_user_test.sh FBBDEMO (as root): a backup of entries owned by root
# and by others, restored by nobody. Owners that user may not set stay its
# own, counted in one warning line, and the restore exits 1; everything else
# (data, modes, times, ACLs, user attributes, links, hard links, holes)
# comes back equal by diff -r, getfacl, getfattr, stat and readlink.
set -euo pipefail
demo=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: acting as nobody needs root"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_user.XXXXXX")
reach=""
trap 'rm -rf "$work" ${reach:+"$reach"}' EXIT
. "$(dirname "$0")/fbbdemo_lib.sh"
. "$(dirname "$0")/reachable_lib.sh"
reachable_copy
demo=$rdemo
work=$reach
as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }

# Kinds a user who is not root may make; devices are not among them.
src="$work/src"
mkdir -p "$src/sub/deeper" "$src/closed"
printf 'root owned\n' >"$src/plain"
printf 'nobody owned\n' >"$src/sub/theirs"
chown nobody:nogroup "$src/sub/theirs"
head -c 100000 /dev/urandom >"$src/sub/deeper/random"
: >"$src/empty"
truncate -s 8M "$src/holes"
printf 'middle' | dd of="$src/holes" bs=1M seek=4 conv=notrunc status=none
printf 'linked\n' >"$src/hard1"
ln "$src/hard1" "$src/sub/hard2"
ln -s plain "$src/link"
mkfifo "$src/special.fifo"
# Another owner's set-user-ID and set-group-ID program.
printf '#!/bin/sh\n' >"$src/tool"
chmod 6755 "$src/tool"
setfacl -m u:nobody:r,g:nogroup:rw "$src/plain"
setfacl -d -m u:nobody:rwx "$src/sub/deeper"
setfattr -n user.note -v hello "$src/plain"
setfattr -n user.folder -v yes "$src/sub"
chmod 0640 "$src/plain"
chmod 0750 "$src/sub"
chmod 0700 "$src/closed"
chmod 0600 "$src/sub/deeper/random"
touch -h -d '2001-02-03 04:05:06' "$src/link"
touch -d '1999-12-31 23:59:59' "$src/plain" "$src/sub/theirs"
touch -d '2010-01-01 00:00:00' "$src/sub/deeper" "$src/sub" "$src/closed" "$src"
# Entries the user may not keep as they are: all but its own with its own group.
others=$(find "$src" ! \( -user nobody -group nogroup \) | wc -l)

run full backup "$src" "$work/appliance"
[ "$status" -eq 0 ] || { tails full; fail "the backup gave exit $status"; }
# The backups are the user's to read; the folder it restores into its own.
chown -R nobody:nogroup "$work/appliance"
mkdir "$work/out"
chown nobody:nogroup "$work/out"

startcase "restore as nobody"
status=0
as_nobody "$demo" restore "$work/appliance" "$work/out/r" >"$work/r.out" 2>"$work/r.err" || status=$?
[ "$status" -eq 1 ] || { tails r; casefail "exit $status, not 1"; }
grep -q '^restored ' "$work/r.out" || casefail "no closing line"
[ "$(grep -c 'could not be set' "$work/r.err")" -eq 1 ] || { tails r; casefail "not one warning line"; }
grep -q "the owner of $others entries could not be set" "$work/r.err" || { tails r; casefail "the count"; }
grep -q 'Attempt to set owner' "$work/r.out" "$work/r.err" && casefail "a line per owner"
# What the user could not set is its own; all else as the source holds it.
[ -z "$(find "$work/out/r" ! -user nobody)" ] || casefail "an entry is not the user's"
# It comes back as the user's without its set-ID bits, all else as stored.
[ "$(stat -c %a "$work/out/r/tool")" = 755 ] || casefail "tool kept set-ID bits: $(stat -c %a "$work/out/r/tool")"
describe "$src" | sed -E 's/owner=[0-9]+:[0-9]+/owner=-/; s/^(\.\/tool .*mode=)6755/\1755/' >"$work/src.want"
describe "$work/out/r" | sed -E 's/owner=[0-9]+:[0-9]+/owner=-/' >"$work/got"
diff "$work/src.want" "$work/got" || casefail "stat / readlink / hard links"
diff -r --no-dereference -x 'special.*' "$src" "$work/out/r" || casefail "diff -r"
diff <(acls "$src" | grep -v '^# \(owner\|group\|flags\):') <(acls "$work/out/r" | grep -v '^# \(owner\|group\|flags\):') ||
    casefail "getfacl"
diff <(attrs "$src") <(attrs "$work/out/r") || casefail "getfattr"
[ "$(stat -c %b "$work/out/r/holes")" -le $(($(stat -c %b "$src/holes") + 64)) ] || casefail "the holes are filled"

finish "fbbdemo restore as a user who is not root: owners kept as the user's and counted, the rest equal"
