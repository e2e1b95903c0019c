#!/usr/bin/env bash
# fbbdemo_wholefolder_test.sh FBBDEMO: an unchanged folder of small files goes
# into an incremental as one copy of its stored region, and any difference in
# a folder sends it entry by entry, on the defaults. Twelve folders of four
# small files (one with an extended attribute and an ACL); a full backup;
# an unchanged incremental, which asks the appliance for fewer copies than
# four a folder (entry by entry a folder takes its header, its first file,
# the files after it and its footer); a table of changes, each in a folder
# of its own, and an incremental; one more unchanged incremental. Each
# backup restored by its id equals the source as it was when it was made
# (diff, getfacl, getfattr, stat, readlink), and the newest verifies.
#
# fbbdemo_wholefolder_test.sh FBBDEMO KELSAVE: the same with kelsave making
# the backups (backupprog_lib.sh).
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_wholefolder.XXXXXX")
trap 'program_cleanup; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
# No settings file of the user's: the defaults.
export HOME="$work/home"
mkdir -p "$HOME"
program_setup

src="$work/src"
# case | the change made in its folder between the full and the incremental
cases=(
    "unchanged|true"
    "unchanged too|true"
    "unchanged with attributes|true"
    "content|printf 'more\n' >>f2"
    "added first|printf 'new\n' >a0"
    "added last|printf 'new\n' >z9"
    "removed|rm f3"
    "renamed|mv f1 g1"
    "link added|ln -s f1 l1"
    "mode|chmod 0600 f4"
    "folder time|touch -d '2011-01-01 01:01:01' ."
    "emptied|rm f1 f2 f3 f4"
)
folder() { printf '%s' "$1" | tr -c 'a-zA-Z0-9\n' '_'; }
for row in "${cases[@]}"; do
    IFS='|' read -r name change <<<"$row"
    d="$src/$(folder "$name")"
    mkdir -p "$d"
    for i in 1 2 3 4; do head -c $((100 * i + ${#name})) /dev/urandom >"$d/f$i"; done
done
setfattr -n user.kept -v yes "$src/unchanged_with_attributes/f2"
setfacl -m u:nobody:r "$src/unchanged_with_attributes/f3"

# step NAME [--incremental]: a backup of the source as it is now, its id in
# ids[NAME] and the source then kept beside it.
declare -A ids
step() {
    local name=$1
    shift
    backup "$name" "$src" "$@"
    [ "$status" -eq 0 ] || { tails "$name"; fail "the $name backup gave exit $status"; }
    ids[$name]=$(ssidof "$name")
    [ -n "${ids[$name]}" ] || fail "the $name backup named no id"
    cp -a "$src" "$work/$name.src"
}
# copies NAME: the copy requests the appliance counted for the backup NAME.
copies() {
    runlog "$1" | sed -n "s/.*Closing container '.*${ids[$1]}\.ss' with extent request count \([0-9,]*\).*/\1/p" |
        tail -n 1 | tr -d ,
}
folders=${#cases[@]}

step full
step unchanged --incremental
startcase "unchanged incremental"
if [ "$program" = fbbdemo ]; then
    parsecounts unchanged
    [ "$read" = 0 ] && [ "$reused" = $((4 * folders)) ] || casefail "it read or missed files: $(countsof unchanged)"
fi
n=$(copies unchanged)
[ -n "$n" ] || casefail "the appliance's log names no copy requests of the backup"
note "$n copy requests for $folders folders"
[ -z "$n" ] || [ "$n" -lt $((4 * folders)) ] ||
    casefail "$n copy requests for $folders unchanged folders: they were copied entry by entry"

for row in "${cases[@]}"; do
    IFS='|' read -r name change <<<"$row"
    (cd "$src/$(folder "$name")" && eval "$change")
done
step changes --incremental
step again --incremental
startcase "unchanged after the changes"
if [ "$program" = fbbdemo ]; then
    parsecounts again
    [ "$read" = 0 ] || casefail "it read files: $(countsof again)"
fi
n=$(copies again)
[ -n "$n" ] && [ "$n" -lt $((4 * folders)) ] || casefail "${n:-no} copy requests for $folders unchanged folders"

for name in full unchanged changes again; do
    startcase "restore of the $name backup"
    restore_compare "$app" "$work/$name.src" "$name.rest" --backup "${ids[$name]}" || :
done
startcase "verify"
run verify verify "$src" "$app"
[ "$status" -eq 0 ] || { tails verify; casefail "verify of the newest backup gave exit $status"; }
finish "$program: whole folders: $folders folders, four backups restored equal"
