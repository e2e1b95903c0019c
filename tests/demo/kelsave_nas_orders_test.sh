#!/usr/bin/env bash
# kelsave_nas_orders_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: what the
# managing service reads of the work orders of one NAS share path, each run
# as it starts kelsave; PROTOCOL is nfs3, nfs4 or smb (LIBNFS is then not
# used). nfs-ganesha serves the share on its bare export block, smbd on its
# default share, kelsave on its own settings.
#
# Cases:
# - the share's mount taken away (umount -l) while a read is held by the open
#   gate (tests/support/open-gate): the answer's "errorMessage" is the line
#   the output gives, naming the share and its mount;
# - a run that fails and the next one started in the same second: two
#   transaction ids; the failed one left nothing on the appliance, the next
#   its backup. The second both ids are made from is pinned by construction:
#   a metadata file this host cached from a clock that stood ahead (as one
#   that stepped back leaves) puts the first free second of both runs after
#   it, as a start within one second does;
# - two orders of one share path (another natural id each): an incremental
#   builds on the full its own order names, not on the other order's newer
#   one; one that names a backup that is none fails naming why.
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
nas_test_workdir kelsave-nas-orders
nas_test_install

nas_serve_one
# save NAME ORDER SSID: a backup by a work order of natural id n-ORDER, a full
# where SSID is empty, else an incremental after SSID; status in $status, the
# asset's response entry in $entry, its id in $id.
save() {
    local name=$1 order=$2 ssid=$3 login="" secret=""
    local level=()
    [ "$proto" != smb ] || { login=$user; secret=$(printf '%s' "$password" | base64); }
    nas_work_order "$work/$name.json" "$nasproto" "$login" "$secret" "$share" "$mnt" "n-$order" "$ssid" \
        "t-$name" "$mounttype" 1
    [ -z "$ssid" ] || level=(-l incr)
    BXR_MAST=1 run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "${level[@]}" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# saved NAME: the run NAME ended with exit 0, its asset SUCCESS with an id.
saved() {
    [ "$status" -eq 0 ] || { tail -n 20 "$work/$1.out" >&2; casefail "$1 gave exit $status"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "$1: the asset is not SUCCESS: $entry"
    [ -n "$id" ] || casefail "$1 recorded no backup"
    [ -n "$id" ]
}
# failed NAME: the run NAME failed its asset, and the catalogue holds no row of its id.
failed() {
    [ "$status" -ne 0 ] || casefail "$1 ended with exit 0"
    [ "$(jq -r .status <<<"$entry")" = FAILURE ] || casefail "$1: the asset is not FAILURE: $entry"
    [ "$(jq -r .response.status "$work/${1}_response.json")" = FAILURE ] ||
        casefail "$1: the response is not FAILURE: $(jq -c .response.status "$work/${1}_response.json")"
    [ -z "$id" ] || [ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where transactionID = $id;")" = 0 ] ||
        casefail "$1: the catalogue holds a row of its id $id"
}
# on_appliance ID: the files of backup ID on the appliance (the stand-in's own folder left out).
on_appliance() { find "$app" -path "$app/zq1/.zqpstub" -prune -o -type f \( -name "$1" -o -name "$1[._]*" \) -print; }
statform='%P %y %m %s\n'
[ "$proto" != smb ] || statform='%P %y %s\n'
# restored NAME ID: backup ID restored by kelrecover equals the share: names, kinds, modes, sizes and data.
restored() {
    restore "$1" "$2"
    (cd "$exp" && find . -mindepth 1 -printf "$statform" | sort) >"$work/want.stat"
    (cd "$work/$1$mnt" 2>/dev/null && find . -mindepth 1 -printf "$statform" | sort) >"$work/got.stat" || true
    diff "$work/want.stat" "$work/got.stat" >&2 || casefail "$1: names, kinds, modes or sizes differ"
    (cd "$exp" && find . -type f -print) | while read -r p; do
        cmp -s "$exp/$p" "$work/$1$mnt/$p" || echo "$p"
    done >"$work/differ.out"
    [ ! -s "$work/differ.out" ] || casefail "$1: the data differ: $(tr '\n' ' ' <"$work/differ.out")"
}
# The error lines of a run.
error_lines() { grep -a -E '(^|[] ])(Error|Critical|Fatal) <[0-9]+>:' "$work/$1.out" || true; }

mkdir -p "$exp/d" "$exp/gate"
for i in 1 2 3; do head -c $((i * 4000)) /dev/urandom >"$exp/d/f$i"; done
printf 'gated\n' >"$exp/gate/file"
nas_mount_share "$exp" "$mnt"

startcase "$proto: a full of each of two work orders of one share path"
save fulla a ""
saved fulla && fulla=$id
save fullb b ""
saved fullb && fullb=$id
[ "${fulla:-}" != "${fullb:-}" ] || fail "the two fulls have one id"

# ---- the mount lost mid-run: the answer's message
startcase "$proto: a share whose mount goes during the backup: the answer's message names the share and its mount"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
nas_gate_start "$mnt/gate/file" || fail "the open gate did not start"
(
    save lost a ""
    echo "$status" >"$work/lost.status"
    # A run that never read the gate lets it go at its end.
    [ -e "$work/gate.used" ] || cat "$mnt/gate/file" >/dev/null 2>&1 || true
) &
bg=$!
nas_gate_wait || fail "the open gate ended holding nothing"
: >"$work/gate.used"
umount -l "$mnt"
nas_gate_release
wait "$bg" || true
status=$(cat "$work/lost.status")
entry=$(nas_entry "$work/lost_response.json" "$mnt")
id=$(jq -r '.transactionId // empty' <<<"$entry")
failed lost
said="The NAS share of asset '$mnt' is no longer mounted at '$mnt' on this host: it went during the backup"
error_lines lost | grep -qF "$said" || { tail -n 20 "$work/lost.out" >&2; casefail "the output does not say the share's mount went"; }
message=$(jq -r .errorMessage <<<"$entry")
[[ "$message" == "$said"* ]] || casefail "the answer's errorMessage is not the output's line: '$message'"
error_lines lost | grep -qF -- "$message" || casefail "no error line of the output is the answer's message '$message'"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] || casefail "the catalogue gained a backup"
[ -z "$id" ] || [ -z "$(on_appliance "$id")" ] || casefail "the failed run left on the appliance: $(on_appliance "$id")"
nas_mount_share "$exp" "$mnt"

# ---- a failed run and the next one in the same second
startcase "$proto: a run that fails and the next one in its second get two ids, and each leaves what it should"
ahead=$(($(date +%s) + 100000))
printf 'cached\n' >"$install/tmp/$ahead.rec"
umount "$mnt"
save first a ""
failed first
first=$id
nas_mount_share "$exp" "$mnt"
grep -aqF "The NAS share of asset '$mnt' is not mounted at '$mnt' on this host" "$work/first.out" ||
    casefail "the first run does not say the share is not mounted"
[ "$first" = $((ahead + 1)) ] || fail "the first run's id is '$first', not the second after $ahead: nothing pins the second"
save second a ""
saved second
second=${id:-}
if [ -z "$second" ] || [ "$second" = "$first" ]; then casefail "the second run was given the failed run's id $first"; fi
[ -z "$second" ] || [ "$second" -gt "$first" ] || casefail "the second run's id $second is not after $first"
[ -z "$(on_appliance "$first")" ] || casefail "the failed run left on the appliance: $(on_appliance "$first")"
if [ -n "$second" ] && [ "$second" != "$first" ]; then
    on_appliance "$second" | grep -q "/meta_rec/.*/$second\.rec$\|/meta_rec/$second\.rec$" ||
        casefail "the second run's metadata file is not on the appliance: $(on_appliance "$second")"
    on_appliance "$second" | grep -q "/data_ss/.*${second}[._].*ss$" ||
        casefail "the second run's container is not on the appliance: $(on_appliance "$second")"
    [ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where transactionID = $second;")" = 1 ] ||
        casefail "the catalogue holds no row of the second run"
    restored rsecond "$second"
fi

# ---- two orders of one share path: each builds on its own parent
startcase "$proto: an incremental builds on the full its order names, not on another order's newer one"
# (The share is as the fulls found it: the server's attribute cache would
# list a change made now as it was.)
if [ -n "${fulla:-}" ]; then
    save incra a "$fulla"
    if saved incra; then
        grep -aqF "Last successful backup for the asset '$mnt' : '$fulla'" "$work/incra.out" ||
            casefail "the incremental does not build on its order's full $fulla: $(grep -a 'Last successful backup' "$work/incra.out")"
        ! grep -aqF "is not its newest complete backup" "$work/incra.out" ||
            casefail "the incremental warns: $(grep -a 'is not its newest complete backup' "$work/incra.out")"
        grep -aq "level: incr" "$work/incra.out" || casefail "the run made no incremental"
        restored rincra "$id"
    fi
fi

startcase "$proto: an incremental whose order names a backup that is none fails, naming why"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
save orphan a "$first"
failed orphan
why="The incremental of '$mnt' cannot build on the backup '$first' its work order names: no catalogue lists it as a complete backup of the asset; nothing of it is backed up."
error_lines orphan | grep -qF "$why" || { tail -n 20 "$work/orphan.out" >&2; casefail "the run does not say why it cannot build on $first"; }
jq -r .errorMessage <<<"$entry" | grep -qF "${why%.}" || casefail "the answer's errorMessage does not say why: $entry"
! grep -aqF "the incremental builds on" "$work/orphan.out" || casefail "the run built on another backup"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] || casefail "the catalogue gained a backup"
[ -z "$id" ] || [ -z "$(on_appliance "$id")" ] || casefail "the failed run left on the appliance: $(on_appliance "$id")"

finish "kelsave NAS work orders $proto: ok"
