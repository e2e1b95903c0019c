#!/usr/bin/env bash
# usage: benchmarks/vhdx.sh [--volume MIB] [--data MIB] [--rounds N]
# Speed of storing a volume as a VHDX image: builds vhdxdemo and
# vhdx_read_bench in the Release folder (KP_BENCH_BUILD, default build/rel),
# makes an ext4 volume file of --volume MiB (default 1024) holding --data MiB
# (default 512) of random files written with debugfs, and prints the best
# wall seconds, peak RSS and MB/s of the volume's bytes for "vhdxdemo full"
# and for "qemu-img convert -O vhdx -o subformat=dynamic" of the same volume;
# then the read rate of a built image of a 1 TiB sparse disk with 100,000
# extents (vhdx_read_bench). Files go to a fresh folder under KP_BENCH_TMP
# (default build/), removed at the end. Not a test: nothing is asserted.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
volume_mib=1024 data_mib=512 runs=${KP_BENCH_RUNS:-2}
while [ $# -gt 0 ]; do
    case "$1" in
    --volume) volume_mib=$2; shift 2 ;;
    --data) data_mib=$2; shift 2 ;;
    --rounds) runs=$2; shift 2 ;;
    *) echo "vhdx.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
build=${KP_BENCH_BUILD:-build/rel}
source benchmarks/benchcommon.sh
release_build vhdxdemo vhdx_read_bench
out=$(mktemp -d "${KP_BENCH_TMP:-build}/vhdxbench.XXXXXX")
trap 'rm -rf "$out"' EXIT

volume=$out/volume.ext4
truncate -s "${volume_mib}M" "$volume"
mkfs.ext4 -q -F "$volume"
mkdir "$out/tree"
script=$out/debugfs
: >"$script"
for ((i = 0; i < data_mib / 64; i++)); do
    head -c $((64 << 20)) /dev/urandom >"$out/tree/f$i"
    echo "write $out/tree/f$i f$i" >>"$script"
done
debugfs -w -f "$script" "$volume" >/dev/null 2>&1
rm -rf "$out/tree"
bytes=$(stat -c %s "$volume")

report() { # name seconds rss
    awk -v n="$1" -v s="$2" -v r="$3" -v b="$bytes" \
        'BEGIN { printf "%-28s %8.2f s %10d KiB %9.1f MB/s\n", n, s, r, (s > 0 ? b / s / 1e6 : 0) }'
}

echo "volume: ${volume_mib} MiB with ${data_mib} MiB of files; best of $runs"
read -r _ s r < <(measure vhdxdemo_full "$build/demo/vhdxdemo" full "$volume" "$out/image.vhdx")
report "vhdxdemo full" "$s" "$r"
read -r _ s r < <(measure qemu_convert qemu-img convert -f raw -O vhdx -o subformat=dynamic "$volume" "$out/qemu.vhdx")
report "qemu-img convert (dynamic)" "$s" "$r"
"$build/benchmarks/vhdx_read_bench" --benchmark_min_time=1
