#!/usr/bin/env bash
# kelsave_shared_records_test.sh KELSAVE KELRECOVER ZQPSTUB: an incremental's
# metadata file is stored sharing what it has in common with its parent's.
# A full, an unchanged incremental, a change in one folder, an incremental,
# and one more unchanged incremental: most of each incremental's metadata
# file lies in ranges the appliance stand-in shares with the parent's
# (zqpstub where), and every backup restores (kelrecover -S) equal to the
# folder as it was (diff -r, stat, getfacl, getfattr, readlink). Damage to a
# shared range of the parent's metadata file is damage to the child's too:
# the child's restore must then fail, not end "completed" with other files.
# With the parent's files deleted through the appliance library the child
# still restores. A backup made before (the fixture of an earlier kelsave,
# pages of 64 KiB) restores and is the parent of an incremental that shares
# its records and restores.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
zqpstub=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-shared
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
library="$(dirname "$kelsave")/../platform/lib/libQuoralink.so"
recover=(env BXR_MAST=1 "$kelrecover" "${recovertarget[@]}")

# kel NAME ARGS...: kelsave run in $work, its output in $work/NAME.out.
kel() {
    local name=$1
    shift
    run_prog "$name" env BXR_MAST=1 "$kelsave" "${target[@]}" "$@"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; fail "the backup '$name' gave exit $status"; }
}
newest() { sqlite3 "$catalogue" "select transactionId from tbl_backups order by endTime, transactionId;" | tail -n 1; }
recfile() { find "$app/zq1/su1" -path '*meta_rec*' -name "$1.rec" | head -n 1; }
# shared_share ID: the percentage of the backup's metadata file that lies in
# ranges the stand-in keeps elsewhere (shared with other files).
shared_share() {
    local f size own
    f=$(recfile "$1")
    size=$(stat -c %s "$f")
    own=$("$zqpstub" where "$f" 0 "$size" | awk -v f="$f" '$1 == f { n += $3 } END { print n + 0 }')
    echo $(((size - own) * 100 / size))
}
# widerows ID: the index rows (all columns) of the folders wide and those in
# it, read from the backup's metadata file as the appliance library gives it.
widerows() {
    "$zqpstub" cat "$(recfile "$1")" >"$work/rows.db"
    sqlite3 "$work/rows.db" "select * from tbl_file_idx_records r join tbl_file_idx_offsets o using(rec_index)
        join tbl_file_idx_stats s using(rec_index) where r.is_folder = 1 and (r.file_name = 'wide' or r.parent_id =
        (select id from tbl_file_idx_records where file_name = 'wide' and is_folder = 1)) order by r.rec_index;"
}
meta() { (cd "$1" && find . -print0 | sort -z | xargs -0 sh -c 'getfacl -p "$@"; getfattr -dh "$@"' - 2>/dev/null); }
# Whole seconds: the backup keeps times in seconds.
stats() { (cd "$1" && find . -print0 | sort -z | xargs -0 stat -c '%n %F %a %u %g %Y %N' | sed 's/^\([^ ]* directory [^ ]* [^ ]* [^ ]*\) [0-9]*/\1/'); }
# same NAME EXPECTED GOT: equal by diff -r, stat, getfacl/getfattr and readlink.
same() {
    diff -r --no-dereference "$2" "$3" >"$work/$1.diff" 2>&1 ||
        { head -n 5 "$work/$1.diff" >&2; casefail "$1: the restored tree differs (diff -r)"; return 0; }
    [ "$(stats "$2")" = "$(stats "$3")" ] || casefail "$1: modes, owners, sizes, times or link targets differ"
    [ "$(meta "$2")" = "$(meta "$3")" ] || casefail "$1: ACLs or extended attributes differ"
}
# restore NAME ID EXPECTED: kelrecover -S ID into a fresh folder, compared with EXPECTED.
restore() {
    run_prog "$1" "${recover[@]}" -S "$2" -d "$work/$1"
    [ "$status" -eq 0 ] || { tail -n 8 "$work/$1.out" >&2; casefail "the restore '$1' of $2 gave exit $status"; return 0; }
    same "$1" "$3" "$work/$1$src"
}

src="$work/src"
mkdir -p "$src/calm/deep" "$src/busy"
for i in $(seq 1 60); do
    head -c $((i * 37)) /dev/urandom >"$src/calm/f$i"
    head -c $((i * 11)) /dev/urandom >"$src/busy/g$i"
