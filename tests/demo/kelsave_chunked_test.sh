#!/usr/bin/env bash
# kelsave_chunked_test.sh KELSAVE FBBDEMO ZQPSTUB: kelsave's full and
# incremental of the folder of every kind, made with its default container
# size (none given), with the smallest one (1 GB) and with 0, as fbbdemo
# reads them. With a size other than 0 the incremental copies the full's
# container forward and adds its own, and only its file index says which
# entries are current ("chunked"), a layout the demo's reader does not read.
# Per size: the container size counts in GB (the full of several folders is
# one container); fbbdemo backups, given kelsave's catalogue, unit and
# client folder, lists both backups with the ids kelsave reported; the full
# restores equal to the folder as it was (diff -r, stat, readlink, getfacl,
# getfattr); the incremental restores equal to the folder as it is now with
# size 0, and with another size restore and list refuse it in one line that
# names kelrecover, writing nothing and calling it damaged nowhere; a
# damaged chunked incremental is refused as well.
#
# The agent's install folder is /opt/quenapps/fileward: the script runs
# itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
fbbdemo=$2
zqpstub=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

top=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-chunked.XXXXXX")
unmount() {
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}
trap '[ -n "${KEEP:-}" ] || rm -rf "$top"; unmount' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
demo=$fbbdemo

# kel NAME ARGS...: kelsave with its output in $work/NAME.out; status in $status.
kel() {
    local name=$1
    shift
    status=0
    (cd "$work" && "$kelsave" "$@") >"$work/$name.out" 2>&1 || status=$?
    : >"$work/$name.err"
    sanitizer_check "$name"
}
# containers ID: the container files of backup ID in the client's data folder.
containers() { find "$app/su1/$client/data_ss" -name "$1.ss" -o -name "$1_*.ss" | wc -l; }
# listed ID: the level fbbdemo backups lists for ID, when complete.
listed() { awk -v id="$1" '$1 == id && $NF == "complete" { print $2 }' "$work/backups.out"; }

