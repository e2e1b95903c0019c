#!/usr/bin/env bash
# kelsave_smb_test.sh KELSAVE KELRECOVER: an SMB share backed up by a kelsave
# work order with "naslibParams" ("nasfs_cifs", the password in Base64) and
# restored by kelrecover, as the NAS agent runs them. smbd serves a folder on
# 127.0.0.1 in network and mount namespaces of the test's own, from its
# default share, read as the user who logs on.
#
# The listing and the attributes of the walk go over SMB (Samba's client
# libraries); file data are read through the share's mount on the host, the
# asset's path. No kernel SMB client is needed: a read-only bind mount of the
# shared folder stands in for that mount. kelsave opens Samba's libraries
# where Debian installs them, nothing linked by hand; one case lays them out
# in /usr/lib64 (the product's own platform), which is looked in first.
#
# What a backup over SMB keeps, and the test checks: names in UTF-8, folders,
# file data, empty and sparse files (holes and all), modification times of
# files and folders. What SMB does not carry, and the test checks as such:
# symbolic links (the server follows them: a link to a file comes back as a
# copy of the file, one to a folder as a copy of the folder; a dangling link
# or one leading out of the share is not listed at all), hard links (each
# name comes back as a file of its own), modes (the DOS attributes give
# them: owner write alone, none for a file given the read-only attribute over
# SMB, and owner write for files of modes 0400 and 0444, to which smbd's
# defaults give no read-only attribute), owners (the backing-up
# user's), ACLs and extended attributes (none).
#
# Cases: the full backup and an incremental after a table of changes restore
# as above; a wrong password and a share that does not exist fail the asset
# and record no backup, as does a share not mounted at the asset's path
# (its files are read there); the server stopped in the middle of a backup fails
# the backup; a file removed between the listing and the read is named and
# counted skipped; the incremental after the server is back is whole; the
# libraries laid out in /usr/lib64 are opened from there (a file there that is
# no library fails the run naming it) and a backup restores equal; no
# output, log or file the runs leave holds the password; names SMB cannot
# carry are named in errors and counted in "dataSkipFilesCount", the run ends
# completed with errors (exit 170) and the rest restores equal.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for p in smbd smbpasswd smbclient setfacl setfattr jq sqlite3 base64 python3; do
    command -v "$p" >/dev/null || { echo "SKIP: no $p"; exit 77; }
done
libdir=/usr/lib/x86_64-linux-gnu
[ -e "$libdir/libsmbclient.so.0" ] || { echo "SKIP: no Samba client libraries in $libdir"; exit 77; }
if [ "${KP_IN_NETNS:-}" != 1 ]; then
    KP_IN_NETNS=1 KELSAVE_TEST_INSIDE=1 exec "$root/tests/support/netns-run" bash "$0" "$@"
fi

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-smb.XXXXXX")
# smbd's default share is read as the user who logs on, who passes through
# the folder above it: one of mode 755 below /var/tmp, wherever TMPDIR lies.
served=$(mktemp -d /var/tmp/kelsave-smb.XXXXXX)
chmod 755 "$served"
smbd_pid=""
cleanup() {
    [ -z "$smbd_pid" ] || { kill -9 -- "-$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
    umount -l "$work/mnt" 2>/dev/null || true
    umount -l /usr/lib64 2>/dev/null || true
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work" "$served"
}
trap cleanup EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_gate_check || { echo "SKIP: no open gate here: $gate_why"; exit 77; }

kelsave_install

nas_smb_sanitizer

kelsave_appliance_env


# The server: one share of $exp, the user "nobody" with the test's password.
user=nobody
password='Sh4re-pw!'
exp="$served/exp"
mnt="$work/mnt"
mkdir -p "$exp" "$mnt"
nas_smb_conf "$work/smb.conf" "$work/smb" 445 no "share=$exp"
nas_smb_user "$work/smb.conf" "$user" "$password"
start_server() {
    nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
}
stop_server() {
    kill -9 -- "-$smbd_pid"
    wait "$smbd_pid" 2>/dev/null || true
    smbd_pid=""
}
start_server
nas_mount_share "$exp" "$mnt"

# order NAME SHARE SSID PASSWORD: a work order of one asset, the share's mount path.
order() {
    nas_work_order "$work/$1.json" nasfs_cifs "$user" "$(printf '%s' "$4" | base64)" "$2" "$mnt" n1 "$3" "t-$1" \
        cifs 3.1.1
}
# save NAME SHARE SSID PASSWORD [KELSAVE ARG...]: a backup by the work order;
# status in $status, the response's entry of the asset in $entry, its id in $id.
save() {
    local name=$1 share=$2 ssid=$3 pw=$4
    shift 4
    order "$name" "$share" "$ssid" "$pw"
    run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$@" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry" 2>/dev/null || true)
}