done
for d in 1 2 3 4 5; do
    mkdir "$src/calm/s$d"
    for i in $(seq 1 60); do printf 'calm %d %d\n' "$d" "$i" >"$src/calm/s$d/c$i"; done
done
for i in $(seq 1 20); do printf 'deep %d\n' "$i" >"$src/calm/deep/d$i"; done
# Many folders of few files: a folder's row every few rows of the index, so
# rewriting the folders' rows rewrites most of its pages.
for d in $(seq 1 200); do
    mkdir -p "$src/wide/w$d"
    printf 'wide %d\n' "$d" >"$src/wide/w$d/a"
    printf 'wide %d too\n' "$d" >"$src/wide/w$d/b"
done
ln -s f1 "$src/calm/link"
setfacl -m u:nobody:r-- "$src/calm/f2"
setfattr -n user.note -v kept "$src/calm/f3"
chmod 0640 "$src/busy/g4"
snap() { cp -a "$src" "$work/$1"; }

startcase "a full and an unchanged incremental: the incremental's records lie in shared ranges"
kel full "$src"
full=$(newest)
snap at-full
kel unchanged -l incr "$src"
unchanged=$(newest)
[ "$unchanged" != "$full" ] || fail "the unchanged incremental is not in the catalogue"
pct=$(shared_share "$unchanged")
[ "$pct" -ge 75 ] || casefail "only $pct % of the unchanged incremental's metadata file is shared with its parent's"
# An unchanged folder's row is the full's as it was, its checksum too: the
# copied region is the full's bytes, so its sum is the one the full recorded.
widerows "$full" >"$work/rows-full"
widerows "$unchanged" >"$work/rows-unchanged"
[ "$(wc -l <"$work/rows-full")" -eq 201 ] || casefail "the full's index does not hold the 201 folders of wide"
cmp -s "$work/rows-full" "$work/rows-unchanged" ||
    casefail "$(diff "$work/rows-full" "$work/rows-unchanged" | grep -c '^>') rows of unchanged folders were rewritten"

startcase "a change in one folder, its incremental, and an unchanged one after it"
head -c 5000 /dev/urandom >"$src/busy/g7"
printf 'new\n' >"$src/busy/new.txt"
rm "$src/busy/g9"
# Enough new files that the metadata file grows past its parent's end by more than a read.
mkdir "$src/busy/more"
for i in $(seq 1 600); do printf 'more %d\n' "$i" >"$src/busy/more/m$i"; done
kel changed -l incr "$src"
changed=$(newest)
snap at-changed
# (Its share is not asserted: a file whose size changed moves every file
# after it in the new container, and their rows with it.)
kel again -l incr "$src"
again=$(newest)
pct=$(shared_share "$again")
[ "$pct" -ge 75 ] || casefail "only $pct % of the second unchanged incremental's metadata file is shared"

startcase "every backup restores equal to the folder as it was"
restore r-full "$full" "$work/at-full"
restore r-unchanged "$unchanged" "$work/at-full"
restore r-changed "$changed" "$work/at-changed"
restore r-again "$again" "$work/at-changed"

startcase "damage to the parent's shared records is not restored as good"
kel child -l incr "$src"
child=$(newest)
parentrec=$(recfile "$again")
size=$(stat -c %s "$parentrec")
# The middle of the parent's file, where the rows of its files lie, in a
# range the child shares (where names a donor, not the file itself).
at=$("$zqpstub" where "$(recfile "$child")" 0 "$size" |
    awk -v f="$(recfile "$child")" -v half=$((size / 2)) '$1 != f { if (pos + $3 > half && !done) { print (pos > half ? pos : half); done = 1 } } { pos += $3 }')
[ -n "$at" ] || fail "the child's metadata file shares nothing to damage"
at=$((at / 4096 * 4096 + 4096))
"$zqpstub" xor "$parentrec" "$at" 4096 0x5a >/dev/null || fail "zqpstub xor refused the parent's metadata file"
cmp -s <("$zqpstub" cat "$(recfile "$child")" "$at" 4096) <("$zqpstub" cat "$parentrec" "$at" 4096) ||
    casefail "the damaged range is not one the child shares"
