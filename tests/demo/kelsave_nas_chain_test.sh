#!/usr/bin/env bash
# kelsave_nas_chain_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: chains of
# backups of a NAS share, every backup of each restored and compared with the
# share as it was listed; PROTOCOL is nfs3, nfs4 or smb (LIBNFS is then not
# used). nfs-ganesha and smbd serve on their defaults (nfs-ganesha's bare
# export block: its attribute and directory caches and root squashing on;
# smbd's plain share, no forced user), kelsave on its own.
#
# Cases:
# - the defaults' chain: a full, an incremental after a file was removed on
#   the server within the cache's time, an unchanged incremental;
# - an incremental that lists a changed file and cannot read it (removed
#   between the listing and the read), and one whose changed file shrank
#   there, both held by the open gate (tests/support/open-gate): the entry is
#   left out with a warning, restores bring back neither data of another nor
#   zeros, and the next incremental is whole;
# - the share's mount taken away (umount -l) while a read is held: the asset
#   fails, says why once (not once for each file still to read), and no
#   backup is recorded.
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
nas_test_workdir kelsave-nas-chain
nas_test_install

# Two exports: "cached" on the server's defaults, and "seen", whose changes
# the listing must see at once for the gate's cases.
cached="$served/cached"
seen="$served/seen"
mnt="$work/mnt"
mkdir -p "$cached" "$seen" "$mnt" "$work/state"
user=nobody
password='Sh4re-pw!'
if [ "$proto" = smb ]; then
    nas_smb_sanitizer
    # smbd keeps no cache of a share's listing: both shares are plain ones,
    # read as the user who logs on.
    nas_smb_conf "$work/smb.conf" "$work/smb" 445 yes "cached=$cached" "seen=$seen"
    nas_smb_user "$work/smb.conf" "$user" "$password"
    nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
    export_of() { echo "/$1"; }
else
    nas_ganesha_conf "$work/ganesha.conf" "$work/state"
    nas_ganesha_export "$work/ganesha.conf" 1 "$cached"
    # A change made between two runs is seen by the second only once the
    # attribute cache (60 s by default) lets it: the gate's cases change files
    # just before their incremental.
    nas_ganesha_export "$work/ganesha.conf" 2 "$seen" "Attr_Expiration_Time = 0;"
    nas_rpcbind_start || fail "rpcbind did not start"
    nas_ganesha_start "$work/ganesha.conf" "$work" ||
        fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
    export_of() { if [ "$1" = cached ]; then echo "$cached"; else echo "$seen"; fi; }
fi