# The share as SMB shows it, in $work/view: links followed, those that lead
# nowhere or out of the share left out.
smbview() {
    rm -rf "$work/view"
    cp -a "$exp" "$work/view"
    local l
    while IFS= read -r -d '' l; do
        if [ ! -e "$exp/$l" ] || [ "$(readlink "$exp/$l" | cut -c1)" = / ]; then
            rm "$work/view/$l"
        else
            rm "$work/view/$l"
            cp -RL --preserve=timestamps --sparse=always "$exp/$l" "$work/view/$l"
        fi
        touch -r "$exp/$(dirname "$l")" "$work/view/$(dirname "$l")"
    done < <(cd "$exp" && find . -type l -print0)
}
# Names, kinds, sizes, modification times, the sparse file's blocks.
kinds() {
    (cd "$1" && find . -mindepth 1 -printf '%p %y %s %T@\n' | sed -E 's/ ([0-9]+)\.[0-9]+$/ \1/' |
        awk '$2 == "d" { $3 = "-" } { print }' | sort)
    [ ! -e "$1/sparse" ] || echo "sparse blocks $(stat -c %b "$1/sparse")"
}
# compare_share DST: DST holds the share as SMB shows it, without what SMB does not keep.
compare_share() {
    local dst=$1
    smbview
    diff -r --no-dereference "$work/view" "$dst" >"$work/diff.out" 2>&1 ||
        { head -n 20 "$work/diff.out" >&2; casefail "diff -r: the restored tree differs from the share"; }
    kinds "$work/view" >"$work/want.kinds"
    kinds "$dst" | diff "$work/want.kinds" - >"$work/kinds.diff" ||
        { head -n 20 "$work/kinds.diff" >&2; casefail "names, kinds, sizes or times differ"; }
    # Modes from the DOS attributes, owners the backing-up user's, no link of either kind.
    (cd "$dst" && find . -mindepth 1 ! -name readonly -printf '%m %u:%g %y\n' | sort -u) >"$work/got.modes"
    printf '200 root:root d\n200 root:root f\n' | diff - "$work/got.modes" >"$work/modes.diff" ||
        { cat "$work/modes.diff" >&2; casefail "modes or owners are not those of the DOS attributes"; }
    [ -z "$(cd "$dst" && find . -type f -links +1)" ] || casefail "the restored tree has hard links"
    (cd "$dst" && getfacl -R -s -P . 2>&1) >"$work/got.acl"
    [ ! -s "$work/got.acl" ] || { head -n 10 "$work/got.acl" >&2; casefail "the restored tree has ACL entries"; }
    attrs "$dst" >"$work/got.attr"
    [ ! -s "$work/got.attr" ] || { head -n 10 "$work/got.attr" >&2; casefail "the restored tree has extended attributes"; }
}

note "fixture"
make_fixture "$exp"
# Kinds SMB cannot carry: the server lists them as regular files.
rm "$exp"/special.*
# Names SMB cannot carry: the server lists them under a made-up short name.
rm "$exp/arrow -> x" "$exp/line"$'\n'"feed"
printf 'utf-8\n' >"$exp/$(printf 'gr\xc3\xbc\xc3\x9fe \xe2\x82\xac')"
mkdir "$exp/$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')"
printf 'in a folder\n' >"$exp/$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')/f"
# Files with no write bit: smbd's defaults give them no read-only
# attribute, so they come back 0200 as every other file (compare_share).
printf 'mode 0400\n' >"$exp/sub/mode0400"
printf 'mode 0444\n' >"$exp/sub/mode0444"
chmod 0400 "$exp/sub/mode0400"
chmod 0444 "$exp/sub/mode0444"
touch -d '2010-01-01 00:00:00' "$exp/sub/deeper" "$exp/sub"

startcase "the full backup restores equal to the share"
save full /share "" "$password"
[ "$status" -eq 0 ] || { tail -n 20 "$work/full.out" >&2; fail "the full backup gave exit $status"; }
grep -q "Successfully intialized cifs internal library and functions." "$work/full.out" ||
    casefail "the run did not load the Samba client libraries"