run_prog r-damaged "${recover[@]}" -S "$child" -d "$work/r-damaged"
if [ "$status" -eq 0 ]; then
    diff -r --no-dereference "$work/at-changed" "$work/r-damaged$src" >/dev/null 2>&1 ||
        casefail "the restore of a backup with damaged records ended with exit 0 and a different tree"
fi
"$zqpstub" xor "$parentrec" "$at" 4096 0x5a >/dev/null || fail "zqpstub xor could not undo the damage"

startcase "with its parent's files deleted, the child restores"
parent_files=()
for f in $(find "$app/zq1/su1" -name "$again.*" -o -name "$again" | sort); do parent_files+=("${f#"$app/zq1/su1"}"); done
[ "${#parent_files[@]}" -ge 2 ] || fail "the parent's files are not found"
# A sanitized build's library needs its runtime loaded into python first.
pyrun=(python3)
asan=$(ldd "$library" | awk '/libasan/ { print $3 }')
[ -z "$asan" ] || pyrun=(env LD_PRELOAD="$asan" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" python3)
"${pyrun[@]}" - "$library" zq1 backup right su1 "${parent_files[@]}" <<'EOF' || fail "the parent's files could not be deleted"
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
class Path(ctypes.Structure):
    _fields_ = [("storage_unit", ctypes.c_char_p), ("path", ctypes.c_char_p)]
class Info(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("description", ctypes.c_char * 128)]
assert lib.zqp_init(b"unlink") == 0
inst, cd = ctypes.c_int(-1), ctypes.c_int(-1)
info = Info(3, b"test")
assert lib.zqp_instance_create(ctypes.sizeof(info), ctypes.byref(info), ctypes.byref(inst)) == 0
host, user, password, unit = [a.encode() for a in sys.argv[2:6]]
assert lib.zqp_connect_with_user_pwd(inst, host, 0, user, password, ctypes.byref(cd)) == 0
for p in sys.argv[6:]:
    rc = lib.zqp_unlink(cd, ctypes.byref(Path(unit, p.encode())))
    if rc:
        sys.exit("unlink %s: %d" % (p, rc))
EOF
[ -z "$(recfile "$again")" ] || casefail "the parent's metadata file is still there"
# kelrecover keeps each backup's metadata file it fetched; this restore fetches it again.
rm -rf "$install/tmp/Images"
restore r-orphan "$child" "$work/at-changed"

startcase "a backup made before is restored and is the parent of an incremental that shares"
# The fixture: a full backup of /opt/before/data made by kelsave before the
# metadata file was shared (pages of 64 KiB), with the folder it was made of.
old="$work/old"
mkdir -p "$old"
tar -xzf "$here/fixtures/kelsave_before_shared_records.tar.gz" --xattrs -C "$old"
cp "$app/zq1/.zqpstub/users" "$old/appliance/zq1/.zqpstub/users"
cp "$old/fwdb.rec" "$catalogue"
rm -rf "$install/tmp/cache01" "$install/tmp/Images"
mkdir -p /opt/before
cp -a "$old/before/data" /opt/before/
src=/opt/before/data
oldid=$(sqlite3 "$catalogue" "select transactionId from tbl_backups;")
[ -n "$oldid" ] || fail "the fixture's catalogue has no backup"
[ "$(stat -c %s "$(find "$old/appliance/zq1/su1" -name "$oldid.rec")")" -eq 655360 ] ||
    fail "the fixture's metadata file is not of the earlier form"
app="$old/appliance"
export ZQPSTUB_ROOT="$app"
restore r-old "$oldid" "$old/before/data"
# The fixture was made on a host of another name: the backups on it go to the
# client folder its row names, whatever this host is called.
folder=$(sqlite3 "$catalogue" "select basePath from tbl_backups where transactionId = $oldid;")
target+=(-a "DFA_SI_ZQTAG=$folder")
kel on-old -l incr "$src"
onold=$(newest)
grep -q "level: incr" "$work/on-old.out" || casefail "the backup on the old one was not an incremental"
restore r-on-old "$onold" "$old/before/data"
kel after-old -l incr "$src"
afterold=$(newest)
pct=$(shared_share "$afterold")
[ "$pct" -ge 75 ] || casefail "only $pct % of the next incremental's metadata file is shared"
restore r-after-old "$afterold" "$old/before/data"

finish "kelsave shared records: ok"
