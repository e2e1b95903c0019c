#!/usr/bin/env bash
# kelsave_restore_test.sh KELSAVE FBBDEMO: backups that kelsave makes come
# back through fbbdemo restore, which recovers them with the file-based
# recovery task over a session to the appliance. The folder of every kind
# (hard links, sparse file, links, FIFO, devices, ACLs, attributes, long
# names, an owner of its own) is backed up full, changed by a table of
# changes and backed up again as an incremental; the newest backup restores
# into a fresh folder equal to the folder as it is now, and the full, named
# by its id, equal to the folder as it was then (diff -r, stat, readlink,
# getfacl, getfattr). A restore into a folder that is not empty, or of a
# backup the appliance lacks, is refused and writes nothing.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
fbbdemo=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-restore
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
# kelsave and the restore's session log in with the same user and password.
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_USER=backup DFA_SI_ZQ_PASSWORD=right
# Size 0, one container per backup: fbbdemo refuses an incremental whose containers roll over.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb
    -a DFA_SI_CONTAINER_SIZE=0)

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    status=0
    (cd "$work" && "$kelsave" "$@") >"$work/$name.out" 2>&1 || status=$?
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault in '$name'"
    fi
}
demo=$fbbdemo
client_folder() {
    local d
    d=$(find "$app/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
    echo "${d#"$app/zq1/su1/"}"
}
idof() { sqlite3 "$catalogue" "select transactionId from tbl_backups where backupLevel = '$1' order by endTime;" | tail -n 1; }

# snapshot SRC NAME: what SRC holds now, kept for a later comparison.
snapshot() {
    local src=$1 name=$2
    cp -a --sparse=always "$src" "$work/$name.tree"
    describe "$src" >"$work/$name.stat"
    acls "$src" >"$work/$name.acl"
    attrs "$src" >"$work/$name.attr"
}
# compare_saved NAME DST: DST holds what the snapshot NAME held.
compare_saved() {
    local name=$1 dst=$2 ok=0
    diff -r --no-dereference -x 'special.*' "$work/$name.tree" "$dst" >"$work/diff.out" 2>&1 || {
        note "diff -r --no-dereference:"
        head -n 20 "$work/diff.out" >&2
        ok=1
    }
    describe "$dst" | diff "$work/$name.stat" - >"$work/stat.diff" || {
        note "stat / readlink / hard links:"
        head -n 30 "$work/stat.diff" >&2
        ok=1
    }
    acls "$dst" | diff "$work/$name.acl" - >"$work/acl.diff" || {
        note "getfacl:"
        head -n 20 "$work/acl.diff" >&2
        ok=1
    }
    attrs "$dst" | diff "$work/$name.attr" - >"$work/attr.diff" || {
        note "getfattr:"
        head -n 20 "$work/attr.diff" >&2
        ok=1
    }
    return $ok
}

src="$work/src"
make_fixture "$src"
long=$(printf 'n%.0s' $(seq 1 250))
printf 'long name\n' >"$src/$long"
mkdir -p "$src/$long.d"
printf 'deep long\n' >"$src/$long.d/$long"
touch -d '2012-05-06 07:08:09' "$src/$long.d" "$src"

startcase "the full backup restores equal to the folder"
kel full "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; fail "the full backup gave exit $status"; }
snapshot "$src" atfull
client=$(client_folder)
[ -n "$client" ] || fail "no client folder on the appliance"
where=(--catalogue "$catalogue" --unit su1 --client "$client")
full=$(idof full)
[ -n "$full" ] || fail "the catalogue names no full backup"
restore_compare "$app/zq1" "$src" restored-full "${where[@]}"
grep -q "The recovery of file-based backup '$full' is completed." "$work/restored-full.out" ||
    casefail "the restore does not say the recovery task completed backup $full"

# The changes between the two backups, one per kind. Each changed entry gets
# a time of its own, so that the incremental sees it changed whatever its
# change detection looks at.
changes=(
    "content:printf 'changed content\n' >'$src/regular'"
    "appended:printf 'more' >>'$src/sub/blocks'"
    "removed file:rm '$src/xattr'"
    "removed folder:rm -r '$src/sub/deeper'"
    "new file:printf 'new\n' >'$src/added'"
    "new folder:mkdir -p '$src/newdir/inner' && printf 'inner\n' >'$src/newdir/inner/file'"
    "renamed:mv '$src/arrow -> x' '$src/renamed'"
    "new ACL:setfacl -m u:nobody:rwx '$src/acl'"
    "new attribute:setfattr -n user.added -v again '$src/empty'"
    "mode:chmod 0600 '$src/sub/hard3'"
    "owner:chown root:root '$src/owned'"
    "link target:ln -sfn hard1 '$src/link.relative'"
    "new hard link:ln '$src/regular' '$src/newdir/regular.link'"
    "sparse grown:printf 'tail' | dd of='$src/sparse' bs=1M seek=80 conv=notrunc status=none"
)
for c in "${changes[@]}"; do
    eval "${c#*:}" || fail "change '${c%%:*}' could not be made"
done
for p in regular sub/blocks added newdir/inner/file newdir/inner newdir renamed acl empty sub/hard3 owned sparse sub; do
    touch -h -d '2020-02-03 04:05:06' "$src/$p"
done
touch -h -d '2020-02-03 04:05:07' "$src/link.relative" "$src"

startcase "the incremental after the changes restores equal to the folder as it is now"
BXR_MAST=1 kel incr "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; fail "the incremental gave exit $status"; }
grep -qE "level: incr, tech: FBB" "$work/incr.out" || casefail "the summary does not name an incremental"
incr=$(idof incr)
[ -n "$incr" ] && [ "$incr" != "$full" ] || fail "the catalogue names no incremental"
restore_compare "$app/zq1" "$src" restored-newest "${where[@]}"
grep -q "The recovery of file-based backup '$incr' is completed." "$work/restored-newest.out" ||
    casefail "the newest restore was not of the incremental $incr"
restore_compare "$app/zq1" "$src" restored-incr "${where[@]}" --backup "$incr"

startcase "the full, named by its id, restores equal to the folder as it was then"
rm -rf "$work/restored-byid"
run restored-byid restore "$app/zq1" "$work/restored-byid" "${where[@]}" --backup "$full"
if [ "$status" -ne 0 ]; then
    tails restored-byid
    casefail "the restore of the full by its id gave exit $status"
else
    compare_saved atfull "$work/restored-byid" || casefail "the full restored differs from the folder as it was"
    [ ! -e "$work/restored-byid/added" ] && [ -e "$work/restored-byid/xattr" ] ||
        casefail "the full holds the incremental's changes"
fi

startcase "refused restores write nothing"
mkdir -p "$work/busy"
printf 'mine\n' >"$work/busy/keep"
run busy restore "$app/zq1" "$work/busy" "${where[@]}"
[ "$status" -ne 0 ] && grep -q "not empty" "$work/busy.err" || casefail "a folder that is not empty was not refused"
[ "$(ls -A "$work/busy")" = keep ] && [ "$(cat "$work/busy/keep")" = mine ] || casefail "the busy folder was changed"
run unknown restore "$app/zq1" "$work/unknown" "${where[@]}" --backup 12345
[ "$status" -ne 0 ] && grep -q "no backup 12345" "$work/unknown.err" || casefail "an unknown id was not refused"
[ ! -e "$work/unknown" ] || casefail "the refused restore made its destination"

startcase "a second incremental counts the container generation on from the first and restores equal"
# generation ID: the generation of the containers in the record database of backup ID on the appliance.
generation() {
    local rec
    rec=$(find "$app/zq1/su1" -path '*/1/2.0/meta_rec/*' -name "$1.rec" | head -n 1)
    # Read as the stand-in serves it: an incremental's file keeps what it shares with its parent's there.
    [ -n "$rec" ] && "$(dirname "$kelsave")/../platform/zqpstub" cat "$rec" >"$work/generation.rec" &&
        sqlite3 "$work/generation.rec" "select max(abs(generation)) from tbl_containers;"
}
printf 'second\n' >>"$src/regular"
touch -h -d '2020-02-03 04:05:08' "$src/regular"
touch -h -d '2020-02-03 04:05:07' "$src"
BXR_MAST=1 kel incr2 "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr2.out" >&2; fail "the second incremental gave exit $status"; }
incr2=$(idof incr)
[ -n "$incr2" ] && [ "$incr2" != "$incr" ] || fail "the catalogue names no second incremental"
g1=$(generation "$incr")
g2=$(generation "$incr2")
[ -n "$g1" ] && [ "$g2" = $((g1 + 1)) ] || casefail "the generations of the incrementals are '$g1' and '$g2'"
restore_compare "$app/zq1" "$src" restored-incr2 "${where[@]}" --backup "$incr2"

finish "kelsave restore round trips passed"
