#!/usr/bin/env bash
# recover_containers_test.sh FBBDEMO: a backup spread over several
# containers comes back whole through fbbdemo restore, which then recovers
# it with the recovery task's file index road, container by container. The
# smallest container size the engine takes is 1 GiB and a container rolls
# over at a folder's start, so the first folder holds 1025 MiB of zeros
# (written as data, not holes) and the next ones begin the second container;
# a hard link, ACLs, extended attributes, a link and modes and times sit in
# folders of both. The restored folder must equal the source by diff -r,
# stat, readlink, getfacl and getfattr. Skipped (77) when the test's folder
# has less than 4 GB free: the tree, the appliance and one restore at a time
# each take 1 GiB.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/recover-containers.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((4 << 20)) ]; then
    echo "skipped: $((free_kb >> 20)) GB free in $work, the test needs 4"
    exit 77
fi

src="$work/src"
app="$work/appliance"
mkdir -p "$src"/{a,b,c,d/deeper}
head -c 1025M /dev/zero >"$src/a/zeros"
for d in a b c d; do
    printf 'note of %s\n' "$d" >"$src/$d/note"
done
ln "$src/a/note" "$src/d/note.link"
ln -s ../a/note "$src/c/link.up"
printf 'deeper\n' >"$src/d/deeper/leaf"
setfacl -m u:nobody:r "$src/d/note"
setfacl -m u:nobody:rw "$src/a/note"
setfattr -n user.where -v first "$src/a/note"
chmod 0604 "$src/a/note"
setfattr -n user.where -v second "$src/d/deeper/leaf"
chmod 0640 "$src/b/note"
chmod 0750 "$src/d/deeper"
touch -h -d '2003-04-05 06:07:08' "$src/c/link.up"
touch -d '2011-01-01 00:00:00' "$src/a/zeros" "$src"/{b,c}/note "$src/d/deeper" "$src"/{a,b,c,d} "$src"

startcase "a backup of two containers restores whole"
run full backup "$src" "$app" --container-gb 1
[ "$status" -eq 0 ] || { tails full; fail "the backup gave exit $status"; }
id=$(ssidof full)
containers=$(find "$app/demo" -name "${id}_*.ss" | wc -l)
[ "$containers" -ge 2 ] || fail "the backup made $containers container(s), not several: the road is not taken"
restore_compare "$app" "$src" restored
[ "$(stat -c %i "$work/restored/a/note")" = "$(stat -c %i "$work/restored/d/note.link")" ] ||
    casefail "the two names of a/note in the two containers are not one file"
# Each restore is compared, then given back: the disk holds one at a time.
rm -rf "$work/restored"
restore_compare "$app" "$src" restored-byid --backup "$id"
rm -rf "$work/restored-byid"

startcase "a damaged second container is refused and nothing is written"
second=$(find "$app/demo" -name "${id}_2.ss")
truncate -s $(($(stat -c %s "$second") - 16)) "$second"
run damaged restore "$app" "$work/damaged" --backup "$id"
[ "$status" -ne 0 ] || casefail "the restore of a cut container exited 0"
[ ! -e "$work/damaged" ] || casefail "the refused restore made its destination"

finish "a backup of several containers restores whole through the recovery task"
