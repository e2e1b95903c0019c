#!/usr/bin/env bash
# fbbdemo_verify_test.sh FBBDEMO: what verify compares and how the readers
# name and count a backup. A table of changes made to a copy of a backed-up
# fixture (mode, owner, time, ACL, attribute, link target, a link's own time,
# device numbers, content, kind): verify exits 1 and names each change by its
# kind, and nothing else. verify and restore count the same entries ("1
# entry" for a folder alone). backups lists every backup with its level and
# whether it is complete, or why not; list and verify read the backup
# --backup names. An incremental over a folder holding one empty folder warns
# of nothing and restores equal. A temporary folder with no space left makes
# no backup damaged: verify still finds it intact.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
make_fixture "$src"
run full backup "$src" "$app"
[ "$status" -eq 0 ] || { tails full; fail "full backup gave exit $status"; }
full=$(ssidof full)

startcase "verify and restore count the same entries"
run verify verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify; casefail "verify of the unchanged source gave exit $status"; }
restore_compare "$app" "$src" restored || true
counted=$(sed -n 's/^verified: \([0-9]*\) entries equal$/\1/p' "$work/verify.out")
restored=$(sed -n 's/^restored \([0-9]*\) entries .*/\1/p' "$work/restored.out")
# Every entry but the socket, the folder itself included.
expected=$(find "$src" ! -type s -printf . | wc -c)
[ "$counted" = "$expected" ] || casefail "verify counted '$counted' entries, the folder holds $expected"
[ "$restored" = "$expected" ] || casefail "restore counted '$restored' entries, the folder holds $expected"

startcase "a folder alone is 1 entry"
mkdir "$work/alone"
run alonefull backup "$work/alone" "$work/aloneapp"
[ "$status" -eq 0 ] || { tails alonefull; fail "backup of an empty folder gave exit $status"; }
run aloneverify verify "$work/alone" "$work/aloneapp"
grep -qx 'verified: 1 entry equal' "$work/aloneverify.out" || { tails aloneverify; casefail "verify of a folder alone"; }
run alonerestore restore "$work/aloneapp" "$work/alonerestored"
grep -q '^restored 1 entry (0 bytes of data) into ' "$work/alonerestore.out" ||
    { tails alonerestore; casefail "restore of a folder alone"; }

# entry | the change, in a copy of the source | what verify must name
cases=(
    "regular|chmod 0600 regular|(mode)"
    "owned|chown root:root owned|(owner)"
    "regular|touch -d '2003-03-03 03:03:03' regular|(modification time)"
    "acl|setfacl -m u:nobody:rw acl|(ACL)"
    "sub|setfacl -m u:nobody:r sub|(ACL)"
    "xattr|setfattr -n user.note -v changed xattr|(extended attributes)"
    "sub|setfattr -x user.folder sub|(extended attributes)"
    "sub/deeper/leaf|chmod 0755 sub/deeper/leaf|(mode)"
    "link.relative|touch -h -d '2012-12-12 12:12:12' link.relative|(modification time)"
    "link.dangling|t=\$(stat -c %Y link.dangling); ln -sfn elsewhere link.dangling; touch -h -d @\$t link.dangling|(link target no/such/target in the backup, elsewhere on disk)"
    "special.chr|t=\$(stat -c %Y special.chr); rm special.chr; mknod special.chr c 1 5; touch -d @\$t special.chr|(device numbers)"
    "regular|t=\$(stat -c %Y regular); printf 'regular File\n' >regular; touch -d @\$t regular|(content)"
    "empty|rm empty; mkdir empty|(not a file on disk)"
    ".|chmod 0701 .|(mode)"
)
for row in "${cases[@]}"; do
    IFS='|' read -r entry change kind <<<"$row"
    startcase "$entry: $change"
    copy="$work/copy"
    rm -rf "$copy"
    cp -a "$src" "$copy"
    # The entry's folder keeps its time: only the entry changes.
    folder=$(dirname "$copy/$entry")
    [ "$entry" = . ] && folder=$copy
    before=$(stat -c %Y "$folder")
    (cd "$copy" && eval "$change")
    [ "$entry" = . ] || touch -d "@$before" "$folder"
    run case verify "$copy" "$app"
    [ "$status" -eq 1 ] || casefail "verify gave exit $status, not 1"
    printf -v line 'differs: %s %s' "$entry" "$kind"
    grep -qxF "$line" "$work/case.out" || { tails case; casefail "no line '$line'"; }
    others=$(grep -vxF "$line" "$work/case.out" || true)
    [ -z "$others" ] || casefail "verify named more: $others"
