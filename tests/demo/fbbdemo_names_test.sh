#!/usr/bin/env bash
# fbbdemo_names_test.sh FBBDEMO: entries of long, deep and odd paths (a
# space, a backslash, look-alikes of "/", a byte that is not UTF-8, a tab, a
# leading dash, dots, a name of 255 bytes, a chain of 40 folders) backed up on
# the demo's defaults and restored into a fresh folder equal to the source
# (diff -r, stat, readlink, getfacl, getfattr). Then a file and a folder are
# renamed, two files swap names and the deep chain's top folder is renamed:
# the incremental restores the folder as it is after the renames, nothing
# under an old name, the full still restores the folder as it was, and verify
# finds the incremental equal.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in setfacl getfacl setfattr getfattr; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-names.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
long=$(printf 'n%.0s' $(seq 1 255))
names=(
    "with space"
    'back\slash'
    $'division\xe2\x88\x95slash'
    $'fraction\xe2\x81\x84slash'
    $'fullwidth\xef\xbc\x8fslash'
    $'latin1\xffbyte'
    $'tab\there'
    "-leading dash"
    "...dots"
    "trailing."
    "$long"
)
mkdir -p "$src"
i=0
for n in "${names[@]}"; do
    i=$((i + 1))
    printf 'file %d\n' "$i" >"$src/$n"
    # A folder of each name (the longest cut to fit), holding a file of the name.
    d="${n:0:250}.d"
    mkdir "$src/$d"
    head -c $((i * 97)) /dev/urandom >"$src/$d/$n"
done
ln -s "${names[2]}" "$src/link to ${names[3]}"
setfacl -m u:nobody:r-- "$src/${names[1]}"
setfattr -n user.note -v odd "$src/${names[5]}.d/${names[5]}"
deep="$src/deep"
for level in $(seq 1 40); do deep="$deep/level $level of forty, named at length"; done
mkdir -p "$deep"
printf 'at the bottom\n' >"$deep/leaf"
[ "${#deep}" -gt 1000 ] || fail "the deep chain is only ${#deep} bytes long"

startcase "odd, long and deep paths: a full restores equal"
run full backup "$src" "$app"
[ "$status" -eq 0 ] || { tails full; fail "the full backup gave exit $status"; }
full=$(ssidof full)
parsecounts full
[ "$failed" = 0 ] || casefail "the full failed on files: $(countsof full)"
restore_compare "$app" "$src" r-full
cp -a "$src" "$work/at-full"

startcase "renamed entries: the incremental restores the folder as renamed"
mv "$src/${names[0]}" "$src/renamed with space"
mv "$src/${names[2]}.d" "$src/moved${names[3]}folder"
mv "$src/${names[4]}" "$src/swap" && mv "$src/${names[5]}" "$src/${names[4]}" && mv "$src/swap" "$src/${names[5]}"
mv "$src/deep/level 1 of forty, named at length" "$src/deep/first level renamed"
run incr backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails incr; fail "the incremental gave exit $status"; }
restore_compare "$app" "$src" r-incr
for gone in "${names[0]}" "${names[2]}.d" "deep/level 1 of forty, named at length"; do
    [ ! -e "$work/r-incr/$gone" ] || casefail "the incremental's restore holds the old name '$gone'"
done
run verify verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify; casefail "verify of the incremental gave exit $status"; }

startcase "the full still restores the folder as it was"
restore_compare "$app" "$work/at-full" r-full-again --backup "$full"

finish "fbbdemo: long, deep and odd paths restore as they were and as renamed"
