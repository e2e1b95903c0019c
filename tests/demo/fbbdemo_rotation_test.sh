#!/usr/bin/env bash
# fbbdemo_rotation_test.sh FBBDEMO: damage to stored data that the backup's
# record still vouches for (the container's size and time kept, as silent
# damage leaves them) is found by the rotating read-back within its cycle,
# on the defaults: for a small file (read back with its folder's files), for
# a large one (on a turn of its own), and for the first, a middle and the
# last of a folder of small files whose stored objects lie back to back and
# are copied forward together, and one in its subfolder, unchanged
# incrementals run one after another until one names the damaged file. That
# happens within ten runs (the default --verify-runs), and the newest backup
# verifies and restores equal to the source (diff, getfacl, getfattr, stat,
# readlink): the damage was not copied forward. An unchanged incremental
# reads nothing, and changes in the middle of a folder (content, removal,
# addition, time, mode, attribute) end the copied stretch there and restore
# equal.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_rotation.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fbbdemo_lib.sh"
# No settings file of the user's: the defaults.
export HOME="$work/home"
mkdir -p "$HOME"

src="$work/src"
for d in a b c; do
    mkdir -p "$src/$d"
    for i in 1 2 3 4; do head -c $((3000 + 1000 * i)) /dev/urandom >"$src/$d/f$i"; done
done
head -c 400000 /dev/urandom >"$src/a/big"
for d in r r/s; do
    mkdir -p "$src/$d"
    for i in $(seq 10 69); do head -c $((i * 29)) /dev/urandom >"$src/$d/f$i"; done
done
run full backup "$src" "$work/one"
[ "$status" -eq 0 ] || { tails full; fail "the full backup gave exit $status"; }
full=$(ssidof full)
container=$(find "$work/one/demo" -name "$full.ss" | head -n 1)
[ -n "$container" ] || fail "the full backup's container is not found"

# damage CONTAINER SOURCEFILE: inverts 16 bytes of the file's stored data
# where the appliance stand-in stores them (its zqpstub tool), then puts the
# container's time back: its size and time are as the record stamped them.
damage() {
    cp -p "$1" "$work/stamp"
    python3 - "$1" "$2" "$(dirname "$demo")/../platform/zqpstub" <<'PY'
import subprocess, sys
container, source, tool = sys.argv[1:4]
data = open(source, 'rb').read()
blob = subprocess.run([tool, 'cat', container], check=True, stdout=subprocess.PIPE).stdout
at = blob.find(data)
assert at >= 0 and blob.find(data, at + 1) < 0, 'the data lie once in the container'
piece = bytes(b ^ 0xFF for b in blob[at + 100:at + 116])
subprocess.run([tool, 'write', container, str(at + 100)], input=piece, check=True)
PY
    touch -r "$work/stamp" "$1"
}

# check NAME: the backup NAME verifies and restores equal.
check() {
    run "$1.verify" verify "$src" "$app"
    [ "$status" -eq 0 ] || { tails "$1.verify"; casefail "verify after $1 gave exit $status"; }
    restore_compare "$app" "$src" "$1.restored" || true
}

app="$work/app"
startcase "an unchanged incremental"
cp -a "$work/one" "$app"
run incr backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr; casefail "the incremental gave exit $status"; }
grep -q "^files: .*; read 0, reused" "$work/incr.out" || casefail "the unchanged incremental read files again"
check incr

for victim in a/f2 a/big r/f10 r/f40 r/f69 r/s/f33; do
    startcase "$victim damaged, its container's size and time kept"
    rm -rf "$app"
    cp -a "$work/one" "$app"
    damage "${container/$work\/one/$app}" "$src/$victim"
    found=0
    for ((k = 1; k <= 10; k++)); do
        run "incr$k" backup "$src" "$app" --incremental
        if [ "$status" -ne 0 ]; then
            tails "incr$k"
            casefail "incremental $k gave exit $status"
            break
        fi
        if grep -qE "The stored copy of '[^']*$victim' in the previous backup '[0-9]+' is damaged" \
            "$work/incr$k.out" "$work/incr$k.err"; then
            found=$k
            break
        fi
    done
    [ "$found" -gt 0 ] || casefail "ten unchanged incrementals did not find the damage"
    check "incr$found"
done

startcase "changes in the middle of a folder"
rm -rf "$app"
cp -a "$work/one" "$app"
printf 'changed' >"$src/r/f40"
rm "$src/r/f30"
printf 'new' >"$src/r/f35new"
touch -d '2020-01-01' "$src/r/f50"
chmod 600 "$src/r/s/f20"
setfattr -n user.x -v y "$src/r/s/f60"
run changed backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails changed; casefail "the incremental gave exit $status"; }
check changed
run again backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails again; casefail "the next incremental gave exit $status"; }
check again
finish "the rotating read-back found each damage within its cycle, and copies forward restore equal"
