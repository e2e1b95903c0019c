#!/usr/bin/env bash
# fbbdemo_damage_test.sh FBBDEMO: damage to one file's data inside a
# container, in shapes the appliance's byte-lane checksums cannot all see,
# found by the files' content hashes. A small fixture (a random file, a file
# of one repeated 8-byte pattern, a sparse file, two hard-link names, an
# empty file, a link, a file with an ACL and attributes) is backed up twice;
# each shape is applied to one file of a copy of the appliance:
# - in the only backup: list and verify exit 2 naming the file, restore
#   exits 2 and writes nothing, restore --skip-damaged exits 1 naming it and
#   restores every other entry equal to the source (diff, getfacl, getfattr,
#   stat, readlink) with the damaged file left out;
# - in the newer of two backups: list and verify name that backup and the
#   file, read the older one and exit 1; restore exits 2 naming the id of
#   the older one, which then restores equal to the source.
# Then the full's container of another chain is cut under two incrementals
# that share its data: each of three more incrementals restores equal, and
# the first names the damaged backup once.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_damage.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fbbdemo_lib.sh"

src="$work/src"
mkdir -p "$src/sub"
head -c 60000 /dev/urandom >"$src/random"
python3 -c 'import sys; sys.stdout.buffer.write(b"pattern!" * 8192)' >"$src/pattern"
# Sparse: two 4 KiB data ranges in 1 MiB, the second at its end.
truncate -s 1M "$src/sparse"
head -c 4096 /dev/urandom | dd of="$src/sparse" conv=notrunc status=none
head -c 4096 /dev/urandom | dd of="$src/sparse" bs=4096 seek=255 conv=notrunc status=none
head -c 20000 /dev/urandom >"$src/hard1"
ln "$src/hard1" "$src/sub/hard2"
: >"$src/empty"
ln -s random "$src/link"
printf 'kept\n' >"$src/sub/kept"
setfacl -m u:nobody:r "$src/sub/kept"
setfattr -n user.note -v kept "$src/sub/kept"
touch -d '2011-01-01 00:00:00' "$src/sub"

appliance="$work/appliance"
run full1 backup "$src" "$appliance"
[ "$status" -eq 0 ] || { tails full1; fail "the first backup gave exit $status"; }
old=$(ssidof full1)
cp -a "$appliance" "$work/one"
run full2 backup "$src" "$appliance"
[ "$status" -eq 0 ] || { tails full2; fail "the second backup gave exit $status"; }
new=$(ssidof full2)
cp -a "$appliance" "$work/two"
rm -rf "$appliance"

# damage CONTAINER SOURCEFILE SHAPE: finds the file's stored data in the
# container by its bytes (the first name's, for a file of several names)
# and changes them in the shape asked, where the appliance stand-in stores
# them (its zqpstub tool). Data ranges of a sparse file are taken as its
# non-zero 4 KiB blocks.
damage() {
    python3 - "$@" "$(dirname "$demo")/../platform/zqpstub" <<'EOF'
import subprocess, sys
container, source, shape, tool = sys.argv[1:5]
data = open(source, 'rb').read()
before = subprocess.run([tool, 'cat', container], check=True, stdout=subprocess.PIPE).stdout
blob = bytearray(before)
ranges = [data[i:i + 4096] for i in range(0, len(data), 4096)
          if data[i:i + 4096].strip(b'\0')] if source.endswith('sparse') else [data]
def where(piece):
    at = blob.find(piece)
    assert at >= 0, 'the data lie in the container'
    return at
first, last = ranges[0], ranges[-1]
start = where(first)
if shape == 'invert16':
    for i in range(100, 116):
        blob[start + i] ^= 0xFF
elif shape == 'bitflip':
    blob[start + 101] ^= 0x04
elif shape == 'zero4k':
    assert start + 8192 <= start + len(first)
    blob[start + 4096:start + 8192] = bytes(4096)
elif shape == 'swapwords':
    a, b = start + 64, start + 68
    assert blob[a:a + 4] != blob[b:b + 4]
    blob[a:a + 4], blob[b:b + 4] = blob[b:b + 4], blob[a:a + 4]
elif shape == 'lastbyte':
    end = where(last) + len(last) - 1
    blob[end] ^= 0x5A
else:
    sys.exit('no shape ' + shape)
changed = [i for i in range(len(blob)) if blob[i] != before[i]]
runs = []
for i in changed:
    if runs and runs[-1][1] == i:
        runs[-1][1] = i + 1
    else:
        runs.append([i, i + 1])
for lo, hi in runs:
    subprocess.run([tool, 'write', container, str(lo)], input=bytes(blob[lo:hi]), check=True)
EOF
}
containerof() { find "$1/demo" -name "$2.ss" | head -n 1; }

# expected DIR NAME...: the source copied, without the names given (their
# folder's time kept).
expected() {
    local dir=$1
    shift
    rm -rf "$dir"
    cp -a "$src" "$dir"
    for n in "$@"; do
        rm -f "$dir/$n"
        touch -r "$src/$(dirname "$n")" "$dir/$(dirname "$n")"
    done
}

