#!/usr/bin/env bash
# kelrecover_userlinks_test.sh KELSAVE KELRECOVER: root's restore goes through
# no link an ordinary user made. Root backs up the folder of uid 1234; the user
# then puts a link to a root-only folder where the folder (or a -d destination
# the user owns) was. Every restore road, in place (-I of a file, of a folder,
# of the asset's root, with and without -i o) and into -d, refuses the entry,
# names the link and its owner once, and ends non-zero; the root-only folder keeps
# every owner, mode and byte. The same while the user swaps the folder and the
# link to and fro during the restores. A link root owns on the way is still
# followed, in place and in -d; and an in-place restore of the asset's root
# beside the folder it keeps puts its copy beside it, not inside.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1; the user's folders lie in a folder of its own
# below /tmp, which the user can reach wherever the clone is.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setpriv sqlite3
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_workdir kelrecover-userlinks
base=$(mktemp -d /tmp/kelrecover-userlinks.XXXXXX)
swapper=""
trap '[ -z "$swapper" ] || kill "$swapper" 2>/dev/null || true; rm -rf "$base"; kelsave_cleanup' EXIT
chmod 0755 "$base"
kelsave_install
kelsave_appliance_env
user=(setpriv --reuid=1234 --regid=1234 --clear-groups)

home="$base/home/u"
h="$home/h"
secret="$base/secret"
# The user's folder, all the user's own.
mkdir -p "$h/d"
printf 'the user file\n' >"$h/f1"
printf 'the user file in d\n' >"$h/d/f2"
chown -R 1234:1234 "$base/home"
# Root's folder, which only root may enter.
mkdir -p "$secret/d"
printf 'root only\n' >"$secret/f1"
printf 'root only in d\n' >"$secret/d/f2"
chmod 0600 "$secret/f1" "$secret/d/f2"
chmod 0700 "$secret" "$secret/d"
# Owner, mode, size and bytes of every entry of root's folder, itself included.
rootstate() {
    find "$secret" -printf '%P %u:%g %m %s\n' | sort
    find "$secret" -type f -exec md5sum {} + | sort
}
rootstate >"$work/secret.before"

kelsave_backup full "${target[@]}" "$h"
[ -n "$id" ] || fail "the backup of the user's folder made no backup"

# The user's link in place of the folder (or of the destination): user_link PATH.
user_link() { "${user[@]}" sh -c 'rm -rf "$1" && ln -s "$2" "$1"' sh "$1" "$secret"; }
refusal="is a symbolic link owned by uid 1234: not followed; the entry is not restored."

# case | entry listed (below h; . for h itself, empty for the whole backup) | options | the link
cases=(
    "in place, a file, -i o|f1|-i o|$h"
    "in place, a file, renamed beside|f1||$h"
    "in place, a folder, -i o|d|-i o|$h"
    "in place, the asset's root, -i o|.|-i o|$h"
    "into -d, the destination the user owns|||$home/out"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case entry options link <<<"$row"
    startcase "$case"
    name=$(printf '%s' "$case" | tr -c 'a-z0-9' '-')
    [ "$link" = "$h" ] || "${user[@]}" mkdir -p "$link"
    user_link "$link"
    read -r -a opts <<<"$options"
    if [ -n "$entry" ]; then
        printf '%s\n' "$h/$entry" | sed 's|/\.$||' >"$work/$name.list"
        opts+=(-I "$work/$name.list")
    fi
    [ "$link" = "$h" ] || opts+=(-d "$link")
    kelrecover_run "$name" "$work" "${opts[@]}"
    [ "$status" -ne 0 ] || casefail "the restore through the user's link ended 0"
    said=$(grep -cF -- "'$link' $refusal" "$work/$name.out" || true)
    [ "$said" -ge 1 ] ||
        { tail -n 8 "$work/$name.out" >&2; casefail "no line names the user's link '$link' and refuses it"; }
    [ "$said" -le 1 ] || casefail "the refusal of the user's link '$link' is said $said times"
    rootstate | cmp -s - "$work/secret.before" ||
        { rootstate | diff "$work/secret.before" - >&2 || true; casefail "root's folder changed"; }
    [ -L "$link" ] || casefail "the user's link was replaced"
done

startcase "in place, the user swapping the folder and the link while the restores run"
# The user's own folder again, then to and fro between it and the link.
"${user[@]}" sh -c 'rm -rf "$1" && mkdir -p "$1/d" && echo x >"$1/f1"' sh "$h"
"${user[@]}" bash -c 'while :; do
    mv -T "$1" "$1.real" 2>/dev/null; ln -s "$2" "$1" 2>/dev/null
    rm -f "$1" 2>/dev/null; mv -T "$1.real" "$1" 2>/dev/null
done' sh "$h" "$secret" &
swapper=$!
printf '%s\n' "$h" >"$work/swap.list"
for i in 1 2 3 4 5 6; do
    kelrecover_run "swap-$i" "$work" -I "$work/swap.list" -i o
    case "$status" in 0 | 1 | 255) ;; *) casefail "restore $i during the swaps ended $status" ;; esac
