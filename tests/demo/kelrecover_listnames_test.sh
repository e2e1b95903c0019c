#!/usr/bin/env bash
# kelrecover_listnames_test.sh KELSAVE KELRECOVER: each line of a
# `kelrecover -I` list is the name it holds, every byte kept. A folder whose
# names hold '\', a carriage return and a trailing '\' beside the names they
# would be mistaken for ("back/slash", "cr", "endbs") is backed up by kelsave
# on its defaults; a table of lists each restores exactly the entry it names
# (exit 0, compared by cmp and stat) and none of the look-alikes. A line the
# backup does not hold is named and the run ends non-zero; an empty line
# selects nothing (never the whole backup); --help says that a name holding a
# line feed cannot be listed.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelrecover-listnames
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

cr=$'\r'
src="$work/src"
mkdir -p "$src/back"
# Each entry holds its own name, so that a look-alike restored in its place shows.
put() { printf '%s\n' "$1" >"$src/$1"; }
put 'back\slash'
put back/slash
put "cr${cr}name"
put cr
put 'endbs\'
put endbs
put "crlast${cr}"
put crlast
touch -d '2001-02-03 04:05:06' "$src"/*

kelsave_backup full "${target[@]}" "$src"

# The table: the name listed (relative to the folder) | the look-alikes that must not come back.
rows=(
    'back\slash|back/slash'
    "cr${cr}name|cr"
    'endbs\|endbs'
    "crlast${cr}|crlast"
    'back/slash|back\slash'
    'cr|cr?name'
)
for row in "${rows[@]}"; do
    IFS='|' read -r name others <<<"$row"
    shown=$(printf '%q' "$name")
    startcase "-I $shown"
    dest="$work/out.$(printf '%s' "$name" | sha1sum | cut -c1-8)"
    printf '%s\n' "$src/$name" >"$work/list"
    kelrecover_run "$(basename "$dest")" "$work" -I "$work/list" -d "$dest"
    out="$work/$(basename "$dest").out"
    [ "$status" -eq 0 ] || { tail -n 5 "$out" >&2; casefail "exit $status"; }
    cmp -s "$src/$name" "$dest$src/$name" || casefail "$shown did not come back as it was"
    [ "$(stat -c '%a %Y' "$src/$name")" = "$(stat -c '%a %Y' "$dest$src/$name" 2>/dev/null)" ] ||
        casefail "$shown came back with another mode or time"
    got=$(cd "$dest$src" 2>/dev/null && find . -type f | wc -l)
    [ "$got" -eq 1 ] || casefail "$got files came back for one listed ($(cd "$dest$src" && find . -type f -printf '%P ' | od -c | head -n 2))"
    for o in $others; do
        # shellcheck disable=SC2086 # a pattern: '?' stands for the carriage return
        if compgen -G "$dest$src/$o" >/dev/null; then casefail "the look-alike $(printf '%q' "$o") came back"; fi
    done
done

startcase "a line the backup does not hold is named, and the run ends non-zero"
printf '%s\n' "$src/back\\slash" "$src/no such${cr}" >"$work/list"
kelrecover_run missing "$work" -I "$work/list" -d "$work/out-missing"
[ "$status" -ne 0 ] || casefail "exit 0 with a listed name missing"
grep -qF "The entry '$src/no such${cr}' is not found" "$work/missing.out" ||
    { tail -n 8 "$work/missing.out" >&2; casefail "the missing name is not named"; }
cmp -s "$src/back\\slash" "$work/out-missing$src/back\\slash" || casefail "the name that is there did not come back"

startcase "an empty line selects nothing"
printf '\n%s\n\n' "$src/cr" >"$work/list"
kelrecover_run empty "$work" -I "$work/list" -d "$work/out-empty"
[ "$status" -eq 0 ] || { tail -n 5 "$work/empty.out" >&2; casefail "exit $status"; }
[ "$(find "$work/out-empty$src" -type f | wc -l)" -eq 1 ] || casefail "more than the one listed file came back"

startcase "--help says a name holding a line feed cannot be listed"
"$kelrecover" --help >"$work/help.out" 2>&1 || true
grep -qF "a name holding a line feed cannot be listed" "$work/help.out" || casefail "--help does not say so"

finish "every -I line restores the name it holds"
