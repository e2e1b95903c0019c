#!/usr/bin/env bash
# kelsave_defaults_test.sh KELSAVE KELRECOVER KELCON: kelsave's full and two
# incrementals of a local folder, each restored by kelrecover -S and compared
# with the folder as it was then (diff -r, stat, readlink, getfacl, getfattr).
# The table runs every container size a user meets: none given (kelsave's
# default of 50 GB, where an incremental copies the previous containers
# forward and writes its own beside them), 0 (one container a backup), and
# 1 GB with a full of more than 1 GB, which rolls over into several
# containers; each by the three roads a backup is asked for: the folder as
# an operand, a work order (-I) of the folder with the full's id as "ssid",
# as the managing service sends it (every incremental of a work order is a
# clean-up generation: one container that holds every entry), and a backup
# request to the controller kelcon ("containerSize" given as the cell's
# size), which runs kelsave.
#
# Between the full and the first incremental one change of every kind is
# made: rewrite, append, removal, rename, mode, owner, time, link target,
# hard links added and removed, the mode of a hard-linked file, a write into
# a sparse file's hole, truncation, a file that becomes a folder, a folder a
# file, a link a file, a file a link, a folder a link, an ACL-only and an
# attribute-only change. Between the first and the second the mode and owner
# of entries whose data the first incremental took from the full change
# again, so the second builds on entries the first wrote without their data;
# at 1 GB the big file's time changes too, so the second reads it again and
# rolls over below folders that did not change.
# Each backup must exit 0, say so (and the work order's response say
# SUCCESS) and call nothing damaged; each restore must exit 0 and restore
# equal, and one file of the first incremental restored by name (-I) is the
# file with its new mode.
#
# The 1 GB size needs room for the folder, a restore and the appliance's
# two backups of the big file, 1 GiB each: with less than 5 GB free in the
# test's folder it is left out, and the test says so. kelsave's install folder is /opt/quenapps/fileward:
# the script runs itself again in a mount namespace of its own with a
# private /opt, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
kelcon=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
for p in setfacl setfattr jq sqlite3; do
    command -v "$p" >/dev/null || { echo "SKIP: no $p"; exit 77; }
done

top=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-defaults.XXXXXX")
unmount() {
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}
trap '[ -n "${KEEP:-}" ] || rm -rf "$top"; unmount' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

# fixture DIR: the entries of every kind, and those the changes act on.
fixture() {
    local d=$1
    make_fixture "$d"
    mkdir -p "$d/perm" "$d/keep/inner" "$d/gonedir/inner" "$d/movedir" "$d/d2f" "$d/d2l" "$d/attrs"
    printf 'set-user-ID\n' >"$d/perm/setuid"
    chmod 4755 "$d/perm/setuid"
    printf 'never changed\n' >"$d/keep/inner/file"
    printf 'gone\n' >"$d/gone"
    printf 'gone too\n' >"$d/gonedir/inner/file"
    printf 'moved\n' >"$d/movedir/file"
    printf 'a folder once\n' >"$d/d2f/file"
    printf 'a link once\n' >"$d/d2l/file"
    seq 1 3000 >"$d/attrs/mode.only"
    seq 2 3000 >"$d/attrs/owner.only"
    seq 3 3000 >"$d/attrs/both"
    seq 4 3000 >"$d/attrs/time.only"
    seq 5 3000 >"$d/attrs/acl.only"
    seq 6 3000 >"$d/xattr.only"
    setfattr -n user.first -v one "$d/xattr.only"
    head -c 100000 /dev/urandom >"$d/cut"
    printf 'a file once\n' >"$d/f2d"
    printf 'a file once\n' >"$d/f2l"
    ln -s regular "$d/l2f"
    [ -z "$big" ] || { mkdir -p "$d/big" && head -c 1025M /dev/zero >"$d/big/zeros"; }
    touch -d '2010-01-01 00:00:00' "$d/perm" "$d/keep/inner" "$d/keep" "$d/attrs"
}
# first_changes DIR: one change of every kind.
first_changes() {
    local d=$1
    printf 'changed content\n' >"$d/regular"
    printf 'more' >>"$d/sub/blocks"
    rm "$d/gone"
    rm -r "$d/gonedir"
    mv "$d/arrow -> x" "$d/renamed"
    mv "$d/movedir" "$d/moveddir"
    chmod 0600 "$d/attrs/mode.only"
    chown nobody:nogroup "$d/attrs/owner.only"
    chmod 0604 "$d/attrs/both"
    chown nobody "$d/attrs/both"
    touch -d '2015-05-05 05:05:05' "$d/attrs/time.only"
    setfacl -m u:nobody:rw "$d/attrs/acl.only"
    setfattr -n user.second -v two "$d/xattr.only"
    ln -sfn hard1 "$d/link.relative"
    ln "$d/regular" "$d/sub/regular.link"
    rm "$d/hard2"
    chmod 0600 "$d/hard1"
    printf 'into the hole' | dd of="$d/sparse" bs=1M seek=16 conv=notrunc status=none
    # Its size stays: a time of its own tells the change, which a write in the
    # full's own second would not (times are kept to the second).
    touch -d '2016-06-06 06:06:06' "$d/sparse"
    truncate -s 1000 "$d/cut"
    rm "$d/f2d"
    mkdir "$d/f2d"
    printf 'now inside\n' >"$d/f2d/file"
    rm -r "$d/d2f"
    printf 'a file now\n' >"$d/d2f"
    rm "$d/l2f"
    printf 'a file now\n' >"$d/l2f"
    rm "$d/f2l"
    ln -s regular "$d/f2l"
    rm -r "$d/d2l"
    ln -s sub "$d/d2l"
}
# second_changes DIR: the mode and owner again of entries stored without their data.
# With the big file, its time too: the incremental reads it again and rolls
# over into a second container of its own below folders left as they were.
second_changes() {
    local d=$1
    chmod 0640 "$d/attrs/mode.only"
    chown root:root "$d/attrs/owner.only"
    chmod 0644 "$d/attrs/both"
    [ -z "$big" ] || touch -d '2017-07-07 07:07:07' "$d/big/zeros"
}