done
kill "$swapper" 2>/dev/null || true
wait "$swapper" 2>/dev/null || true
swapper=""
rootstate | cmp -s - "$work/secret.before" ||
    { rootstate | diff "$work/secret.before" - >&2 || true; casefail "root's folder changed during the swaps"; }
[ -z "$(find "$secret" -user 1234 -o -group 1234 | head -n 1)" ] || casefail "an entry of root's folder is the user's"

# A link root made on the way is followed: in place below it, and as the destination.
startcase "a link root owns is followed: in place and as the destination"
mkdir -p "$base/srv/var/data"
ln -s srv/var "$base/var"
printf 'kept under the link\n' >"$base/srv/var/data/f"
kelsave_backup through "${target[@]}" "$base/var/data"
printf 'changed\n' >"$base/srv/var/data/f"
printf '%s\n' "$base/var/data/f" >"$work/through.list"
kelrecover_run through-inplace "$work" -I "$work/through.list" -i o
[ "$status" -eq 0 ] || { tail -n 8 "$work/through-inplace.out" >&2; casefail "the in-place restore through root's link ended $status"; }
[ "$(cat "$base/srv/var/data/f")" = "kept under the link" ] || casefail "the file under root's link was not restored"
[ -L "$base/var" ] || casefail "root's link was replaced"
mkdir -p "$base/real-out"
ln -s real-out "$base/out-link"
kelrecover_run through-dest "$work" -d "$base/out-link"
[ "$status" -eq 0 ] || { tail -n 8 "$work/through-dest.out" >&2; casefail "the restore into root's link ended $status"; }
[ "$(cat "$base/real-out$base/var/data/f" 2>/dev/null)" = "kept under the link" ] ||
    { find "$base/real-out" >&2; casefail "the restore into root's link did not write under its folder"; }

startcase "in place, the asset's root kept: its copy goes beside it"
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$h'")
rm -rf "$h" "$h".* "$h"-*
"${user[@]}" sh -c 'mkdir -p "$1/d" && echo "the user file" >"$1/f1"' sh "$h"
printf '%s\n' "$h" >"$work/root.list"
kelrecover_run root-beside "$work" -I "$work/root.list"
[ "$status" -eq 0 ] || { tail -n 8 "$work/root-beside.out" >&2; casefail "the restore of the asset's root ended $status"; }
copies=("$h"-*)
[ "${#copies[@]}" -eq 1 ] && [ -d "${copies[0]}" ] ||
    { find "$home" >&2; casefail "no one copy of the folder beside it"; }
[ "$(cat "${copies[0]}/d/f2" 2>/dev/null)" = "the user file in d" ] || casefail "the copy beside does not hold the backup"
[ -z "$(find "$h" -mindepth 1 -name 'h-*' | head -n 1)" ] || casefail "a copy went inside the folder"
[ "$(find "$h" | wc -l)" -eq 3 ] || { find "$h" >&2; casefail "the kept folder changed"; }

finish "kelrecover: no restore went through a link an ordinary user made"
