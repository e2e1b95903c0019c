#!/usr/bin/env bash
# kelsave_filters_test.sh KELSAVE KELRECOVER: the work order's inclusion and
# exclusion filters decide what a backup holds. One table of filter kinds
# (file type, path, size, modification time; global and the asset's own;
# inclusion and exclusion; conditions joined by AND and by OR): each row
# backs a small folder up with kelsave -I, reads the excluded counts of the
# response file and of the summary line, restores the backup with kelrecover -S and compares the
# restored folder with the source less the entries the row excludes, which
# must be absent. An incremental on the last of them excludes by its own
# filters, new files included, and restores the rest.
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

kelsave_workdir kelsave-filters
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env


# The fixture: files old and new, small and large, of two types, in the
# top folder and in two folders.
src="$work/src"
mkdir -p "$src/keep" "$src/drop"
printf 'old text\n' >"$src/a.txt"
printf 'scratch\n' >"$src/x.tmp"
head -c 5000 /dev/urandom >"$src/big.bin"
printf 'kept text\n' >"$src/keep/k.txt"
printf 'kept scratch\n' >"$src/keep/k.tmp"
printf 'dropped text\n' >"$src/drop/d.txt"
touch -d '2020-01-01 12:00:00' "$src/a.txt" "$src/x.tmp" "$src/keep/k.tmp"
printf 'new text\n' >"$src/new.txt"

# Conditions.
type_tmp='{"fieldName": "fileType", "operator": "IN", "values": ["*.tmp"]}'
type_txt='{"fieldName": "fileType", "operator": "IN", "values": ["*.txt"]}'
path_drop='{"fieldName": "filePath", "operator": "IN", "values": ["'"$src"'/drop"]}'
path_keep='{"fieldName": "filePath", "operator": "IN", "values": ["'"$src"'/keep"]}'
size_big='{"fieldName": "fileSize", "operator": "GREATER_THAN", "values": ["1000"]}'
time_old='{"fieldName": "fileModificationTime", "operator": "LESS_THAN", "values": ["2021-01-01 00:00:00"]}'
# filt TYPE OPERATOR CONDITION...: one filter object.
filt() {
    local type=$1 op=$2
    shift 2
    local IFS=,
    printf '{"type": "%s", "logical_operator": "%s", "priority": 1, "conditions": [%s]}' "$type" "$op" "$*"
}

# Rows: name | global filters | the asset's own filters | entries excluded
# (relative, space separated) | excludedFilesCount | excludedFoldersCount.
# Only a decision of the global filters is counted: the asset's own filters
# drop entries without counting them.
rows=(
    "no filters||||0|0"
    "global exclusion by type|$(filt EXCLUSION OR "$type_tmp")||x.tmp keep/k.tmp|2|0"
    "global exclusion of a folder by path|$(filt EXCLUSION OR "$path_drop")||drop|0|1"
    "global exclusion by size|$(filt EXCLUSION OR "$size_big")||big.bin|1|0"
    "global exclusion by modification time|$(filt EXCLUSION OR "$time_old")||a.txt x.tmp keep/k.tmp|3|0"
    "global inclusion by type|$(filt INCLUSION OR "$type_txt")||x.tmp big.bin keep/k.tmp|3|0"
    "global inclusion by path|$(filt INCLUSION OR "$path_keep")||a.txt x.tmp big.bin new.txt drop|4|1"
    "global exclusion of type AND path|$(filt EXCLUSION AND "$type_tmp" "$path_keep")||keep/k.tmp|1|0"
    "global exclusion of type OR size|$(filt EXCLUSION OR "$type_tmp" "$size_big")||x.tmp big.bin keep/k.tmp|3|0"
    "global inclusion of type AND time|$(filt INCLUSION AND "$type_txt" "$time_old")||x.tmp big.bin new.txt keep/k.txt keep/k.tmp drop/d.txt|6|0"
    "the asset's own exclusion by type||$(filt EXCLUSION OR "$type_tmp")|x.tmp keep/k.tmp|0|0"
    "the asset's own inclusion by path and a global exclusion by type|$(filt EXCLUSION OR "$type_tmp")|$(filt INCLUSION OR "$path_keep")|a.txt x.tmp big.bin new.txt drop keep/k.tmp|1|0"
)

