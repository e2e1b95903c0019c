# kelsave_install_lib.sh: sourced by the tests that run kelsave.
# shellcheck shell=bash disable=SC2034,SC2154 # variables of the sourcing test
# shellcheck source=change_times_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/change_times_lib.sh"

# kelsave_enter CODE SCRIPT [ARG...]: runs SCRIPT again, once, inside a mount
# namespace of its own; where none can be made it exits CODE after a SKIP line.
kelsave_enter() {
    [ "${KELSAVE_TEST_INSIDE:-}" != 1 ] || return 0
    local code=$1
    shift
    local why
    if ! why=$("$(dirname "${BASH_SOURCE[0]}")/../support/private-ns-check"); then
        echo "SKIP: no private mount namespace here: $why"
        exit "$code"
    fi
    KELSAVE_TEST_INSIDE=1 exec unshare -m --propagation private bash "$@"
}

# kelsave_enter_uts SCRIPT ARGS...: runs the test again in a UTS namespace of
# its own, where it may rename the host (kelsave_rename_host); a skip (77)
# where none can be made. Call before kelsave_enter.
kelsave_enter_uts() {
    [ "${KELSAVE_TEST_UTS:-}" != 1 ] || return 0
    if ! unshare --uts true 2>/dev/null; then
        echo "SKIP: no UTS namespace of its own here"
        exit 77
    fi
    KELSAVE_TEST_UTS=1 exec unshare --uts bash "$@"
}

# needs_open_gate: gate_prog, the open gate of tests/support that holds a
# program at its open of a file; where it cannot work here the test ends as
# skipped (77) with the gate's own reason.
needs_open_gate() {
    gate_prog="$(dirname "${BASH_SOURCE[0]}")/../support/open-gate"
    local why
    why=$(python3 "$gate_prog" kelsave /dev/null </dev/null 2>&1 | head -n 1)
    [ "$why" = ready ] || { echo "SKIP: no open gate here: $why"; exit 77; }
}

# needs_tools TOOL...: ends the test as skipped (77), with a line naming the
# first of the tools that is not installed.
needs_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "SKIP: $tool is not installed"
            exit 77
        }
    done
}

# kelsave_workdir NAME [BASE]: the test's folder work (NAME.XXXXXX below BASE,
# TMPDIR unless given; /var/tmp for a folder another user must reach, wherever
# the clone and TMPDIR lie: root's home is 0700), and
# kelsave_cleanup on exit: a program still running as pid is killed, the
# folder removed (kept with KEEP set), and the private /opt and /etc/hosts of
# kelsave_install unmounted.
kelsave_workdir() {
    work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/$1.XXXXXX")
    pid=""
    trap kelsave_cleanup EXIT
}
kelsave_cleanup() {
    [ -z "${pid:-}" ] || kill -9 "$pid" 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}

