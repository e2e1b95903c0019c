#!/usr/bin/env bash
# kelsave_nas_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: a NAS share backed up
# by a kelsave work order with "naslibParams" and restored by kelrecover, as
# the NAS agent runs them. PROTOCOL is nfs3 ("nasfs_nfsv3", the system's own
# client) or nfs4 ("nasfs_nfsv4", through the libnfs adapter LIBNFS, which
# kelsave finds by itself in the lib/ beside its bin/, as the installed one
# finds the agent folder's lib/libnfs.so; nothing is linked for it but in the
# case of the agent folder's own). nfs-ganesha serves a folder on 127.0.0.1 in network and
# mount namespaces of the test's own; the folder holds every entry kind.
#
# The listing and the attributes of the walk go over the protocol; file data
# are read through the share's mount on the host, the asset's path. No kernel
# NFS client is needed: a read-only bind mount of the exported folder stands
# in for that mount.
#
# The server runs on its bare export block (its attribute and directory
# caches and root squashing on; the server is started again before a run
# that must see changes made just before it, as one made long after them
# would), so NFS version 4 owners arrive as "name@domain"; the fixture has entries of a user and a group other than
# root's (a set-user-ID and a set-group-ID one among them) and ids without
# names.
#
# Cases: the full backup and an incremental after a table of changes restore
# equal to the share (diff -r, stat, readlink; ACLs and extended attributes
# are not kept, and the test says so by finding none restored); a share not
# mounted at the asset's path, an export that does not exist and the server
# stopped in the middle of a backup each fail the asset with an error that
# names it, and record no backup; a file removed between the listing and the
# read is named in a warning and counted skipped, the backup equal to the
# share as it is then; the incremental after the server is back is whole;
# over NFS version 4, a lib/libnfs.so in the agent folder is opened first (the
# system's libnfs there, lacking a setter, fails the run naming the function;
# the adapter there backs up a share that restores equal); a folder only root
# may open, which the squashed root may not list, is named, counted in
# "dataSkipFoldersCount", the run ends completed with errors (exit 170) and
# the rest restores equal.
# NFS version 4 only: with the server's Only_Numeric_Owners setting the owners
# arrive as digits and restore equal too; a server of another NFS domain has
# its owners given the id 65534, with one warning per owner for the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "nfs3 nfs4" "setfacl setfattr jq sqlite3 python3" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas
nas_test_need_gate

kelsave_install
kelsave_appliance_env
if [ "$proto" = nfs4 ]; then
    [ "$(readlink -f "$(dirname "$kelsave")/../lib/libnfs.so")" = "$(readlink -f "$libnfs")" ] ||
        fail "the adapter $libnfs is not the lib/libnfs.so beside kelsave's bin/"
    [ ! -e "$install/lib/libnfs.so" ] || fail "the test's agent folder already holds lib/libnfs.so"
fi


# The server: one export on the server's defaults (its caches and root
# squashing on; owners as its defaults send them). server_conf [NFSV4
# SETTING...]: its configuration, with the settings of a case about them.
exp="$work/exp"
mnt="$work/mnt"
mkdir -p "$exp" "$mnt"
server_conf() {
    nas_ganesha_conf "$work/ganesha.conf" "$work/state" "$@"
    nas_ganesha_export "$work/ganesha.conf" 1 "$exp"
}
server_conf
nas_rpcbind_start || fail "rpcbind did not start"
ganesha=""
start_server() {
    nas_ganesha_start "$work/ganesha.conf" "$work" ||
        fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
}
stop_server() {
    kill -9 "$ganesha"
    wait "$ganesha" 2>/dev/null || true
    rpcinfo -d 100003 3 2>/dev/null || true
    rpcinfo -d 100003 4 2>/dev/null || true
    rpcinfo -d 100005 3 2>/dev/null || true
}
start_server
# restart_server: the server started again, its caches empty. The changes
# made just before are then older than its cache, as a day's changes are at
# the night's incremental (the chain test runs one within the cache's time).
restart_server() {
    stop_server
    start_server
}
# The share's mount on the host.
mount_share() { nas_mount_share "$exp" "$mnt"; }
mount_share

