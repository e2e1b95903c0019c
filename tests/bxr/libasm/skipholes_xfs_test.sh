#!/bin/bash
# Hole skipping on a real XFS file system: a loop-mounted image in this
# test's own mount namespace (run under netns-run), sparse files made with
# truncate and dd seek=, read through the probe and compared with cmp; then
# saved and recovered on the same file system, keeping size and holes.
set -euo pipefail
probe=$1
roundtrip=${2:-}
command -v mkfs.xfs >/dev/null || { echo "no mkfs.xfs"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/skipholes.XFS.XXXXXX")
cleanup() { umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
truncate -s 320M "$work/img"
mkfs.xfs -q "$work/img"
mkdir "$work/mnt"
mount -o loop "$work/img" "$work/mnt" || { echo "cannot mount a loop device"; exit 77; }
m=$work/mnt
# Data, hole, data, trailing hole whose end is not a multiple of 512.
truncate -s 3000001 "$m/a"
dd if=/dev/urandom of="$m/a" bs=64K count=2 conv=notrunc status=none
dd if=/dev/urandom of="$m/a" bs=64K count=3 seek=20 conv=notrunc status=none
# Leading hole, several small data runs, data at the very end.
truncate -s 5M "$m/b"
for s in 10 30 31 50; do dd if=/dev/urandom of="$m/b" bs=16K count=1 seek=$s conv=notrunc status=none; done
dd if=/dev/urandom of="$m/b" bs=1 count=777 seek=$((5 * 1024 * 1024 - 777)) conv=notrunc status=none
# No hole at all.
dd if=/dev/urandom of="$m/c" bs=100K count=3 status=none
for f in a b c; do
  "$probe" "$m/$f" "$work/$f.copy"
  cmp "$m/$f" "$work/$f.copy"
  [ "$(stat -c %s "$m/$f")" = "$(stat -c %s "$work/$f.copy")" ]
done
# Saved through the section writer and recovered: same bytes, same size, same holes.
holes() { python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); size = os.fstat(fd).st_size; pos = 0; out = []
while pos < size:
    h = os.lseek(fd, pos, os.SEEK_HOLE)
    if h >= size: break
    try: d = os.lseek(fd, h, os.SEEK_DATA)
    except OSError: d = size
    out.append((h, d)); pos = d
print(out)' "$1"; }
if [ -n "$roundtrip" ]; then
  # a hole in the middle and one at the end; the copies go to a file system without speculative preallocation
  truncate -s 4M "$m/d"
  dd if=/dev/urandom of="$m/d" bs=64K count=1 conv=notrunc status=none
  dd if=/dev/urandom of="$m/d" bs=64K count=2 seek=30 conv=notrunc status=none
  for f in a b c d; do
    "$roundtrip" "$m/$f" "$work/$f.back"
    cmp "$m/$f" "$work/$f.back"
    [ "$(stat -c %s "$m/$f")" = "$(stat -c %s "$work/$f.back")" ]
    sync "$work/$f.back"
    src_holes=$(holes "$m/$f"); back_holes=$(holes "$work/$f.back")
    # the trailing hole ends in one written zero byte: the last block differs, every other hole is kept
    if [ "$f" = d ] || [ "$f" = a ]; then
      python3 -c 'import ast,sys; s=ast.literal_eval(sys.argv[1]); b=ast.literal_eval(sys.argv[2]);
assert s[:-1] == b[:-1], (s, b); assert b[-1][0] == s[-1][0] and b[-1][1] >= s[-1][1] - 65536, (s, b)' "$src_holes" "$back_holes"
    else
      [ "$src_holes" = "$back_holes" ] || { echo "holes of $f: $src_holes / $back_holes"; exit 1; }
    fi
  done
fi
echo ok
