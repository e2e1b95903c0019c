#!/usr/bin/env bash
# fbbdemo_changes_test.sh FBBDEMO: a table of changes made between a full
# backup and an incremental, each in a folder of its own (content; content of
# the same size with the modification time put back; time only; mode; owner;
# extended attribute added and changed; ACL changed; rename; delete; file
# replaced by a folder; and one left alone). Each change must be in the new
# backup: verify finds no difference in its folder, and its folder restored
# from the incremental equals the source by diff, stat, getfacl and getfattr.
# The host's catalogue names the full and the incremental with their levels.
#
# fbbdemo_changes_test.sh FBBDEMO KELSAVE: the same with kelsave making the
# backups (backupprog_lib.sh).
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-changes.XXXXXX")
trap 'program_cleanup; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
program_setup

src="$work/src"

# case | made before the full | the change (in the case's folder)
cases=(
    "content|printf 'one\n' >f|printf 'two\n' >>f"
    "content, time put back|printf 'aaaa' >f; touch -d '2020-02-02 02:02:02' f|printf 'bbbb' >f; touch -d '2020-02-02 02:02:02' f"
    "time only|printf 'same\n' >f|touch -d '2005-05-05 05:05:05.5' f"
    "mode|printf 'm\n' >f; chmod 0600 f|chmod 0751 f"
    "owner|printf 'o\n' >f|chown nobody:nogroup f"
    "attribute added|printf 'x\n' >f; setfattr -n user.old -v kept f|setfattr -n user.added -v new f"
    "attribute changed|printf 'x\n' >f; setfattr -n user.k -v before f|setfattr -n user.k -v after f"
    "ACL changed|printf 'a\n' >f; setfacl -m u:nobody:r f|setfacl -m u:nobody:rwx,g:nogroup:w f"
    "rename|printf 'r\n' >old|mv old new"
    "delete|printf 'd\n' >f; printf 'stays\n' >g|rm f"
    "file replaced by a folder|printf 'file\n' >x|rm x; mkdir x; printf 'inside\n' >x/inner"
    "unchanged|printf 'u\n' >f; setfattr -n user.k -v v f|true"
)
folder() { printf '%s' "$1" | tr -c 'a-zA-Z0-9\n' '_'; }

mkdir -p "$src"
for row in "${cases[@]}"; do
    IFS='|' read -r name before change <<<"$row"
    mkdir -p "$src/$(folder "$name")"
    (cd "$src/$(folder "$name")" && eval "$before")
done

backup full "$src"
[ "$status" -eq 0 ] || { tails full; fail "full backup gave exit $status"; }
full=$(ssidof full)

# The backup keeps change times in seconds: the changes are made once the
# file system's clock has passed every change time the full backup saw (read
# from the file system, not from a clock), so that each change moves one.
newest=$(find "$src" -printf '%C@\n' | cut -d. -f1 | sort -n | tail -1)
while :; do
    : >"$work/clockprobe"
    [ "$(stat -c %Z "$work/clockprobe")" -gt "$newest" ] && break
    sleep 0.05
done

for row in "${cases[@]}"; do
    IFS='|' read -r name before change <<<"$row"
    (cd "$src/$(folder "$name")" && eval "$change")
done

backup incr "$src" --incremental
[ "$status" -eq 0 ] || { tails incr; fail "incremental gave exit $status"; }
incr=$(ssidof incr)
builds_on incr "$full" || fail "the incremental does not build on the full"
if [ "$program" = fbbdemo ]; then
    grep -q ', failed 0$' "$work/incr.out" || fail "files failed: $(countsof incr)"
else
    grep -q "Summary: Total assets: 1, successful: 1, unsuccessful: 0" "$work/incr.out" "$work/incr.err" ||
        fail "the incremental's summary is not one successful asset"
fi
mapfile -t rows < <(catalogue_rows)
[ "${#rows[@]}" -eq 2 ] && [ "${rows[0]}" = "$src|full|$full" ] && [ "${rows[1]}" = "$src|incr|$incr" ] ||
    fail "the catalogue holds '${rows[*]}', not the full $full and the incremental $incr of $src"

run verify verify "$src" "$app"
[ "$status" -le 1 ] || { tails verify; fail "verify could not read the incremental (exit $status)"; }
rm -rf "$work/restored"
run restore restore "$app" "$work/restored"
restored=$status
[ "$restored" -eq 0 ] || tails restore

for row in "${cases[@]}"; do
    IFS='|' read -r name before change <<<"$row"
    startcase "$name"
    f=$(folder "$name")
    if grep "^differs: $f/" "$work/verify.out" >&2; then casefail "verify finds the backup differs"; fi
    if [ "$restored" -ne 0 ]; then
        casefail "no restore to compare (exit $restored)"
    elif [ ! -d "$work/restored/$f" ]; then
        casefail "its folder is not restored"
    else
        compare "$src/$f" "$work/restored/$f" || casefail "restored from the incremental, it differs from the source"
    fi
done

finish "$program: every change between a full and an incremental is in the incremental"
