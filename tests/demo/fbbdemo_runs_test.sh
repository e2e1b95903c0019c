#!/usr/bin/env bash
# fbbdemo_runs_test.sh FBBDEMO: unchanged small files whose stored objects
# lie back to back are copied forward together, on the defaults. Damage to
# one of them (its container's size and time kept) at the start, in the
# middle or at the end of its folder is found within ten unchanged
# incrementals and not copied forward; a change, a removal and an addition
# in the middle of a folder end the copied stretch there. Every backup
# restores equal to its source (diff, getfacl, getfattr, stat, readlink)
# and verify passes.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_runs.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fbbdemo_lib.sh"
export HOME="$work/home"
mkdir -p "$HOME"

src="$work/src"
mkdir -p "$src"
make_fixture "$src"
for d in a b b/c; do
    mkdir -p "$src/$d"
    for i in $(seq 10 69); do head -c $((i * 29)) /dev/urandom >"$src/$d/f$i"; done
done
run full backup "$src" "$work/one"
[ "$status" -eq 0 ] || { tails full; fail "the full backup gave exit $status"; }
full=$(ssidof full)
container=$(find "$work/one/demo" -name "$full.ss" | head -n 1)
[ -n "$container" ] || fail "the full backup's container is not found"

# check NAME: the backup NAME succeeded, verify passes and it restores equal.
check() {
    run "$1.verify" verify "$src" "$app"
    [ "$status" -eq 0 ] || { tails "$1.verify"; casefail "verify after $1 gave exit $status"; }
    restore_compare "$app" "$src" "$1.restored" || true
}

# damage CONTAINER SOURCEFILE: inverts 16 bytes of the file's stored data,
# then puts the container's time back (as silent damage leaves it).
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

app="$work/app"
startcase "unchanged incrementals"
cp -a "$work/one" "$app"
run incr backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr; casefail "the incremental gave exit $status"; }
grep -q "^files: .*; read 0, reused" "$work/incr.out" || casefail "the unchanged incremental read files again"
check incr

for victim in b/f10 b/f40 b/f69 b/c/f33; do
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
printf 'changed' >"$src/a/f40"
rm "$src/a/f30"
printf 'new' >"$src/a/f35new"
touch -d '2020-01-01' "$src/b/f50"
chmod 600 "$src/b/c/f20"
setfattr -n user.x -v y "$src/b/c/f60"
run changed backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails changed; casefail "the incremental gave exit $status"; }
check changed
run again backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails again; casefail "the next incremental gave exit $status"; }
check again

finish "copied runs keep damage out and restore equal"
