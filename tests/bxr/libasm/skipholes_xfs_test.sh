#!/bin/bash
# Hole skipping on a real XFS file system: a loop-mounted image in this
# test's own mount namespace (run under netns-run), sparse files made with
# truncate and dd seek=, read through the probe and compared with cmp.
set -euo pipefail
probe=$1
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
echo ok
