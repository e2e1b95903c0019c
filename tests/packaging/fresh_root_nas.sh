#!/usr/bin/env bash
# fresh_root_nas.sh ROOT WORK: run by fresh_root_test.sh in network and mount
# namespaces of their own (tests/support/netns-run), with the package
# installed in the Debian root ROOT and nothing else added there. A share is
# backed up from the root by a kelsave work order with "naslibParams" and
# restored by kelrecover -S, as the NAS agent runs them, over NFS version 3
# and NFS version 4 (nfs-ganesha) and SMB (smbd); the servers run here, on
# 127.0.0.1 outside the root, from the machine's packages. In the root a
# read-only bind mount of the served folder stands in for the share's mount
# (the asset's path, where the files' data are read). Each restored tree is
# compared with the share: diff -r; kinds, modes, owners, sizes, times, link
# counts and link targets over NFS; kinds, sizes and times over SMB, which
# carries no links, modes or owners. The backups' ids go into WORK/PROTO.id.
set -euo pipefail
r=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../demo/nas_peers_lib.sh
source "$here/../demo/nas_peers_lib.sh"
agent=/opt/quenapps/fileward
mkdir -p "$work"
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
pids=()
smbd_pid=""
cleanup() {
    for p in ${pids[@]+"${pids[@]}"}; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    [ -z "$smbd_pid" ] || { kill -9 -- "-$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
}
trap cleanup EXIT
inroot() {
    chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb "$@"
}

# The shares' folders: every kind NFS carries, and what SMB carries. They lie
# in the namespace's own /run (mode 755), which the servers' users (the
# squashed root, the SMB user) may pass through.
nfs=/run/fresh-nas/nfs
smb=/run/fresh-nas/smb
mkdir -p "$nfs/sub/deeper" "$smb/sub/deeper"
chmod 755 /run/fresh-nas
for d in "$nfs" "$smb"; do
    printf 'regular\n' >"$d/regular"
    : >"$d/empty"
    head -c 70000 /dev/urandom >"$d/sub/blocks"
    seq 1 3000 >"$d/sub/deeper/numbers"
    touch -d '1999-12-31 23:59:59' "$d/regular"
done
chmod 0640 "$nfs/regular"
ln "$nfs/sub/blocks" "$nfs/hard"
ln -s regular "$nfs/link"
ln -s no/such/target "$nfs/dangling"
chown nobody:nogroup "$nfs/sub/deeper/numbers"
touch -h -d '2001-02-03 04:05:06' "$nfs/link"
touch -d '2010-01-01 00:00:00' "$nfs/sub/deeper" "$nfs/sub" "$smb/sub/deeper" "$smb/sub"

# The servers on their defaults: nfs-ganesha's bare export block for NFS versions 3 and 4
# (caches and root squashing on, owners as "name@domain"); smbd's default share, read as the
# user "nobody" who logs on.
nas_ganesha_conf "$work/ganesha.conf" "$work/state"
nas_ganesha_export "$work/ganesha.conf" 1 "$nfs"
nas_rpcbind_start || { echo "FAILED: rpcbind did not start"; exit 1; }
nas_ganesha_start "$work/ganesha.conf" "$work" ||
    { tail -n 5 "$work/ganesha.log"; echo "FAILED: the NFS server did not register"; exit 1; }

password='Sh4re-pw!'
nas_smb_conf "$work/smb.conf" "$work/samba" "" yes "share=$smb"
nas_smb_user "$work/smb.conf" nobody "$password"
nas_smbd_start "$work/smb.conf" ||
    { tail -n 5 "$work/samba/log/smbd.log"; echo "FAILED: smbd did not listen"; exit 1; }

# The shares' mounts in the root, and the folder of the work orders.
mkdir -p "$r/root/nas" "$r/srv/nfs3" "$r/srv/nfs4" "$r/srv/smb"
nas_mount_share "$nfs" "$r/srv/nfs3"
nas_mount_share "$nfs" "$r/srv/nfs4"
nas_mount_share "$smb" "$r/srv/smb"

# What the comparison sees of a tree: every entry below it with its kind,
# mode, owner, size (not of folders), time to the second, link count and
# target; for SMB its kind, size and time.
describe_nfs() { (cd "$1" && find . -mindepth 1 -printf '%p %y %m %U:%G %n %T@ %l|' -a \( -type d -printf '-\n' -o -printf '%s\n' \) | sed -E 's/ ([0-9]+)\.[0-9]+ / \1 /' | sort); }
describe_smb() { (cd "$1" && find . -mindepth 1 -printf '%p %y %T@|' -a \( -type d -printf '-\n' -o -printf '%s\n' \) | sed -E 's/ ([0-9]+)\.[0-9]+\|/ \1|/' | sort); }

target=(-a DFA_SI_ZQ_HOST=nas1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
source=(-h DFA_SI_ZQ_HOST=nas1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)
secret=secret
# roundtrip PROTO NASPROTO EXPORT USER PASSWORD FOLDER MOUNTTYPE VERSION: the
# share FOLDER, mounted at /srv/PROTO in the root, backed up and restored.
roundtrip() {
    local proto=$1 nasproto=$2 export=$3 user=$4 pw=$5 folder=$6 mounttype=$7 version=$8 mnt=/srv/$1 status=0
    nas_work_order "$r/root/nas/$proto.json" "$nasproto" "$user" "$pw" "$export" "$mnt" "n-$proto" "" "t-$proto" \
        "$mounttype" "$version"
    inroot sh -c 'cd /root/nas && exec timeout 300 env DFA_SI_ZQ_PASSWORD="$0" "$@"' "$secret" \
        $agent/bin/kelsave -I "/root/nas/$proto.json" "${target[@]}" "$mnt" >"$work/$proto.save.out" 2>&1 || status=$?
    local entry id
    entry=$(nas_entry "$r/root/nas/${proto}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry" 2>/dev/null || true)
    if [ "$status" -ne 0 ] || [ "$(jq -r .status <<<"$entry" 2>/dev/null)" != SUCCESS ] || [ -z "$id" ]; then
        # The run's own reasons, each once.
        grep -aE 'Error <|Unable|Loading the library' "$work/$proto.save.out" | grep -v 'Connection attempt' |
            sed -E 's/^[0-9T:.Z-]+ //; s/^\[TRACE_ID_[0-9a-f]+\] //; s/^[0-9]+:kelsave://' | awk '!seen[$0]++' |
            head -n 4 | sed 's/^/  /'
        fail "$proto: the backup of the share by $nasproto gave exit $status, response status $(jq -r .status <<<"$entry" 2>/dev/null)"
        return
    fi
    echo "$id" >"$work/$proto.id"
    status=0
    inroot sh -c 'cd /root/nas && exec timeout 300 env BXR_MAST=1 "$@"' kelrecover $agent/bin/kelrecover "${source[@]}" \
        -h "DFA_SI_ZQ_PASSWORD=$(printf '%s' "$secret" | base64)" -S "$id" -d "/root/nas/back-$proto" \
        >"$work/$proto.recover.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 8 "$work/$proto.recover.out" | sed 's/^/  /'
        fail "$proto: kelrecover -S $id gave exit $status"
        return
    fi
    local back=$r/root/nas/back-$proto$mnt
    if ! diff -r --no-dereference "$folder" "$back" >"$work/$proto.diff" 2>&1; then
        head -n 10 "$work/$proto.diff" | sed 's/^/  /'
        fail "$proto: diff -r: the restored tree differs from the share"
        return
    fi
    local kind=smb
    [ "$proto" = smb ] || kind=nfs
    if ! diff <(describe_$kind "$folder") <(describe_$kind "$back") >"$work/$proto.stat.diff"; then
        head -n 20 "$work/$proto.stat.diff" | sed 's/^/  /'
        fail "$proto: stat / readlink of the restored tree differ from the share"
        return
    fi
    echo "$proto: backup $id restored equal to the share"
}

# The appliance nas1, made as the README makes one: keladmin keycoffer -set stores its password
# and its login makes the appliance (the stand-in takes no name that nothing made).
if ! inroot sh -c 'printf "%s\n%s\n" "$0" "$0" | keladmin keycoffer -set -d=nas1 -u=backup -s=/su1' "$secret" \
    >"$work/keycoffer.out" 2>&1 || ! grep -q "keeps appliance 'nas1'" "$work/keycoffer.out"; then
    sed 's/^/  /' "$work/keycoffer.out"
    fail "keladmin keycoffer -set did not make the appliance nas1"
fi
roundtrip nfs3 nasfs_nfsv3 "$nfs" "" "" "$nfs" nfs3 3
roundtrip nfs4 nasfs_nfsv4 "$nfs" "" "" "$nfs" nfs4 4
roundtrip smb nasfs_cifs /share nobody "$(printf '%s' "$password" | base64)" "$smb" cifs 3.1.1
umount "$r/srv/nfs3" "$r/srv/nfs4" "$r/srv/smb"
[ "$failures" -eq 0 ]
