#!/usr/bin/env bash
# kelsave_nas_outage_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: a NAS server
# that goes away in the middle of a backup and comes back while the run waits
# for it gives a whole backup; PROTOCOL is nfs3, nfs4 or smb (LIBNFS is then
# not used). kelsave runs on its default settings.
#
# nfs-ganesha on its bare export block, or smbd on its default share, serves a
# tree of the test's own on 127.0.0.1 (nas_serve_one); a read-only bind mount
# of it stands in for the share's mount on the host. strace stops the server
# at its first read of the folder mid (the run then waits for that answer),
# and the server is killed; once the run says that the server does not answer
# and how long it tries, the server is started again. The run must end 0 with
# the asset's status SUCCESS, the answer counting the share's files and
# folders, and its backup restore equal to the share.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
nas_test_enter "nfs3 nfs4 smb" "strace jq diff" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
nas_test_workdir kelsave-nas-outage
nas_test_install
nas_serve_one
nas_mount_share "$exp" "$mnt"

# A tree whose folders are listed before and after mid's.
for d in first mid last; do
    mkdir -p "$exp/$d/inner"
    for f in 1 2 3; do
        printf '%s %s\n' "$d" "$f" >"$exp/$d/f$f"
        head -c $((f * 7000)) /dev/urandom >"$exp/$d/inner/data$f"
    done
done

# The server's processes: nfs-ganesha's, or smbd's process group.
server_pid() { if [ "$proto" = smb ]; then echo "$smbd_pid"; else echo "$ganesha"; fi; }
server_kill() {
    if [ "$proto" = smb ]; then
        kill -9 -- "-$smbd_pid"
        wait "$smbd_pid" 2>/dev/null || true
        smbd_pid=""
    else
        kill -9 "$ganesha"
        wait "$ganesha" 2>/dev/null || true
    fi
}
# The killed server's registration is still with the port mapper: the new
# one is waited for until it answers a call of its own.
nfs_answers() { rpcinfo -T tcp 127.0.0.1 100003 3 >/dev/null 2>&1; }
server_start() {
    if [ "$proto" = smb ]; then
        nas_smbd_start "$work/smb.conf"
    else
        nas_ganesha_start "$work/ganesha.conf" "$work" || true
        for _ in $(seq 600); do nfs_answers && break; sleep 0.05; done
        nfs_answers
    fi
}

startcase "$proto: the server gone during the backup and back while the run waits gives a whole backup"
user_=$user secret=""
[ "$proto" = smb ] || user_=""
[ "$proto" != smb ] || secret=$(printf '%s' "$password" | base64)
nas_work_order "$work/outage.json" "$nasproto" "$user_" "$secret" "$share" "$mnt" n1 "" t-outage "$mounttype" 1
: >"$work/strace.err"
strace -f -o "$work/strace.out" -P "$exp/mid" -e trace=getdents64 -e inject=getdents64:signal=SIGSTOP \
    -p "$(server_pid)" 2>"$work/strace.err" &
tracer=$!
while kill -0 "$tracer" 2>/dev/null && ! grep -q attached "$work/strace.err"; do sleep 0.05; done
grep -q attached "$work/strace.err" || fail "strace could not trace the server: $(cat "$work/strace.err")"
(
    BXR_MAST=1 run_prog outage "$kelsave" -I "$work/outage.json" "${target[@]}" "$mnt"
    echo "$status" >"$work/outage.status"
) &
bg=$!
stopped() { grep -q -- '--- stopped by SIGSTOP ---' "$work/strace.out" 2>/dev/null; }
while ! stopped && kill -0 "$bg" 2>/dev/null; do sleep 0.05; done
stopped || casefail "the run ended before the server read the folder mid"
server_kill
wait "$tracer" 2>/dev/null || true
# The server comes back as soon as the run says it waits for it.
waiting="does not answer for the share $mnt: connecting again for up to 60 seconds."
said() { grep -aqF -- "$waiting" "$work/outage.out" 2>/dev/null; }
while ! said && kill -0 "$bg" 2>/dev/null; do sleep 0.05; done
said || casefail "the run did not say that it waits for the server"
server_start || fail "the server did not start again"
wait "$bg" || true
status=$(cat "$work/outage.status")
[ "$status" -eq 0 ] || { tail -n 25 "$work/outage.out" >&2; casefail "the backup gave exit $status"; }
[ "$(grep -acF -- "$waiting" "$work/outage.out")" -le 1 ] || casefail "the run said more than once that it waits"
entry=$(nas_entry "$work/outage_response.json" "$mnt")
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the asset's status is not SUCCESS: $entry"
# The answer counts what the backup holds: 18 files in 7 folders, the share's root one of them.
[ "$(jq -r '.fileCount + "/" + .folderCount' <<<"$entry")" = 18/7 ] ||
    casefail "the answer does not count 18 files and 7 folders: $(jq -c '{fileCount, folderCount}' <<<"$entry")"
id=$(jq -r '.transactionId // empty' <<<"$entry")
if [ -n "$id" ]; then
    restore routage "$id"
    diff -r --no-dereference "$exp" "$work/routage$mnt" >"$work/diff.out" 2>&1 ||
        { head -n 20 "$work/diff.out" >&2; casefail "diff -r: the restored tree differs from the share"; }
else
    casefail "no backup was recorded"
fi

finish "kelsave NAS outage $proto: ok"
