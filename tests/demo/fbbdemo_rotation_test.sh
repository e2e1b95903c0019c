#!/usr/bin/env bash
# fbbdemo_rotation_test.sh FBBDEMO: damage to stored data that the backup's
# record still vouches for (the container's size and time kept, as silent
# damage leaves them) is found by the rotating read-back within its cycle,
# on the defaults: for a small file (read back with its folder's files) and
# for a large one (on a turn of its own), unchanged incrementals run one
# after another until one names the damaged file. That happens within ten
# runs (the default --verify-runs), and the newest backup restores equal to
# the source (diff, getfacl, getfattr, stat, readlink): the damage was not
# copied forward.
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
assert at >= 0, 'the data lie in the container'
piece = bytes(b ^ 0xFF for b in blob[at + 100:at + 116])
subprocess.run([tool, 'write', container, str(at + 100)], input=piece, check=True)
PY
    touch -r "$work/stamp" "$1"
}

for victim in a/f2 a/big; do
    startcase "$victim damaged, its container's size and time kept"
    app="$work/app"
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
    restore_compare "$app" "$src" restored || true
done
finish "the rotating read-back found each damage within its cycle"
