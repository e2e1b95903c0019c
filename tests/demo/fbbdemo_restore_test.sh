#!/usr/bin/env bash
# fbbdemo_restore_test.sh FBBDEMO: a fixture with one entry of every kind the
# backup stores is backed up (full, then an incremental after a change) and
# restored into a fresh folder each time; the restored folder must equal the
# source by diff, ACLs, extended attributes, stat (type, mode, owner, times,
# link count, device numbers, allocated blocks of the sparse file) and link
# texts. Restore also refuses a folder that is not empty (unless told
# otherwise), a backup id the appliance lacks and a damaged backup. Every
# run has a TMPDIR of its own, which each leaves empty, refused or not.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_restore.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
tree="$work/tree"
appliance="$work/appliance"

# Kinds the backup does not store yet on this branch: they are left out of the
# fixture and named as waiting. Each is switched on (removed from this list)
# once the backup stores it; its comparisons below are already in place.
waiting=${FBBDEMO_RESTORE_WAITING-""}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# What a run left in TMPDIR fails the test.
clean() {
    [ -z "$(ls -A "$TMPDIR")" ] || { ls -lA "$TMPDIR"; fail "$1: left in the temporary folder"; }
}
on() { [[ " $waiting " != *" $1 "* ]]; }
for k in symlinks fifo devices hardlinks; do on $k || echo "waiting: $k (not stored by the backup yet)"; done
root=0
[ "$(id -u)" -eq 0 ] && root=1

# ---- the fixture ----
mkdir -p "$tree/nested/a/b/c" "$tree/empty dir" "$tree/acl dir"
printf 'hello\n' >"$tree/plain"
: >"$tree/empty"
head -c 300000 /dev/urandom >"$tree/nested/a/b/c/random"
printf 'deep\n' >"$tree/nested/a/deep"
printf 'line feed\n' >"$tree/line
feed"
printf 'exec\n' >"$tree/tool"
chmod 0755 "$tree/tool"
chmod 0640 "$tree/plain"
chmod 0600 "$tree/nested/a/deep"
chmod 0750 "$tree/nested/a"
chmod 2775 "$tree/empty dir"
setfattr -n user.tag -v hello "$tree/plain"
setfattr -n user.other -v "two words" "$tree/nested/a"
setfacl -m u:nobody:r-x,g:nogroup:r-- "$tree/tool"
setfacl -m u:nobody:rwx -d -m u:nobody:r-x "$tree/acl dir"
if [ "$root" -eq 1 ]; then
    chown nobody:nogroup "$tree/plain" "$tree/empty dir"
    chown nobody "$tree/nested/a/deep"
else
    echo "skipped: owners other than the caller need root"
fi
# A sparse file: three small writes in 64 MiB.
dd if=/dev/urandom of="$tree/sparse" bs=4096 count=1 conv=notrunc status=none
dd if=/dev/urandom of="$tree/sparse" bs=4096 count=1 seek=8000 conv=notrunc status=none
dd if=/dev/urandom of="$tree/sparse" bs=4096 count=1 seek=16383 conv=notrunc status=none
if on symlinks; then
    ln -s plain "$tree/relative"
    ln -s ../../plain "$tree/nested/a/up"
    ln -s /etc/hostname "$tree/absolute"
    ln -s no-such-entry "$tree/dangling"
fi
on fifo && mkfifo -m 0620 "$tree/fifo"
if on devices; then
    if [ "$root" -eq 1 ]; then
        mknod -m 0640 "$tree/char" c 1 3
        mknod -m 0600 "$tree/block" b 7 200
    else
        echo "skipped: device nodes need root"
    fi
fi
if on hardlinks; then
    printf 'shared\n' >"$tree/first"
    ln "$tree/first" "$tree/nested/second"
    ln "$tree/first" "$tree/third"
fi
# Times last.
find "$tree" -depth -exec touch -h -m -d '2021-03-04 05:06:07' {} + \
    -exec touch -h -a -d '2021-05-06 07:08:09' {} +

