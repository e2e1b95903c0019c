# nas_peers_lib.sh: sourced by the tests that serve a NAS share on 127.0.0.1
# with the machine's own servers (rpcbind and nfs-ganesha, smbd) and back it
# up by a kelsave work order. Each caller writes nfs-ganesha's settings
# itself and gives smbd's; these functions start the servers, wait until
# they answer and return non-zero where one does not, so that the caller
# reports it in its own way. Pids of rpcbind and nfs-ganesha are added
# to the caller's array pids; smbd's (the leader of its process group) is
# left in smbd_pid.

# The program tests (kelsave_nas_*_test.sh) also share their preamble and
# clean-up here: nas_test_enter, nas_test_need_gate, nas_test_workdir,
# nas_test_cleanup, nas_test_install and nas_smb_sanitizer.

# shellcheck shell=bash disable=SC2034 # pids, ganesha, smbd_pid and the test's variables are the caller's

# nas_registered TEXT: whether the portmapper on 127.0.0.1 lists TEXT.
nas_registered() { rpcinfo -p 127.0.0.1 2>/dev/null | grep -q "$1"; }

# nas_rpcbind_start: rpcbind in the foreground, waited for until the
# portmapper answers.
nas_rpcbind_start() {
    rpcbind -f -w &
    pids+=("$!")
    for _ in $(seq 600); do nas_registered portmapper && break; sleep 0.05; done
    nas_registered portmapper
}

# nas_ganesha_conf CONF STATE [NFSV4-SETTING...]: nfs-ganesha's configuration
# in CONF as a sandbox needs it and no more: no lock or quota services (their
# second bind to the quota port fails at times in a namespace of its own), no
# grace period, its recovery state in STATE, no Kerberos; the NFSV4-SETTINGs
# of a case about them. The exports follow by nas_ganesha_export.
nas_ganesha_conf() {
    local conf=$1 state=$2
    shift 2
    mkdir -p "$state"
    cat >"$conf" <<EOF
NFS_CORE_PARAM { Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; $* RecoveryBackend = fs; RecoveryRoot = $state; }
NFS_KRB5 { Active_krb5 = false; }
EOF
}

# nas_ganesha_export CONF ID PATH [SETTING...]: the bare export block of PATH
# (its pseudo path the same, read-only, the VFS back end) added to CONF: the
# server's defaults, its attribute and directory caches and root squashing
# on; the SETTINGs of a case about them.
nas_ganesha_export() {
    local conf=$1 id=$2 path=$3
    shift 3
    printf 'EXPORT { Export_Id = %s; Path = %s; Pseudo = %s; Access_Type = RO; %s FSAL { Name = VFS; } }\n' \
        "$id" "$path" "$path" "$*" >>"$conf"
}

# nas_ganesha_start CONF DIR: nfs-ganesha with the configuration CONF, its log
# DIR/ganesha.log and pid file DIR/ganesha.pid, its pid in ganesha; waited
# for until NFS version 3 and its MOUNT protocol are registered.
nas_ganesha_start() {
    ganesha.nfsd -F -f "$1" -L "$2/ganesha.log" -p "$2/ganesha.pid" &
    ganesha=$!
    pids+=("$ganesha")
    for _ in $(seq 600); do
        nas_registered '100003    3   tcp' && nas_registered '100005    3   tcp' && break
        sleep 0.05
    done
    nas_registered '100003    3   tcp'
}

