#!/usr/bin/env bash
# kelsave_nas_changing_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: files of a
# NAS share that change between the listing (over the protocol) and the read
# (through the share's mount on the host), and a work order whose export is
# another one than the share mounted at its path; PROTOCOL is nfs3, nfs4 or
# smb (LIBNFS is then not used). kelsave runs on its default settings (no
# container size given).
#
# nfs-ganesha (or smbd) serves folders of the test's own on 127.0.0.1 in
# network and mount namespaces, on its defaults (nfs-ganesha's bare export
# block: its attribute and directory caches and root squashing on; smbd's
# plain share), one export for each case, so that no case lists a folder the
# server holds in its cache from another. A read-only bind mount of the
# case's folder stands in for the share's mount. The open gate
# (tests/support/open-gate) holds the read of gate/file after gate/ was
# listed; the fault then changes gate/grow or gate/shrink, read after
# gate/file.
#
# Cases: a file that grew is read up to its listed size and named; a file
# that shrank is named in a warning, counted skipped, the run reports errors,
# the asset's own status says warnings, and the restore leaves it out rather
# than give back zeros; the incremental after it reads that file again and
# restores it equal (on nfs-ganesha's defaults its attribute cache may list
# the old size still: the file is then named and left out again, never
# restored damaged; on the export without that cache it is read again); an
# order naming another export fails its asset with a line that names both,
# and no backup is recorded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "nfs3 nfs4 smb" "jq sqlite3 cmp python3" "$0" "$@"
nas_test_need_gate
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-changing
# The defaults a user gets: the appliance alone, no container size.
nas_test_install

# The server: a folder of its own for each case, and the other export.
exports="grow50000 grow3000000 shrink seen other"
mnt="$work/mnt"
mkdir -p "$mnt" "$work/state"
for e in $exports; do mkdir -p "$served/$e"; done
other="$served/other"
mkdir -p "$other/elsewhere"
user=nobody
password='Sh4re-pw!'
if [ "$proto" = smb ]; then
    nas_smb_sanitizer
    shares=()
    for e in $exports; do shares+=("$e=$served/$e"); done
    nas_smb_conf "$work/smb.conf" "$work/smb" 445 yes "${shares[@]}"
    nas_smb_user "$work/smb.conf" "$user" "$password"
    nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
    # The export of folder NAME as the work order names it.
    export_of() { echo "/$1"; }
else
    nas_ganesha_conf "$work/ganesha.conf" "$work/state"
    n=0
    for e in $exports; do
        n=$((n + 1))
        if [ "$e" = seen ]; then
            # The case about the attribute cache: the incremental after a file
            # shrank lists the size the file has now, where the cache (60 s by
            # default) gives the one the run before listed.
            nas_ganesha_export "$work/ganesha.conf" "$n" "$served/$e" "Attr_Expiration_Time = 0;"
        else
            nas_ganesha_export "$work/ganesha.conf" "$n" "$served/$e"
        fi
    done
    nas_rpcbind_start || fail "rpcbind did not start"
    nas_ganesha_start "$work/ganesha.conf" "$work" ||
        fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
    export_of() { echo "$served/$1"; }
fi
otherexport=$(export_of other)