# ---- comparisons ----
# One line per entry: type, mode, owner, link count, device numbers, and the
# modification time (a link's own as well). Access times are
# left out: the backup reads a file before it takes its times, so the stored
# access time is the backup's own.
statlines() {
    (cd "$1" && find . -print0 | sort -z | while IFS= read -r -d '' p; do
        line=$(stat -c '%F %a %u:%g %h %t:%T' -- "$p")
        case $(stat -c %F -- "$p") in
        "symbolic link") line="$line m$(stat -c %Y -- "$p") -> $(readlink -- "$p")" ;;
        *) line="$line m$(stat -c %Y -- "$p")" ;;
        esac
        printf '%q %s\n' "$p" "$line"
    done)
}
# The restore is compared with the stat lines taken just before the backup.
compare() {
    local label=$1 got=$2 before=$3
    # diff names every FIFO and device as differing even when both are the
    # same kind; the stat lines compare those.
    diff -r --no-dereference "$tree" "$got" 2>&1 |
        grep -Ev '^File .* is a (fifo|character special file|block special file) while file .* is a \1$' \
            >"$work/diff.out" || true
    [ ! -s "$work/diff.out" ] || { cat "$work/diff.out"; fail "$label: diff -r"; }
    # Per path in name order: -R lists in the order the folder happens to hold.
    (cd "$tree" && find . -print0 | sort -z | xargs -0 getfacl -P -p 2>/dev/null) >"$work/acl.src"
    (cd "$got" && find . -print0 | sort -z | xargs -0 getfacl -P -p 2>/dev/null) >"$work/acl.got"
    diff "$work/acl.src" "$work/acl.got" || fail "$label: ACLs"
    (cd "$tree" && find . -print0 | sort -z | xargs -0 getfattr -d -h 2>/dev/null) >"$work/xattr.src"
    (cd "$got" && find . -print0 | sort -z | xargs -0 getfattr -d -h 2>/dev/null) >"$work/xattr.got"
    diff "$work/xattr.src" "$work/xattr.got" || fail "$label: extended attributes"
    grep -q 'user.tag="hello"' "$work/xattr.got" || fail "$label: the fixture's attribute is not there"
    statlines "$got" >"$work/stat.got"
    diff "$before" "$work/stat.got" || fail "$label: stat"
    # Holes come back as holes: the sparse file holds far fewer blocks than its size.
    blocks=$(stat -c %b "$got/sparse")
    [ "$blocks" -le $(($(stat -c %b "$tree/sparse") + 64)) ] || fail "$label: the sparse file takes $blocks blocks"
    if on hardlinks; then
        [ "$(stat -c %i "$got/first")" = "$(stat -c %i "$got/nested/second")" ] &&
            [ "$(stat -c %i "$got/first")" = "$(stat -c %i "$got/third")" ] || fail "$label: hard links"
    fi
}

statlines "$tree" >"$work/stat.full"
"$demo" backup "$tree" "$appliance" >"$work/full.out" 2>&1 || { cat "$work/full.out"; fail "full backup"; }
full=$(sed -n 's/^backup \([0-9]*\) .*/\1/p' "$work/full.out")
[ -n "$full" ] || { cat "$work/full.out"; fail "no backup id"; }
"$demo" restore "$appliance" "$work/r1" >"$work/r1.out" 2>&1 || { cat "$work/r1.out"; fail "restore of the full"; }
grep -q '^restored ' "$work/r1.out" || fail "restore has no closing line"
compare "full" "$work/r1" "$work/stat.full"
clean "restore of the full"

# A change, an incremental, and its restore: the new content and attribute come back.
printf 'changed\n' >>"$tree/nested/a/deep"
setfattr -n user.added -v new "$tree/nested/a/b/c/random"
mkdir "$tree/new dir"
printf 'new\n' >"$tree/new dir/new file"
touch -h -m -d '2022-01-01 00:00:00' "$tree/nested/a/deep" "$tree/new dir/new file" "$tree/new dir" \
    "$tree/nested/a/b/c/random" "$tree/nested/a" "$tree"
touch -h -a -d '2022-02-02 00:00:00' "$tree/nested/a/deep" "$tree/new dir/new file" "$tree/nested/a/b/c/random"
statlines "$tree" >"$work/stat.incr"
"$demo" backup "$tree" "$appliance" --incremental >"$work/incr.out" 2>&1 || { cat "$work/incr.out"; fail "incremental"; }
incr=$(sed -n 's/^backup \([0-9]*\) .*/\1/p' "$work/incr.out")
"$demo" restore "$appliance" "$work/r2" >"$work/r2.out" 2>&1 || { cat "$work/r2.out"; fail "restore of the incremental"; }
compare "incremental" "$work/r2" "$work/stat.incr"

# The full backup by its id gives back the first content.
"$demo" restore "$appliance" "$work/r3" --backup "$full" >"$work/r3.out" 2>&1 ||
    { cat "$work/r3.out"; fail "restore of the full by id"; }
[ "$(cat "$work/r3/nested/a/deep")" = "deep" ] || fail "the full by id holds the changed content"

# Refusals: exit non-zero, say why, write nothing.
refused() {
    local label=$1 pattern=$2
    shift 2
    status=0
    "$demo" restore "$@" >"$work/refused.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || { cat "$work/refused.out"; fail "$label: exit 0"; }
    grep -q "$pattern" "$work/refused.out" || { cat "$work/refused.out"; fail "$label: no reason given"; }
    clean "$label"
}
mkdir "$work/busy"
printf 'mine\n' >"$work/busy/keep"
refused "non-empty destination" "not empty" "$appliance" "$work/busy"
[ "$(ls -A "$work/busy")" = "keep" ] && [ "$(cat "$work/busy/keep")" = "mine" ] || fail "the busy folder was changed"
"$demo" restore "$appliance" "$work/busy" --into-existing >"$work/into.out" 2>&1 ||
    { cat "$work/into.out"; fail "restore into an existing folder"; }
