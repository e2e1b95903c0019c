#!/usr/bin/env bash
# fbbdemo_moved_test.sh FBBDEMO: files grown, shrunk, added and removed in
# several folders between a full backup and an incremental, on the demo's
# defaults (one container a backup). Every unchanged file after a grown one
# lies further on in the incremental's container: its row in the metadata
# file gets its new offset, and its other columns (its text but for the access
# time and the run's generation) stay; only the changed files' rows change. Both
# backups restore equal to the folder as it was (diff -r, stat, readlink,
# getfacl, getfattr), and verify finds the incremental equal. A second
# incremental after another file grew moves the rows again: they keep every
# column but the offset; all three backups restore equal. Then a chain of
# incrementals of a folder of files of one size and time: files renamed,
# added, removed and swapped, the same walk again, and a walk from rows that
# hold each other's names; each reads what changed only and restores equal
# to the folder as it was when it ran. Last, a chain of incrementals in which
# about 1 % of a folder's files grow, shrink, are added or removed: each
# reads and rewrites the changed files' rows only, and restores equal.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in sqlite3 setfacl getfacl setfattr getfattr; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-moved.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
for d in a b c d; do
    mkdir -p "$src/$d"
    for i in $(seq 1 40); do head -c $((i * 53)) /dev/urandom >"$src/$d/f$i"; done
done
ln -s f1 "$src/b/link"
setfacl -m u:nobody:r-- "$src/c/f2"
setfattr -n user.note -v kept "$src/d/f3"
chmod 0640 "$src/d/f4"

# filerows FILE: each regular file's path id, offset and other stored columns,
# one line a file, by path id. Left out of its text: the access time (a read
# may move it; the row is then written again) and the run's generation above
# the three bits of its change state (a row written again carries its own).
filerows() {
    sqlite3 "$1" "select r.id, o.offset, s.hash || ' ' || replace(s.metadata, substr(s.metadata,
        instr(s.metadata, '\"accessTime\"'), instr(substr(s.metadata, instr(s.metadata, '\"accessTime\"') + 14),
        '\"') + 14), '') || ' ' || s.size || ' ' || s.header_size || ' ' || s.footer_size || ' ' ||
        s.coverage_size || ' ' || s.checksum || ' ' || s.container_id from tbl_file_idx_records r join
        tbl_file_idx_offsets o using(rec_index) join tbl_file_idx_stats s using(rec_index) where r.is_folder = 0
        and instr(s.metadata, '\"mode\":\"33') > 0 order by r.id;" |
        awk '{ if (match($0, /"stateChange":"[0-9]+"/)) {
                   v = substr($0, RSTART + 15, RLENGTH - 16)
                   $0 = substr($0, 1, RSTART - 1) "\"stateChange\":\"" (v % 8) "\"" substr($0, RSTART + RLENGTH)
               }
               print }'
}
# comparerows OLD NEW: of the files in both lists of filerows, how many moved
# and kept every other column (moved), and how many changed besides (rewritten).
comparerows() {
    LC_ALL=C join -t '|' "$1" "$2" >"$work/rows-both"
    moved=$(awk -F'|' '$2 != $4 && $3 == $5' "$work/rows-both" | wc -l)
    rewritten=$(awk -F'|' '$3 != $5' "$work/rows-both" | wc -l)
}
# cached ID: the agent's cached copy of backup ID's metadata file.
cached() { find "$app/.agent/tmp" -name "$1.rec" | head -n 1; }

# passed NEWEST: returns once the file system's clock (read from a file's
# change time) has passed the second NEWEST. The backup keeps change times in
# seconds: an entry changed in the second a backup began is read again by the
# next one whatever it holds.
passed() {
    while :; do
        : >"$work/clockprobe"
        [ "$(stat -c %Z "$work/clockprobe")" -gt "$1" ] && break
        sleep 0.05
    done
}