grep -q "Successfully opened direct cifs connection for server 127.0.0.1, share share" "$work/full.out" ||
    casefail "the run opened no SMB connection"
grep -q "Summary: Total assets: 1, successful: 1" "$work/full.out" || casefail "the summary is not one successful asset"
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
full=$id
restore rfull "$full"
compare_share "$work/rfull$mnt"
[ ! -e "$work/rfull$mnt/link.dangling" ] && [ ! -e "$work/rfull$mnt/link.absolute" ] ||
    casefail "a link SMB does not list was restored"

# The changes before the incremental, one per kind; each changed entry gets
# a time of its own, so that the incremental sees it changed.
folder=$(printf '\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0')
changes=(
    "changed:printf 'changed content\n' >'$exp/regular'"
    "appended:printf 'more' >>'$exp/sub/blocks'"
    "removed file:rm '$exp/xattr'"
    "removed folder:rm -r '$exp/sub/deeper'"
    "added file:printf 'new\n' >'$exp/added'"
    "added folder:mkdir -p '$exp/newdir/inner' && printf 'inner\n' >'$exp/newdir/inner/file'"
    "renamed:mv '$exp/acl' '$exp/renamed'"
    "renamed folder:mv '$exp/$folder' '$exp/moved $(printf '\xc3\xbc')'"
    "time only:touch -d '2015-05-05 05:05:05' '$exp/empty'"
    "link target:ln -sfn hard1 '$exp/link.relative'"
    "sparse grown:printf 'tail' | dd of='$exp/sparse' bs=1M seek=80 conv=notrunc status=none"
)
startcase "the incremental after changes restores equal to the share"
for c in "${changes[@]}"; do
    eval "${c#*:}" || fail "change '${c%%:*}' could not be made"
done
for p in regular sub/blocks added newdir/inner/file newdir/inner newdir renamed sparse sub; do
    touch -h -d '2020-02-03 04:05:06' "$exp/$p"
done
touch -d '2020-02-03 04:05:07' "$exp"
BXR_MAST=1 save incr /share "$full" "$password" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/incr.out" >&2; fail "the incremental gave exit $status"; }
[ "$(jq -r .backupLevel <<<"$entry")" = incr ] && [ "$(jq -r .status <<<"$entry")" = SUCCESS ] ||
    casefail "the response is no successful incremental: $entry"
incr=$id
restore rincr "$incr"
compare_share "$work/rincr$mnt"
[ ! -e "$work/rincr$mnt/xattr" ] && [ ! -e "$work/rincr$mnt/acl" ] && [ ! -e "$work/rincr$mnt/$folder" ] ||
    casefail "a removed or renamed entry came back"

startcase "an attribute-only change: the DOS read-only attribute set over SMB"
printf 'read me\n' >"$exp/readonly"
# The user's own file, whose attributes the user may set.
chown "$user" "$exp/readonly"
touch -d '2020-02-03 04:05:06' "$exp/readonly"
touch -d '2020-02-03 04:05:08' "$exp"
BXR_MAST=1 save ro1 /share "$incr" "$password" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/ro1.out" >&2; casefail "the incremental gave exit $status"; }
ro1=$id
smbclient //127.0.0.1/share -s "$work/smb.conf" -U "$user%$password" -c 'setmode readonly +r' >"$work/setmode.out" 2>&1 ||
    fail "smbclient could not set the attribute: $(cat "$work/setmode.out")"
touch -d '2020-02-03 04:05:06' "$exp/readonly"
BXR_MAST=1 save ro2 /share "$ro1" "$password" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/ro2.out" >&2; casefail "the incremental gave exit $status"; }
ro2=$id
restore rro2 "$ro2"
compare_share "$work/rro2$mnt"
[ "$(stat -c %a "$work/rro2$mnt/readonly")" = 0 ] ||
    casefail "the read-only file was restored with mode $(stat -c %a "$work/rro2$mnt/readonly"), not 0"

