#!/usr/bin/env bash
# commit_signal_test.sh KELSAVE FBBDEMO ZQPSTUB: SIGINT and SIGTERM at each
# step of an incremental's commit, for kelsave and for fbbdemo. The appliance
# stand-in holds the chosen call until the run has taken the signal. Stopped
# before its catalogue row is written, the run leaves neither a row nor a
# file; stopped while the row is written, the backup is complete and kept,
# row and files together, and the run still ends with the signal's code.
# Either way every row of the local catalogue and of its copy on the
# appliance names a metadata file and a container that are there, and the
# next incremental builds on the newest complete backup and restores equal
# to the folder.
set -euo pipefail
kelsave=$1
fbbdemo=$2
zqpstub=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir commit-signal
source "$here/fbbdemo_lib.sh"
demo=$fbbdemo

kelsave_install
export ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
# Size 0, one container per backup: the restores are fbbdemo's, which refuses an incremental whose
# containers roll over.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb
    -a DFA_SI_CONTAINER_SIZE=0)
src="$work/src"
make_fixture "$src"

# Per program: the appliance folder given to the readers, the storage unit's
# folder, the client's folder, the local catalogue and its copy on the appliance.
setup() {
    prog=$1
    if [ "$prog" = kelsave ]; then
        export ZQPSTUB_ROOT="$work/appliance"
        appdir="$work/appliance/zq1"
        unitdir="$appdir/su1"
        local_cat="$catalogue"
        remote_cat="$unitdir/$(hostname)/fwdb.rec"
    else
        export ZQPSTUB_ROOT="$work/fbbapp"
        appdir="$work/fbbapp"
        unitdir="$appdir/demo"
        local_cat="$appdir/.agent/settings/fwdb.rec"
        remote_cat="$unitdir/fbbdemo/fwdb.rec"
    fi
}