startcase "a full, then files grown, shrunk, added and removed in several folders, and an incremental"
passed "$(find "$src" -printf '%C@\n' | cut -d. -f1 | sort -n | tail -1)"
run full backup "$src" "$app"
[ "$status" -eq 0 ] || { tails full; fail "the full backup gave exit $status"; }
full=$(ssidof full)
cp "$(cached "$full")" "$work/full.rec" || fail "the agent keeps no copy of the full's metadata file"
cp -a "$src" "$work/at-full"
passed "$(stat -c %Z "$work/clockprobe")"
printf 'grown by a line\n' >>"$src/a/f2"
head -c 100 "$src/b/f30" >"$src/b/f30.new" && mv "$src/b/f30.new" "$src/b/f30"
printf 'new\n' >"$src/c/new"
rm "$src/d/f5"
touch -d '2001-01-01' "$src/a/f2" "$src/b/f30" # mtime back: the size still tells
run incr backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr; fail "the incremental gave exit $status"; }
incr=$(ssidof incr)
parsecounts incr
[ "$read" = 3 ] || casefail "the incremental read $read files, not the 3 changed ones: $(countsof incr)"
filerows "$work/full.rec" >"$work/rows-full"
filerows "$(cached "$incr")" >"$work/rows-incr"
comparerows "$work/rows-full" "$work/rows-incr"
[ "$moved" -ge 40 ] || casefail "only $moved unchanged files moved in the container"
[ "$rewritten" -eq 2 ] || casefail "$rewritten rows of files in both backups changed, not the grown and the shrunk one's"

startcase "a second incremental after another file grew: the rows moved again keep their columns"
cp -a "$src" "$work/at-incr"
passed "$(stat -c %Z "$work/clockprobe")"
: >"$work/clockprobe"
passed "$(stat -c %Z "$work/clockprobe")"
printf 'grown again\n' >>"$src/a/f3"
run incr2 backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr2; fail "the second incremental gave exit $status"; }
incr2=$(ssidof incr2)
parsecounts incr2
[ "$read" = 1 ] || casefail "the second incremental read $read files, not the grown one: $(countsof incr2)"
filerows "$(cached "$incr2")" >"$work/rows-incr2"
comparerows "$work/rows-incr" "$work/rows-incr2"
[ "$moved" -ge 120 ] || casefail "only $moved unchanged files moved in the container"
[ "$rewritten" -eq 1 ] || casefail "$rewritten rows of files in both backups changed, not the grown one's"

startcase "every backup restores equal to the folder as it was"
restore_compare "$app" "$src" r-incr2
restore_compare "$app" "$work/at-incr" r-incr --backup "$incr"
restore_compare "$app" "$work/at-full" r-full --backup "$full"
run verify verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify; casefail "verify of the incremental gave exit $status"; }

# A chain of incrementals of a folder of files of one size and time (where
# only the row taken tells one file from another): whose walk meets the
# previous backup's rows in another order (renamed, added, removed and
# swapped files, then rows that lie after their folder's), and whose
# previous rows hold each other's names. Each backup restores equal to the
# folder as it was when it ran.
e="$src/e"
mkdir -p "$e"
for i in $(seq -w 1 24); do head -c 700 /dev/urandom >"$e/p$i"; done
touch -d '2020-01-01 00:00:00' "$e"/p*
# chained NAME READ: an incremental NAME that reads READ files; the folder
# as it ran kept in at-NAME, its backup's id in ids[NAME].
declare -A ids
chained() {
    local name=$1 want=$2
    run "$name" backup "$src" "$app" --incremental
    [ "$status" -eq 0 ] || { tails "$name"; casefail "incremental $name gave exit $status"; return; }
    parsecounts "$name"
    [ "$read" = "$want" ] || casefail "incremental $name read $read files, not $want: $(countsof "$name")"
    rm -rf "$work/at-$name"
    cp -a "$src" "$work/at-$name"
    ids[$name]=$(ssidof "$name")
}
startcase "a chain of incrementals whose walk meets the stored rows in other orders"
chained added 24
mv "$e/p03" "$e/0-first"
printf 'new\n' >"$e/zz-new"
rm "$e/p04"
(cd "$e" && mv p10 swap.tmp && mv p11 p10 && mv swap.tmp p11)
chained moved 4 # the renamed, the added and the swapped pair
chained after 0

