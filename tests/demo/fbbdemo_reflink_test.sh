#!/usr/bin/env bash
# fbbdemo_reflink_test.sh FBBDEMO: the appliance folder on a loop-mounted XFS
# image made with reflink (as root; skipped with 77 otherwise), the agent's
# temporary folder outside it (--temp). A full backup, an unchanged
# incremental that takes far less new space than the data it carries forward
# and starts from the metadata file kept in the temporary folder, then an
# incremental after changes; the folder restored from it equals the source by
# diff, stat, getfacl and getfattr.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-reflink.XXXXXX")
mnt="$work/xfs"
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.xfs >/dev/null; then
    echo "skipped: needs root and mkfs.xfs"
    exit 77
fi
truncate -s 1G "$work/xfs.img"
mkdir -p "$mnt"
if ! mkfs.xfs -q -m reflink=1 "$work/xfs.img" >/dev/null 2>&1 || ! mount -o loop "$work/xfs.img" "$mnt" 2>/dev/null; then
    echo "skipped: no XFS image could be loop-mounted here"
    exit 77
fi

src="$work/src"
app="$mnt/appliance"
make_fixture "$src"
head -c $((24 << 20)) /dev/urandom >"$src/sub/large"
used() { sync; df -Pk "$mnt" | awk 'NR == 2 { print $3 }'; }

temp="$work/agent-tmp"
run full backup "$src" "$app" --temp "$temp"
[ "$status" -eq 0 ] || { tails full; fail "full backup gave exit $status"; }
before=$(used)
full=$(ssidof full)
[ -n "$(find "$temp/cache01" -name "$full.rec")" ] || casefail "the full's metadata file is not kept in --temp"
[ ! -e "$app/.agent/tmp" ] || casefail "the agent's temporary folder was made in the appliance folder"
run same backup "$src" "$app" --incremental --temp "$temp"
[ "$status" -eq 0 ] || { tails same; fail "unchanged incremental gave exit $status"; }
grown=$(($(used) - before))
same=$(ssidof same)
[ -z "$(find "$temp/cache01" -name "$full.rec")" ] && [ -n "$(find "$temp/cache01" -name "$same.rec")" ] ||
    casefail "the incremental did not start from the kept metadata file"
# The container alone carries the 24 MiB file forward; shared, it costs next to nothing.
[ "$grown" -lt 4096 ] || casefail "the unchanged incremental took $grown KiB of new space"
run verify1 verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify1; casefail "verify after the unchanged incremental gave $status"; }

# Changed contents in the middle of the large file, a new file, a removed one.
printf 'changed' | dd of="$src/sub/large" bs=4096 seek=1000 conv=notrunc status=none
printf 'new file\n' >"$src/sub/new"
rm "$src/empty"
# Change times are kept in seconds: wait until the file system's clock moved past the full's.
newest=$(find "$src" -printf '%C@\n' | cut -d. -f1 | sort -n | tail -1)
while :; do
    : >"$work/clockprobe"
    [ "$(stat -c %Z "$work/clockprobe")" -gt "$newest" ] && break
    sleep 0.05
done
touch "$src/sub/large" "$src/sub/new"
run changed backup "$src" "$app" --incremental --temp "$temp"
[ "$status" -eq 0 ] || { tails changed; fail "incremental after changes gave exit $status"; }
restore_compare "$app" "$src" restored
diff -r "$src/sub" "$work/restored/sub" >/dev/null || casefail "diff -r of sub differs"
finish "fbbdemo on a reflink XFS appliance folder: shared incrementals, restore equal"