# size given ("" for kelsave's default), containers of the incremental
cases=(
    ":2"
    "1:2"
    "0:1"
)
for c in "${cases[@]}"; do
    size=${c%%:*}
    want=${c#*:}
    label=${size:-default}
    work="$top/size-$label"
    mkdir -p "$work"
    kelsave_install
    app="$work/appliance/zq1"
    export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_USER=backup \
        DFA_SI_ZQ_PASSWORD=right
    target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
    [ -z "$size" ] || target+=(-a "DFA_SI_CONTAINER_SIZE=$size")
    src="$work/src"
    make_fixture "$src"
    mkdir -p "$src/more/one" "$src/more/two"
    printf 'one\n' >"$src/more/one/file"
    printf 'two\n' >"$src/more/two/file"
    touch -d '2010-01-01 00:00:00' "$src/more/one" "$src/more/two" "$src/more"

    startcase "container size $label: the full is one container"
    kel full "${target[@]}" "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; fail "the full backup gave exit $status"; }
    full=$(ssidof full)
    [ -n "$full" ] || fail "kelsave reported no save set id for the full"
    d=$(find "$app/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
    client=${d#"$app/su1/"}
    [ -n "$d" ] && [ -n "$client" ] || fail "no client folder on the appliance"
    [ -z "$size" ] || [ "$size" = 0 ] || grep -q "Using container size as $size GB" "$work/full.out" ||
        casefail "kelsave does not say it uses $size GB containers"
    [ -n "$size" ] || grep -q "Using container size as 50 GB" "$work/full.out" ||
        casefail "kelsave does not say it uses its default of 50 GB containers"
    # Taken as bytes, a size would start a container at each of the folders.
    n=$(containers "$full")
    [ "$n" -eq 1 ] || casefail "the full of a few kilobytes in several folders made $n containers"
    cp -a --sparse=always "$src" "$work/atfull"

    # Changes in several folders, a removal and a new folder: the current
    # entries lie in both containers, superseded ones in the first.
    printf 'changed content\n' >"$src/regular"
    printf 'more' >>"$src/sub/blocks"
    printf 'changed\n' >"$src/more/two/file"
    rm "$src/xattr" "$src/more/one/file"
    mkdir -p "$src/newdir/inner"
    printf 'inner\n' >"$src/newdir/inner/file"
    setfattr -n user.added -v again "$src/empty"
    for p in regular sub/blocks more/two/file more/two more/one newdir/inner/file newdir/inner newdir empty sub more; do
        touch -h -d '2020-02-03 04:05:06' "$src/$p"
    done
    touch -h -d '2020-02-03 04:05:07' "$src"

    startcase "container size $label: the full restores, the incremental restores or is refused in one line"
    BXR_MAST=1 kel incr "${target[@]}" -l incr "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; fail "the incremental gave exit $status"; }
    incr=$(ssidof incr)
    [ -n "$incr" ] && [ "$incr" != "$full" ] || fail "kelsave reported no save set id for the incremental"
    n=$(containers "$incr")
    [ "$n" -eq "$want" ] || casefail "the incremental has $n containers, not $want"
    where=(--catalogue "$catalogue" --unit su1 --client "$client")
    restore_compare "$app" "$work/atfull" restored-full "${where[@]}" --backup "$full" || true
    if [ "$want" -eq 1 ]; then
        # Equal to the folder now, the restore is the incremental's: the full holds the old contents.
        restore_compare "$app" "$src" restored-newest "${where[@]}" || true
        restore_compare "$app" "$src" restored-incr "${where[@]}" --backup "$incr" || true
    else
        for named in "" "--backup $incr"; do
            # shellcheck disable=SC2086
            run refused restore "$app" "$work/refused" "${where[@]}" $named
            [ "$status" -eq 2 ] && [ "$(wc -l <"$work/refused.err")" -eq 1 ] &&
                grep -q "backup $incr keeps its entries in the containers it copied forward" "$work/refused.err" &&
                grep -q "restore it with kelrecover" "$work/refused.err" || {
                tails refused
                casefail "restore ${named:-of the newest} does not refuse the chunked incremental in one line"
            }
            ! grep -qi damaged "$work/refused.err" || casefail "restore calls the chunked incremental damaged"
            [ ! -e "$work/refused" ] || casefail "the refused restore made its destination"
        done
    fi

    startcase "container size $label: fbbdemo backups lists both with kelsave's ids"
    run backups backups "$app" "${where[@]}"
    [ "$status" -eq 0 ] || { tails backups; casefail "fbbdemo backups gave exit $status"; }
    [ "$(listed "$full")" = full ] && [ "$(listed "$incr")" = incr ] || {
        cat "$work/backups.out" >&2
        casefail "fbbdemo backups does not list $full as a complete full and $incr as a complete incr"
    }
    [ "$(grep -c complete "$work/backups.out")" -eq 2 ] || casefail "fbbdemo backups lists other backups"
    run backups-wrong backups "$app" --unit nosuchunit
    [ "$status" -eq 2 ] && grep -q "no storage unit 'nosuchunit'" "$work/backups-wrong.err" ||
        casefail "a missing unit is not refused by fbbdemo backups"

    if [ "$want" -gt 1 ]; then
        startcase "container size $label: list reads no chunked backup and says so in one line"
        run listed list "$app" "${where[@]}"
        [ "$status" -eq 2 ] && [ "$(wc -l <"$work/listed.err")" -eq 1 ] &&
            grep -q "backup $incr keeps its entries in the containers it copied forward" "$work/listed.err" &&
            grep -q "restore it with kelrecover" "$work/listed.err" || {
            tails listed
            casefail "list of the chunked incremental does not refuse it in one line"
        }
        ! grep -qi damaged "$work/listed.err" || casefail "list calls the chunked incremental damaged"
        run listed-full list "$app" "${where[@]}" --backup "$full"
        [ "$status" -eq 0 ] && grep -q ' regular$' "$work/listed-full.out" || casefail "the full does not list"

        startcase "container size $label: a damaged chunked incremental is refused and nothing is written"
        own=$(find "$app/su1/$client/data_ss" -name "${incr}_$want.ss")
        [ -n "$own" ] || fail "no container of the incremental's own"
        half=$(($(stat -c %s "$own") / 2))
        "$zqpstub" xor "$(cd "$(dirname "$own")" && pwd)/$(basename "$own")" "$half" 4 >/dev/null ||
            fail "the stored bytes cannot be damaged"
        run damaged restore "$app" "$work/damaged" "${where[@]}" --backup "$incr"
        [ "$status" -eq 2 ] && grep -q "backup $incr" "$work/damaged.err" || {
            tails damaged
            casefail "the damaged incremental was not refused (exit $status)"
        }
        [ "$(wc -l <"$work/damaged.err")" -eq 1 ] || casefail "the refusal is not one line"
        [ ! -e "$work/damaged" ] || casefail "the refused restore made its destination"
    fi
    unmount
done

finish "fbbdemo reads kelsave's single-container backups and refuses its chunked ones in one line"