# refused NAME WHAT: the run NAME failed, said WHAT, and recorded no backup.
refused() {
    local name=$1 what=$2
    [ "$status" -ne 0 ] || casefail "the run ended with exit 0"
    grep -qF -- "$what" "$work/$name.out" || { tail -n 20 "$work/$name.out" >&2; casefail "the run does not say '$what'"; }
    [ "$(jq -r .status <<<"$entry" 2>/dev/null)" != SUCCESS ] || casefail "the response says SUCCESS: $entry"
    grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/$name.out" ||
        casefail "the summary does not count the asset unsuccessful: $(grep 'Summary:' "$work/$name.out")"
}
last=$ro2
startcase "a wrong password is refused, nothing backed up"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
BXR_MAST=1 save badpw /share "$last" 'Not-the-pw' -l incr
refused badpw "NT_STATUS_LOGON_FAILURE"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"

startcase "a share that does not exist is refused, nothing backed up"
BXR_MAST=1 save noshare /no-such-share "$last" "$password" -l incr
refused noshare "NT_STATUS_BAD_NETWORK_NAME"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"


startcase "a share not mounted at the asset's path is refused, nothing backed up"
umount "$mnt"
BXR_MAST=1 save notmounted /share "$last" "$password" -l incr
refused notmounted "is not mounted at '$mnt' on this host, where its files are read"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"
nas_mount_share "$exp" "$mnt"

# The gate: the open gate (tests/support/open-gate) over the files A/file and
# B/file of the host's mount. A folder's entries are backed up one after the
# other, a folder's whole tree before the next: the gate holds the open of
# whichever of the two comes first until the test lets it go, and the other
# folder is then not yet listed.

startcase "the server stopped in the middle of a backup fails the backup"
for d in A B; do
    mkdir -p "$exp/$d/deep"
    printf 'gated\n' >"$exp/$d/file"
    printf 'deep %s\n' "$d" >"$exp/$d/deep/f"
done
nas_gate_start "$mnt/A/file" "$mnt/B/file" || fail "the open gate did not start"
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
(
    BXR_MAST=1 save stopped /share "$last" "$password" -l incr
    echo "$status" >"$work/stopped.status"
) &
bg=$!
nas_gate_wait || fail "the open gate ended holding nothing"
stop_server
nas_gate_release
wait "$bg"
status=$(cat "$work/stopped.status")
entry=$(nas_entry "$work/stopped_response.json" "$mnt")
# The folder after the gate is named as the one that could not be read.
refused stopped "Error <5244>: Unable to open directory \"$mnt/"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"
start_server

startcase "a file removed between the listing and the read is named and counted skipped"
# The server lists gone/file; on the host's mount the folder is one without it.
mkdir -p "$exp/gone" "$work/gone-on-host"
printf 'going\n' >"$exp/gone/file"
printf 'stays\n' >"$exp/gone/kept"
cp -a "$exp/gone/kept" "$work/gone-on-host/"
touch -d '2020-02-03 04:05:09' "$exp/gone/file" "$exp/gone/kept" "$exp/gone" "$work/gone-on-host"
touch -d '2020-02-03 04:05:10' "$exp"
mount --bind "$work/gone-on-host" "$mnt/gone"
BXR_MAST=1 save removed /share "$last" "$password" -l incr
umount "$mnt/gone"
[ "$status" -eq 0 ] || { tail -n 20 "$work/removed.out" >&2; casefail "the run gave exit $status"; }
grep -aqF "Warning <0000>: <5137>Unable to open '$mnt/gone/file' for backup: No such file or directory." \
    "$work/removed.out" || { grep -a gone "$work/removed.out" >&2; casefail "the run does not name the removed file"; }
[ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 1 ] || casefail "the response does not count one skipped file: $entry"
removed=$id
if [ -n "$removed" ]; then
    restore rremoved "$removed"
    rm "$exp/gone/file"
    touch -d '2020-02-03 04:05:09' "$exp/gone"
    compare_share "$work/rremoved$mnt"
fi

startcase "the incremental after the server is back is whole"
printf 'after\n' >"$exp/A/deep/after"
touch -d '2020-02-03 04:05:11' "$exp/A/deep/after" "$exp/A/deep"
touch -d '2020-02-03 04:05:12' "$exp"
BXR_MAST=1 save back /share "${removed:-$last}" "$password" -l incr
[ "$status" -eq 0 ] || { tail -n 20 "$work/back.out" >&2; casefail "the incremental gave exit $status"; }
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
restore rback "$id"
compare_share "$work/rback$mnt"

startcase "the libraries laid out in /usr/lib64 are opened from there"
if [ ! -d /usr/lib64 ]; then
    note "no /usr/lib64 here to lay the Samba client libraries out in: case left out"
