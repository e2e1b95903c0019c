#!/usr/bin/env bash
# kelsave_nas_deep_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: a NAS share
# whose entries lie deeper than a path can name (PATH_MAX, 4,096 bytes: 25
# folders of 200-byte names) is backed up whole over PROTOCOL (nfs3, nfs4 or
# smb; LIBNFS is then not used) and restored whole by kelrecover. nfs-ganesha
# serves its bare export block (caches and root squashing on), smbd its
# default share; kelsave runs on its defaults.
#
# Over NFS every entry's kind, mode, size, time and bytes come back, compared
# by a walk that opens by descriptors, as diff -r cannot go below 4,096 bytes
# of path, and the run ends a success with nothing skipped. smbd opens no
# folder whose parent's path in the share is 4,096 bytes or longer
# (docs/NAS.md): the 22nd folder (its parent's path 4,220 bytes) is named and
# counted skipped, the run ends "completed with errors" (exit 170), the asset
# kept ("SUCCESS_WITH_WARNINGS"), and the restore holds every entry above it
# (the 21st folder, at 4,220 bytes, and its file) and nothing of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "nfs3 nfs4 smb" "jq python3" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-deep
nas_test_install

nas_serve_one

# The tree, made folder by folder inside its parent; a file on every tenth
# level, in the 21st folder (the deepest SMB lists) and at the bottom. The server's anonymous user (NFS) and the SMB user
# read it by the bits of others.
python3 - "$exp" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 200
for level in range(25):
    if level % 10 == 0 or level == 21:
        f = os.open("at%d.txt" % level, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, ("level %d\n" % level).encode() * (level + 1))
        os.close(f)
    os.mkdir(name, dir_fd=fd)
    os.chmod(name, 0o755, dir_fd=fd)
    nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
f = os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(f, b"the deepest file\n")
os.close(f)
PY
nas_mount_share "$exp" "$mnt"

# tree DIR: every entry below DIR, by a walk of descriptors: the lengths of
# the paths in the share of its folder and of the folder above that, kind
# (and mode over NFS), size, time, SHA-1, the path's last bytes.
modes=1
[ "$proto" != smb ] || modes=0
tree() {
    python3 - "$1" "$modes" <<'PY'
import hashlib, os, stat, sys
for top, dirs, files, fd in os.fwalk(sys.argv[1]):
    rel = os.path.relpath(top, sys.argv[1])
    parent = 0 if rel == "." else len(rel)
    above = 0 if "/" not in rel else rel.rindex("/")
    for n in sorted(dirs + files):
        st = os.stat(n, dir_fd=fd, follow_symlinks=False)
        digest = "-"
        if stat.S_ISREG(st.st_mode):
            f = os.open(n, os.O_RDONLY, dir_fd=fd)
            digest = hashlib.sha1(os.read(f, 1 << 20)).hexdigest()
            os.close(f)
        mode = oct(st.st_mode) if sys.argv[2] == "1" else oct(stat.S_IFMT(st.st_mode))
        print(parent, above, mode, st.st_size if stat.S_ISREG(st.st_mode) else 0,
              int(st.st_mtime), digest, os.path.join(rel, n)[-60:])
PY
}
tree "$exp" >"$work/want"
deepest=$(sort -n "$work/want" | tail -n 1 | cut -d' ' -f1)
[ "$deepest" -gt 4096 ] || fail "the fixture's deepest folder has a path of only $deepest bytes"
[ "$(wc -l <"$work/want")" -eq 30 ] || fail "the fixture holds $(wc -l <"$work/want") entries, not 30"
# What a restore holds: over SMB the folders whose parent's path is shorter than 4,096 bytes,
# and the files of those folders.
if [ "$proto" = smb ]; then
    awk '$1 < 4096 || ($2 < 4096 && $3 !~ /^0o40/)' "$work/want" >"$work/expected"
    [ "$(wc -l <"$work/expected")" -eq 25 ] || fail "the fixture leaves $(wc -l <"$work/expected") entries to SMB, not 25"
else
    cp "$work/want" "$work/expected"
fi

startcase "$proto: a share 25 folders of 200-byte names deep is backed up as far as the protocol opens it"
login=""
secretpw=""
[ "$proto" != smb ] || { login=$user; secretpw=$(printf '%s' "$password" | base64); }
nas_work_order "$work/deep.json" "$nasproto" "$login" "$secretpw" "$share" "$mnt" n1 "" t-deep "$mounttype" 1
run_prog deep "$kelsave" -I "$work/deep.json" "${target[@]}" "$mnt"
entry=$(nas_entry "$work/deep_response.json" "$mnt")
id=$(jq -r '.transactionId // empty' <<<"$entry")
if [ "$proto" = smb ]; then
    # A message holds 4,095 bytes at most: the 22nd folder's path is cut in it.
    top="$mnt/$(printf 'd%.0s' {1..200})"
    [ "$status" -eq 170 ] || { grep -a "<5\|rror" "$work/deep.out" | cut -c1-300 >&2; casefail "the backup gave exit $status, not 170"; }
    grep -q "Command completed with exceptions (1 error" "$work/deep.out" ||
        casefail "the backup does not end with one error: $(grep 'Command completed' "$work/deep.out")"
    [ "$(grep -ac "<5244>: Unable to open directory \"$top/d" "$work/deep.out")" = 1 ] ||
        { grep -a "<5" "$work/deep.out" | cut -c1-300 >&2; casefail "the run does not name one folder it could not open"; }
    [ "$(jq -r '.dataSkipFilesCount, .dataSkipFoldersCount' <<<"$entry" | tr '\n' ' ')" = "0 1 " ] ||
        casefail "the response does not count one skipped folder: $entry"
    [ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] ||
        casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
else
    [ "$status" -eq 0 ] || { grep -a "<5\|rror" "$work/deep.out" | cut -c1-300 >&2; casefail "the backup gave exit $status"; }
    grep -q "Command completed (exit code 0: success)" "$work/deep.out" ||
        casefail "the backup does not end as a success: $(grep 'Command completed' "$work/deep.out")"
    [ "$(jq -r '.dataSkipFilesCount, .dataSkipFoldersCount' <<<"$entry" | tr '\n' ' ')" = "0 0 " ] ||
        casefail "the response counts skipped entries: $entry"
fi
if [ -n "$id" ]; then
    restore rdeep "$id"
    tree "$work/rdeep$mnt" >"$work/got" || casefail "the restored tree cannot be walked"
    diff "$work/expected" "$work/got" >&2 || casefail "the restored tree is not the share's as far as $proto opens it"
else
    casefail "no backup was recorded"
fi

finish "kelsave NAS share deeper than a path can name $proto: ok"