mounttype=$proto
[ "$proto" != smb ] || mounttype=cifs
# order NAME EXPORT SSID: a work order of one asset, the share's mount path.
order() {
    local name=$1 export=$2 ssid=$3 login="" secret=""
    [ "$proto" != smb ] || { login=$user; secret=$(printf '%s' "$password" | base64); }
    nas_work_order "$work/$name.json" "$nasproto" "$login" "$secret" "$export" "$mnt" n1 "$ssid" "t-$name" \
        "$mounttype" 1
}
# save NAME EXPORT SSID [KELSAVE ARG...]: a backup by the work order; status in
# $status, the response's entry of the asset in $entry, its id in $id.
save() {
    local name=$1 export=$2 ssid=$3
    shift 3
    order "$name" "$export" "$ssid"
    run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$@" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# same_tree SRC DST [EXCLUDED NAME]: names, data, modes and sizes equal (SMB
# carries no modes: its DOS attributes give them).
statform='%P %y %m %s\n'
[ "$proto" != smb ] || statform='%P %y %s\n'
same_tree() {
    local src=$1 dst=$2 left=${3:-}
    local x=() f=()
    [ -z "$left" ] || { x=(-x "$left"); f=(-name "$left" -prune -o); }
    diff -r --no-dereference "${x[@]}" "$src" "$dst" >"$work/diff.out" 2>&1 ||
        { head -n 20 "$work/diff.out" >&2; casefail "diff -r: the restored tree differs from the share"; }
    (cd "$src" && find . -mindepth 1 "${f[@]}" -printf "$statform" | sort) >"$work/want.stat"
    (cd "$dst" && find . -mindepth 1 "${f[@]}" -printf "$statform" | sort) >"$work/got.stat"
    diff "$work/want.stat" "$work/got.stat" >&2 || casefail "stat: kinds, modes or sizes differ"
}

# gated_save NAME SSID FAULT [KELSAVE ARG...]: save NAME through the gate,
# with the command FAULT run while the open of gate/file is held.
gated_save() {
    local name=$1 ssid=$2 fault=$3
    shift 3
    rm -f "$work/gate.used"
    nas_gate_start "$mnt/gate/file" || fail "the open gate did not start"
    # A run that never reads the gate opens it at its end: the gate then holds that
    # open, the fault comes after the run, and the checks fail instead of waiting for ever.
    (
        save "$name" "$share" "$ssid" "$@"
        echo "$status" >"$work/$name.status"
        [ -e "$work/gate.used" ] || cat "$mnt/gate/file" >/dev/null
    ) &
    local bg=$!
    nas_gate_wait || fail "the open gate ended holding nothing"
    : >"$work/gate.used"
    eval "$fault"
    nas_gate_release
    wait "$bg" || true
    status=$(cat "$work/$name.status")
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# fixture NAME: the folder NAME (new to the server) as its case begins,
# mounted at the share's mount path; exp and share are its folder and export.
fixture() {
    exp="$served/$1"
    share=$(export_of "$1")
    mkdir -p "$exp/gate" "$exp/sub"
    printf 'gated\n' >"$exp/gate/file"
    head -c 100000 /dev/urandom >"$exp/gate/grow"
    head -c 100000 /dev/urandom >"$exp/gate/shrink"
    printf 'plain\n' >"$exp/plain"
    printf 'below\n' >"$exp/sub/below"
    umount "$mnt" 2>/dev/null || true
    nas_mount_share "$exp" "$mnt"
}

# A file that grew between the listing and the read, by less than one slice
# past its listed size (50000 bytes) and by many (3 MB): read up to the
# 100000 bytes listed, named as changed while it was read, the warning counted.
for grow in 50000 3000000; do
    startcase "$proto: a file that grew by $grow bytes while it was read is read as listed and named"
    fixture "grow$grow"
    gated_save "grow$grow" "" "head -c $grow /dev/urandom >>'$exp/gate/grow'"
    [ "$status" -eq 0 ] || { tail -n 20 "$work/grow$grow.out" >&2; casefail "the run gave exit $status"; }
    grep -aqF "'$mnt/gate/grow' changed while it was read: it grew past the 100000 bytes it was listed with; those are backed up." \
        "$work/grow$grow.out" || casefail "the run does not name gate/grow as changed while it was read"
    grep -aqE "Command completed \([1-9][0-9]* warnings?" "$work/grow$grow.out" || casefail "the run does not count the warning"
    [ -n "$id" ] || { casefail "no backup was recorded"; continue; }
    restore "rgrow$grow" "$id"
    [ "$(stat -c %s "$work/rgrow$grow$mnt/gate/grow" 2>/dev/null)" = 100000 ] ||
        casefail "the restored gate/grow is not of the 100000 bytes listed"
    cmp -s -n 100000 "$exp/gate/grow" "$work/rgrow$grow$mnt/gate/grow" ||
        casefail "the restored gate/grow is not the file's first 100000 bytes"
    same_tree "$exp" "$work/rgrow$grow$mnt" grow
done

# A file that shrank between the listing and the read: what the listing
# announced cannot be stored, so the file is failed with a warning that names
# it; its restore names it and gives no zeros back as the file, and ends with
# errors; the rest of the share is kept. Then an
# incremental of it: on the defaults and on the export without attribute cache.
for e in shrink seen; do
    startcase "$proto ($e): a file that shrank while it was read is named, counted skipped and named by its restore"
    fixture "$e"
    gated_save "shrink-$e" "" "truncate -s 1000 '$exp/gate/shrink'"
    [ "$status" -ne 0 ] || casefail "the run ended with exit 0"
    grep -aqF "Problem backing up file '$mnt/gate/shrink'" "$work/shrink-$e.out" ||
        { grep -a shrink "$work/shrink-$e.out" >&2; casefail "the run does not name the file that shrank"; }
    grep -aqF "Path \"$mnt/gate/shrink\": Total processed bytes 1000 is inconsistent with original data size 100000" \
        "$work/shrink-$e.out" || casefail "the run does not say how much of the file was read"
    [ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 1 ] || casefail "the response does not count one skipped file: $entry"
    [ "$(jq -r .response.status "$work/shrink-${e}_response.json")" != SUCCESS ] ||
        casefail "the response of a run that ended with errors says SUCCESS"
    # The asset is kept without that file: its own status says warnings too.
    [ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] ||
        casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
    shrunk=$id
    if [ -z "$shrunk" ]; then
        casefail "no backup was recorded"
        continue
    fi
    restore_leaving "rshrink-$e" "$shrunk" "$mnt/gate/shrink"
    same_tree "$exp" "$work/rshrink-$e$mnt" shrink

    # An incremental of a NAS work order copies forward what did not change.
    startcase "$proto ($e): the incremental after a file shrank reads it again"
    BXR_MAST=1 save "aftershrink-$e" "$share" "$shrunk" -l incr
    saved=$status
    [ -n "$id" ] || { tail -n 20 "$work/aftershrink-$e.out" >&2; casefail "the incremental recorded no backup"; continue; }
    if [ "$proto" != smb ] && [ "$e" = shrink ] && [ "$saved" -ne 0 ] &&
        grep -aqF "Problem backing up file '$mnt/gate/shrink'" "$work/aftershrink-$e.out"; then
        # The server's attribute cache listed the size of the run before:
        # the file is named and left out again, never restored damaged.
        note "the listing still held gate/shrink at 100000 bytes (the server's cache)"
        restore_leaving "raftershrink-$e" "$id" "$mnt/gate/shrink"
        same_tree "$exp" "$work/raftershrink-$e$mnt" shrink
        continue
    fi
    restore "raftershrink-$e" "$id"
    [ "$saved" -eq 0 ] || { tail -n 20 "$work/aftershrink-$e.out" >&2; casefail "the incremental gave exit $saved"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
    cmp "$exp/gate/shrink" "$work/raftershrink-$e$mnt/gate/shrink" ||
        casefail "the restored gate/shrink is not the 1000 bytes the share holds"
    same_tree "$exp" "$work/raftershrink-$e$mnt"
done

# The order names the other export: its listing holds names that the share
# mounted at the asset's path does not have.
startcase "$proto: an order naming another export than the one mounted fails its asset"
for i in 1 2 3; do printf 'other %s\n' $i >"$other/elsewhere/o$i"; done
printf 'top\n' >"$other/top"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
fixture wrongexport
save wrongexport "$otherexport" ""
[ "$status" -ne 0 ] || casefail "the run ended with exit 0"
grep -aqF "None of the files that the export '$otherexport' lists for asset '$mnt' was found at '$mnt', where they are read: is another share mounted there?" \
    "$work/wrongexport.out" || { tail -n 20 "$work/wrongexport.out" >&2; casefail "the run does not name the export and the mount"; }
grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/wrongexport.out" ||
    casefail "the summary does not count the asset unsuccessful: $(grep 'Summary:' "$work/wrongexport.out")"
[ "$(jq -r .response.status "$work/wrongexport_response.json")" = FAILURE ] ||
    casefail "the response is not FAILURE: $(jq -c .response.status "$work/wrongexport_response.json")"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"

finish "kelsave NAS changing files $proto: ok"