else
    # The table's names in /usr/lib64 (samba/ without ".0"), and the loader that was there.
    mkdir -p "$work/lib64/samba"
    for f in /usr/lib64/*; do [ ! -e "$f" ] || ln -s "$(readlink -f "$f")" "$work/lib64/${f##*/}"; done
    for f in libsmbclient.so.0 libsamba-credentials.so.1 libsmbconf.so.0 libtalloc.so.2 \
        libtevent.so.0 libtevent-util.so.0 libsamba-errors.so.1; do
        ln -s "$libdir/$f" "$work/lib64/$f"
    done
    for f in liblibsmb-samba4 libcli-smb-common-samba4 libCHARSET3-samba4; do
        ln -s "$libdir/samba/$f.so.0" "$work/lib64/samba/$f.so"
    done
    # First a file there that is no library: the run opens it, not Debian's, and fails naming it.
    : >"$work/lib64/libsamba-util.so.0"
    mount --bind "$work/lib64" /usr/lib64
    rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
    BXR_MAST=1 save lib64bad /share "" "$password"
    refused lib64bad "Unable to load /usr/lib64/libsamba-util.so.0 dynamically."
    [ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
        casefail "the catalogue gained a backup"
    rm "$work/lib64/libsamba-util.so.0"
    ln -s "$libdir/libsamba-util.so.0" "$work/lib64/libsamba-util.so.0"
    BXR_MAST=1 save lib64 /share "" "$password"
    umount /usr/lib64
    [ "$status" -eq 0 ] || { tail -n 20 "$work/lib64.out" >&2; casefail "the backup gave exit $status"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the response is not SUCCESS: $entry"
    restore rlib64 "$id"
    compare_share "$work/rlib64$mnt"
fi

startcase "a name SMB cannot carry is named, counted skipped, and the run ends with errors"
mkdir -p "$exp/names"
printf 'kept\n' >"$exp/names/plain"
printf 'arrow\n' >"$exp/names/arrow -> x"
printf 'feed\n' >"$exp/names/line"$'\n'"feed"
touch -d '2020-02-03 04:05:13' "$exp/names"/* "$exp/names" "$exp"
BXR_MAST=1 save names /share "" "$password"
[ "$status" -eq 170 ] || { tail -n 20 "$work/names.out" >&2; casefail "the run gave exit $status, not 170"; }
grep -aq "Command completed with exceptions (2 errors, .*completed with errors" "$work/names.out" ||
    casefail "the run does not end completed with errors: $(grep -a 'Command completed' "$work/names.out")"
# The server lists each under a short name of its own making, "XXXXXX~X".
[ "$(grep -acE "Error <5137>: Unable to back up the entry the server lists as '$mnt/names/[A-Z0-9_]{1,6}~[A-Z0-9_]': its name is one SMB cannot carry" "$work/names.out")" = 2 ] ||
    { grep -a names "$work/names.out" >&2; casefail "the run does not name the two entries whose names SMB cannot carry"; }
[ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 2 ] || casefail "the response does not count two skipped files: $entry"
[ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] || casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
if [ -n "$id" ]; then
    restore rnames "$id"
    [ "$(cd "$work/rnames$mnt/names" && ls -A)" = plain ] ||
        casefail "the restored folder holds other than its one file SMB carries: $(ls -A "$work/rnames$mnt/names")"
    cmp "$exp/names/plain" "$work/rnames$mnt/names/plain" || casefail "the restored names/plain differs"
else
    casefail "no backup was recorded"
fi
rm -r "$exp/names"

startcase "no output, log or file of the runs holds the password"
# The right one and the wrong one, in the clear and in the work order's Base64
# (which only the orders hold).
secrets=()
for pw in "$password" 'Not-the-pw'; do secrets+=(-e "$pw" -e "$(printf '%s' "$pw" | base64)"); done
{ grep -rlaF "${secrets[@]}" "$work" "$served" "$install" 2>/dev/null || true; } |
    grep -v -e '\.json$' >"$work/secret.hits" || true
[ ! -s "$work/secret.hits" ] || { cat "$work/secret.hits" >&2; casefail "the password is written in the clear"; }
grep -laF -e "$password" -e 'Not-the-pw' "$work"/*.json >"$work/secret.json" || true
[ ! -s "$work/secret.json" ] || { cat "$work/secret.json" >&2; casefail "a response or order holds the password in the clear"; }

finish "kelsave SMB checks passed"