cmp "$tree/plain" "$work/busy/plain" || fail "into an existing folder: content"
[ "$(cat "$work/busy/keep")" = "mine" ] || fail "into an existing folder: its own file changed"
# Over a restore of the same backup: the same entries, no name of the
# restore's own left beside them (hard links are relinked in place).
"$demo" restore "$appliance" "$work/r2" --into-existing >"$work/again.out" 2>&1 ||
    { cat "$work/again.out"; fail "a second restore into the same folder"; }
compare "again into the same folder" "$work/r2" "$work/stat.incr"
[ -z "$(find "$work/r2" -name '.restbase-*')" ] || { find "$work/r2" -name '.restbase-*'; fail "a temporary name stays"; }
# A refused restore makes no destination: the arguments and the backup are
# checked first.
refused "unknown backup id" "no backup 12345" "$appliance" "$work/r4" --backup 12345
refused "unknown flag" "does not take" "$appliance" "$work/r5" --force
refused "backup id that is no number" "not a backup id" "$appliance" "$work/r6" --backup abc
refused "missing appliance" "no complete backup" "$work/no-appliance" "$work/r7"
for made in r4 r5 r6 r7; do [ ! -e "$work/$made" ] || fail "the refused restore made $made"; done
: >"$work/afile"
refused "destination is a file" "not a folder" "$appliance" "$work/afile"

# Damage to the incremental's container: its restore ends non-zero having
# written nothing, and the full backup beside it still restores whole. The
# bytes are changed where the stand-in stores them.
stored="$(dirname "$demo")/../platform/zqpstub"
damage() {
    local how=$1 container=$2 size
    size=$(stat -c %s "$container")
    case $how in
    flipped-data) printf '\xff\x00\xff\x00\xff\x00\xff\x00' | "$stored" write "$container" $((size / 2)) ;;
    flipped-head) printf '\xff\x00\xff\x00\xff\x00\xff\x00' | "$stored" write "$container" 600 ;;
    cut-half) truncate -s $((size / 2)) "$container" ;;
    cut-tail) truncate -s $((size - 16)) "$container" ;;
    esac
}
for how in flipped-data flipped-head cut-half cut-tail; do
    case $how in
    flipped-*) on damage || { echo "waiting: $how (the reader's damage checks)"; continue; } ;;
    cut-tail) on partial || { echo "waiting: $how (the reader's completeness check)"; continue; } ;;
    esac
    damaged="$work/damaged-$how"
    cp -a "$appliance" "$damaged"
    # The newest container by name: save set ids grow with time.
    damage "$how" "$(find "$damaged/demo" -name '*.ss' -printf '%f\t%p\n' | sort | tail -1 | cut -f2)"
    # Named, the damaged backup is refused; unnamed, the newest complete backup
    # is restored, which a cut one is not.
    refused "$how" "backup $incr" "$damaged" "$work/r-$how" --backup "$incr"
    [ ! -e "$work/r-$how" ] || fail "$how: the refused restore made its destination"
    refused "$how, newest" "damaged" "$damaged" "$work/rn-$how"
    [ ! -e "$work/rn-$how" ] || fail "$how: the refused restore of the newest made its destination"
    "$demo" restore "$damaged" "$work/r-$how-full" --backup "$full" >"$work/rf.out" 2>&1 ||
        { cat "$work/rf.out"; fail "$how: the full backup beside it does not restore"; }
    [ "$(cat "$work/r-$how-full/nested/a/deep")" = "deep" ] || fail "$how: the full backup's content"
done
# A cut or overwritten file index: the backup is refused, nothing is restored
# and its copy does not stay behind.
for how in cut-index zeroed-index; do
    damaged="$work/damaged-$how"
    cp -a "$appliance" "$damaged"
    index=$(find "$damaged/demo" -name "$incr.rec")
    [ -n "$index" ] || fail "$how: no metadata file of $incr"
    case $how in
    cut-index) truncate -s $(($(stat -c %s "$index") / 2)) "$index" ;;
    zeroed-index) head -c "$(stat -c %s "$index")" /dev/zero | "$stored" write "$index" 0 ;;
    esac
    refused "$how" "backup $incr" "$damaged" "$work/r-$how" --backup "$incr"
    [ ! -e "$work/r-$how" ] || fail "$how: the refused restore made its destination"
done
clean "the whole test"
echo "fbbdemo restore: full, incremental and by id restored equal; refusals hold"
