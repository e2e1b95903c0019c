#!/usr/bin/env bash
# kelrecover_damage_test.sh KELSAVE KELRECOVER FBBDEMO: a backup whose metadata file
# on the appliance has three bytes of one row changed (the stored offset of
# one file, set to the offset of the folder beside it) is restored by
# kelrecover on kelsave's defaults. The whole backup (-S) and the damaged
# file alone (-I) both end non-zero and name the file; every other entry of
# the whole restore comes back equal (diff -r, stat, cmp) and no other
# entry's data stands in the damaged file's place. The same restore of the
# intact file ends 0 and equal; fbbdemo verify finds the damaged backup not
# equal to the folder and says why. The same three bytes in the agent's cached
# copy of the metadata file: the next incremental says so, does not build on
# it, and restores equal.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
fbbdemo=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelrecover-damage
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# The fixture: a file large enough that the folder after it and that
# folder's files lie at offsets stored in three bytes.
src="$work/src"
mkdir -p "$src/sub"
head -c 70000 /dev/urandom >"$src/big"
for i in 1 2 3 4; do seq 1 $((i * 700)) >"$src/sub/f$i"; done
echo hello >"$src/sub/note"
(cd "$work" && "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb "$src") >"$work/backup.out" 2>&1 ||
    { tail -n 15 "$work/backup.out" >&2; fail "the backup of the fixture failed"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "the backup is not in the catalogue"
rec=$(find "$work/appliance/zq1/su1" -path '*/meta_rec/*' -name "$id.rec" | head -n 1)
[ -f "$rec" ] || fail "the backup's metadata file is not on the appliance"
cp "$rec" "$work/intact.rec"
cp -a "$src" "$work/atfull" # the folder as the full holds it

# damage_offset FILE VICTIM DONOR: the stored offset of the file named VICTIM
# takes the offset of the entry named DONOR, changing the three bytes of the
# value in VICTIM's row of tbl_file_idx_offsets and nothing else.
damage_offset() {
    python3 - "$1" "$2" "$3" <<'EOF'
import sqlite3, sys
path, victim, donor = sys.argv[1:]
db = sqlite3.connect(path)
def row(name):
    return db.execute("SELECT r.rec_index, o.offset FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o "
                      "USING(rec_index) WHERE r.file_name = ?", (name,)).fetchone()
(vrec, voff), (_, doff) = row(victim), row(donor)
db.close()
assert vrec < 128 and 32768 <= voff < 1 << 23 and 32768 <= doff < 1 << 23, (vrec, voff, doff)
# The row's cell: rowid, header (3 bytes: size, NULL key, 24-bit integer), the value.
cell = bytes([vrec, 3, 0, 3]) + voff.to_bytes(3, "big")
data = open(path, "rb").read()
assert data.count(cell) == 1, data.count(cell)
data = data.replace(cell, cell[:4] + doff.to_bytes(3, "big"))
open(path, "wb").write(data)
EOF
}

echo "$src/sub/f3" >"$work/list"

# The intact backup restores the file alone, equal.
startcase "intact -I"
kelrecover_run intact-I "$work" -I "$work/list" -d "$work/intact-I"
[ "$status" -eq 0 ] || casefail "the restore of the intact file ended $status"
cmp -s "$src/sub/f3" "$work/intact-I$src/sub/f3" || casefail "the intact file did not come back equal"

startcase "intact verify"
client=$(cd "$work/appliance/zq1/su1" && echo */1/2.0)
status=0
"$fbbdemo" verify "$work/atfull" "$work/appliance/zq1" --backup "$id" --catalogue "$catalogue" --unit su1 \
    --client "$client" >"$work/verify-intact.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { casefail "fbbdemo verify of the intact backup ended $status"; tail -n 5 "$work/verify-intact.out" >&2; }

# The same damage in the agent's cached copy of the metadata file: the next
# incremental does not build on it, says so, and restores equal.
startcase "damaged cache"
cached=$(find "$install/tmp" -name "$id.rec" | head -n 1)
[ -f "$cached" ] || fail "the agent keeps no cached copy of the metadata file"
damage_offset "$cached" f3 sub
echo more >>"$src/sub/note"
status=0
(cd "$work" && BXR_MAST=1 "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb -l incr "$src") >"$work/incr.out" 2>&1 || status=$?
grep -q "cached metadata file .*$id.* is damaged" "$work/incr.out" ||
    { casefail "the incremental does not say that the cached metadata file is damaged"; tail -n 8 "$work/incr.out" >&2; }
incr=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where backupLevel = 'incr' order by endTime" | tail -n 1)
if [ "$status" -eq 0 ]; then
    [ -n "$incr" ] || casefail "the incremental ended 0 and is not in the catalogue"
    rstatus=0
    (cd "$work" && BXR_MAST=1 setsid -w "$kelrecover" -S "$incr" "${recovertarget[@]}" -d "$work/incr" </dev/null) \
        >"$work/incr-restore.out" 2>&1 || rstatus=$?
    [ "$rstatus" -eq 0 ] || { casefail "the incremental that ended 0 restores with $rstatus"; tail -n 8 "$work/incr-restore.out" >&2; }
    compare "$src" "$work/incr$src" || casefail "the incremental does not restore equal"
fi

damage_offset "$rec" f3 sub
cmp -s "$rec" "$work/intact.rec" && fail "the damage changed nothing"
[ "$(cmp -l "$rec" "$work/intact.rec" | wc -l)" -le 3 ] || fail "the damage changed more than three bytes"

# said NAME: the run's output names the damaged file.
said() { grep -E "sub/f3'.*(damaged|not restored)|damaged.*sub/f3" "$work/$1.out" >/dev/null; }

startcase "damaged -S"
kelrecover_run whole "$work" -d "$work/whole"
[ "$status" -ne 0 ] || casefail "the restore of the damaged backup ended 0"
said whole || { casefail "the damaged file is not named"; tail -n 8 "$work/whole.out" >&2; }
# Everything else came back equal; f3 is missing, never another entry's data.
diff -r --no-dereference -x f3 "$work/atfull" "$work/whole$src" >"$work/diff.out" 2>&1 ||
    { casefail "the other entries did not come back equal"; head -n 10 "$work/diff.out" >&2; }
if [ -e "$work/whole$src/sub/f3" ]; then
    cmp -s "$src/sub/f3" "$work/whole$src/sub/f3" || casefail "f3 holds data that is not f3's"
fi
describe "$work/atfull" | grep -v '/f3' >"$work/src.stat"
describe "$work/whole$src" | grep -v '/f3' >"$work/dst.stat"
diff "$work/src.stat" "$work/dst.stat" >/dev/null || casefail "stat of the other entries differs"

startcase "damaged verify"
status=0
"$fbbdemo" verify "$work/atfull" "$work/appliance/zq1" --backup "$id" --catalogue "$catalogue" --unit su1 \
    --client "$client" >"$work/verify.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || casefail "fbbdemo verify finds the damaged backup equal"
grep -q "damaged.*'f3'\|'f3'.*damaged" "$work/verify.out" ||
    { casefail "fbbdemo verify does not name the damaged record"; tail -n 5 "$work/verify.out" >&2; }

startcase "damaged -I"
kelrecover_run list "$work" -I "$work/list" -d "$work/list-out"
[ "$status" -ne 0 ] || casefail "the restore of the damaged file ended 0"
said list || { casefail "the damaged file is not named"; tail -n 8 "$work/list.out" >&2; }
if [ -e "$work/list-out" ]; then
    others=$(find "$work/list-out" -type f ! -path "*/sub/f3" | head -n 3)
    [ -z "$others" ] || casefail "entries not asked for came back: $others"
    if [ -e "$work/list-out$src/sub/f3" ]; then
        cmp -s "$src/sub/f3" "$work/list-out$src/sub/f3" || casefail "f3 holds data that is not f3's"
    fi
fi

finish "kelrecover on a damaged metadata row: every case passed"
