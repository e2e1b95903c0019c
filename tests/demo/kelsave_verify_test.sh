#!/usr/bin/env bash
# kelsave_verify_test.sh KELSAVE KELRECOVER ZQPSTUB: stored data an incremental
# shares is read back on a schedule, and damage found that way is not shared
# again. A full and an unchanged incremental that shares its data; then the
# bytes of one file are flipped where the appliance stand-in keeps them, with
# the container's size and time left as they were (as bit rot leaves them),
# and so are the bytes of another file whose mode alone changed before that
# incremental (its entry there is kept without its data, naming the data
# the full stored). With the setting "--verify-runs=1" (every shared byte
# read back in every run) the next incremental says each file's stored copy
# is damaged, naming it, and reads it from the folder; its restore and the next incremental's
# (kelrecover -S) are equal to the folder (diff -r), and that next one
# warns of nothing. The damaged incremental's own restore still fails.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
zqpstub=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-verify
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_USER=backup DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
recover=(env BXR_MAST=1 "$kelrecover" -h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
    -h DFA_SI_ZQ_PASSWORD="$(printf right | base64)")
# Every shared byte is read back in every run: the test never waits for its turn.
echo "--verify-runs=1" >"$install/settings/.kelsave.filewardconfig"

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    status=0
    [ ! -d "${!#}" ] || before_backup "${!#}"
    (cd "$work" && "$kelsave" "$@") >"$work/$name.out" 2>&1 || status=$?
    after_backup
    sanitizer_check "$name"
}
incremental() {
    BXR_MAST=1 kel "$1" "${target[@]}" -l incr "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; fail "the incremental '$1' gave exit $status"; }
}
newest() { sqlite3 "$catalogue" "select transactionId from tbl_backups order by endTime, transactionId;" | tail -n 1; }
# restore NAME ID: kelrecover -S ID into $work/NAME; its status in $status.
restore() {
    status=0
    (cd "$work" && "${recover[@]}" -S "$2" -d "$work/$1") >"$work/$1.out" 2>&1 || status=$?
    sanitizer_check "$1"
}
damaged_warning() { grep -E "The stored copy of '[^']*${2:-victim.bin}' in the previous backup '[0-9]+' is damaged" "$work/$1.out"; }

src="$work/src"
mkdir -p "$src/sub"
mark=VICTIM-DATA-MARK-0123456789
rolledmark=ROLLED-DATA-MARK-9876543210
for f in "victim $mark 7" "rolled $rolledmark 8"; do
    read -r name m seed <<<"$f"
    python3 - "$src/sub/$name.bin" "$m" "$seed" <<'EOF'
import random, sys
r = random.Random(int(sys.argv[3]))
data = bytearray(r.randbytes(200000))
data[50000:50000 + len(sys.argv[2])] = sys.argv[2].encode()
open(sys.argv[1], "wb").write(data)
EOF
done
for i in 1 2 3; do head -c $((i * 7000)) /dev/urandom >"$src/other$i"; done
printf 'small\n' >"$src/sub/small.txt"

startcase "a full and an unchanged incremental that shares its data"
kel full "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; fail "the full backup gave exit $status"; }
chmod 0600 "$src/sub/rolled.bin"
incremental shared
shared=$(newest)
! damaged_warning shared >/dev/null || casefail "an intact backup was called damaged"

# Flip bytes of the file's data in the shared incremental's container,
# wherever the stand-in keeps them (the stand-in's tool finds them), and put
# every stored file's time back: sizes and times say nothing changed.
python3 - "$app" "$work/times" save <<'EOF2'
import os, sys
root, keep, how = sys.argv[1:4]
with open(keep, "w") as out:
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out.write("%d %d %s\n" % (st.st_atime_ns, st.st_mtime_ns, p))
EOF2
for m in "$mark" "$rolledmark"; do
    flipped=0
    while IFS= read -r f; do
        at=$("$zqpstub" cat "$f" | grep -boaF "$m" | head -n 1 | cut -d: -f1 || true)
        [ -n "$at" ] || continue
        "$zqpstub" xor "$f" "$at" "${#m}" 0x5a >/dev/null || fail "zqpstub xor refused '$f'"
        flipped=$((flipped + 1))
    done < <(find "$app/zq1/su1" -path '*data_ss*' -type f -name "*$shared*")
    [ "$flipped" -gt 0 ] || fail "no container of backup $shared holds the data marked $m"
done
python3 - "$work/times" <<'EOF2'
import os, sys
for line in open(sys.argv[1]):
    a, m, p = line.rstrip("\n").split(" ", 2)
    if os.path.lexists(p) and not os.path.islink(p):
        os.utime(p, ns=(int(a), int(m)))
EOF2

startcase "the next incremental finds the damage, names the file and reads it from the folder"
incremental found
found=$(newest)
[ "$found" != "$shared" ] || fail "the incremental after the damage is not in the catalogue"
damaged_warning found >/dev/null || {
    grep -iE 'damaged|warning' "$work/found.out" | head -n 10 >&2 || true
    casefail "the incremental after the damage does not say that victim.bin's stored copy is damaged"
}
damaged_warning found rolled.bin >/dev/null ||
    casefail "the incremental after the damage does not say that rolled.bin's stored copy (its entry kept without data) is damaged"
restore restored-found "$found"
[ "$status" -eq 0 ] || casefail "the restore of the incremental that found the damage gave exit $status"
diff -r "$src" "$work/restored-found$src" >"$work/diff-found" 2>&1 ||
    { head -n 5 "$work/diff-found" >&2 || true; casefail "the incremental that found the damage does not restore equal"; }

startcase "the incremental after it shares no damaged range and restores equal"
incremental after
after=$(newest)
! damaged_warning after >/dev/null || casefail "the damage was met again: the damaged range was shared forward"
! damaged_warning after rolled.bin >/dev/null || casefail "the damage of rolled.bin was met again"
restore restored-after "$after"
[ "$status" -eq 0 ] || casefail "the restore of the incremental after gave exit $status"
diff -r "$src" "$work/restored-after$src" >"$work/diff-after" 2>&1 ||
    { head -n 5 "$work/diff-after" >&2 || true; casefail "the incremental after does not restore equal"; }

startcase "the damaged incremental's restore reports its failure"
restore restored-shared "$shared"
[ "$status" -ne 0 ] || casefail "the restore of the damaged backup $shared ended with exit 0"
! grep -q "The recovery of file-based backup '$shared' is completed" "$work/restored-shared.out" ||
    casefail "the restore of the damaged backup says it completed"
if [ -f "$work/restored-shared$src/sub/victim.bin" ] && cmp -s "$src/sub/victim.bin" "$work/restored-shared$src/sub/victim.bin"; then
    casefail "the damaged backup restored victim.bin intact: nothing was damaged"
fi

finish "kelsave verify: ok"
