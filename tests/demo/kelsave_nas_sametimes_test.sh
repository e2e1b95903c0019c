#!/usr/bin/env bash
# kelsave_nas_sametimes_test.sh KELSAVE KELRECOVER LIBNFS smb: files of an SMB
# share whose data change while their size and modification time stay the
# same, and the incremental after it. smbd serves its default share (a plain
# share of a folder, writable, read as the user who logs on) on 127.0.0.1 in
# network and mount namespaces of the test's own; a read-only bind mount of
# the folder stands in for the share's mount. kelsave runs on its defaults.
#
# smbd lists a file's write time as its change time, and the file id of the
# inode: a file renamed over another one (as rsync -a and editors' safe saves
# do) has a new id, which the incremental sees; a file rewritten in place with
# its modification time put back keeps its id and shows no change at all.
#
# The files' times are set to a day years before the full backup (touch -d),
# so each incremental comes well after the full without a wait.
#
# Cases, each restored and compared: the full; the incremental after a file
# was renamed over one of the same size and time (its new data come back)
# and another was rewritten in place (its old data come back, as docs/NAS.md
# says); the next incremental keeps the renamed file's new data. The open
# gate (tests/support/open-gate) shows the incrementals leave unread the
# files that did not change as smbd lists them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "smb" "jq cmp python3" "$0" "$@"
nas_test_need_gate
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-sametimes
nas_test_install

exp="$served/exp"
mnt="$work/mnt"
mkdir -p "$exp" "$mnt"
user=nobody
password='Sh4re-pw!'
nas_smb_sanitizer
nas_smb_conf "$work/smb.conf" "$work/smb" 445 no "share=$exp"
nas_smb_user "$work/smb.conf" "$user" "$password"
nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
nas_mount_share "$exp" "$mnt"

# save NAME SSID: a backup by a work order (an incremental after SSID where
# given); status in $status, the asset's response entry in $entry, its id in $id.
save() {
    local name=$1 ssid=$2
    local args=()
    [ -z "$ssid" ] || args=(-l incr)
    nas_work_order "$work/$name.json" nasfs_cifs "$user" "$(printf '%s' "$password" | base64)" /share "$mnt" n1 \
        "$ssid" "t-$name" cifs 3.1.1
    BXR_MAST=1 run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "${args[@]}" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# saved NAME: the run of NAME ended with exit 0 and a backup.
saved() {
    [ "$status" -eq 0 ] || { tail -n 20 "$work/$1.out" >&2; casefail "$1: kelsave gave exit $status"; }
    [ -n "$id" ] || casefail "$1: no backup was recorded"
}
# unread_save NAME SSID FILE...: save NAME while the open gate
# (tests/support/open-gate) watches the FILEs at the share's mount path,
# which the incremental copies forward unread: an open of one by kelsave
# fails the case. After the run the test's own read lets the gate go.
unread_save() {
    local name=$1 ssid=$2
    shift 2
    rm -f "$work/ran"
    nas_gate_start "$@" || fail "the open gate did not start"
    (
        save "$name" "$ssid"
        echo "$status ${id:--}" >"$work/$name.status"
        : >"$work/ran"
        cat "$1" >/dev/null
    ) &
    local bg=$!
    nas_gate_wait || fail "the open gate ended holding nothing"
    [ -e "$work/ran" ] || casefail "$name: kelsave read $gate_held, which did not change"
    nas_gate_release
    wait "$bg" || true
    read -r status id <"$work/$name.status"
    [ "$id" != - ] || id=""
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
}
# restored NAME ID: the backup ID restored into $work/NAME, its files compared
# by cmp with those in $work/want (the data each should hold), names alike.
restored() {
    local name=$1 bid=$2 f
    [ -n "$bid" ] || return 0
    restore "$name" "$bid"
    diff <(cd "$work/want" && find . | sort) <(cd "$work/$name$mnt" && find . | sort) >&2 ||
        casefail "$name: the restored names differ from the share's"
    for f in "$work/want"/*; do
        cmp -s "$f" "$work/$name$mnt/${f##*/}" ||
            casefail "$name: the restored ${f##*/} does not hold the data it should"
    done
}
# put FILE TEXT: FILE of the share holds TEXT (same length for every file),
# its times the fixed day; the data it should restore with kept in $work/want.
day='2020-01-01 00:00:00'
put() {
    printf '%s\n' "$2" >"$1"
    touch -d "$day" "$1"
}
want() { cp "$exp/$1" "$work/want/$1"; }

mkdir -p "$work/want"
put "$exp/inplace" 'first data of inplace'
put "$exp/renamed" 'first data of renamed'
put "$exp/plain" 'the data of the plain'
for f in inplace renamed plain; do want "$f"; done

startcase "smb: the full backup restores equal"
save full ""
saved full
full=$id
restored rfull "$full"

startcase "smb: a file renamed over one of the same size and time is read again; one rewritten in place is not"
# A new file of the same size and time renamed over the old (a new inode).
put "$exp/.renamed.new" 'later data of renamed'
mv "$exp/.renamed.new" "$exp/renamed"
want renamed
# The same inode rewritten, its modification time put back: smbd then lists
# it just as before (docs/NAS.md), so the incremental keeps the old data.
put "$exp/inplace" 'later data of inplace'
for f in inplace renamed; do
    [ "$(stat -c '%s %Y' "$exp/$f")" = "$(stat -c %s "$work/rfull$mnt/$f") $(date -d "$day" +%s)" ] ||
        fail "$f changed its size or modification time"
    ! cmp -s "$exp/$f" "$work/rfull$mnt/$f" || fail "$f holds the data of the full backup"
done
# The plain file, unchanged, is copied forward unread: the file id the
# incremental compares is the same in every listing.
unread_save incr1 "$full" "$mnt/plain"
saved incr1
incr1=$id
restored rincr1 "$incr1"

startcase "smb: the next incremental keeps the renamed file's new data"
unread_save incr2 "$incr1" "$mnt/plain" "$mnt/renamed" "$mnt/inplace"
saved incr2
restored rincr2 "$id"

finish "kelsave NAS same times smb: ok"
