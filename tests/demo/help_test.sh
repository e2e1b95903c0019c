#!/usr/bin/env bash
# Every program and script the README names answers --help with its usage on
# standard output, nothing on standard error and exit code 0, and does
# nothing else (scripts/test must not start the suite); a word a program does
# not take gets the usage on standard error with exit code 2.
# Arguments: the source folder, then the programs.
set -euo pipefail
src=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

for program in "$@"; do
    name=$(basename "$program")
    status=0
    "$program" --help >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || bad "$name --help: exit $status"
    grep -q "^usage: $name" "$work/out" || bad "$name --help: no usage line on standard output"
    [ ! -s "$work/err" ] || bad "$name --help wrote to standard error: $(head -c 200 "$work/err")"
    status=0
    "$program" --no-such-option >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || bad "$name --no-such-option: exit $status, want 2"
    grep -q "usage" "$work/err" || bad "$name --no-such-option: no usage on standard error"
done

# The scripts: --help reads no further than its own header, so a fresh build
# folder named for scripts/test stays unmade.
for script in scripts/run scripts/test scripts/setup scripts/nfs-check scripts/nas-check scripts/fuzz scripts/tsan \
    benchmarks/backup.sh benchmarks/nfs_bench.sh benchmarks/nas_bench.sh benchmarks/nas_protocols_bench.sh \
    benchmarks/compare.sh benchmarks/walkers_bench.sh benchmarks/vhdx.sh benchmarks/same_output.sh \
    benchmarks/kelrecover.sh benchmarks/image_restore.sh; do
    status=0
    KP_BUILD_DIR="$work/build" KP_BENCH_BUILD="$work/build" KP_BENCH_TMP="$work/build" \
        bash "$src/$script" --help >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq 0 ] || bad "$script --help: exit $status"
    grep -qi "usage" "$work/out" || bad "$script --help: no usage on standard output"
    [ ! -s "$work/err" ] || bad "$script --help wrote to standard error: $(head -c 200 "$work/err")"
    [ ! -e "$work/build" ] || bad "$script --help started its work"
done

[ "$failures" -eq 0 ] || exit 1
echo "every program and script answers --help"