# backup_row N GLOBAL OWN EXCLUDED FILES FOLDERS LEVEL PREVIOUS [KELSAVE ARG...]: backs
# $src up with a work order of the filters (an incremental on PREVIOUS
# when LEVEL is incr), checks the response's and the summary's counts,
# restores the backup and compares it with $src less EXCLUDED. Sets id.
backup_row() {
    local n=$1 global=$2 own=$3 excluded=$4 files=$5 folders=$6 level=$7 previous=$8
    shift 8
    id=""
    local order="$work/order$n.json" create=true
    [ "$level" = full ] || create=false
    {
        printf '{"version": "1.0", '
        [ -z "$global" ] || printf '"globalFilters": [%s], ' "$global"
        printf '"container": [{"containerName": "c%s", "assetName": "%s", "naturalId": "n1", "ssid": "%s", ' "$n" "$src" "$previous"
        printf '"taskId": "t%s", "sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", ' "$n"
        printf '"mountVersion": "1", "createContainer": "%s"' "$create"
        [ -z "$own" ] || printf ', "filters": [%s]' "$own"
        printf '}]}'
    } >"$order"
    jq -e . "$order" >/dev/null || { casefail "the test's work order is not JSON: $(cat "$order")"; return; }
    run_prog "save$n" "$kelsave" -I "$order" "${target[@]}" "$@" "$src"
    if [ "$status" -ne 0 ]; then
        tail -n 15 "$work/save$n.out" >&2
        casefail "the backup gave exit $status"
        return
    fi
    local response="$work/order${n}_response.json" entry
    [ -f "$response" ] || { casefail "no response file beside the work order"; return; }
    entry=$(jq -c --arg src "$src" '[.. | objects | select(has("excludedFilesCount") and .name == $src)] | first' "$response")
    [ "$entry" != null ] || { casefail "the response has no entry of $src: $(cat "$response")"; return; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the backup's status is not SUCCESS: $entry"
    [ "$(jq -r .backupLevel <<<"$entry")" = "$level" ] || casefail "the backup is no $level: $entry"
    local got_files got_folders
    got_files=$(jq -r .excludedFilesCount <<<"$entry")
    got_folders=$(jq -r .excludedFoldersCount <<<"$entry")
    [ "$got_files" = "$files" ] || casefail "excludedFilesCount is '$got_files', not $files"
    [ "$got_folders" = "$folders" ] || casefail "excludedFoldersCount is '$got_folders', not $folders"
    grep -qE "<1> Name: $src, .*exclude file count: $files, exclude folder count: $folders," "$work/save$n.out" ||
        casefail "the summary does not count $files files and $folders folders excluded: $(grep -E '<1> Name: ' "$work/save$n.out")"
    id=$(jq -r .transactionId <<<"$entry")
    local back="$work/back$n" want="$work/want$n" e
    BXR_MAST=1 run_prog "rec$n" "$kelrecover" -S "$id" -d "$back" "${recovertarget[@]}"
    if [ "$status" -ne 0 ]; then
        tail -n 15 "$work/rec$n.out" >&2
        casefail "the restore of $id gave exit $status"
        return
    fi
    cp -a "$src" "$want"
    for e in $excluded; do
        rm -rf "${want:?}/$e"
        [ ! -e "$back$src/$e" ] || casefail "the excluded '$e' was restored"
    done
    diff -r --no-dereference "$want" "$back$src" >&2 || casefail "the restored folder is not the source less '$excluded'"
}

n=0
for row in "${rows[@]}"; do
    IFS='|' read -r name global own excluded files folders <<<"$row"
    n=$((n + 1))
    startcase "$name"
    backup_row "$n" "$global" "$own" "$excluded" "$files" "$folders" full ""
    last=$id
done

# The last row kept only keep/k.txt: what it left out comes from the disk.
startcase "an incremental on a backup of other filters takes in what they left out and excludes by its own"
[ -n "${last:-}" ] || fail "no full backup to build on"
printf 'changed text
' >"$src/new.txt"
printf 'new scratch\n' >"$src/keep/y.tmp"
printf 'another\n' >"$src/z.txt"
BXR_MAST=1 backup_row incr "$(filt EXCLUSION OR "$type_tmp")" "" "x.tmp keep/k.tmp keep/y.tmp" 3 0 incr "$last" -l incr

finish "kelsave filter round trips passed"