done

startcase "backups, and list and verify of a named backup"
printf 'changed\n' >"$src/regular"
run incr backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr; fail "incremental gave exit $status"; }
incr=$(ssidof incr)
mkdir "$work/other"
printf 'x\n' >"$work/other/x"
run cut backup "$work/other" "$app"
[ "$status" -eq 0 ] || { tails cut; fail "backup of another folder gave exit $status"; }
cut=$(ssidof cut)
container=$(find "$app/demo" -name "$cut.ss")
truncate -s -100 "$container"
run backups backups "$app"
[ "$status" -eq 0 ] || { tails backups; casefail "backups gave exit $status"; }
# The start shown is the second the id was made in (an id is seconds and a digit).
began() { date -d "@$(($1 / 10))" '+%Y-%m-%d %H:%M:%S'; }
for expect in "$full +full +$(began "$full") .* complete" "$incr +incr +$(began "$incr") .* complete" \
    "$cut +full .* not complete: container '$container' holds [0-9]+ bytes, not the [0-9]+ its backup committed"; do
    grep -qE "^$expect\$" "$work/backups.out" || { cat "$work/backups.out" >&2; casefail "no line '$expect'"; }
done
[ "$(wc -l <"$work/backups.out")" -eq 4 ] || casefail "backups lists more than a heading and three backups"
run listfull list "$app" --backup "$full"
run listincr list "$app" --backup "$incr"
sum=$(printf 'regular file\n' | sha1sum | cut -d' ' -f1)
grep -qE "^f +13  $sum  regular\$" "$work/listfull.out" || casefail "list --backup $full misses the old file"
sum=$(printf 'changed\n' | sha1sum | cut -d' ' -f1)
grep -qE "^f +8  $sum  regular\$" "$work/listincr.out" || casefail "list --backup $incr misses the new file"
run verifyfull verify "$src" "$app" --backup "$full"
[ "$status" -eq 1 ] || casefail "verify --backup $full of the changed source gave exit $status"
grep -qx 'differs: regular (content, modification time)' "$work/verifyfull.out" ||
    { tails verifyfull; casefail "verify --backup $full does not name the change"; }
run verifyincr verify "$src" "$app" --backup "$incr"
[ "$status" -eq 0 ] || { tails verifyincr; casefail "verify --backup $incr gave exit $status"; }
for args in "list $app --backup 123" "list $app --backup $cut" "verify $src $app --backup abc"; do
    # shellcheck disable=SC2086
    run refused $args
    [ "$status" -eq 2 ] || casefail "'$args' gave exit $status, not 2"
    [ ! -s "$work/refused.out" ] || casefail "'$args' printed a listing"
done

startcase "an incremental over a folder holding one empty folder"
mkdir -p "$work/nest/d/e"
find "$work/nest" -exec touch -d '2020-01-01 00:00:00' {} +
run nestfull backup "$work/nest" "$work/nestapp"
[ "$status" -eq 0 ] || { tails nestfull; fail "full backup gave exit $status"; }
run nestincr backup "$work/nest" "$work/nestapp" --incremental
[ "$status" -eq 0 ] || { tails nestincr; casefail "incremental gave exit $status"; }
! grep -q 'Warning' "$work/nestincr.out" || casefail "the incremental warned: $(grep Warning "$work/nestincr.out")"
grep -q 'Command completed (exit code 0: success)$' "$work/nestincr.out" ||
    casefail "the incremental did not end without warnings"
restore_compare "$work/nestapp" "$work/nest" nestrestored || true

startcase "a full temporary folder makes no backup damaged"
# verify reads a backup's index from a private copy in TMPDIR: one that
# cannot be written there is read in memory, and the backup is intact.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    mkdir "$work/fulltmp"
    status=0
    unshare -m --propagation private sh -c 'mount -t tmpfs -o size=64k tmpfs "$1" || exit 3
        dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || :
        TMPDIR=$1 exec "$2" verify "$3" "$4"' sh "$work/fulltmp" "$demo" "$work/nest" "$work/nestapp" \
        >"$work/fulltmp.out" 2>"$work/fulltmp.err" || status=$?
    sanitizer_check fulltmp
    [ "$status" -eq 0 ] || { tails fulltmp; casefail "verify with a full TMPDIR gave exit $status"; }
    grep -qx 'verified: 3 entries equal' "$work/fulltmp.out" || { tails fulltmp; casefail "verify with a full TMPDIR"; }
else
    note "not root or no mount namespace: the full TMPDIR case is skipped"
fi

finish "verify, backups and counts: all checks passed"
