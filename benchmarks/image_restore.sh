#!/usr/bin/env bash
# usage: benchmarks/image_restore.sh [--size MIB]
# Speed of the block-based recovery of a backup onto a regular file by 1, 2,
# 4 and 8 streams, each stream restoring from its own clone of the backup on
# the appliance stand-in: builds image_restore_bench and vhdxdemo in the
# Release folder (KP_BENCH_BUILD, default build/rel) and runs it on a volume
# of --size MiB (a multiple of 16, default 4096) with holes, a byte pattern
# in a quarter of its 2 MiB blocks, which vhdxdemo stores as the backup's
# image. Prints the wall seconds and GB/s (of the volume's length) of each
# recovery, and apart the seconds before its first stream started (the
# clones) and from then on. Exits 1 when a recovery fails or the target
# differs from the volume. Needs root (a private /opt for the recover
# settings file). Files go to a fresh folder under KP_BENCH_TMP (default
# build/), removed at the end; the run of 8 streams needs about three times
# the volume's size free on that disk. Not a test: nothing is asserted on
# speed.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
size_mib=4096
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size_mib=$2; shift 2 ;;
    *) echo "image_restore.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
build=${KP_BENCH_BUILD:-build/rel}
source benchmarks/benchcommon.sh
release_build image_restore_bench vhdxdemo quoralink
out=$(mktemp -d "${KP_BENCH_TMP:-build}/imagerestore.XXXXXX")
out=$(cd "$out" && pwd)
trap 'rm -rf "$out"' EXIT
TMPDIR=$out "$build/benchmarks/image_restore_bench" --size "$size_mib"