# nas_smb_conf CONF STATE PORTS READONLY NAME=PATH...: smbd's configuration
# in CONF: a standalone server on 127.0.0.1 alone, no guest, no printing, its
# files below STATE (made here; the log is STATE/log/smbd.log), "smb ports"
# PORTS (none given where empty: the server's default), and a share NAME of
# each folder PATH, "read only" READONLY: smbd's default share, read and
# written as the user who logs on (so the folder and the path to it must let
# that user in). A case about another setting adds its line to the share.
nas_smb_conf() {
    local conf=$1 state=$2 ports=$3 ro=$4 d s
    shift 4
    for d in private state cache lock pid ncalrpc log; do mkdir -p "$state/$d"; done
    {
        printf '[global]\ninterfaces = 127.0.0.1\nbind interfaces only = yes\n'
        [ -z "$ports" ] || printf 'smb ports = %s\n' "$ports"
        cat <<EOF
server role = standalone server
map to guest = never
private dir = $state/private
state directory = $state/state
cache directory = $state/cache
lock directory = $state/lock
pid directory = $state/pid
ncalrpc dir = $state/ncalrpc
log file = $state/log/smbd.log
passdb backend = tdbsam:$state/private/passdb.tdb
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
EOF
        for s in "$@"; do
            printf '[%s]\npath = %s\nread only = %s\n' "${s%%=*}" "${s#*=}" "$ro"
        done
    } >"$conf"
}

# nas_smb_user CONF USER PASSWORD: USER added to the server's users with PASSWORD.
nas_smb_user() { printf '%s\n%s\n' "$3" "$3" | smbpasswd -c "$1" -a -s "$2" >/dev/null; }

# nas_smb_listening: whether something accepts on 127.0.0.1 port 445.
nas_smb_listening() { (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null; }

# nas_smbd_start CONF: smbd with the configuration CONF in a session of its
# own (stopped by killing its process group -smbd_pid), waited for until it
# accepts on port 445.
nas_smbd_start() {
    setsid smbd --foreground --no-process-group --configfile="$1" </dev/null >/dev/null 2>&1 &
    smbd_pid=$!
    for _ in $(seq 600); do nas_smb_listening && break; sleep 0.05; done
    nas_smb_listening
}

# nas_mount_share FOLDER MNT: the stand-in for the share's mount on the host,
# a read-only bind mount of the served FOLDER at MNT. This kernel has no NFS
# or SMB client, so the data road reads the folder as root directly: the
# server's root squashing or its user's rights never apply to what is read
# there, only to the listing and attributes that go over the protocol.
nas_mount_share() { mount --bind -o ro "$1" "$2"; }

# nas_work_order FILE NASPROTO USER PASSWORD EXPORT MNT NATURALID SSID TASKID
# MOUNTTYPE VERSION: a kelsave work order in FILE of one asset, the share's
# mount path MNT, with "naslibParams" for the server 127.0.0.1 by NASPROTO,
# USER and PASSWORD (Base64, as the agent gives it) and the export EXPORT;
# the container is created where SSID is empty, else the backup is an
# incremental after SSID.
nas_work_order() {
    local create=true
    [ -z "$8" ] || create=false
    cat >"$1" <<EOF
{ "version": "1.0",
  "naslibParams": { "UseNasfsApi": "TRUE", "naslibServer": "127.0.0.1", "naslibProto": "$2",
    "naslibUserName": "$3", "naslibPasswd": "$4", "naslibExppath": "$5", "naslibMntpath": "$6" },
  "container": [{ "containerName": "share", "assetName": "$6", "naturalId": "$7", "ssid": "$8",
    "taskId": "$9", "sizeInBytes": "100", "mountedOnPath": "$6", "mountType": "${10}",
    "mountVersion": "${11}", "createContainer": "$create" }] }
EOF
}

# nas_entry RESPONSE ASSET: the entry of the asset ASSET in kelsave's response
# file RESPONSE (the object with a "transactionId" and that "name"); null
# where there is none or no response.
nas_entry() {
    jq -c --arg a "$2" '[.. | objects | select(has("transactionId") and .name == $a)] | first' "$1" 2>/dev/null ||
        echo null
}
# restore NAME ID: kelrecover -S ID into $work/NAME (the test's work folder); the
# share's tree lies at $work/NAME$mnt.
restore() {
    BXR_MAST=1 run_prog "$1" "$kelrecover" -S "$2" -d "$work/$1" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; casefail "the restore of $2 gave exit $status"; }
}
# restore_leaving NAME ID PATH: as restore, of a backup that holds zeros for
# the file PATH (it shrank while it was read): the restore names PATH and why,
# leaves no file at its name and does not end 0.
restore_leaving() {
    BXR_MAST=1 run_prog "$1" "$kelrecover" -S "$2" -d "$work/$1" "${recovertarget[@]}"
    [ "$status" -ne 0 ] || casefail "the restore of $2 that left out $3 ended 0"
    grep -aF "$3" "$work/$1.out" | grep -aqF "changed while it was backed up" ||
        { tail -n 15 "$work/$1.out" >&2; casefail "the restore of $2 does not name $3 and why it is left out"; }
    [ ! -e "$work/$1$3" ] || casefail "the file that shrank came back ($(stat -c %s "$work/$1$3") bytes)"
}