# order NAME EXPORT SSID: a work order of one asset, the share's mount path.
order() {
    nas_work_order "$work/$1.json" "$nasproto" "" "" "$2" "$mnt" n1 "$3" "t-$1" "$proto" 1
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
# The comparison of what the protocol keeps: names, kinds, data, links,
# special files, modes, owners, modification times, sparse files' holes,
# hard link groups (sockets are skipped, as on a local folder, and left out
# here). No ACL and no extended attribute is kept: the restored
# tree has only the base ACL entries its modes give, and no attribute.
compare_share() {
    local dst=$1
    diff -r --no-dereference -x 'special.*' "$exp" "$dst" >"$work/diff.out" 2>&1 ||
        { head -n 20 "$work/diff.out" >&2; casefail "diff -r: the restored tree differs from the share"; }
    describe "$exp" >"$work/want.stat"
    describe "$dst" | diff "$work/want.stat" - >"$work/stat.diff" ||
        { head -n 30 "$work/stat.diff" >&2; casefail "stat / readlink / hard links differ"; }
    (cd "$dst" && getfacl -R -s -P . 2>&1) >"$work/got.acl"
    [ ! -s "$work/got.acl" ] || { head -n 10 "$work/got.acl" >&2; casefail "the restored tree has ACL entries"; }
    attrs "$dst" >"$work/got.attr"
    [ ! -s "$work/got.attr" ] || { head -n 10 "$work/got.attr" >&2; casefail "the restored tree has extended attributes"; }
}

note "$proto: fixture"
make_fixture "$exp"
printf 'utf-8\n' >"$exp/$(printf 'gr\xc3\xbc\xc3\x9fe \xe2\x82\xac')"
mkdir "$exp/$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')"
printf 'in a folder\n' >"$exp/$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')/f"
printf 'latin-1\n' >"$exp/$(printf 'caf\xe9 \xff')"
# Owners other than root's: a user and a group that is no user's name (NFS
# version 4 sends both as names), set-user-ID and set-group-ID entries of
# theirs, a link of theirs, and ids without names (sent as digits).
if ! getent passwd daemon >/dev/null || ! getent group staff >/dev/null || getent passwd staff >/dev/null; then
    fail "the host has no user daemon and group staff (no user staff) for the owners' cases"
fi
mkdir "$exp/perm"
printf 'setuid\n' >"$exp/perm/setuid"
printf 'staff\n' >"$exp/perm/staff"
printf 'unnamed\n' >"$exp/perm/unnamed"
ln -s setuid "$exp/perm/link"
chown daemon:staff "$exp/perm/setuid" "$exp/perm/staff" "$exp/perm"
chown -h daemon:staff "$exp/perm/link"
chown 4242:4343 "$exp/perm/unnamed"
chmod 4755 "$exp/perm/setuid"
chmod 2775 "$exp/perm"
chmod 0640 "$exp/perm/staff"
touch -d '2010-01-01 00:00:00' "$exp/sub/deeper" "$exp/sub" "$exp/perm"

startcase "$proto: the full backup restores equal to the share"
save full "$exp" ""
[ "$status" -eq 0 ] || { tail -n 20 "$work/full.out" >&2; fail "the full backup gave exit $status"; }
grep -q "Successfully opened direct NASFS connection adding it to map." "$work/full.out" ||
    casefail "the run opened no NAS connection"
grep -q "Summary: Total assets: 1, successful: 1" "$work/full.out" || casefail "the summary is not one successful asset"
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
full=$id
restore rfull "$full"
compare_share "$work/rfull$mnt"
# A socket is no entry a backup keeps, on a share as on a local folder.
grep -aqF "Skipping socket '$mnt/special.sock'" "$work/full.out" || casefail "the run does not say it skipped the socket"
[ ! -e "$work/rfull$mnt/special.sock" ] || casefail "a socket was restored"

# The changes before the incremental, one per kind; each changed entry gets
# a time of its own, so that the incremental sees it changed.
changes=(
    "changed:printf 'changed content\n' >'$exp/regular'"
    "appended:printf 'more' >>'$exp/sub/blocks'"
    "removed file:rm '$exp/xattr'"
    "removed folder:rm -r '$exp/sub/deeper'"
    "added file:printf 'new\n' >'$exp/added'"
    "added folder:mkdir -p '$exp/newdir/inner' && printf 'inner\n' >'$exp/newdir/inner/file'"
    "renamed:mv '$exp/arrow -> x' '$exp/renamed'"
    "renamed folder:mv '$exp/$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')' '$exp/$(printf 'moved \xfe')'"
    "mode only:chmod 0600 '$exp/sub/hard3'"
    "owner only:chown root:root '$exp/owned'"
    "time only:touch -d '2015-05-05 05:05:05' '$exp/empty'"
    "link target:ln -sfn hard1 '$exp/link.relative'"
    "new hard link:ln '$exp/regular' '$exp/newdir/regular.link'"
)
startcase "$proto: the incremental after changes restores equal to the share"
for c in "${changes[@]}"; do
    eval "${c#*:}" || fail "change '${c%%:*}' could not be made"
done
for p in regular sub/blocks added newdir/inner/file newdir/inner newdir renamed sub/hard3 owned sub; do
    touch -h -d '2020-02-03 04:05:06' "$exp/$p"
done
touch -h -d '2020-02-03 04:05:07' "$exp/link.relative" "$exp"
restart_server
BXR_MAST=1 save incr "$exp" "$full" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/incr.out" >&2; fail "the incremental gave exit $status"; }
[ "$(jq -r .backupLevel <<<"$entry")" = incr ] && [ "$(jq -r .status <<<"$entry")" = SUCCESS ] ||
    casefail "the response is no successful incremental: $entry"
incr=$id
restore rincr "$incr"
compare_share "$work/rincr$mnt"

# refused NAME WHAT: the run NAME failed, said WHAT, and recorded no backup.
refused() {
    local name=$1 what=$2
    [ "$status" -ne 0 ] || casefail "the run ended with exit 0"
    grep -qF -- "$what" "$work/$name.out" || { tail -n 20 "$work/$name.out" >&2; casefail "the run does not say '$what'"; }
    [ "$(jq -r .status <<<"$entry")" != SUCCESS ] || casefail "the response says SUCCESS: $entry"
    grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/$name.out" ||
        casefail "the summary does not count the asset unsuccessful: $(grep 'Summary:' "$work/$name.out")"
}
startcase "$proto: a share not mounted at the asset's path is refused, nothing backed up"
umount "$mnt"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
BXR_MAST=1 save notmounted "$exp" "$incr" -l incr
refused notmounted "The NAS share of asset '$mnt' is not mounted at '$mnt' on this host, where its files are read: nothing of it is backed up."
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"
mount_share

startcase "$proto: an export that does not exist is refused"
BXR_MAST=1 save noexport "$work/no-such-export" "$incr" -l incr
refused noexport "The NAS share does not answer: the backup of '$mnt' is unsuccessful."
grep -qF "$work/no-such-export" "$work/noexport.out" || casefail "the run does not name the export"

# The gate: the open gate (tests/support/open-gate) over the file gate/file
# of the host's mount. A folder's entries are walked in name order, each
# folder's whole before the next entry, so the backup reads gate/file after
# listing gate/ (with gate/gone, read after gate/file) and before listing the
# folders whose names come after "gate" ("later", "newdir", "sub", ...). The
# gate holds that open; the test then does its fault and lets the read go on.
# gated_save NAME SSID FAULT: save NAME as an incremental on SSID through the
# gate, with the command FAULT run while the open is held; status in $status.
gated_save() {
    local name=$1 ssid=$2 fault=$3
    rm -f "$work/gate.used"
    nas_gate_start "$mnt/gate/file" || fail "the open gate did not start"
    # A run that never reads the gate opens it at its end: the gate then holds that
    # open, the fault comes after the run, and the checks fail instead of waiting for ever.
    (
        BXR_MAST=1 save "$name" "$exp" "$ssid" -l incr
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
}

startcase "$proto: the server stopped in the middle of a backup fails the backup"
mkdir -p "$exp/gate" "$exp/later/deep"
printf 'gated\n' >"$exp/gate/file"
for i in 1 2 3; do printf 'later %s\n' $i >"$exp/later/deep/f$i"; done
restart_server
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
gated_save stopped "$incr" stop_server
refused stopped "Unable to open directory \"$mnt/later\""
grep -qF "The NAS share does not answer: the backup of '$mnt' is unsuccessful." "$work/stopped.out" ||
    casefail "the run does not say that the share does not answer"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"
start_server

startcase "$proto: a file removed between the listing and the read is named and counted skipped"
# gate/gone is listed with gate/file, then removed while the read of gate/file waits.
printf 'going\n' >"$exp/gate/gone"
touch -d '2020-02-03 04:05:09' "$exp/gate/gone" "$exp/gate"
# The folder's time set back to what the listing read.
gated_save removed "$incr" "rm '$exp/gate/gone' && touch -d '2020-02-03 04:05:09' '$exp/gate'"
# As on a local folder: the share's file is gone, so the backup is of the
# share as it is, with a warning that names the file and counts it skipped.
[ "$status" -eq 0 ] || { tail -n 20 "$work/removed.out" >&2; casefail "the run gave exit $status"; }
grep -q "Command completed (1 warning, exit code 0: success)" "$work/removed.out" ||
    casefail "the run does not end with its one warning: $(grep -a 'Command completed' "$work/removed.out")"
grep -aqF "Warning <0000>: <5137>Unable to open '$mnt/gate/gone' for backup: No such file or directory." \
    "$work/removed.out" || { grep -a gone "$work/removed.out" >&2; casefail "the run does not name the removed file"; }
removed=$(jq -c --arg a "$mnt" '[.. | objects | select(has("transactionId") and .name == $a)] | first | .transactionId' \
    "$work/removed_response.json" | tr -d '"')
[ "$(jq -c --arg a "$mnt" '[.. | objects | select(has("transactionId") and .name == $a)] | first | .dataSkipFilesCount' \
    "$work/removed_response.json" | tr -d '"')" = 1 ] || casefail "the response does not count one skipped file"
if [ -n "$removed" ] && [ "$removed" != null ]; then
    restore rremoved "$removed"
    compare_share "$work/rremoved$mnt"
fi

startcase "$proto: the incremental after the server is back is whole"
printf 'after\n' >"$exp/later/after"
touch -d '2020-02-03 04:05:10' "$exp/later/after" "$exp/later"
touch -h -d '2020-02-03 04:05:07' "$exp"
restart_server
BXR_MAST=1 save back "$exp" "$removed" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/back.out" >&2; casefail "the incremental gave exit $status"; }
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
restore rback "$id"
compare_share "$work/rback$mnt"

if [ "$proto" = nfs4 ]; then
    startcase "$proto: the agent folder's lib/libnfs.so is opened first"
    system=$(ldd "$libnfs" | awk '$1 ~ /^libnfs\.so\./ { print $3 }')
    [ -n "$system" ] || fail "the adapter links no system libnfs"
    ln -s "$system" "$install/lib/libnfs.so"
    rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
    save agentsys "$exp" ""
    refused agentsys "Unable to crawl directory"
    grep -aqF "Nasfs library load failed: Retrieving the address of 'nfs_set_readdir_max_buffer_size' failed:" \
        "$work/agentsys.out" || { tail -n 20 "$work/agentsys.out" >&2; casefail "the run does not name the missing function"; }
    [ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
        casefail "the catalogue gained a backup"
    ln -sfn "$libnfs" "$install/lib/libnfs.so"
    save agent "$exp" ""
    [ "$status" -eq 0 ] || { tail -n 20 "$work/agent.out" >&2; casefail "the full backup gave exit $status"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
    restore ragent "$id"
    compare_share "$work/ragent$mnt"

    # owners_of DIR: the distinct owner:group pairs below DIR.
    owners_of() { find "$1" -mindepth 1 ! -type s -printf '%U:%G\n' | sort -u | tr '\n' ' '; }

    startcase "$proto: owners sent as digits (Only_Numeric_Owners) restore equal to the share"
    stop_server
    server_conf "Only_Numeric_Owners = true;"
    start_server
    save numeric "$exp" ""
    [ "$status" -eq 0 ] || { tail -n 20 "$work/numeric.out" >&2; casefail "the backup gave exit $status"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
    restore rnumeric "$id"
    compare_share "$work/rnumeric$mnt"
    ! grep -aq "The NFS version 4 " "$work/numeric.out" || casefail "the run warns of owners"

    startcase "$proto: the owners of a server of another NFS domain are 65534, one warning for each"
    # The server's domain by its own id mapping configuration; this host's stays its own.
    printf '[General]\nDomain = other.test\n' >"$work/idmapd-other.conf"
    stop_server
    server_conf "IdmapConf = $work/idmapd-other.conf;"
    start_server
    save otherdomain "$exp" ""
    [ "$status" -eq 0 ] || { tail -n 20 "$work/otherdomain.out" >&2; casefail "the backup gave exit $status"; }
    for o in "owner 'root@other.test'" "group 'root@other.test'" "owner 'daemon@other.test'" "group 'staff@other.test'"; do
        [ "$(grep -ac "The NFS version 4 $o is of the NFS domain 'other.test'" "$work/otherdomain.out")" = 1 ] ||
            casefail "the run does not warn once of the $o: $(grep -a "The NFS version 4" "$work/otherdomain.out" | head -n 8)"
    done
    # The ids without names arrive as digits and are kept.
    ! grep -aq "The NFS version 4 owner '4242" "$work/otherdomain.out" || casefail "the run warns of an id sent as digits"
    if [ -n "$id" ]; then
        restore rotherdomain "$id"
        got=$(owners_of "$work/rotherdomain$mnt")
        [ "$got" = "4242:4343 65534:65534 " ] || casefail "the restored owners are $got, not 4242:4343 and 65534:65534"
        # The modes, set-user-ID bits included, are kept all the same.
        [ "$(stat -c %a "$work/rotherdomain$mnt/perm/setuid")" = 4755 ] || casefail "the set-user-ID bit was lost"
    else
        casefail "the backup recorded no id: $entry"
    fi
    stop_server
    server_conf
    start_server
fi

startcase "$proto: a folder the server's squashed root may not list is named and skipped, the rest restores equal"
# Root squashing, on by the server's default, lists as the anonymous user: a
# folder only root may open is refused (a file only root may read would be too,
# but its data are read through the stand-in bind mount, as root).
mkdir -p "$exp/closed/inner"
printf 'root only\n' >"$exp/closed/inner/secret"
chmod 0700 "$exp/closed"
touch -d '2020-02-03 04:05:11' "$exp/closed" "$exp"
restart_server
BXR_MAST=1 save squashed "$exp" ""
[ "$status" -eq 170 ] || { tail -n 20 "$work/squashed.out" >&2; casefail "the run gave exit $status, not 170"; }
# The server's refusal in each version's words.
grep -aF "Error <5244>: Unable to open directory \"$mnt/closed\" (" "$work/squashed.out" |
    grep -qE "\(Permission denied\)\.$|NFS4ERR_ACCESS" ||
    { grep -a closed "$work/squashed.out" >&2; casefail "the run does not name the folder it may not list"; }
grep -aq "Command completed with exceptions (1 error, .*completed with errors" "$work/squashed.out" ||
    casefail "the run does not end completed with errors: $(grep -a 'Command completed' "$work/squashed.out")"
[ "$(jq -r .dataSkipFoldersCount <<<"$entry")" = 1 ] && [ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 0 ] ||
    casefail "the response does not count one skipped folder: $entry"
[ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] || casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
if [ -n "$id" ]; then
    restore rsquashed "$id"
    [ ! -e "$work/rsquashed$mnt/closed" ] || casefail "the folder not listed came back"
    # The rest equals the share without it.
    rm -r "$exp/closed"
    touch -d '2020-02-03 04:05:11' "$exp"
    compare_share "$work/rsquashed$mnt"
else
    casefail "no backup was recorded: $entry"
fi

finish "kelsave NAS $proto checks passed"
