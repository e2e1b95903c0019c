#!/usr/bin/env bash
# kelsave_links_test.sh KELSAVE KELRECOVER FBBDEMO: symbolic links whose
# targets run from 1 to 4,095 bytes (the system's longest) are kept whole. A
# table of links of 1, 255, 1,023, 1,024, 2,048 and 4,095 bytes, pointing
# nowhere and to a file, is backed up by kelsave on its defaults and by
# fbbdemo; each backup is restored whole (kelrecover -S, fbbdemo restore) and
# compared (readlink, stat, diff -r), and each link of the table is restored
# alone by kelrecover -I, exit 0 and the same target. A backup never holds a
# link without its target: fbbdemo verify reads the kelsave backup equal.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
fbbdemo=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-links
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# target N: a relative path of N bytes, made of folder names of at most 255.
target() {
    local n=$1 t=""
    while [ $((${#t} + 256)) -lt "$n" ]; do t+="$(printf 'd%.0s' $(seq 1 254))/"; done
    while [ "${#t}" -lt "$n" ]; do t+=x; done
    printf '%s' "$t"
}

src="$work/src"
mkdir -p "$src"
echo data >"$src/file"
# LENGTH: a link of that many bytes pointing nowhere, and one that long
# naming "file" through "./" steps (upward through the folder's own name for
# an odd length).
lengths=(1 255 1023 1024 2048 4095)
for n in "${lengths[@]}"; do
    ln -s "$(target "$n")" "$src/dangling.$n"
    [ "$n" -ge 16 ] || continue
    last=file
    [ $((n % 2)) -eq 0 ] || last=../src/file
    t=$(printf './%.0s' $(seq 1 $(((n - ${#last}) / 2))))
    ln -s "$t$last" "$src/tofile.$n"
done
for f in "$src"/*.*; do
    want=${f##*.}
    got=$(readlink "$f" | tr -d '\n' | wc -c)
    [ "$got" -eq "$want" ] || fail "the fixture's $f is $got bytes long, not $want"
done

startcase "kelsave full"
kelsave_backup full "${target[@]}" "$src"
if grep -qi "symbolic link" "$work/full.out"; then casefail "the backup has something to say of a link"; fi

startcase "kelrecover -S"
kelrecover_run whole "$work" -d "$work/whole"
[ "$status" -eq 0 ] || { tail -n 8 "$work/whole.out" >&2; casefail "the whole restore ended $status"; }
compare "$src" "$work/whole$src" || casefail "the whole restore differs from the folder"

for f in "$src"/*.*; do
    name=${f##*/}
    startcase "kelrecover -I $name"
    printf '%s\n' "$f" >"$work/list.$name"
    kelrecover_run "one.$name" "$work" -I "$work/list.$name" -d "$work/one.$name"
    [ "$status" -eq 0 ] || { tail -n 5 "$work/one.$name.out" >&2; casefail "the restore of $name alone ended $status"; }
    got=$(readlink "$work/one.$name$f" 2>/dev/null || echo "(none)")
    [ "$got" = "$(readlink "$f")" ] || casefail "$name came back as '${got:0:40}...'"
done

startcase "fbbdemo verify of the kelsave backup"
client=$(cd "$work/appliance/zq1/su1" && echo */1/2.0)
status=0
"$fbbdemo" verify "$src" "$work/appliance/zq1" --backup "$id" --catalogue "$catalogue" --unit su1 \
    --client "$client" >"$work/verify.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 5 "$work/verify.out" >&2; casefail "fbbdemo verify ended $status"; }

startcase "fbbdemo backup and restore"
demo=$fbbdemo
run demo-full backup "$src" "$work/demo-app"
[ "$status" -eq 0 ] || { tails demo-full; casefail "fbbdemo backup ended $status"; }
restore_compare "$work/demo-app" "$src" demo-restored

finish "links of 1 to 4,095 bytes come back whole"