# The open gate (tests/support/open-gate): the first open of a host's file by
# kelsave (or by cat) is held until the test lets it go, the file left the
# regular file it is. The gate runs as the coprocess gate (gate_PID).
nas_gate_prog="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/open-gate"
# nas_gate_check: whether this kernel holds opens so (fanotify permission
# events); where not, the reason is in gate_why.
nas_gate_check() {
    gate_why=$(python3 "$nas_gate_prog" kelsave /dev/null </dev/null 2>&1 | head -n 1)
    [ "$gate_why" = ready ]
}
# nas_gate_start FILE...: the gate over the FILEs, once it is in place.
nas_gate_start() {
    coproc gate { exec python3 "$nas_gate_prog" kelsave,cat "$@"; }
    local line=""
    read -r line <&"${gate[0]}" || true
    [ "$line" = ready ]
}
# nas_gate_wait: waits until the gate holds an open; the file's path in gate_held.
nas_gate_wait() {
    local word=""
    gate_held=""
    read -r word gate_held <&"${gate[0]}" || true
    [ "$word" = held ]
}
# nas_gate_release: lets the held open go, and every later one; the gate ends.
nas_gate_release() {
    # shellcheck disable=SC2154 # gate_PID is the coprocess's, set by coproc
    local pid=$gate_PID
    echo go >&"${gate[1]}"
    wait "$pid" 2>/dev/null || true
}

# nas_test_enter PROTOCOLS PEERS SCRIPT KELSAVE KELRECOVER LIBNFS PROTOCOL: the
# arguments of a NAS program test SCRIPT (in kelsave, kelrecover, libnfs,
# proto, and nasproto, the work order's name of PROTOCOL, one of the
# space-separated PROTOCOLS); skips it (exit 77) where a peer program is
# missing (the servers' of PROTOCOL, then the PEERS) or, over SMB, Samba's
# client library; then runs SCRIPT again under tests/support/netns-run, in
# network and mount namespaces of its own, unless it already is there.
nas_test_enter() {
    local protos=$1 extra=$2 script=$3 p
    shift 3
    kelsave=$1
    kelrecover=$2
    libnfs=$3
    proto=$4
    case " $protos " in
    *" $proto "*) ;;
    *) proto="" ;;
    esac
    case "$proto" in
    nfs3) nasproto=nasfs_nfsv3 ;;
    nfs4) nasproto=nasfs_nfsv4 ;;
    smb) nasproto=nasfs_cifs ;;
    *)
        echo "usage: $script KELSAVE KELRECOVER LIBNFS ${protos// /|}" >&2
        exit 2
        ;;
    esac
    local peers=(ganesha.nfsd rpcbind rpcinfo)
    [ "$proto" != smb ] || peers=(smbd smbpasswd base64)
    # shellcheck disable=SC2206 # PEERS is a list of words
    peers+=($extra)
    for p in "${peers[@]}"; do
        command -v "$p" >/dev/null || { echo "SKIP: no $p"; exit 77; }
    done
    if [ "$proto" = smb ] && [ ! -e /usr/lib/x86_64-linux-gnu/libsmbclient.so.0 ]; then
        echo "SKIP: no Samba client libraries"
        exit 77
    fi
    if [ "${KP_IN_NETNS:-}" != 1 ]; then
        local root
        root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
        KP_IN_NETNS=1 KELSAVE_TEST_INSIDE=1 exec "$root/tests/support/netns-run" bash "$script" "$@"
    fi
}

