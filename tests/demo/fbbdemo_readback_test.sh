#!/usr/bin/env bash
# fbbdemo_readback_test.sh FBBDEMO: the rotating read-back, which reads the
# stored copies whose turn has come ahead of the walk, finds damage as the
# walk's own check does, on the defaults. The stored data of a large file
# (9 MiB: read back in pieces) and of a small one are damaged in a backup,
# the container's size and time kept; unchanged incrementals run one after
# another until each file's turn comes. In that run, and only then, the run
# warns that the file's stored copy is damaged, reads the file again and
# exits 0; no later run warns of it again, and the newest backup verifies
# and restores equal to the source (diff, getfacl, getfattr, stat,
# readlink). Then the same damage again, with the large file's content and
# the small file's mode changed just before the run in which each one's
# turn comes: the large file's damaged old copy, read back in that run, is
# never taken as its data (no warning, the file read again), the small
# file's is checked for its change of mode and found damaged, and the
# newest backup restores equal to the changed source.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_readback.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fbbdemo_lib.sh"
# No settings file of the user's: the defaults.
export HOME="$work/home"
mkdir -p "$HOME"

src="$work/src"
mkdir -p "$src/a" "$src/large"
for i in 1 2 3 4; do head -c $((3000 + 1000 * i)) /dev/urandom >"$src/a/f$i"; done
head -c $((9 << 20)) /dev/urandom >"$src/large/big"
head -c 5000 /dev/urandom >"$src/large/note"
setfattr -n user.kept -v yes "$src/a/f3"
setfacl -m u:nobody:r "$src/large/note"
run full backup "$src" "$work/one"
[ "$status" -eq 0 ] || { tails full; fail "the full backup gave exit $status"; }
full=$(ssidof full)
container=$(find "$work/one/demo" -name "$full.ss" | head -n 1)
[ -n "$container" ] || fail "the full backup's container is not found"
big="large/big"
small="a/f2"

# damage CONTAINER SOURCEFILE...: inverts 16 bytes of each file's stored
# data where the appliance stand-in stores them (its zqpstub tool), then puts
# the container's time back: its size and time are as the record stamped them.
damage() {
    local c=$1
    shift
    cp -p "$c" "$work/stamp"
    python3 - "$c" "$(dirname "$demo")/../platform/zqpstub" "$@" <<'PY'
import subprocess, sys
container, tool = sys.argv[1:3]
blob = subprocess.run([tool, 'cat', container], check=True, stdout=subprocess.PIPE).stdout
for source in sys.argv[3:]:
    data = open(source, 'rb').read(4096)
    at = blob.find(data)
    assert at >= 0 and blob.find(data, at + 1) < 0, 'the data lie once in the container'
    piece = bytes(b ^ 0xFF for b in blob[at + 100:at + 116])
    subprocess.run([tool, 'write', container, str(at + 100)], input=piece, check=True)
PY
    touch -r "$work/stamp" "$c"
}
warned() {
    grep -qE "The stored copy of '[^']*$2' in the previous backup '[0-9]+' is damaged" "$work/$1.out" "$work/$1.err"
}
# check NAME: the backup NAME verifies and restores equal.
check() {
    run "$1.verify" verify "$src" "$app"
    [ "$status" -eq 0 ] || { tails "$1.verify"; casefail "verify after $1 gave exit $status"; }
    restore_compare "$app" "$src" "$1.restored" || true
}
# incremental NAME: an incremental that must exit 0.
incremental() {
    run "$1" backup "$src" "$app" --incremental
    [ "$status" -eq 0 ] || { tails "$1"; casefail "$1 gave exit $status"; return 1; }
}

app="$work/app"
startcase "a large and a small file damaged, found in their turns"
cp -a "$work/one" "$app"
damage "${container/$work\/one/$app}" "$src/$big" "$src/$small"
bigrun=0 smallrun=0
for ((k = 1; k <= 10; k++)); do
    incremental "incr$k" || break
    for v in big small; do
        name=${!v}
        run_of=${v}run
        if warned "incr$k" "$name"; then
            [ "${!run_of}" -eq 0 ] || casefail "incremental $k warned of $name again"
            [ "${!run_of}" -ne 0 ] || printf -v "$run_of" '%d' "$k"
            parsecounts "incr$k"
            [ "${read:-0}" -ge 1 ] || casefail "incremental $k did not read $name again"
        fi
    done
done
[ "$bigrun" -gt 0 ] || casefail "ten unchanged incrementals did not find the large file's damage"
[ "$smallrun" -gt 0 ] || casefail "ten unchanged incrementals did not find the small file's damage"
check "incr10"

startcase "changed in the run of its turn: the old copy read back is not the new data's"
if [ "$bigrun" -gt 0 ] && [ "$smallrun" -gt 0 ]; then
    rm -rf "$app"
    cp -a "$work/one" "$app"
    damage "${container/$work\/one/$app}" "$src/$big" "$src/$small"
    last=$((bigrun > smallrun ? bigrun : smallrun))
    for ((k = 1; k <= last; k++)); do
        [ "$k" -ne "$bigrun" ] || head -c $((9 << 20)) /dev/urandom >"$src/$big"
        [ "$k" -ne "$smallrun" ] || chmod 600 "$src/$small"
        incremental "again$k" || break
        ! warned "again$k" "$big" || casefail "incremental $k took the changed large file's old copy for its data"
        if [ "$k" -eq "$smallrun" ]; then
            warned "again$k" "$small" || casefail "incremental $k did not find the small file's damage"
        elif warned "again$k" "$small"; then
            casefail "incremental $k warned of the small file out of its turn"
        fi
        if [ "$k" -eq "$bigrun" ] || [ "$k" -eq "$smallrun" ]; then
            parsecounts "again$k"
            [ "${read:-0}" -ge 1 ] || casefail "incremental $k did not read the changed file again"
        fi
    done
    check "again$last"
fi
finish "damage of large and small files is found in their turns, and changed files are read again"