mounttype=$proto
[ "$proto" != smb ] || mounttype=cifs
# save NAME SHARE SSID [KELSAVE ARG...]: a backup of SHARE (cached or seen)
# by a work order; status in $status, the asset's response entry in $entry,
# its id in $id.
save() {
    local name=$1 share=$2 ssid=$3 login="" secret=""
    shift 3
    [ "$proto" != smb ] || { login=$user; secret=$(printf '%s' "$password" | base64); }
    nas_work_order "$work/$name.json" "$nasproto" "$login" "$secret" "$(export_of "$share")" "$mnt" "n-$share" \
        "$ssid" "t-$name" "$mounttype" 1
    [ -z "$ssid" ] || set -- -l incr "$@"
    BXR_MAST=1 run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$@" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
statform='%P %y %m %s\n'
[ "$proto" != smb ] || statform='%P %y %s\n'
# same_tree SRC DST [LEFT]: names, data, kinds, modes and sizes equal, LEFT
# (a path below SRC) excepted.
same_tree() {
    local src=$1 dst=$2 left=${3:-}
    local f=()
    [ -z "$left" ] || f=(-path "./$left" -prune -o)
    (cd "$src" && find . -mindepth 1 "${f[@]}" -printf "$statform" | sort) >"$work/want.stat"
    (cd "$dst" && find . -mindepth 1 "${f[@]}" -printf "$statform" | sort) >"$work/got.stat"
    diff "$work/want.stat" "$work/got.stat" >&2 || casefail "stat: names, kinds, modes or sizes differ"
    (cd "$src" && find . -mindepth 1 "${f[@]}" -type f -print | sort) | while read -r p; do
        [ "$p" = "./$left" ] || cmp -s "$src/$p" "$dst/$p" || echo "$p"
    done >"$work/differ.out"
    [ ! -s "$work/differ.out" ] || casefail "the data differ: $(tr '\n' ' ' <"$work/differ.out")"
}
# snapshot NAME SRC: a copy of SRC as a backup lists it, to compare its restore with later.
snapshot() { rm -rf "${work:?}/$1.want"; cp -a "$2" "$work/$1.want"; }
# check NAME WANT ID [LEFT]: the backup ID restored into $work/rNAME and compared with snapshot WANT.
check() {
    restore "r$1" "$3"
    [ -d "$work/r$1$mnt" ] || { casefail "the restore of $1 holds no share"; return; }
    same_tree "$work/$2.want" "$work/r$1$mnt" "${4:-}"
}
# gated_save NAME SHARE SSID FAULT: save NAME, with the command FAULT run
# while kelsave's open of gate/file is held.
gated_save() {
    local name=$1 share=$2 ssid=$3 fault=$4
    rm -f "$work/gate.used"
    nas_gate_start "$mnt/gate/file" || fail "the open gate did not start"
    # A run that never reads the gate opens it at its end: the gate then holds that
    # open, the fault comes after the run, and the checks fail instead of waiting for ever.
    (
        save "$name" "$share" "$ssid"
        echo "$status" >"$work/$name.status"
        [ -e "$work/gate.used" ] || cat "$mnt/gate/file" >/dev/null 2>&1 || true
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
# saved NAME: the run of NAME ended with exit 0 and a backup.
saved() {
    [ "$status" -eq 0 ] || { tail -n 20 "$work/$1.out" >&2; casefail "$1 gave exit $status"; }
    [ -n "$id" ] || casefail "$1 recorded no backup"
    [ -n "$id" ]
}

# ---- the chain on the servers' defaults
startcase "$proto: full, incremental after a removal within the cache's time, unchanged incremental"
mkdir -p "$cached/d" "$cached/sub"
for i in 1 2 3 4 5; do head -c $((i * 3000)) /dev/urandom >"$cached/d/f$i"; done
printf 'below\n' >"$cached/sub/below"
ln -s ../d/f1 "$cached/sub/link" 2>/dev/null || true
[ "$proto" != smb ] || rm -f "$cached/sub/link" # SMB carries no links
nas_mount_share "$cached" "$mnt"
save c0 cached ""
snapshot c0 "$cached"
if saved c0; then
    full=$id
    check c0 c0 "$full"
    rm "$cached/d/f3"
    save c1 cached "$full"
    snapshot c1 "$cached"
    if saved c1; then
        incr=$id
        # The server may list the removed file from its cache still: the
        # backup then keeps it as the full had it, never anything else.
        restore rc1 "$incr"
        if [ -e "$work/rc1$mnt/d/f3" ]; then
            note "the listing still held d/f3 (the server's cache)"
            cp -a "$work/c0.want/d/f3" "$work/c1.want/d/f3"
        fi
        same_tree "$work/c1.want" "$work/rc1$mnt"
        save c2 cached "$incr"
        if saved c2; then check c2 c1 "$id"; fi
    fi
fi
umount "$mnt"

# ---- entries listed and then not readable as listed, in an incremental
startcase "$proto: an incremental's file removed or shrunk after the listing is left out, and the next is whole"
mkdir -p "$seen/gate" "$seen/d"
printf 'gated\n' >"$seen/gate/file"
head -c 20000 /dev/urandom >"$seen/gate/gone"
head -c 20000 /dev/urandom >"$seen/gate/shrink"
for i in 1 2 3; do head -c 5000 /dev/urandom >"$seen/gate/keep$i"; done
for i in 1 2 3; do head -c 7000 /dev/urandom >"$seen/d/g$i"; done
nas_mount_share "$seen" "$mnt"
save g0 seen ""
snapshot g0 "$seen"
if saved g0; then
    check g0 g0 "$id"
    full=$id
    # Changed since the full, so the incremental reads them: gate/file first.
    printf 'gated again\n' >>"$seen/gate/file"
    head -c 20000 /dev/urandom >>"$seen/gate/gone"
    head -c 20000 /dev/urandom >>"$seen/gate/shrink"
    gated_save g1 seen "$full" "rm '$seen/gate/gone'; truncate -s 100 '$seen/gate/shrink'"
    snapshot g1 "$seen"
    [ "$status" -ne 0 ] || casefail "the run that left out a file that shrank ended with exit 0"
    grep -aqF "Unable to open '$mnt/gate/gone' for backup: No such file or directory" "$work/g1.out" ||
        casefail "the run does not name the file removed before its read"
    grep -aqF "Problem backing up file '$mnt/gate/shrink'" "$work/g1.out" ||
        casefail "the run does not name the file that shrank"
    if [ -n "$id" ]; then
        incr=$id
        restore_leaving rg1 "$incr" "$mnt/gate/shrink"
        same_tree "$work/g1.want" "$work/rg1$mnt" gate/shrink
        save g2 seen "$incr"
        if saved g2; then
            grep -aq "Unable to open\|Problem backing up" "$work/g2.out" &&
                casefail "the unchanged incremental warns: $(grep -a 'Unable to open\|Problem backing up' "$work/g2.out" | head -3)"
            check g2 g1 "$id"
        fi
    else
        casefail "g1 recorded no backup"
    fi
fi

# ---- the share's mount gone while a read is held
startcase "$proto: a share whose mount goes during the backup fails the asset and records nothing"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
mkdir -p "$seen/many"
for i in $(seq 40); do printf '%s\n' "$i" >"$seen/many/f$i"; done
gated_save lost seen "" "umount -l '$mnt'"
[ "$status" -ne 0 ] || casefail "the run ended with exit 0"
# Said once, not once for each file still to read.
[ "$(grep -acF "Error <0000>: The mount at '$mnt' through which the share's files are read went during the backup: no more of its files are read." \
    "$work/lost.out")" = 1 ] || casefail "the run does not say once that the share's mount went"
! grep -aq "No such file or directory" "$work/lost.out" ||
    casefail "the run names files of the lost mount one by one: $(grep -ac 'No such file or directory' "$work/lost.out") lines"
grep -aqF "The NAS share of asset '$mnt' is no longer mounted at '$mnt' on this host" "$work/lost.out" ||
    { tail -n 20 "$work/lost.out" >&2; casefail "the run does not say the share's mount went"; }
grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/lost.out" ||
    casefail "the summary does not count the asset unsuccessful: $(grep 'Summary:' "$work/lost.out")"
[ "$(jq -r .response.status "$work/lost_response.json")" = FAILURE ] ||
    casefail "the response is not FAILURE: $(jq -c .response.status "$work/lost_response.json")"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"

finish "kelsave NAS chains $proto: ok"
