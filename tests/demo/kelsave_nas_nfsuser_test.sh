#!/usr/bin/env bash
# kelsave_nas_nfsuser_test.sh KELSAVE KELRECOVER LIBNFS nfs3: the work
# order's "naslibUserName" over NFS version 3 is the NAS's user. nfs-ganesha
# serves its bare export block (caches and root squashing on) on 127.0.0.1,
# kelsave runs as root on its defaults; a read-only bind mount of the export
# stands in for the share's mount.
#
# Cases, a table: a user name this host does not know (one of letters, one
# that begins with digits) is not mapped: the run says in one line, a warning
# it counts, that the calls carry the default credentials (root's, which the
# server squashes), the backup of the export pub goes on and restores equal. A number is the
# uid the calls carry: in the export all, the folder own, which only user
# 1234 may open (0700) and the squashed root could not list, is listed, the
# export restores equal, and no line says a name was not mapped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the backup runs as root"; exit 77; }
nas_test_enter "nfs3" "jq getent" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-nfsuser
nas_test_install

# Two exports, each with its stand-in mount: pub, which the server's squashed
# root may list, and all, whose folder own only user 1234 may (0700). All is
# in place before the server starts, whose directory cache would not see a
# later change.
mkdir -p "$work/pub/sub" "$work/all/own" "$work/mnt" "$work/mnt-pub"
printf 'plain\n' >"$work/pub/plain"
printf 'below\n' >"$work/pub/sub/below"
printf 'plain\n' >"$work/all/plain"
printf 'own\n' >"$work/all/own/inside"
chmod 755 "$work/pub" "$work/pub/sub" "$work/all"
chown -R 1234:1234 "$work/all/own"
chmod 0700 "$work/all/own"
chmod 0600 "$work/all/own/inside"
nas_ganesha_conf "$work/ganesha.conf" "$work/state"
nas_ganesha_export "$work/ganesha.conf" 1 "$work/pub"
nas_ganesha_export "$work/ganesha.conf" 2 "$work/all"
nas_rpcbind_start || fail "rpcbind did not start"
nas_ganesha_start "$work/ganesha.conf" "$work" || fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
trap 'umount -l "$work/mnt-pub" 2>/dev/null || true; nas_test_cleanup' EXIT
nas_mount_share "$work/pub" "$work/mnt-pub"
nas_mount_share "$work/all" "$work/mnt"

# The lines that say a name was not mapped.
unmapped() { grep -a "The NFS user name '.*' is not a user of this host" "$work/$1.out" || true; }
# tree DIR: each entry's name, kind, size, mode and owner numbers.
tree() { (cd "$1" && find . -mindepth 1 -printf '%P %y %s %m %U:%G\n' | awk '$2 == "d" { $3 = "-" } { print }' | sort); }

# Each case: NAME:USER NAME OF THE WORK ORDER:EXPORT:UNMAPPED (yes: not mapped).
cases=("letters:kel-nas-only:pub:yes" "digitsfirst:12kel-nas-only:pub:yes" "numeric:1234:all:no")
for c in "${cases[@]}"; do
    IFS=: read -r name login export notmapped <<<"$c"
    exp=$work/$export
    mnt=$work/mnt
    [ "$export" = all ] || mnt=$work/mnt-pub
    if [ "$notmapped" = yes ]; then
        startcase "nfs3: $name: the user name '$login', not one of this host, is not mapped; the backup restores equal"
        ! getent passwd "$login" >/dev/null || fail "'$login' is a user of this host"
    else
        startcase "nfs3: $name: '$login' is the uid the calls carry: the folder only it may list is kept and restores equal"
    fi
    nas_work_order "$work/$name.json" "$nasproto" "$login" "" "$exp" "$mnt" "n-$name" "" "t-$name" nfs3 1
    run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
    [ "$status" -eq 0 ] || { tail -n 20 "$work/$name.out" >&2; casefail "the backup gave exit $status"; }
    [ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the asset's status is not SUCCESS: $entry"
    unmapped "$name" >"$work/$name.unmapped"
    if [ "$notmapped" = yes ]; then
        # The one line of the run that names the user name and the credentials.
        want="The NFS user name '$login' is not a user of this host, so it is not mapped: the NFS calls carry the default credentials, uid 0 and gid 0."
        if [ "$(wc -l <"$work/$name.unmapped")" != 1 ] ||
            [ "$(sed 's/^.* The NFS user name /The NFS user name /' "$work/$name.unmapped")" != "$want" ]; then
            cat "$work/$name.unmapped" >&2
            casefail "the run does not say once that '$login' is not mapped and the calls carry uid 0 and gid 0"
        fi
        # A warning of the run, counted as one.
        grep -aqF "The NFS user name '$login' is not a user of this host" <(grep -a "Warning <" "$work/$name.unmapped") ||
            casefail "the line that '$login' is not mapped is no warning of the run"
        grep -aqF "Command completed (1 warning, exit code 0: success)" "$work/$name.out" ||
            casefail "the run does not count the one warning: $(grep -a 'Command ' "$work/$name.out")"
    else
        [ ! -s "$work/$name.unmapped" ] || casefail "the run says a number was not mapped: $(cat "$work/$name.unmapped")"
    fi
    [ -n "$id" ] || { casefail "no backup was recorded: $entry"; continue; }
    restore "r$name" "$id"
    diff -r --no-dereference "$exp" "$work/r$name$mnt" >&2 || casefail "the restored tree differs from the share"
    diff <(tree "$exp") <(tree "$work/r$name$mnt") >&2 || casefail "kinds, sizes, modes or owners differ"
done

finish "kelsave NAS NFS user name: ok"
