#!/usr/bin/env bash
# kelsave_nas_faults_test.sh KELSAVE KELRECOVER LIBNFS PROTOCOL: faults of a
# NAS share that a kelsave work order must report with their real cause;
# PROTOCOL is nfs3, nfs4 or smb (LIBNFS is then not used). kelsave runs on its
# default settings (no container size given).
#
# nfs-ganesha on its bare export block (caches and root squashing on), or smbd
# on its default settings, serves a folder of the test's own on 127.0.0.1, in
# network and mount namespaces; a read-only bind mount of that folder stands in
# for the share's mount on the host.
#
# Cases, a table: an export or share that does not exist, and over SMB a
# wrong password and an unknown user, fail the asset; the error line and the
# response's "errorMessage" give the cause the server answered, the error
# summary lists no code 0, and no backup is recorded.
# Over SMB also: a folder the share's user may not read is named with the
# server's access-denied status, the rest of the share is kept and restores
# equal; a FIFO on the share (which the server lists as a regular file) is
# named in a warning, not read, and the run ends; a name SMB cannot carry is
# named, and the run's exit and response say warnings, not plain success, and
# the asset's path is completed without those entries, not failed;
# the server killed while the first read of a folder waits for its answer
# (strace stops the serving smbd at that read, then the whole server is
# killed and not started again) ends the run failed once the server has not
# answered for the 60 seconds it is waited for, naming the lost connection and
# the refused new one; the lost connection is given up at once, not after the
# pause a server that answers gets before the read is tried again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nas_peers_lib.sh
source "$here/nas_peers_lib.sh"
extra="jq sqlite3 cmp pgrep"
[ "${4:-}" != smb ] || extra="strace $extra"
nas_test_enter "nfs3 nfs4 smb" "$extra" "$0" "$@"
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
# The share lies in /run (below); the work folder stays root's alone.
nas_test_workdir kelsave-nas-faults 700
# The defaults a user gets: the appliance alone, no container size.
nas_test_install

# The served folder lies in the namespace's own /run (mode 755), which any
# user may pass through: the SMB share's files are accessed as its user.
exp=/run/nas-faults/exp
mnt="$work/mnt"
mkdir -p "$exp" "$mnt" "$work/state"
chmod 755 /run/nas-faults "$exp"
user=nobody
password='Sh4re-pw!'
share=$exp
if [ "$proto" = smb ]; then
    share=/share
    nas_smb_sanitizer
    nas_smb_conf "$work/smb.conf" "$work/smb" "" yes "share=$exp"
    nas_smb_user "$work/smb.conf" "$user" "$password"
    nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
else
    # The bare export block, root squashing on: no case here is about another setting.
    nas_ganesha_conf "$work/ganesha.conf" "$work/state"
    nas_ganesha_export "$work/ganesha.conf" 1 "$exp"
    nas_rpcbind_start || fail "rpcbind did not start"
    nas_ganesha_start "$work/ganesha.conf" "$work" ||
        fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
fi
nas_mount_share "$exp" "$mnt"

mounttype=$proto
[ "$proto" != smb ] || mounttype=cifs
# save NAME EXPORT LOGIN PASSWORD [KELSAVE ARG...]: a backup by a work order of
# one asset, the share's mount path; status in $status, the response's entry
# of the asset in $entry, its id in $id.
save() {
    local name=$1 export=$2 login=$3 secret=$4
    shift 4
    [ "$proto" = smb ] || { login=""; secret=""; }
    [ -z "$secret" ] || secret=$(printf '%s' "$secret" | base64)
    nas_work_order "$work/$name.json" "$nasproto" "$login" "$secret" "$export" "$mnt" n1 "" "t-$name" \
        "$mounttype" 1
    run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "$@" "$mnt"
    entry=$(nas_entry "$work/${name}_response.json" "$mnt")
    id=$(jq -r '.transactionId // empty' <<<"$entry")
}
# same_tree SRC DST [EXCLUDED]: names and data equal, kinds and file sizes too, EXCLUDED left out.
same_tree() {
    local x=() f=()
    [ -z "$3" ] || { x=(-x "$3"); f=(-name "$3" -prune -o); }
    diff -r --no-dereference "${x[@]}" "$1" "$2" >"$work/diff.out" 2>&1 ||
        { head -n 20 "$work/diff.out" >&2; casefail "diff -r: the restored tree differs from the share"; }
    (cd "$1" && find . -mindepth 1 "${f[@]}" -printf '%P %y %s\n' | awk '$2 == "d" { $3 = "-" } { print }' | sort) >"$work/want.stat"
    (cd "$2" && find . -mindepth 1 "${f[@]}" -printf '%P %y %s\n' | awk '$2 == "d" { $3 = "-" } { print }' | sort) >"$work/got.stat"
    diff "$work/want.stat" "$work/got.stat" >&2 || casefail "stat: kinds or sizes differ"
}