# backup NAME LEVEL PREVIOUS: kelsave by the cell's road; sets id.
backup() {
    local name=$1 level=$2 previous=$3 args=()
    if [ "$road" = kelcon ]; then
        request "$@"
        return
    fi
    [ "$level" = full ] || args=(-l incr)
    if [ "$road" = workorder ]; then
        local create=true
        [ -z "$previous" ] || create=false
        jq -n --arg a "$src" --arg s "$previous" --arg c "$create" \
            '{version: "1.0", container: [{containerName: "c1", assetName: $a, naturalId: "n1", ssid: $s,
              taskId: "t1", sizeInBytes: "100", mountedOnPath: "/", mountType: "ext4", mountVersion: "1",
              createContainer: $c}]}' >"$work/$name.json"
        args+=(-I "$work/$name.json")
    fi
    kelsave_backup "$name" "${target[@]}" "${args[@]}" "$src"
    if [ "$road" = workorder ]; then
        local got
        got=$(jq -r --arg p "$src" '[.. | objects | select(.name? == $p) | .status] | first // empty' \
            "$work/${name}_response.json" 2>/dev/null || true)
        [ "$got" = SUCCESS ] || casefail "the response gives backup $name '$got', not SUCCESS"
    fi
}
# request NAME LEVEL: the backup asked of kelcon, which runs kelsave (found
# on PATH, as the agent service gives it); its answer in NAME.json; sets id.
request() {
    local name=$1 level=$2 kind=FULL parameters
    [ "$level" = full ] || { level=CUMULATIVE_INCR; kind=INCREMENTAL; }
    parameters=$(jq -n --arg l "$level" --arg k "$kind" --arg s "$size" \
        '{backupLevel: $l, backupLevelType: $k, retentionLock: false, subTechnology: "fbb"} +
         (if $s == "" then {} else {containerSize: ($s | tonumber)} end)')
    # Each request a job of its own: the answer reports the backups of its job.
    requests=$((requests + 1))
    jq -n --arg a "$src" --arg t "task-$name" --arg p "$(printf right | base64)" --argjson b "$parameters" \
        --arg j "$(printf '0f1e2d3c-4b5a-4978-8796-%012d' "$requests")" \
        '{command: "backup", arguments: {backupArguments: {parentSessionId: $j,
          backupTargets: [{zqHost: {value: "zq1"}, devicePath: "su1", username: "backup", password: $p}],
          assetInfo: [{taskId: $t, assetObject: {name: $a}}], backupParameters: $b}}}' >"$work/$name.request"
    status=0
    before_backup "$src"
    (cd "$work" && PATH="$(dirname "$kelsave"):$PATH" "$kelcon" <"$work/$name.request") \
        >"$work/$name.json" 2>"$work/$name.out" || status=$?
    after_backup
    : >"$work/$name.err"
    sanitizer_check "$name"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "kelcon's backup $name gave exit $status"; }
    local got
    got=$(jq -r '.response.status' "$work/$name.json" 2>/dev/null || true)
    [ "$got" = SUCCESS ] || { head -c 2000 "$work/$name.json" >&2; casefail "kelcon answers backup $name '$got', not SUCCESS"; }
    local want=full sources
    [ "$2" = full ] || want=incr
    sources=$(jq -c '[.response.applicationInstances[0].successfulSources[] | {backupLevel, transactionId}]' \
        "$work/$name.json" 2>/dev/null || true)
    id=$(jq -r '.[0].transactionId // empty' <<<"$sources")
    [ "$(jq -r 'length' <<<"$sources")" = 1 ] && [ "$(jq -r '.[0].backupLevel' <<<"$sources")" = "$want" ] ||
        casefail "kelcon's answer to backup $name is not one $want backup: $sources"
    [ "$(sqlite3 "$catalogue" "select backupLevel from tbl_backups where transactionID = '$id'")" = "$want" ] ||
        casefail "kelcon's backup $name is not recorded as a $want backup"
}
# restore NAME ID WANT: kelrecover -S ID compared with the folder WANT.
restore() {
    local name=$1 backupid=$2 want=$3
    rm -rf "${work:?}/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$backupid" -d "$work/$name" "${recovertarget[@]}"
    if [ "$status" -ne 0 ]; then
        grep -i 'error' "$work/$name.out" | head -n 10 >&2 || true
        casefail "the restore of $name gave exit $status"
    fi
    compare "$want" "$work/$name$src" || casefail "the restore of $name differs from the folder"
    # One tree of the big size at a time.
    rm -rf "${work:?}/$name"
}

