#!/usr/bin/env bash
# fbbdemo_sparse_test.sh FBBDEMO: a sparse file of 64 MiB with three small
# writes is stored as its data ranges only (its containers hold a few KiB),
# and the listing and the byte-for-byte check read it back whole, holes as
# zeros, after a full and after an incremental.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbsparse.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
appliance="$work/appliance"
mkdir -p "$tree"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

truncate -s 64M "$tree/sparse"
printf 'alpha' | dd of="$tree/sparse" bs=1 seek=0 conv=notrunc status=none
printf 'beta' | dd of="$tree/sparse" bs=1 seek=$((20 << 20)) conv=notrunc status=none
printf 'gamma' | dd of="$tree/sparse" bs=1 seek=$(((64 << 20) - 5)) conv=notrunc status=none
printf 'plain' >"$tree/plain"
if [ "$(stat -c %b "$tree/sparse")" -ge $(((64 << 20) / 512)) ]; then
    echo "fbbdemo sparse: the file system keeps no holes; nothing to check"
    exit 0
fi
sum=$(sha1sum "$tree/sparse" | cut -d' ' -f1)

for run in full incremental; do
    flag=()
    [ "$run" = incremental ] && flag=(--incremental)
    "$demo" backup "$tree" "$appliance" "${flag[@]}" >"$work/$run.out" 2>&1 || { cat "$work/$run.out"; fail "$run backup"; }
    "$demo" list "$appliance" >"$work/$run.list" || { cat "$work/$run.list"; fail "list after $run"; }
    grep -q "^f *$((64 << 20))  $sum  sparse\$" "$work/$run.list" || { cat "$work/$run.list"; fail "list after $run"; }
    "$demo" verify "$tree" "$appliance" >"$work/$run.verify" || { cat "$work/$run.verify"; fail "verify after $run"; }
done
# The containers of both backups; the metadata files do not depend on the data.
stored=$(find "$appliance/demo" -name '*.ss' -printf '%s\n' | awk '{s += $1} END {print int(s / 1024)}')
[ "$stored" -lt 256 ] || fail "the containers hold $stored KiB for 64 MiB of holes"
echo "fbbdemo sparse: stored in $stored KiB, read back whole after a full and an incremental"