# nas_test_need_gate: skips the test (exit 77) where the open gate cannot hold opens.
nas_test_need_gate() {
    nas_gate_check || { echo "SKIP: no open gate here: $gate_why"; exit 77; }
}

# nas_test_workdir NAME [MODE]: the test's work folder in work, below TMPDIR,
# named NAME-PROTOCOL, of MODE (755 unless given), and the folder served for
# the trees the servers serve and their users reach: below /var/tmp, mode
# 755, so that the SMB user, the squashed root and the test's user pass
# through it wherever the clone and TMPDIR lie (root's home is 0700);
# empties pids and smbd_pid and removes it all at the end (nas_test_cleanup).
nas_test_workdir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-$proto.XXXXXX")
    chmod "${2:-755}" "$work"
    served=$(mktemp -d "/var/tmp/$1-$proto.XXXXXX")
    chmod 755 "$served"
    pids=()
    smbd_pid=""
    trap nas_test_cleanup EXIT
}

# nas_test_cleanup: the servers killed (the pids, smbd's process group), the
# share's mount ($work/mnt or $served/mnt) and kelsave_install's mounts
# undone, and the work and served folders removed unless KEEP is set.
nas_test_cleanup() {
    local p
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    [ -z "${smbd_pid:-}" ] || { kill -9 -- "-$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
    umount -l "$work/mnt" 2>/dev/null || true
    [ -z "${served:-}" ] || umount -l "$served/mnt" 2>/dev/null || true
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work" ${served:+"$served"}
}

# nas_test_install: kelsave installed (kelsave_install) with the libnfs adapter
# LIBNFS as the agent folder's lib/libnfs.so over NFS, and the appliance's
# variables and target options (kelsave_appliance_env: target, recovertarget).
nas_test_install() {
    kelsave_install
    # shellcheck disable=SC2154 # install is kelsave_install's
    [ "$proto" = smb ] || ln -s "$libnfs" "$install/lib/libnfs.so"
    kelsave_appliance_env
}

# nas_serve_one: one tree served on the defaults by the test's protocol: exp
# (below served) by nfs-ganesha's bare export (export id 1), or as smbd's
# plain share "share" for user nobody; sets exp, mnt ($work/mnt, made),
# user, password, share (what a work order names) and mounttype.
nas_serve_one() {
    exp="$served/exp"
    mnt="$work/mnt"
    mkdir -p "$exp" "$mnt" "$work/state"
    user=nobody
    password='Sh4re-pw!'
    share=$exp
    if [ "$proto" = smb ]; then
        share=/share
        nas_smb_sanitizer
        nas_smb_conf "$work/smb.conf" "$work/smb" 445 yes "share=$exp"
        nas_smb_user "$work/smb.conf" "$user" "$password"
        nas_smbd_start "$work/smb.conf" || fail "smbd did not listen: $(tail -5 "$work/smb/log/smbd.log")"
    else
        nas_ganesha_conf "$work/ganesha.conf" "$work/state"
        nas_ganesha_export "$work/ganesha.conf" 1 "$exp"
        nas_rpcbind_start || fail "rpcbind did not start"
        nas_ganesha_start "$work/ganesha.conf" "$work" ||
            fail "the NFS server did not register: $(tail -5 "$work/ganesha.log")"
    fi
    mounttype=$proto
    [ "$proto" != smb ] || mounttype=cifs
}

# nas_smb_sanitizer: the sanitizers' settings for Samba's client library in
# kelsave. It replaces the name of its log file at every new context without
# freeing the old one, no leak of ours: its block is told apart by its full
# call stack, which only the slow unwinder sees through Samba's libraries.
nas_smb_sanitizer() {
    printf 'leak:debug_set_logfile\n' >"$work/lsan.supp"
    export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    # This compiler's leak check now and then faults in its walk of the
    # threads ("LeakSanitizer has encountered a fatal error", the run's exit 1)
    # in a process that opened Samba's libraries and their thread-local
    # blocks at run time: the runtime's tracking of those blocks is left off.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0:intercept_tls_get_addr=0"
}
