#!/usr/bin/env bash
# kelsave_nas_names_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: names whose
# bytes are not UTF-8 on a NAS share over PROTOCOL (nfs3, nfs4 or smb; LIBNFS
# is then not used). nfs-ganesha serves its bare export block, smbd its
# default share; kelsave runs on its defaults.
#
# The share holds a file and a folder (with a file in it) whose names are not
# UTF-8, beside a UTF-8 name and a plain file. NFS carries the bytes: the
# backup is a success and the restore equals the share. smbd does not list
# such names at all: the share's mount on the host shows them, so each is
# named ("… its name is not UTF-8, which SMB cannot carry, so the server does
# not list it."), counted in "dataSkipFilesCount", the run ends "completed
# with errors" (exit 170), the asset kept without them ("SUCCESS_WITH_WARNINGS"),
# and the restore holds the rest of the share equal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "nfs3 nfs4 smb" "jq cmp" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-names
nas_test_install

nas_serve_one

# The fixture, readable by the server's anonymous user (NFS) and the SMB user.
latin=$(printf 'caf\xe9')         # Latin-1, not UTF-8
folder=$(printf 'dir \xff\xfe')   # bytes no UTF-8 text holds
utf8=$(printf 'gr\xc3\xbc\xc3\x9fe')
mkdir "$exp/$folder" "$exp/sub"
printf 'latin-1\n' >"$exp/$latin"
printf 'inside\n' >"$exp/$folder/inside"
printf 'utf-8\n' >"$exp/sub/$utf8"
printf 'plain\n' >"$exp/plain"
chmod -R a+rX "$exp"
nas_mount_share "$exp" "$mnt"

startcase "$proto: names that are not UTF-8"
login=""
secretpw=""
[ "$proto" != smb ] || { login=$user; secretpw=$(printf '%s' "$password" | base64); }
nas_work_order "$work/names.json" "$nasproto" "$login" "$secretpw" "$share" "$mnt" n1 "" t-names "$mounttype" 1
run_prog names "$kelsave" -I "$work/names.json" "${target[@]}" "$mnt"
entry=$(nas_entry "$work/names_response.json" "$mnt")
id=$(jq -r '.transactionId // empty' <<<"$entry")
if [ "$proto" = smb ]; then
    [ "$status" -eq 170 ] || { tail -n 20 "$work/names.out" >&2; casefail "the backup gave exit $status, not 170"; }
    for n in "$latin" "$folder"; do
        grep -aqF "Error <5137>: Unable to back up '$mnt/$n': its name is not UTF-8, which SMB cannot carry, so the server does not list it." \
            "$work/names.out" || { grep -a "<5" "$work/names.out" >&2; casefail "the run does not name '$n'"; }
    done
    [ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 2 ] || casefail "the response does not count two skipped files: $entry"
    [ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] ||
        casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
else
    [ "$status" -eq 0 ] || { tail -n 20 "$work/names.out" >&2; casefail "the backup gave exit $status"; }
    [ "$(jq -r .dataSkipFilesCount <<<"$entry")" = 0 ] || casefail "the response counts skipped files: $entry"
fi
if [ -n "$id" ]; then
    restore rnames "$id"
    r="$work/rnames$mnt"
    if [ "$proto" = smb ]; then
        if [ -e "$r/$latin" ] || [ -e "$r/$folder" ]; then casefail "an entry SMB did not list came back"; fi
        diff -r -x "$latin" -x "$folder" "$exp" "$r" >&2 || casefail "diff -r: the rest of the share differs"
    else
        diff -r "$exp" "$r" >&2 || casefail "diff -r: the restored tree differs from the share"
    fi
else
    casefail "no backup was recorded"
fi

finish "kelsave NAS names that are not UTF-8 $proto: ok"
