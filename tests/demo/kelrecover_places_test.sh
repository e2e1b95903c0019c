#!/usr/bin/env bash
# kelrecover_places_test.sh KELSAVE KELRECOVER: restores go only where they
# may. A destination, target or list that names no place to restore from or
# into (-d '', -d longer than a path may be, -r of a folder that is not there
# or of a file, -I of a device or a folder) is refused with one line and exit 255, nothing is made and no
# statistics of a run that did not start are printed; two restores
# of one backup at once, its metadata not yet in the cache, both end whole
# (the first is held in the appliance stand-in while the second runs); and a
# restore with -i o into a folder with a default ACL gives each entry the
# backup's ACL, not the one the folder passes on.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
command -v setfacl >/dev/null && command -v getfacl >/dev/null || {
    echo "SKIP: setfacl and getfacl (package acl) are not installed"
    exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelrecover-places.XXXXXX")
trap 'touch "$work/go"; kill -9 "${pid:-}" 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"; umount -l /opt 2>/dev/null || true; umount -l /etc/hosts 2>/dev/null || true' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

src="$work/src"
mkdir -p "$src/sub/deeper"
echo one >"$src/a.txt"
seq 1 2000 >"$src/sub/list.txt"
echo leaf >"$src/sub/deeper/leaf"
setfacl -m u:nobody:r "$src/sub/list.txt"
setfacl -d -m u:nobody:rx "$src/sub/deeper"
run_prog backup "$kelsave" "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/backup.out" >&2; fail "the backup of the fixture failed"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "the backup is not in the catalogue"
cache="$install/tmp/Images"


# The refusals: name | the line | the options. Each runs from an empty folder
# of its own, which stays empty; no absent target is made.
mkdir -p "$work/a-folder"
printf 'not a folder\n' >"$work/a-file"
absent="$work/absent-target"
# A destination longer than a path may be: never cut into another place.
long="$work/long-top/$(printf 'x%.0s' {1..200})"
while [ "${#long}" -lt 5000 ]; do long="$long/$(printf 'y%.0s' {1..200})"; done
refusals=(
    "long-destination|The destination given with -d is longer than 4095 bytes: name a shorter path to recover into.|-d $long"
    "empty-destination|The destination given with -d is empty: name the folder to recover into.|-d"
    "absent-target|A file-based recovery takes -r only with an existing folder: '$absent': No such file or directory.|-r $absent"
    "file-target|A file-based recovery takes -r only with an existing folder: '$work/a-file': Not a directory.|-r $work/a-file"
    "list-device|The list of paths '/dev/null' given with -I is not a file|-I /dev/null -d @"
    "list-folder|The list of paths '$work/a-folder' given with -I is not a file|-I $work/a-folder -d @"
)
listing() { find "$src" -printf '%P %s %T@\n' | sort; }
listing >"$work/src.listing"
for row in "${refusals[@]}"; do
    IFS='|' read -r name line options <<<"$row"
    startcase "refused: $name"
    cwd="$work/cwd-$name"
    dest="$work/out-$name"
    mkdir -p "$cwd"
    read -r -a opts <<<"${options//@/$dest}"
    # -d given last takes the empty argument.
    [ "$name" != empty-destination ] || opts+=("")
    kelrecover_run "$name" "$cwd" "${opts[@]}"
    [ "$status" -eq 255 ] || { tail -n 8 "$work/$name.out" >&2; casefail "exit $status, not 255"; }
    [ "$(grep -cF -- "$line" "$work/$name.out")" -eq 1 ] ||
        { tail -n 8 "$work/$name.out" >&2; casefail "not one line '$line'"; }
    [ -z "$(ls -A "$cwd")" ] || casefail "the refused run wrote '$(ls -A "$cwd" | head -n 3 | xargs)' in its folder"
    [ ! -e "$dest" ] || casefail "the refused run made its destination"
    [ ! -e "$absent" ] || casefail "the refused run made the absent target"
    ! grep -F 'Recovery statistics' "$work/$name.out" ||
        casefail "the refused run printed statistics of a run that did not start"
    listing | cmp -s - "$work/src.listing" || casefail "the refused run changed the backed-up folder"
    [ ! -e "$work/long-top" ] || casefail "the refused run made a part of the long destination"
done

startcase "two restores of one backup at once, its metadata not yet cached"
rm -rf "$cache"
# The first is held in its copy of the backup's metadata into the cache, the
# copy's file made: the first read of the metadata is a look at its header,
# the second the copy's first.
(
    ZQPSTUB_FAULTS="zqp_read(*$id.rec)#2=hold:$work/go" kelrecover_run first "$work" -d "$work/out-first"
    exit "$status"
) &
pid=$!
until [ -e "$work/go.held" ]; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/first.out" >&2; fail "the first restore ended before it was held"; }
    sleep 0.05
done
kelrecover_run second "$work" -d "$work/out-second"
[ "$status" -eq 0 ] || { tail -n 8 "$work/second.out" >&2; casefail "the second restore gave exit $status"; }
touch "$work/go"
s=0
wait "$pid" || s=$?
pid=""
[ "$s" -eq 0 ] || { tail -n 8 "$work/first.out" >&2; casefail "the first restore gave exit $s"; }
compare "$src" "$work/out-first$src" || casefail "the first restore differs from the source"
compare "$src" "$work/out-second$src" || casefail "the second restore differs from the source"
left=$(find "$cache" -name '*.part*' -printf '%f ')
[ -z "$left" ] || casefail "the restores left '$left' in the cache"

startcase "-i o into a folder with a default ACL: each entry has the backup's ACL"
dest="$work/out-acl"
mkdir -p "$dest"
setfacl -d -m u:nobody:rwx -m g::rwx "$dest"
# The folders are there already, made under the default ACL, and a.txt too.
mkdir -p "$dest$src/sub/deeper"
echo changed >"$dest$src/a.txt"
kelrecover_run acl "$work" -i o -d "$dest"
[ "$status" -eq 0 ] || { tail -n 8 "$work/acl.out" >&2; casefail "exit $status"; }
diff <(acls "$src") <(acls "$dest$src") >&2 || casefail "a restored entry's ACL is not the backup's"
compare "$src" "$dest$src" || casefail "the restore differs from the source"

finish "restores go only where they may, both of two at once end whole, and the ACLs are the backup's"