# The error lines of a run: what it reports as errors, not its notes.
error_lines() { grep -a -E '(^|[] ])(Error|Critical|Fatal) <[0-9]+>:' "$work/$1.out" || true; }

printf 'plain\n' >"$exp/plain"
mkdir -p "$exp/sub"
printf 'below\n' >"$exp/sub/below"

# A backup of the share as it is, with nothing wrong: its catalogue is the one the refusals leave alone.
startcase "$proto: the share backs up and restores equal"
save good "$share" "$user" "$password"
[ "$status" -eq 0 ] || { tail -n 20 "$work/good.out" >&2; fail "the backup gave exit $status"; }
[ "$(jq -r .status <<<"$entry")" = SUCCESS ] || casefail "the asset's status is not SUCCESS: $entry"
restore rgood "$id"
same_tree "$exp" "$work/rgood$mnt" ""

# The refused connections: NAME:EXPORT:USER:PASSWORD:CAUSE.
refusals=("noexport:$exp-none:$user:$password:No such file or directory")
[ "$proto" != nfs4 ] || refusals=("noexport:$exp-none:$user:$password:NFS4ERR_NOENT")
[ "$proto" != smb ] || refusals=(
    "noshare:/no-such-share:$user:$password:NT_STATUS_BAD_NETWORK_NAME"
    "badpw:/share:$user:Not-the-pw:NT_STATUS_LOGON_FAILURE"
    "nouser:/share:no-such-user:$password:NT_STATUS_LOGON_FAILURE"
)
for r in "${refusals[@]}"; do
    IFS=: read -r name export login secret cause <<<"$r"
    startcase "$proto: $name: the run fails its asset naming the server's answer $cause"
    rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
    save "$name" "$export" "$login" "$secret"
    [ "$status" -ne 0 ] || casefail "the run ended with exit 0"
    error_lines "$name" >"$work/$name.errors"
    grep -qF "The NAS share does not answer" "$work/$name.errors" ||
        { tail -n 20 "$work/$name.out" >&2; casefail "no error line says the share does not answer"; }
    grep -qF -- "$cause" "$work/$name.errors" ||
        { cat "$work/$name.errors" >&2; casefail "no error line gives the cause '$cause'"; }
    jq -r .errorMessage <<<"$entry" | grep -qF -- "$cause" ||
        casefail "the response's errorMessage does not give the cause '$cause': $entry"
    [ "$(jq -r .status <<<"$entry")" = FAILURE ] || casefail "the asset's status is not FAILURE: $entry"
    grep -q "Summary: Total assets: 1, successful: 0, unsuccessful: 1" "$work/$name.out" ||
        casefail "the summary does not count the asset unsuccessful: $(grep 'Summary:' "$work/$name.out")"
    # Errors without a message number are no code 0 of the error summary.
    grep -aq "Error summary: " "$work/$name.out" || casefail "the run gives no error summary"
    ! grep -aE "Error summary: " "$work/$name.out" | grep -qE '(: |, )0(\(|,|$)' ||
        casefail "the error summary lists a code 0: $(grep -a 'Error summary: ' "$work/$name.out")"
    [ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
        casefail "the catalogue gained a backup"
done

[ "$proto" = smb ] || { finish "kelsave NAS faults $proto: ok"; }
[ "$proto" = smb ] || exit 0

# kept_with_warnings NAME: the run NAME kept the asset, its exit and its
# response say warnings.
kept_with_warnings() {
    local name=$1
    [ "$status" -ne 0 ] || casefail "the run ended with exit 0"
    [ -n "$id" ] || casefail "no backup was recorded"
    [ "$(jq -r .status <<<"$entry")" = SUCCESS_WITH_WARNINGS ] ||
        casefail "the asset's status is not SUCCESS_WITH_WARNINGS: $entry"
    [ "$(jq -r .response.status "$work/${name}_response.json")" = SUCCESS_WITH_WARNINGS ] ||
        casefail "the response is not SUCCESS_WITH_WARNINGS: $(jq -c .response.status "$work/${name}_response.json")"
    # Its path is completed without what it left out, not failed.
    ! grep -aqF "Parallel path '$mnt' failed" "$work/$name.out" || casefail "the run says the asset's path failed"
    grep -aqE "Parallel path '$mnt' is completed in active slot [0-9]+ without [0-9]+ of its entries, named above." \
        "$work/$name.out" || casefail "the run does not say the asset's path completed without the entries it left out"
}
startcase "smb: a folder the share's user may not read is named with the access-denied status"
mkdir -p "$exp/closed"
printf 'secret\n' >"$exp/closed/inside"
chmod 000 "$exp/closed"
save closed /share "$user" "$password"
chmod 755 "$exp/closed"
grep -aqF "NT_STATUS_ACCESS_DENIED" "$work/closed.out" && grep -aF "$mnt/closed" "$work/closed.out" |
    grep -qF "NT_STATUS_ACCESS_DENIED" ||
    { grep -a closed "$work/closed.out" >&2; casefail "the run does not name the closed folder with NT_STATUS_ACCESS_DENIED"; }
! grep -aqF "Unable to resolve internal dir path" "$work/closed.out" ||
    casefail "the closed folder is reported in the words of a dead server"
kept_with_warnings closed
if [ -n "$id" ]; then
    restore rclosed "$id"
    same_tree "$exp" "$work/rclosed$mnt" closed
fi

startcase "smb: a name SMB cannot carry is named and the run says warnings"
mkdir -p "$exp/names"
printf 'kept\n' >"$exp/names/plain"
printf 'arrow\n' >"$exp/names/arrow -> x"
printf 'feed\n' >"$exp/names/line"$'\n'"feed"
save names /share "$user" "$password"
# The server lists each under a short name of its own making, "XXXXXX~X".
[ "$(grep -acE "Error <5137>: Unable to back up the entry the server lists as '$mnt/names/[A-Z0-9_]{1,6}~[A-Z0-9_]': its name is one SMB cannot carry" "$work/names.out")" = 2 ] ||
    { grep -a names "$work/names.out" >&2; casefail "the run does not name the two entries whose names SMB cannot carry"; }
kept_with_warnings names
if [ -n "$id" ]; then
    restore rnames "$id"
    [ "$(cd "$work/rnames$mnt/names" && ls -A)" = plain ] ||
        casefail "the restored folder holds other than its one file SMB carries: $(ls -A "$work/rnames$mnt/names")"
    cmp "$exp/names/plain" "$work/rnames$mnt/names/plain" || casefail "the restored names/plain differs"
fi
rm -rf "$exp/names"
startcase "smb: a FIFO on the share is named and not read, and the run ends"
mkdir -p "$exp/special"
printf 'kept\n' >"$exp/special/plain"
mkfifo "$exp/special/fifo"
(
    save fifo /share "$user" "$password"
    echo "$status" >"$work/fifo.status"
) &
bg=$!
# A read of the FIFO waits for a writer: the test is that writer then (the
# case fails), so that the run ends.
blocked=""
while kill -0 "$bg" 2>/dev/null; do
    for p in $(pgrep -f -- "-I $work/fifo.json" || true); do
        if cat /proc/"$p"/task/*/wchan 2>/dev/null | grep -q wait_for_partner; then
            blocked=1
            : >"$exp/special/fifo"
        fi
    done
    sleep 0.05
done
wait "$bg" || true
status=$(cat "$work/fifo.status")
entry=$(nas_entry "$work/fifo_response.json" "$mnt")
id=$(jq -r '.transactionId // empty' <<<"$entry")
[ -z "$blocked" ] || casefail "the run waited on the FIFO for a writer"
grep -aqF "Error <0000>: <5137>Unable to open '$mnt/special/fifo' for backup: it is a FIFO here, not the regular file it was listed as; it is not read." \
    "$work/fifo.out" || { grep -a fifo "$work/fifo.out" >&2; casefail "the run does not name the FIFO"; }
kept_with_warnings fifo
if [ -n "$id" ]; then
    restore rfifo "$id"
    [ ! -e "$work/rfifo$mnt/special/fifo" ] || casefail "the FIFO came back as $(stat -c %F "$work/rfifo$mnt/special/fifo")"
    cmp "$exp/special/plain" "$work/rfifo$mnt/special/plain" || casefail "the restored special/plain differs"
fi
rm -rf "$exp/special"

startcase "smb: the server killed while a folder's first read waits for its answer ends the run, naming the cause"
# strace stops the smbd serving kelsave at its first read of the folder sub,
# while kelsave waits for that read's answer; the whole server is then killed.
rows_before=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')
: >"$work/strace.err"
strace -f -o "$work/strace.out" -P "$exp/sub" -e trace=getdents64 -e inject=getdents64:signal=SIGSTOP \
    -p "$smbd_pid" 2>"$work/strace.err" &
tracer=$!
while kill -0 "$tracer" 2>/dev/null && ! grep -q attached "$work/strace.err"; do sleep 0.05; done
grep -q attached "$work/strace.err" || fail "strace could not trace smbd: $(cat "$work/strace.err")"
(
    save killed /share "$user" "$password"
    echo "$status" >"$work/killed.status"
) &
bg=$!
# strace writes its lines as they come: the stop is there once it is made.
stopped() { grep -q -- '--- stopped by SIGSTOP ---' "$work/strace.out" 2>/dev/null; }
while ! stopped && kill -0 "$bg" 2>/dev/null; do sleep 0.05; done
stopped || casefail "the run ended before the server read the folder sub"
kill -9 -- "-$smbd_pid"
wait "$smbd_pid" 2>/dev/null || true
smbd_pid=""
wait "$tracer" 2>/dev/null || true
wait "$bg" || true
status=$(cat "$work/killed.status")
entry=$(nas_entry "$work/killed_response.json" "$mnt")
[ "$status" -ne 0 ] || casefail "the run ended with exit 0"
error_lines killed >"$work/killed.errors"
# The retry's steps are information: a server back in time leaves the backup whole.
grep -aF "Error while reading dir for first time" "$work/killed.out" | grep -qF NT_STATUS_CONNECTION_DISCONNECTED ||
    { cat "$work/killed.errors" >&2; casefail "no line names the lost connection of the first read"; }
# Given up at once: the connection that does not answer is not waited on.
grep -aqF "The NAS connection does not answer any more, trying again at once on a new connection path $mnt/sub." \
    "$work/killed.out" || casefail "the retry of the first read waits on the lost connection"
# The server that does not answer is waited for up to the bound, said once, then given up.
[ "$(grep -acF "The NAS server 127.0.0.1 does not answer for the share $mnt: connecting again for up to 60 seconds." \
    "$work/killed.out")" = 1 ] || casefail "the run does not say once that it waits up to 60 seconds for the server"
grep -aqF "The NAS server 127.0.0.1 did not answer for 60 seconds: the share $mnt is given up." "$work/killed.out" ||
    casefail "the run does not say that it gave the server up"
grep -F "The NAS share does not answer" "$work/killed.errors" | grep -qF NT_STATUS_CONNECTION_REFUSED ||
    casefail "no error line says the share does not answer with the refused new connection"
jq -r .errorMessage <<<"$entry" | grep -qF NT_STATUS_CONNECTION_REFUSED ||
    casefail "the response's errorMessage does not give the cause: $entry"
[ "$(jq -r .status <<<"$entry")" = FAILURE ] || casefail "the asset's status is not FAILURE: $entry"
[ "$(sqlite3 "$catalogue" 'select count(*) from tbl_backups;')" = "$rows_before" ] ||
    casefail "the catalogue gained a backup"

finish "kelsave NAS faults $proto: ok"