startcase "rows that hold each other's names"
# The rows of p12 and p13 in the agent's copy of the newest metadata file,
# which the next incremental starts from, hold each other's name.
rec=$(cached "${ids[after]}")
[ -n "$rec" ] || casefail "the agent keeps no copy of the metadata file of ${ids[after]}"
rowid() { sqlite3 "$1" "select id from tbl_file_idx_records where file_name = '$2' and parent_id = (select id from
    tbl_file_idx_records where file_name = 'e' and is_folder = 1);"; }
id12=$(rowid "$rec" p12)
sqlite3 "$rec" "UPDATE tbl_file_idx_records SET file_name = CASE file_name WHEN 'p12' THEN 'p13' ELSE 'p12' END
    WHERE file_name IN ('p12', 'p13');"
[ "$(rowid "$rec" p13)" = "$id12" ] || casefail "the rows of p12 and p13 were not damaged"
chained damaged 0

startcase "each backup of the chain restores equal to the folder as it was"
for name in added moved after damaged; do
    restore_compare "$app" "$work/at-$name" "r-$name" --backup "${ids[$name]}"
done
run verify2 verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify2; casefail "verify of the newest gave exit $status"; }

# A chain of incrementals in which about 1 % of a folder of 200 files
# changes each time: one grown and one shrunk, then one added, one removed
# and one grown. The rows after each change move in long runs of one shift;
# each backup restores equal to the folder as it was.
startcase "a chain of incrementals of about 1 % changed files"
g="$src/g"
mkdir -p "$g"
for i in $(seq -w 1 200); do head -c $((10#$i * 7 % 2048)) /dev/urandom >"$g/q$i"; done
# changedgone: returns once the second of the newest change below $g has
# passed, so that no backup begins in the second of a change it reads.
changedgone() { passed "$(find "$g" -printf '%C@\n' | cut -d. -f1 | sort -n | tail -1)"; }
# step NAME READ: once the newest change's second has passed, incremental
# NAME (chained, reading READ files) and its file rows in rows-NAME.
step() {
    changedgone
    chained "$1" "$2"
    filerows "$(cached "${ids[$1]}")" >"$work/rows-$1"
}
# kept PREVIOUS NAME MOVED REWRITTEN WHICH: of the rows of both backups, at
# least MOVED unchanged files' moved and exactly REWRITTEN (WHICH) changed.
kept() {
    comparerows "$work/rows-$1" "$work/rows-$2"
    [ "$moved" -ge "$3" ] || casefail "only $moved unchanged files moved in the container"
    [ "$rewritten" -eq "$4" ] || casefail "$rewritten rows of files in both backups changed, not $5"
}
# nextsecond: returns once the file system's clock has begun its next second.
nextsecond() {
    : >"$work/clockprobe"
    passed "$(stat -c %Z "$work/clockprobe")"
}
step bulk 200
nextsecond
printf 'grown\n' >>"$g/q010"
head -c 10 "$g/q120" >"$g/q120.new" && mv "$g/q120.new" "$g/q120"
step onepct 2
kept bulk onepct 180 2 "the grown and the shrunk one's"
nextsecond
printf 'added\n' >"$g/q100a"
rm "$g/q050"
printf 'grown again\n' >>"$g/q002"
step onepct2 2
kept onepct onepct2 190 1 "the grown one's"
for name in bulk onepct onepct2; do
    restore_compare "$app" "$work/at-$name" "r-$name" --backup "${ids[$name]}"
done
run verify3 verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify3; casefail "verify of the newest gave exit $status"; }

finish "fbbdemo: moved rows keep their records, and every backup restores"