requests=0
free_kb=$(df -Pk "$top" | awk 'NR == 2 { print $4 }')
sizes=("" 0 1)
if [ "$free_kb" -lt $((5 << 20)) ]; then
    note "the 1 GB container size is left out: $((free_kb >> 20)) GB free in $top, it needs 5"
    sizes=("" 0)
fi
for size in "${sizes[@]}"; do
    for road in operand workorder kelcon; do
        label=${size:-default}
        work="$top/$label-$road"
        mkdir -p "$work"
        kelsave_install
        kelsave_appliance_env
        # The cell's own container size, none for kelsave's default.
        target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
        [ -z "$size" ] || target+=(-a "DFA_SI_CONTAINER_SIZE=$size")
        big=""
        [ "$size" != 1 ] || big=yes
        src="$work/src"
        fixture "$src"

        startcase "size $label, $road: the full restores equal"
        backup full full ""
        full=$id
        if [ -n "$big" ]; then
            n=$(find "$app/zq1/su1" -path '*/data_ss/*' -name "${full}_*.ss" | wc -l)
            [ "$n" -ge 2 ] || casefail "the full of more than 1 GB made $n container(s), not several"
        fi
        restore restored-full "$full" "$src"

        startcase "size $label, $road: the incremental after a change of every kind restores equal"
        first_changes "$src"
        backup incr1 incr "$full"
        incr1=$id
        restore restored-incr1 "$incr1" "$src"
        # One file by name (-I) of those stored without their data.
        printf '%s\n' "$src/attrs/mode.only" >"$work/list"
        BXR_MAST=1 run_prog named "$kelrecover" -S "$incr1" -I "$work/list" -g -d "$work/named" "${recovertarget[@]}"
        [ "$status" -eq 0 ] || casefail "the restore of one file by name gave exit $status"
        cmp -s "$src/attrs/mode.only" "$work/named/mode.only" &&
            [ "$(stat -c %a "$work/named/mode.only")" = 600 ] ||
            casefail "the file restored by name is not the file with its new mode"

        startcase "size $label, $road: the next incremental on entries stored without their data restores equal"
        second_changes "$src"
        backup incr2 incr "$incr1"
        restore restored-incr2 "$id" "$src"
        rm -rf "${src:?}/big"
        umount -l /opt
        umount -l /etc/hosts
    done
done

finish "kelsave's incrementals restore equal at every container size, by operand, by work order and through kelcon"
