#!/usr/bin/env bash
# kelsave_dropped_test.sh KELSAVE KELRECOVER: what a restore cannot keep is
# said. Files on tmpfs with extended attributes of 10
# bytes, 1,000 bytes and 64 KiB are backed up by kelsave on its defaults and
# restored by kelrecover onto a plain ext4 file system (a loop image), which
# holds no value of 64 KiB: the attributes that fit come back equal
# (getfattr), the one that does not is named with its entry, and the restore
# ends non-zero; the same restore onto tmpfs ends 0 with every attribute
# equal.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools setfattr getfattr mkfs.ext4
kelsave_enter 77 "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-dropped.XXXXXX")
trap 'umount -l "$work/ext4" "$work/tmp" 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"; umount -l /opt 2>/dev/null || true; umount -l /etc/hosts 2>/dev/null || true' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

mkdir -p "$work/tmp" "$work/ext4"
mount -t tmpfs -o size=64m none "$work/tmp" || { echo "SKIP: no tmpfs can be mounted here"; exit 77; }
truncate -s 32M "$work/ext4.img"
mkfs.ext4 -q -F -b 4096 "$work/ext4.img"
mount -o loop "$work/ext4.img" "$work/ext4" 2>/dev/null || { echo "SKIP: no loop device can be mounted here"; exit 77; }

src="$work/tmp/src"
mkdir -p "$src"
# The table: name | value size in bytes | whether plain ext4 holds it.
rows=("small|10|yes" "kilo|1000|yes" "big|65536|no")
for row in "${rows[@]}"; do
    IFS='|' read -r name size fits <<<"$row"
    echo "$name" >"$src/$name"
    head -c "$size" /dev/zero | tr '\0' v >"$work/value"
    setfattr -n "user.$name" -v "$(cat "$work/value")" "$src/$name" ||
        { echo "SKIP: tmpfs here holds no attribute of $size bytes"; exit 77; }
done
touch -d '2001-02-03 04:05:06' "$src"/* "$src"
kelsave_backup full "${target[@]}" "$src"

startcase "onto tmpfs every attribute comes back"
kelrecover_run ontmpfs "$work" -d "$work/tmp/back"
[ "$status" -eq 0 ] || { tail -n 8 "$work/ontmpfs.out" >&2; casefail "the restore onto tmpfs ended $status"; }
compare "$src" "$work/tmp/back$src" || casefail "the restore onto tmpfs differs"

startcase "onto plain ext4 the attribute it cannot hold is named and the restore fails"
kelrecover_run onext4 "$work" -d "$work/ext4/back"
out="$work/onext4.out"
[ "$status" -ne 0 ] || casefail "the restore that lost an attribute ended 0"
grep -qF "Unable to restore the extended attribute 'user.big' of '$work/ext4/back$src/big'" "$out" ||
    { tail -n 8 "$out" >&2; casefail "the lost attribute is not named with its entry"; }
for row in "${rows[@]}"; do
    IFS='|' read -r name size fits <<<"$row"
    [ "$fits" = yes ] || continue
    [ "$(getfattr --only-values -n "user.$name" "$work/ext4/back$src/$name" 2>/dev/null | wc -c)" -eq "$size" ] ||
        casefail "user.$name did not come back"
    ! grep -qF "'user.$name'" "$out" || casefail "user.$name, which came back, is called lost"
done
cmp -s "$src/big" "$work/ext4/back$src/big" || casefail "the file whose attribute was lost lost its data too"

finish "an attribute the destination cannot hold is named and fails the restore"
