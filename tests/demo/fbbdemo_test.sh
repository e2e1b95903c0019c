#!/usr/bin/env bash
# fbbdemo_test.sh FBBDEMO: the file-based backup end to end on a generated
# tree: a full backup onto the appliance stand-in reads back byte for byte
# (empty, small, multi-block and nested files), a changed file is reported,
# and an unchanged incremental takes its files from the previous backup
# instead of reading them again (by the engine's own counts), and still reads
# back whole. What a backup stored is split into the file data of its
# containers and its own records (metadata file, index), as the appliance
# holds them.
set -euo pipefail
# shellcheck source=change_times_lib.sh
source "$(dirname "$0")/change_times_lib.sh"
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
appliance="$work/appliance"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

python3 "$here/../../benchmarks/gen_tree.py" "$tree" --small 300 --min-bytes 0 --max-bytes 70000 \
    --large 1 --large-bytes $((3 << 20)) --per-dir 40 >/dev/null
mkdir -p "$tree/empty/dir" "$tree/deep/a/b/c"
: >"$tree/empty/zero"
printf 'x' >"$tree/deep/a/b/c/one"

before_backup "$tree"
"$demo" backup "$tree" "$appliance" >"$work/full.out" 2>&1 || { cat "$work/full.out"; fail "full backup"; }
after_backup
"$demo" verify "$tree" "$appliance" >"$work/verify1.out" || { cat "$work/verify1.out"; fail "verify after full"; }
"$demo" list "$appliance" >"$work/list1.out"
files=$(find "$tree" -type f | wc -l)
listed=$(grep -c '^f ' "$work/list1.out" || true)
# The backup holds every file of the tree (and the hidden directory's own).
[ "$listed" -ge "$files" ] || fail "list shows $listed files, the tree has $files"
sum=$(sha1sum "$tree/deep/a/b/c/one" | cut -d' ' -f1)
grep -q " $sum  deep/a/b/c/one\$" "$work/list1.out" || fail "list lacks the SHA-1 of deep/a/b/c/one"

# stored ID OUT: checks the "data:" line of OUT against the files of ID on the appliance.
stored() {
    local id=$1 out=$2 line total data records ss all
    line=$(grep '^data: ' "$out" || true)
    read -r total data records < <(sed -nE 's/.* stored ([0-9]+) bytes \([0-9.]+ MiB\) on the appliance \(([0-9]+) of file data in containers, ([0-9]+) of the backup.s own records: metadata, index\), in .*/\1 \2 \3/p' <<<"$line") ||
        fail "the data line does not split what was stored: $line"
    ss=$(find "$appliance/demo" -name "$id*.ss" -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    all=$(find "$appliance/demo" -name "$id*" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    [ "$total" -eq "$all" ] && [ "$data" -eq "$ss" ] && [ "$records" -eq $((all - ss)) ] ||
        fail "stored $total = $data + $records, the appliance holds $all, of it $ss in containers: $line"
    [ "$records" -gt 0 ] || fail "a backup without records of its own: $line"
}
stored "$(sed -n 's/^backup \([0-9]*\) of .*/\1/p' "$work/full.out")" "$work/full.out"

before_backup "$tree"
"$demo" backup "$tree" "$appliance" --incremental >"$work/incr.out" 2>&1 || { cat "$work/incr.out"; fail "incremental"; }
after_backup
stored "$(sed -n 's/^backup \([0-9]*\) of .*/\1/p' "$work/incr.out")" "$work/incr.out"
"$demo" verify "$tree" "$appliance" >"$work/verify2.out" || { cat "$work/verify2.out"; fail "verify after incremental"; }
# Nothing changed: by the engine's own counts every file comes from the
# previous backup (or is a further name of one), none is read again.
counts=$(grep '^files: ' "$work/incr.out" || true)
read -r n read reused linked failed < <(sed -E \
    's/^files: ([0-9]+); read ([0-9]+), reused ([0-9]+) .*, ([0-9]+) as hard links, failed ([0-9]+)$/\1 \2 \3 \4 \5/' \
    <<<"$counts") || true
[ "${n:-0}" -ge "$files" ] || { tail -n 3 "$work/incr.out"; fail "the engine counts ${n:-no} files, the tree has $files"; }
[ "${read:-1}" -eq 0 ] && [ "${failed:-1}" -eq 0 ] && [ "$((${reused:-0} + ${linked:-0}))" -eq "$n" ] ||
    { tail -n 3 "$work/incr.out"; fail "no reuse: $counts"; }

# A change must be seen.
printf 'changed' >>"$tree/deep/a/b/c/one"
status=0
"$demo" verify "$tree" "$appliance" >"$work/verify3.out" || status=$?
[ "$status" -eq 1 ] || fail "verify should report the change with 1, it gave $status"
grep -q "deep/a/b/c/one" "$work/verify3.out" || fail "verify does not name the changed file"
echo "fbbdemo: $files files backed up and verified, the incremental reused them"
