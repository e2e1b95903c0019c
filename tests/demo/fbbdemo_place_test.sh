#!/usr/bin/env bash
# fbbdemo_place_test.sh FBBDEMO: list, verify and restore read backups that
# lie elsewhere than fbbdemo backup puts them, as another backup program
# lays them out: a catalogue outside the appliance folder, another storage
# unit and another client folder, named by --catalogue, --unit and --client.
# A backup placed so is listed as the original, verified against its folder
# and restored equal to it (diff -r, getfacl, getfattr, stat, readlink); the
# demo's own places stay the default. An option that names something missing
# or wrong fails with one clear line and exit 2, and restore then writes
# nothing; a damaged container at the other place is refused as at home.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo_place.XXXXXX")
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fbbdemo_lib.sh
. "$here/fbbdemo_lib.sh"
[ "$(id -u)" -eq 0 ] || {
    echo "skipped: the fixture's devices and owners need root"
    exit 77
}

tree="$work/tree"
home="$work/appliance"
make_fixture "$tree"
run full backup "$tree" "$home"
[ "$status" -eq 0 ] || {
    tails full
    fail "the full backup gave exit $status"
}
id=$(ssidof full)
[ -n "$id" ] || fail "the backup printed no id"

# The same backup where another program keeps it: its catalogue in that
# program's settings folder, unit "vault", client folder "host7/1/2.0". The
# metadata names its containers below the client folder, as the engine
# writes them for that client.
other="$work/other"
catalogue="$work/agent/settings/fwdb.rec"
mkdir -p "$other/vault/host7" "$(dirname "$catalogue")"
cp -a "$home/demo/fbbdemo/1" "$other/vault/host7/1"
cp -a "$home/.agent/settings/fwdb.rec" "$catalogue"
rec=$(find "$other/vault/host7/1/2.0/meta_rec" -name "$id.rec")
[ -n "$rec" ] || fail "no metadata file of backup $id"
sqlite3 "$rec" "UPDATE tbl_containers SET path = '/host7/1/2.0' || substr(path, length('/fbbdemo/1/2.0') + 1);"
[ "$(sqlite3 "$rec" "SELECT count(*) FROM tbl_containers WHERE path NOT LIKE '/host7/1/2.0/%'")" = 0 ] ||
    fail "the metadata still names the demo's client folder"
where=(--catalogue "$catalogue" --unit vault --client host7/1/2.0)

startcase "list, verify and restore through the options"
run homelist list "$home"
[ "$status" -eq 0 ] || casefail "list of the demo's own place gave exit $status"
for args in "list $other ${where[*]}" "list $other --backup $id ${where[*]}" \
    "list --client host7/1/2.0 $other --unit vault --catalogue $catalogue"; do
    # shellcheck disable=SC2086
    run otherlist $args
    [ "$status" -eq 0 ] || {
        tails otherlist
        casefail "'$args' gave exit $status"
    }
    cmp -s "$work/homelist.out" "$work/otherlist.out" || casefail "'$args' lists other objects than the original"
done
[ "$(wc -l <"$work/homelist.out")" -gt 20 ] || casefail "the listing is too short to compare"
run verify verify "$tree" "$other" "${where[@]}"
[ "$status" -eq 0 ] && grep -q '^verified: ' "$work/verify.out" || {
    tails verify
    casefail "verify through the options gave exit $status"
}
restore_compare "$other" "$tree" restored "${where[@]}"
restore_compare "$other" "$tree" restoredbyid --backup "$id" "${where[@]}"

startcase "without the options only the demo's places are read"
run plain list "$other"
[ "$status" -eq 2 ] && grep -q "no complete backup on the appliance '$other'$" "$work/plain.err" ||
    casefail "list of the other place without options: exit $status, $(cat "$work/plain.err")"
run partial list "$other" --unit vault --client host7/1/2.0
[ "$status" -eq 2 ] && grep -q "no complete backup on the appliance '$other' (storage unit 'vault', client folder 'host7/1/2.0')" "$work/partial.err" ||
    casefail "list without the catalogue: exit $status, $(cat "$work/partial.err")"

startcase "missing or wrong places fail with one clear line"
printf 'not a catalogue\n' >"$work/text.rec"
sqlite3 "$work/empty.rec" "CREATE TABLE tbl_backups(transactionID INTEGER, isbackupdeleted INTEGER);"
# options | what standard error must say
cases=(
    "--unit nosuch|no storage unit 'nosuch' on the appliance '$other'"
    "--unit vault --client nosuch/1/2.0|no client folder 'nosuch/1/2.0' in the storage unit 'vault'"
    "--client host7/1/2.0|no client folder 'host7/1/2.0' in the storage unit 'demo'"
    "--catalogue $work/missing.rec --unit vault --client host7/1/2.0|the catalogue '$work/missing.rec' is missing"
    "--catalogue $work --unit vault --client host7/1/2.0|the catalogue '$work' is not a file"
    "--catalogue $work/text.rec --unit vault --client host7/1/2.0|the catalogue '$work/text.rec' cannot be read"
    "--catalogue $work/empty.rec --unit vault --client host7/1/2.0|no complete backup on the appliance '$other' (catalogue '$work/empty.rec'"
    "--unit ../appliance|--unit takes the name of one storage unit, not '../appliance'"
    "--unit vault --client ../../appliance/demo/fbbdemo/1/2.0|--client takes a folder below the storage unit"
    "--unit vault --client /host7/1/2.0|--client takes a folder below the storage unit"
    "--unit vault --unit vault|--unit is given twice"
    "--unit vault --client|--client needs a value"
)
for c in "${cases[@]}"; do
    opts=${c%%|*} said=${c#*|}
    for command in list verify restore; do
        rm -rf "$work/dest"
        case $command in
        list) args=(list "$other") ;;
        verify) args=(verify "$tree" "$other") ;;
        restore) args=(restore "$other" "$work/dest") ;;
        esac
        # shellcheck disable=SC2206
        args+=($opts)
        run wrong "${args[@]}"
        [ "$status" -eq 2 ] || casefail "$command $opts: exit $status, want 2"
        grep -qF -- "$said" "$work/wrong.err" || casefail "$command $opts said: $(head -c 300 "$work/wrong.err")"
        [ "$(grep -c . "$work/wrong.err")" -eq 1 ] || casefail "$command $opts: more than one line on standard error"
        [ ! -e "$work/dest" ] || casefail "$command $opts wrote the destination"
    done
done

startcase "a damaged container at the other place is refused"
container=$(find "$other/vault/host7/1/2.0/data_ss" -name "$id*.ss" | head -n 1)
size=$(stat -c %s "$container")
# The byte in the middle inverted where the stand-in stores it: written over with a fixed value,
# it may already hold that value.
"$(dirname "$demo")/../platform/zqpstub" xor "$container" $((size / 2)) 1 || fail "the container could not be damaged"
run damagedverify verify "$tree" "$other" "${where[@]}"
[ "$status" -ne 0 ] || casefail "verify of a damaged backup gave exit 0"
rm -rf "$work/dest"
run damagedrestore restore "$other" "$work/dest" "${where[@]}"
[ "$status" -eq 2 ] || casefail "restore of a damaged backup gave exit $status, want 2"
[ ! -e "$work/dest" ] || casefail "restore of a damaged backup wrote the destination"
# The original, read at the demo's own places, is untouched.
restore_compare "$home" "$tree" restoredhome

finish "fbbdemo place options: all checks passed"