# kelsave_install: inside a private mount namespace, kelsave's install folder
# on a private /opt (install), an /etc/hosts that names ::1, and the
# appliance stand-in below $work/appliance with its user "backup"; needs
# $work and $kelsave. Sets install and catalogue.
kelsave_install() {
    mkdir -p "$work/opt"
    mount --bind "$work/opt" /opt
    install=/opt/quenapps/fileward
    mkdir -p "$install"/{lib,tmp,logs,settings}
    ln -s "$(dirname "$kelsave")/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
    { cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$work/hosts"
    mount --bind "$work/hosts" /etc/hosts
    mkdir -p "$work/appliance/zq1/su1" "$work/appliance/zq1/.zqpstub"
    echo "backup:$(openssl passwd -6 -salt kpsalt12 right):su1" >"$work/appliance/zq1/.zqpstub/users"
    catalogue="$install/settings/fwdb.rec"
}

# kelsave_install_programs VAR...: the programs of this build that the
# variables VAR name (kelsave, keladmin...) copied into bin/ of the install
# folder of kelsave_install, and the libraries they link into its lib/ (their
# run path's $ORIGIN/../lib), as the package lays them out, so that another
# user runs them wherever the build lies; each VAR then names its copy.
kelsave_install_programs() {
    local build v
    build=$(dirname "$kelsave")/..
    mkdir -p "$install/bin"
    rm -f "$install/lib/libQuoralink.so"
    cp "$build/libzqvdisk.so" "$build/platform/lib/libQuoralink.so" "$install/lib/"
    for v in "$@"; do
        cp "${!v}" "$install/bin/"
        printf -v "$v" '%s' "$install/bin/$(basename "${!v}")"
    done
}

# kelsave_install_driver LIB CTL [MOUNT...]: the write-tracking driver's
# stand-in (library LIB, tool CTL) in the install's platform folder, which
# root alone may change, as kelsave wants it, with its state in the work
# folder. The loop devices the test puts in loops are detached at the end,
# after $work/vol and each MOUNT are unmounted, before kelsave_cleanup.
kelsave_install_driver() {
    mkdir -p "$install/platform"
    cp "$1" "$install/platform/libwtdriver.so"
    cp "$2" "$install/platform/wtdriverctl"
    export WTDRIVER_STATE=$work/driver.state BXR_BBB_DRIVER_LIBRARY=$install/platform/libwtdriver.so BXR_BBB_NO_SHADOW=1
    shift 2
    volume_mounts=("$work/vol" "$@")
    loops=()
    trap kelsave_volume_cleanup EXIT
}
kelsave_volume_cleanup() {
    local l
    umount "${volume_mounts[@]}" 2>/dev/null || true
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    kelsave_cleanup
}

# kelsave_tracked_volume: after kelsave_install_driver, the volume a block-based
# test backs up: an ext4 file system of 24 MiB (sub/numbers and a) on a loop
# device ($loop, in loops), mounted read-only on $work/vol, its writes tracked
# by the driver's stand-in. It defines keep_volume ID (the volume's files as
# backup ID saved them), change TEXT and listed (the block-based backups of
# the catalogue) beside it.
kelsave_tracked_volume() {
    mkdir -p "$work/tree/sub" "$work/vol" "$work/target"
    seq 1 20000 >"$work/tree/sub/numbers"
    echo volume >"$work/tree/a"
    truncate -s 24M "$work/vol.img"
    mkfs.ext4 -q -d "$work/tree" "$work/vol.img"
    loop=$(losetup -f --show "$work/vol.img")
    loops+=("$loop")
    mount -o ro "$loop" "$work/vol"
    "$install/platform/wtdriverctl" version 8 5 268 8.5.268 >/dev/null
    "$install/platform/wtdriverctl" track "$loop" 09080706050403020100010203040506 >/dev/null

    # The volume's files as backup ID saved them.
    keep_volume() { rm -rf "$work/saved.$1"; cp -a "$work/vol" "$work/saved.$1"; }
    # change TEXT: files of the volume changed (mounted read-write for it), the
    # blocks written recorded by the driver's stand-in.
    change() {
        dd if="$loop" of="$work/before.img" bs=1M status=none
        umount "$work/vol"
        mount "$loop" "$work/vol"
        seq 5 "$((30000 + ${#1}))" >"$work/vol/sub/numbers"
        echo "$1" >>"$work/vol/b"
        umount "$work/vol"
        mount -o ro "$loop" "$work/vol"
        "$install/platform/wtdriverctl" changes "$loop" "$work/before.img" >/dev/null
    }
    listed() { sqlite3 "$catalogue" "select transactionID from tbl_backups where technology = 'BBB' order by transactionID"; }
}

# kelsave_install_keycoffer: the credential store's library and its crypto
# modules of this build in the install folder of kelsave_install, where the
# programs load them.
kelsave_install_keycoffer() {
    local build
    build=$(dirname "$kelsave")/..
    ln -s "$build/libKeycoffer.so" "$install/lib/libKeycoffer.so"
    ln -s "$build/platform/lib/obscurel/libObscurel-OpenSSL.so" "$install/lib/libObscurel-OpenSSL.so"
    ln -s "$build/platform/lib/obscurel/libcorvcrypt.so" "$install/lib/libcorvcrypt.so"
}

# kelsave_rename_host NAME: in the UTS namespace of kelsave_enter_uts, the host
# is NAME, and the private /etc/hosts of kelsave_install names it (and no
# name given before).
kelsave_rename_host() {
    [ -f "$work/hosts.base" ] || cp "$work/hosts" "$work/hosts.base"
    hostname "$1"
    { cat "$work/hosts.base"; echo "127.0.1.1 $1"; } >"$work/hosts"
}

# kelsave_appliance_env: the stand-in appliance of kelsave_install as kelsave and
# kelrecover reach it: sets app, the stand-in's and the installation's
# variables, and the target options of both programs (target, recovertarget).
kelsave_appliance_env() {
    app="$work/appliance"
    export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
    target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
    recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
        -h "DFA_SI_ZQ_PASSWORD=$(printf right | base64)")
}