# backup NAME [RULE]: an incremental (a full for the first) of $src, in the
# background when a hold rule is given; its output in $work/NAME.out.
backup() {
    local name=$1 rule=${2:-} level=() mast=""
    if [ "$prog" = kelsave ]; then
        # The level is taken from the command line only in a run the controller started.
        [ "$name" = "$prog.first" ] || { level=(-l incr); mast=1; }
        (cd "$work" && BXR_MAST=$mast ZQPSTUB_FAULTS="$rule" ZQPSTUB_TRACE=${trace:-} exec "$kelsave" "${target[@]}" ${level[@]+"${level[@]}"} "$src") \
            >"$work/$name.out" 2>&1 &
    else
        [ "$name" = "$prog.first" ] || level=(--incremental)
        (cd "$work" && ZQPSTUB_FAULTS="$rule" ZQPSTUB_TRACE=${trace:-} exec "$fbbdemo" backup "$src" "$appdir" ${level[@]+"${level[@]}"}) \
            >"$work/$name.out" 2>&1 &
    fi
    pid=$!
    if [ -z "$rule" ]; then
        status=0
        wait "$pid" || status=$?
        pid=""
        sanitizer_check "$name"
    fi
}
# The save set id a run backed up to.
idof() {
    sed -n -e "s|.*Metadata file path for asset '.*' is '.*/\([0-9]*\)\.rec'.*|\1|p" \
        -e 's/^backup \([0-9]*\) of .*/\1/p' "$work/$1.out" | tail -n 1
}
# The catalogue rows' ids, local or on the appliance (read through the stand-in).
localrows() { [ -f "$local_cat" ] && sqlite3 "$local_cat" 'select transactionID from tbl_backups order by 1' || true; }
remoterows() {
    rm -f "$work/remote.rec"
    "$zqpstub" cat "$remote_cat" >"$work/remote.rec" || { echo "(the appliance's catalogue cannot be read)"; return; }
    sqlite3 "$work/remote.rec" 'select transactionID from tbl_backups order by 1'
}
# Files of save set $1 on the appliance and in the stand-in's records.
filesof() { find "$unitdir" "$appdir/.zqpstub/meta" \( -name "$1" -o -name "$1.*" -o -name "$1_*" \) -type f 2>/dev/null || true; }
# Every row, in either catalogue, names a backup whose metadata file and containers are there.
rows_agree() {
    local id
    for id in $(localrows) $(remoterows); do
        [ -n "$(find "$unitdir" -path "*/meta_rec/*" -name "$id.rec" -type f)" ] ||
            casefail "catalogue row $id names a metadata file that is not there"
        [ -n "$(find "$unitdir" -path "*/data_ss/*" -name "$id.ss" -type f)" ] ||
            casefail "catalogue row $id names a container that is not there"
    done
}
restore_newest() {
    local where=()
    if [ "$prog" = kelsave ]; then
        local client
        client=$(find "$unitdir" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
        where=(--catalogue "$local_cat" --unit su1 --client "${client#"$unitdir/"}")
    fi
    restore_compare "$appdir" "$src" "$1" --backup "$2" ${where[@]+"${where[@]}"} || true
}

# ordinal TRACE FUNCTION GLOB ID: the count, among the calls of FUNCTION on a
# path matching GLOB, of the first one on a path of save set ID.
ordinal() {
    local n=0 fn rest path
    while read -r _ _ fn rest; do
        [ "$fn" = "$2" ] || continue
        path=${rest#*path=}
        path=${path%% *}
        # shellcheck disable=SC2053
        [[ $path == $3 ]] || continue
        n=$((n + 1))
        [[ $path != *"/$4."* ]] || { echo "$n"; return; }
    done <"$1"
}

for prog in kelsave fbbdemo; do
    setup "$prog"
    startcase "$prog: the first full backup"
    backup "$prog.first"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$prog.first.out" >&2; fail "$prog: the full backup gave exit $status"; }
    # An incremental reads its base's metadata file first: the count of this
    # run's own copy is taken from the trace of one that is not stopped.
    printf 'change 0\n' >>"$src/file"
    trace="$work/$prog.trace" backup "$prog.calibrate"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$prog.calibrate.out" >&2; fail "$prog: the first incremental gave exit $status"; }
    complete=$(idof "$prog.calibrate")
    [ -n "$complete" ] || fail "$prog: the first incremental named no save set id"
    copy=$(ordinal "$work/$prog.trace" zqp_open_file_ext '*/meta_rec/*.rec' "$complete")
    [ -n "$copy" ] || fail "$prog: the trace shows no copy of the metadata file"
    # name, the call held, the signal, the exit code and its printed form, kept
    # (the backup completed before the signal was taken) or gone
    points=(
        "container's size at the commit|zqp_comp_stat#1|INT 172|gone"
        "metadata file's copy to the appliance|zqp_open_file_ext(*/meta_rec/*.rec)#$copy|INT 172|gone"
        "checked record's write|zqp_open_file_ext(*.checked)#1|INT 172|gone"
        "checked record's write|zqp_open_file_ext(*.checked)#1|TERM 173|gone"
        "catalogue's copy on the appliance|zqp_open_file_ext(*/tempfwdb.rec)#1|INT 172|kept"
        "catalogue's copy on the appliance|zqp_open_file_ext(*/tempfwdb.rec)#1|TERM 173|kept"
    )
    n=0
    for point in "${points[@]}"; do
        IFS='|' read -r what rule signal outcome <<<"$point"
        read -r sig code <<<"$signal"
        n=$((n + 1))
        startcase "$prog: SIG$sig at the $what"
        printf 'change %s\n' "$n" >>"$src/file"
        gate="$work/gate.$prog.$n"
        before_local=$(localrows)
        before_remote=$(remoterows)
        backup "$prog.stopped$n" "$rule=hold:$gate"
        k=0
        until [ -e "$gate.held" ]; do
            kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/$prog.stopped$n.out" >&2; fail "the run ended before the held call"; }
            k=$((k + 1))
            [ "$k" -lt 6000 ] || fail "the run never reached the held call"
            sleep 0.01
        done
        kill -"$sig" "$pid"
        # The call goes on only once the run has taken the signal.
        k=0
        until grep -q '^\*INTERRUPT\*' "$work/$prog.stopped$n.out"; do
            k=$((k + 1))
            [ "$k" -lt 6000 ] || { touch "$gate"; fail "the run never took SIG$sig at the held call"; }
            sleep 0.01
        done
        touch "$gate"
        status=0
        wait "$pid" || status=$?
        pid=""
        sanitizer_check "$prog.stopped$n"
        [ "$status" -eq "$code" ] || { tail -n 15 "$work/$prog.stopped$n.out" >&2; casefail "exit $status, not $code"; }
        grep -q "Command failed (.*externally cancelled by $sig signal" "$work/$prog.stopped$n.out" ||
            casefail "no closing line naming the $sig signal"
        id=$(idof "$prog.stopped$n")
        [ -n "$id" ] || { casefail "the stopped run named no save set id"; continue; }
        left=$(filesof "$id")
        if [ "$outcome" = kept ]; then
            grep -q "The backup '$id' of '.*' completed before the cancel was taken; it is kept\." \
                "$work/$prog.stopped$n.out" || casefail "the run does not say its backup completed before the cancel"
            [ "$(localrows)" = "$(printf '%s\n%s' "$before_local" "$id")" ] ||
                casefail "the local catalogue does not hold the kept backup's row: $(localrows | tr '\n' ' ')"
            [ "$(remoterows)" = "$(printf '%s\n%s' "$before_remote" "$id")" ] ||
                casefail "the appliance's catalogue does not hold the kept backup's row: $(remoterows | tr '\n' ' ')"
            for f in "$id.rec" "$id.checked" "$id.ss"; do
                grep -q "/$f\$" <<<"$left" || casefail "the kept backup lacks its $f"
            done
            if [ "$prog" = kelsave ]; then
                grep -q 'Summary: Total assets: 1, successful: 1, unsuccessful: 0, invalid: 0, canceled: 0\.' \
                    "$work/$prog.stopped$n.out" || casefail "the summary does not count the kept backup successful"
            fi
            # Nothing changed since: the kept backup itself restores equal.
            restore_newest "restored.$prog.$n.kept" "$id"
            complete=$id
        else
            [ "$(localrows)" = "$before_local" ] || casefail "the stopped run changed the local catalogue: $(localrows | tr '\n' ' ')"
            [ "$(remoterows)" = "$before_remote" ] ||
                casefail "the stopped run changed the appliance's catalogue: $(remoterows | tr '\n' ' ')"
            [ -z "$left" ] || casefail "files of the stopped run $id are left: $left"
            if [ "$prog" = kelsave ]; then
                grep -q 'Summary: Total assets: 1, successful: 0, unsuccessful: 0, invalid: 0, canceled: 1\.' \
                    "$work/$prog.stopped$n.out" || casefail "the summary does not count one cancelled asset"
            fi
        fi
        rows_agree

        # The next incremental builds on the newest complete backup and restores equal.
        backup "$prog.next$n"
        [ "$status" -eq 0 ] || { tail -n 15 "$work/$prog.next$n.out" >&2; casefail "the next incremental gave exit $status"; continue; }
        next=$(idof "$prog.next$n")
        grep -q "Last successful backup for the asset '.*' : '$complete'" "$work/$prog.next$n.out" || casefail "the next incremental does not build on $complete"
        [ "$(sqlite3 "$local_cat" "select backupLevel from tbl_backups where transactionID = $next")" = incr ] ||
            casefail "the next backup $next is not catalogued as an incremental"
        rows_agree
        restore_newest "restored.$prog.$n" "$next"
        complete=$next
    done
done

finish "SIGINT and SIGTERM during the commit: no row without files and no files without a row, for kelsave and fbbdemo"
