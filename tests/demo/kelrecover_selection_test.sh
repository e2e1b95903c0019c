#!/usr/bin/env bash
# kelrecover_selection_test.sh KELSAVE KELRECOVER: what a `kelrecover -I` list
# selects. A small tree is backed up by kelsave on its defaults (a full, then
# an incremental after two files changed); a table of lists is restored from
# each, and exactly the files each selects come back (compared by cmp, each
# file holding its own name), with the exit code the table gives: a file
# named comes back alone, not the names it is a prefix of ("a.txt" beside
# "a.txt.bak" and "a.txt-2"); a folder named brings back everything below it
# (with or without a trailing slash) and none of the names it is a prefix of
# ("dir" beside "dir-x", "dir.y", "dir0", "dirz", which sort on either side
# of "dir/"); names holding bytes outside ASCII, a control byte, a tab or a
# space come back by those bytes; the order of the lines, a name listed twice
# and a folder listed with a file below it change nothing; a relative name
# selects nothing and is named as not found.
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

kelsave_workdir kelrecover-selection
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

src="$work/src"
odd=$'odd\xff\x01 n\tame'
oddir=$'f\xe9\xe9'
mkdir -p "$src/top" "$src/dir/sub" "$src/dir-x" "$src/dir0" "$src/$oddir"
# Each file holds its own name, so that a look-alike restored in its place shows.
put() { printf '%s\n' "$1" >"$src/$1"; }
for f in top/a.txt top/a.txt.bak top/a.txt-2 dir/x dir/sub/y dir-x/f dir.y dir0/g dirz "$odd" "$oddir/in"; do
    put "$f"
done

kelsave_backup full "${target[@]}" "$src"
full=$id
cp -a "$src" "$work/ref.full"
printf 'changed\n' >>"$src/dir/x"
printf 'changed\n' >>"$src/$odd"
kelsave_backup incr "${target[@]}" -l incr "$src"
incr=$id
[ "$incr" != "$full" ] || fail "the incremental has the full's id"

# The table: the case | the names listed, relative to the source ('|'
# between them; '=' alone is the source itself) | the exit code | the files
# that come back, relative to the source ('|' between them).
all="top/a.txt|top/a.txt.bak|top/a.txt-2|dir/x|dir/sub/y|dir-x/f|dir.y|dir0/g|dirz|$odd|$oddir/in"
rows=(
    "a file|top/a.txt|0|top/a.txt"
    "a file that a longer name begins with|top/a.txt-2|0|top/a.txt-2"
    "a folder: all below it, none it is a prefix of|dir|0|dir/x|dir/sub/y"
    "a folder with a trailing slash|dir/|0|dir/x|dir/sub/y"
    "a folder below a folder, and a name after it in byte order|dirz|dir/sub|0|dir/sub/y|dirz"
    "names beside the folder's look-alikes|dir.y|dir-x|dir0/g|0|dir.y|dir-x/f|dir0/g"
    "a name with bytes outside ASCII, a control byte, a tab and a space|$odd|0|$odd"
    "a folder of such a name|$oddir|0|$oddir/in"
    "a name twice, and a folder with a file below it|top/a.txt|dir|top/a.txt|dir/x|0|top/a.txt|dir/x|dir/sub/y"
    "the source itself|=|0|$all"
)
for backup in full incr; do
    id=${!backup}
    ref=$src
    [ "$backup" = incr ] || ref=$work/ref.full
    for row in "${rows[@]}"; do
        IFS='|' read -r -a cells <<<"$row"
        name=${cells[0]}
        # The exit code is the one cell that is a number.
        for ((k = 1; k < ${#cells[@]}; k++)); do [[ ! ${cells[k]} =~ ^[0-9]+$ ]] || break; done
        listed=("${cells[@]:1:k-1}") code=${cells[k]} want=("${cells[@]:k+1}")
        startcase "$backup: $name"
        run="$backup.$(printf '%s' "$name" | sha1sum | cut -c1-8)"
        dest="$work/out.$run"
        : >"$work/list"
        for l in "${listed[@]}"; do
            if [ "$l" = = ]; then printf '%s\n' "$src" >>"$work/list"; else printf '%s\n' "$src/$l" >>"$work/list"; fi
        done
        kelrecover_run "$run" "$work" -I "$work/list" -d "$dest"
        [ "$status" -eq "$code" ] || { tail -n 5 "$work/$run.out" >&2; casefail "exit $status, not $code"; }
        printf '%s\n' "${want[@]}" | LC_ALL=C sort >"$work/want"
        (cd "$dest$src" 2>/dev/null && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/got" || : >"$work/got"
        cmp -s "$work/want" "$work/got" ||
            casefail "came back: $(od -c "$work/got" | head -n 6 | tr -s ' ' | tr '\n' ' ') (wanted: $(tr '\n' ' ' <"$work/want"))"
        for f in "${want[@]}"; do
            cmp -s "$ref/$f" "$dest$src/$f" || casefail "$(printf '%q' "$f") did not come back as it was backed up"
        done
    done
done

startcase "a relative name selects nothing and is named as not found"
rel=${src#/}/top/a.txt
printf '%s\n' "$rel" "$src/dirz" >"$work/list"
kelrecover_run relative "$work" -I "$work/list" -d "$work/out-relative"
[ "$status" -eq 255 ] || { tail -n 5 "$work/relative.out" >&2; casefail "exit $status, not 255"; }
grep -qF "The entry '$rel' is not found" "$work/relative.out" ||
    { tail -n 8 "$work/relative.out" >&2; casefail "the relative name is not named"; }
[ "$(cd "$work/out-relative$src" && find . -type f -printf '%P\n')" = dirz ] ||
    casefail "not the one absolute name came back"

finish "each -I list selects the names it holds and what is below its folders, nothing else"
