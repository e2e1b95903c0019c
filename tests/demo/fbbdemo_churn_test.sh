#!/usr/bin/env bash
# fbbdemo_churn_test.sh FBBDEMO: rounds of renames, deletes and adds over a
# tree of a few hundred entries, each round backed up as an incremental on the
# one before. After each backup the folder restored from it equals the source
# (diff, stat, getfacl, getfattr), and its metadata file holds one record per
# entry of the source and no other: every entry still there was found in the
# previous backup's index and kept, every one gone was dropped.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
# The stand-in's tool reads a stored file as the library serves it (an
# incremental's metadata file keeps what it shares with its parent's there).
zqpstub="$(dirname "$demo")/../platform/zqpstub"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-churn.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

mkdir -p "$work/src"
src=$(cd "$work/src" && pwd -P)
app="$work/appliance"
for d in $(seq 0 11); do
    mkdir -p "$src/d$d/inner"
    for f in $(seq 0 24); do printf 'file %s of %s\n' "$f" "$d" >"$src/d$d/f$f"; done
    printf 'deep %s\n' "$d" >"$src/d$d/inner/leaf"
done

# round | the change (in the source)
rounds=(
    "full|true"
    "files renamed in place|for f in d0/f1 d0/f2 d3/f7; do mv \$f \$f.renamed; done"
    "folder renamed|mv d1 d1.moved"
    "files deleted|rm d2/f0 d2/f10 d4/inner/leaf"
    "folder deleted with its files|rm -r d5"
    "files and folders added|mkdir -p d6/new/newer; printf 'n\n' >d6/new/newer/x; printf 'a\n' >d7/added"
    "file moved to another folder|mv d8/f3 d9/f3.from8"
    "file replaced by a folder and back|rm d10/f4; mkdir d10/f4; printf 'in\n' >d10/f4/in; rm -r d11/inner; printf 'was a folder\n' >d11/inner"
    "everything of one folder replaced|rm -r d0; mkdir -p d0/other; printf 'o\n' >d0/other/o"
)

# Ids the index should hold: the digest of each entry's path.
ids_of_tree() {
    find "$src" -print0 | python3 -c '
import hashlib, sys
for p in sys.stdin.buffer.read().split(b"\0"):
    if p: print(hashlib.sha1(p).hexdigest())' | sort
}

for row in "${rounds[@]}"; do
    IFS='|' read -r name change <<<"$row"
    startcase "$name"
    (cd "$src" && eval "$change")
    if [ "$name" = full ]; then
        run backup backup "$src" "$app"
    else
        run backup backup "$src" "$app" --incremental
    fi
    [ "$status" -eq 0 ] || { tails backup; casefail "the backup gave exit $status"; continue; }
    grep -q ', failed 0$' "$work/backup.out" || casefail "files failed: $(countsof backup)"
    ssid=$(ssidof backup)
    rec=$(find "$app" -path '*/.zqpstub' -prune -o -path '*/meta_rec/*' -name "$ssid.rec" -print | head -n 1)
    if [ -z "$rec" ]; then
        casefail "no metadata file of backup $ssid on the appliance"
    elif ! "$zqpstub" cat "$rec" >"$work/rec.copy" ||
        ! diff <(ids_of_tree) <(sqlite3 -readonly "$work/rec.copy" 'SELECT id FROM tbl_file_idx_records ORDER BY id;') \
            >"$work/ids.diff"; then
        note "records missing (<) or left over (>): $(grep -c '^[<>]' "$work/ids.diff")"
        casefail "the metadata file does not hold exactly the entries of the source"
    fi
    restore_compare "$app" "$src" "restored" || true
done

finish "fbbdemo: every incremental after renames, deletes and adds restores the source and indexes exactly its entries"