# has NAME TEXT: the output or errors of run NAME hold TEXT.
has() { grep -qF -- "$2" "$work/$1.out" "$work/$1.err"; }

# case FILE SHAPE NAMES: NAMES are the backed-up names whose data the damage hits.
case_() {
    local file=$1 shape=$2
    shift 2
    local names=("$@")
    startcase "$file: $shape"
    # The only backup damaged.
    local app="$work/app.one"
    rm -rf "$app" "$work/dest"
    cp -a "$work/one" "$app"
    damage "$(containerof "$app" "$old")" "$src/$file" "$shape"
    run list list "$app"
    [ "$status" -eq 2 ] || casefail "list gave exit $status, not 2"
    run verify verify "$src" "$app"
    [ "$status" -eq 2 ] || casefail "verify gave exit $status, not 2"
    for n in "${names[@]}"; do
        has list "data of '$n' does not match its recorded hash" || casefail "list does not name $n"
        has verify "data of '$n' does not match its recorded hash" || casefail "verify does not name $n"
    done
    run restore restore "$app" "$work/dest"
    [ "$status" -eq 2 ] || casefail "restore gave exit $status, not 2"
    [ -z "$(ls -A "$work/dest" 2>/dev/null)" ] || casefail "the refused restore wrote into its folder"
    run skip restore "$app" "$work/dest" --skip-damaged
    [ "$status" -eq 1 ] || { tails skip; casefail "restore --skip-damaged gave exit $status, not 1"; }
    for n in "${names[@]}"; do
        has skip "data of '$n' does not match its recorded hash: not restored" ||
            casefail "restore --skip-damaged does not name $n"
    done
    expected "$work/expect" "${names[@]}"
    compare "$work/expect" "$work/dest" || casefail "restore --skip-damaged differs from the source without the file"

    # The newer of two backups damaged.
    app="$work/app.two"
    rm -rf "$app" "$work/dest"
    cp -a "$work/two" "$app"
    damage "$(containerof "$app" "$new")" "$src/$file" "$shape"
    run list2 list "$app"
    [ "$status" -eq 1 ] || casefail "list of two gave exit $status, not 1"
    run verify2 verify "$src" "$app"
    [ "$status" -eq 1 ] || casefail "verify of two gave exit $status, not 1"
    for r in list2 verify2; do
        has $r "backup $new is damaged; reading backup $old" || casefail "$r does not name the damaged backup"
        has $r "data of '${names[0]}' does not match its recorded hash" || casefail "$r does not name the file"
    done
    has list2 "$file" || casefail "list of two does not list the older backup"
    has verify2 "verified:" || casefail "verify of two does not verify the older backup"
    run restore2 restore "$app" "$work/dest"
    [ "$status" -eq 2 ] || casefail "restore of two gave exit $status, not 2"
    has restore2 "backup $new" || casefail "restore of two does not name the damaged backup"
    has restore2 "--backup $old" || casefail "restore of two does not name the intact backup"
    [ -z "$(ls -A "$work/dest" 2>/dev/null)" ] || casefail "the refused restore of two wrote into its folder"
    restore_compare "$app" "$src" dest --backup "$old"
}

# Each name of a hard-linked file keeps its own data: the first name's are
# damaged, the second name comes back alone.
for shape in invert16 bitflip swapwords lastbyte; do
    case_ random $shape random
    case_ pattern $shape pattern
    case_ sparse $shape sparse
    case_ hard1 $shape hard1
done
case_ pattern zero4k pattern

# An older backup's container cut under two incrementals that share its
# data: each of the three incrementals after it exits 0 and restores equal,
# and the first one names the damaged backup in one warning and reads again
# the files the later copies held.
startcase "the full's container cut under two incrementals"
older="$work/older"
app="$work/app.older"
rm -rf "$older" "$app"
cp -a "$src" "$older"
chain=()
for step in full incr1 incr2 cut incr3 incr4 incr5; do
    case $step in
    full) run older-$step backup "$older" "$app" ;;
    cut)
        c=$(containerof "$app" "${chain[0]}")
        truncate -s $(($(stat -c %s "$c") / 2)) "$c"
        continue
        ;;
    *)
        printf '%s\n' "$step" >>"$older/sub/kept"
        run older-$step backup "$older" "$app" --incremental
        ;;
    esac
    [ "$status" -eq 0 ] || {
        tails older-$step
        casefail "$step gave exit $status"
        break
    }
    chain+=("$(ssidof older-$step)")
    case $step in incr[345]) ;; *) continue ;; esac
    warned=$(cat "$work/older-$step.out" "$work/older-$step.err" 2>/dev/null | grep -c "Warning.*Backup '${chain[0]}' of '$older'" || true)
    [ "$warned" -eq "$([ "$step" = incr3 ] && echo 1 || echo 0)" ] ||
        casefail "$step: $warned warnings name the damaged backup ${chain[0]}"
    restore_compare "$app" "$older" "older-$step-dest" --backup "${chain[-1]}" || true
done

finish "damage found by the content hash in every shape; the rest restored equal"
