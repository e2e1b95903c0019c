#!/usr/bin/env bash
# kelsave_nas_linked_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: a user of the
# NAS server swaps a folder of the share for a symbolic link to a root-only
# folder outside the share after the listing (over the protocol) and before
# the read (through the share's mount on the host, as root); PROTOCOL is nfs3,
# nfs4 or smb (LIBNFS is then not used). nfs-ganesha serves its bare export
# block (caches and root squashing on), smbd its default share, kelsave runs
# on its defaults.
#
# User 1234 owns the exported tree: d/a and d/b. The root-only folder
# secret (0700), beside the share and its mount, holds a root-only file b.
# The open gate (tests/support/open-gate) holds kelsave's read of d/a after d/ was listed;
# the user then renames d away and puts a link in its place, by an absolute
# target and by a relative one that leads out of the share's mount, and the
# read goes on. The run names d/b as changed while it was read and counts it
# skipped; its restore holds none of the root-only bytes;
# d/a (read before the swap) and the rest of the share restore equal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the backup runs as root beside user 1234"; exit 77; }
nas_test_enter "nfs3 nfs4 smb" "jq cmp python3 setpriv" "$0" "$@"
nas_test_need_gate
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-linked
nas_test_install

# User 1234 passes through the served folder to the share; the relative link
# leads from the share's mount to the root-only folder beside both.
nas_serve_one
mnt="$served/mnt"
secret="$served/secret"
marker="root-only-$RANDOM$RANDOM"
mkdir -p "$mnt"

# save NAME: a full by a work order; status in $status, the asset's response
# entry in $entry, its id in $id.
save() {
    local name=$1 login="" secretpw=""
    [ "$proto" != smb ] || { login=$user; secretpw=$(printf '%s' "$password" | base64); }
    nas_work_order "$work/$name.json" "$nasproto" "$login" "$secretpw" "$share" "$mnt" n1 "" "t-$name" \
        "$mounttype" 1
    run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# fixture: the user's tree and the root-only folder beside the share.
fixture() {
    rm -rf "${exp:?}"/* "$secret"
    mkdir -p "$exp/d" "$secret"
    printf 'gated\n' >"$exp/d/a"
    printf 'the user data\n' >"$exp/d/b"
    printf 'plain\n' >"$exp/plain"
    chmod 755 "$exp/d"
    chmod 644 "$exp/d/a" "$exp/d/b" "$exp/plain"
    chown -R 1234:1234 "$exp"
    printf '%s\n' "$marker" >"$secret/b"
    chmod 0600 "$secret/b"
    chmod 0700 "$secret"
}
as_user() { setpriv --reuid=1234 --regid=1234 --clear-groups "$@"; }
nas_mount_share "$exp" "$mnt"

# Each case: the link's target as the user writes it.
cases=("absolute:$secret" "relative:../secret")
for c in "${cases[@]}"; do
    kind=${c%%:*}
    to=${c#*:}
    startcase "$proto: d/ swapped for a link ($kind, to a root-only folder) while d/a is read"
    fixture
    rm -f "$work/gate.used"
    nas_gate_start "$mnt/d/a" || fail "the open gate did not start"
    (
        save "$kind"
        echo "$status" >"$work/$kind.status"
        # A run that never read d/a leaves the gate holding this open: the checks then fail.
        [ -e "$work/gate.used" ] || cat "$mnt/d/a" >/dev/null 2>&1 || true
    ) &
    bg=$!
    nas_gate_wait || fail "the open gate ended holding nothing"
    : >"$work/gate.used"
    as_user mv "$exp/d" "$exp/d.old"
    as_user ln -s "$to" "$exp/d"
    [ "$(cat "$mnt/d/b")" = "$marker" ] || fail "the link does not lead root to the root-only file on the host"
    nas_gate_release
    wait "$bg" || true
    status=$(cat "$work/$kind.status")
    entry=$(nas_entry "$work/${kind}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
    grep -aqF "Unable to open '$mnt/d/b' for backup: it changed while it was read (listed as a file, opened as a path through a symbolic link); it is left out." \
        "$work/$kind.out" || { grep -a "d/b" "$work/$kind.out" >&2 || true; casefail "the run does not name d/b as changed while it was read"; }
    [ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 1 ] || casefail "the response does not count one skipped file: $entry"
    if [ -n "$id" ]; then
        restore "r$kind" "$id"
        r="$work/r$kind$mnt"
        ! grep -rqaF "$marker" "$work/r$kind" || casefail "the restore holds the root-only file's bytes"
        [ ! -e "$r/d/b" ] || casefail "d/b came back ($(head -c 40 "$r/d/b"))"
        cmp -s "$exp/d.old/a" "$r/d/a" || casefail "d/a, read before the swap, did not come back equal"
        cmp -s "$exp/plain" "$r/plain" || casefail "plain did not come back equal"
    else
        tail -n 20 "$work/$kind.out" >&2
        casefail "no backup was recorded (exit $status)"
    fi
done

finish "kelsave NAS folder swapped for a link $proto: ok"