# run_prog NAME PROGRAM ARGS...: output in $work/NAME.out, status in $status; a
# sanitizer's report in the output fails the case (casefail of fbbdemo_lib.sh).
run_prog() {
    local name=$1
    shift
    # A backup of a folder (kelsave, the folder last) in seconds of its own.
    local backing=0
    if [ -n "${kelsave:-}" ] && [ -d "${!#}" ]; then
        case " $* " in *" $kelsave "*) backing=1 ;; esac
    fi
    [ "$backing" -eq 0 ] || before_backup "${!#}"
    status=0
    (cd "$work" && "$@") >"$work/$name.out" 2>&1 || status=$?
    [ "$backing" -eq 0 ] || after_backup
    run_sanitizer_check "$name"
}

# kelsave_backup NAME ARG...: kelsave ARG... started as the managing service
# starts it (run_prog); sets status and id (ssidof of fbbdemo_lib.sh) and
# fails the case unless it ends 0, counted one successful asset, with a save
# set id and nothing called damaged.
kelsave_backup() {
    local name=$1
    shift
    BXR_MAST=1 run_prog "$name" "$kelsave" "$@"
    : >"$work/$name.err"
    id=$(ssidof "$name")
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "backup $name gave exit $status"; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/$name.out" ||
        casefail "backup $name is not counted a success"
    [ -n "$id" ] || casefail "backup $name reported no save set id"
    ! grep -qi damaged "$work/$name.out" || casefail "backup $name calls something damaged"
}

# run_sanitizer_check NAME: fails the case when $work/NAME.out holds a
# sanitizer's report.
run_sanitizer_check() {
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$1.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$1.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault in '$1'"
    fi
}

# kill_at NAME CALL N SIGNAL [STRACE-OPTION...] -- COMMAND...: COMMAND run as
# run_prog runs it (output in $work/NAME.out, exit in $status), within 100 s,
# under strace -f, which gives SIGNAL at the Nth call of CALL (a list of
# calls: of each) made by one thread: strace counts each thread's calls, and
# with -P PATH only those on PATH. The trace is $work/NAME.strace; hit is 1
# when a thread made N such calls (a thread that blocks the signal shows no
# delivery, so the call itself tells it was given), else 0.
kill_at() {
    local name=$1 call=$2 n=$3 sig=$4 opts=()
    shift 4
    while [ "$1" != -- ]; do
        opts+=("$1")
        shift
    done
    shift
    : >"$work/$name.err"
    run_prog "$name" timeout -k 5 100 strace -o "$work/$name.strace" -f ${opts[@]+"${opts[@]}"} -e trace="$call" \
        -e inject="$call:signal=$sig:when=$n" "$@"
    hit=0
    if awk -v calls="^(${call//,/|})\\(" -v n="$n" '$2 ~ calls { k[$1]++ } END { for (t in k) if (k[t] >= n) hit = 1; exit !hit }' \
        "$work/$name.strace"; then hit=1; fi
}

# listed_backups: the ids the local catalogue lists, as keladmin (in $keladmin)
# gives them; a failed query fails the case.
listed_backups() {
    run_prog query "$keladmin" backup query -local
    [ "$status" -eq 0 ] || { cat "$work/query.out" >&2; casefail "keladmin backup query -local gave exit $status"; }
    awk '$1 ~ /^[0-9]+$/ { print $1 }' "$work/query.out" | sort -u
}

# kelrecover_run NAME DIR ARG...: kelrecover -S $id to the appliance of
# kelsave_appliance_env, started as the managing service starts it (BXR_MAST,
# a session of its own, no input) from the folder DIR; output in
# $work/NAME.out, exit in $status; a sanitizer's report fails the case.
kelrecover_run() {
    local name=$1 dir=$2
    shift 2
    status=0
    (cd "$dir" && BXR_MAST=1 setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" "$@" </dev/null) \
        >"$work/$name.out" 2>&1 || status=$?
    run_sanitizer_check "$name"
}
