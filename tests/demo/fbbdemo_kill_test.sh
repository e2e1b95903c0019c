#!/usr/bin/env bash
# fbbdemo_kill_test.sh FBBDEMO: kill -9 during a full backup and during an
# incremental, each at three points of the run, found by waiting for a file
# of the run to appear (the metadata file made, the container begun, a third
# of the data in the container), with the stand-in holding the run at a data
# write from which the point has been reached, so that no run ends first. After each kill the earlier backup still
# lists as before, verifies against the folder as it was, and restores equal
# to it; the next incremental builds on that backup, not on the killed run,
# and restores equal to the folder. The killed run leaves no row in the
# host's catalogue.
#
# fbbdemo_kill_test.sh FBBDEMO KELSAVE: the same with kelsave making the
# backups (backupprog_lib.sh).
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-kill.XXXXXX")
trap 'kill -9 "${pid:-}" 2>/dev/null || true; program_cleanup; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
program_setup

src="$work/src"
chunk=$((4 << 20))
count=24
fill() {
    for i in $(seq 1 "$count"); do head -c "$chunk" /dev/urandom >"$src/data/f$i"; done
}
mkdir -p "$src/data" "$src/small"
fill
printf 'small\n' >"$src/small/one"
ln -s ../small/one "$src/data/link"

# settle NAME: the backup just made (output NAME) becomes the base the next
# case starts from: its id, its listing and a copy of the folder as it was.
settle() {
    base=$(ssidof "$1")
    run baselist list "$app"
    [ "$status" -eq 0 ] || fail "the backup $base does not list"
    cp "$work/baselist.out" "$work/base.list"
    rm -rf "$work/base.tree"
    cp -a "$src" "$work/base.tree"
}

ZQPSTUB_TRACE="$work/first.trace" backup first "$src"
[ "$status" -eq 0 ] || { tails first; fail "the first full backup gave exit $status"; }
# The data writes of a full backup of the folder: holding the killed runs at
# the middle one leaves more than a third of the data in the container.
writes=$(awk '/ zqp_open_file/ {
        p = ""; f = ""
        for (i = 1; i <= NF; i++) { if ($i ~ /^path=/) p = $i; if ($i ~ /^fd=/) f = $i }
        if (p ~ /\.ss$/) ss[f] = 1; else delete ss[f]
    }
    / zqp_close_file / { delete ss[$4] }
    / zqp_write / { if ($4 in ss) n++ }
    END { print n + 0 }' "$work/first.trace")
[ "$writes" -ge 2 ] || fail "the first full backup made $writes data writes"
settle first

# The id the run started with (its reservation in the agent's folder).
newid() {
    local before=$1
    comm -13 <(printf '%s\n' "$before") <(reserved_ids) | head -n 1
}
# point_* ID: true once the run's point has been reached.
point_metadata() { [ -n "$(find "$agenttmp" -name "$1.rec" -print -quit 2>/dev/null)" ]; }
point_container() { [ -n "$(find "$unitdir" -name "*$1*.ss*" -print -quit 2>/dev/null)" ]; }
point_third() {
    local f
    f=$(find "$unitdir" -name "*$1*.ss*" -print -quit 2>/dev/null)
    [ -n "$f" ] && [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -ge $((count * chunk / 3)) ]
}
unitdir=$(datadir)

# level | point | the data write the run is held at | what it is
cases=(
    "full|metadata|1|the metadata file is made"
    "full|container|1|the container is begun"
    "full|third|$(((writes + 1) / 2))|a third of the data is in the container"
    "incremental|metadata|1|the metadata file is made"
    "incremental|container|1|the container is begun"
    "incremental|third|$(((writes + 1) / 2))|a third of the data is in the container"
)
for row in "${cases[@]}"; do
    IFS='|' read -r level point hold what <<<"$row"
    startcase "kill -9 of a $level once $what"
    opt=()
    if [ "$level" = incremental ]; then
        opt=(--incremental)
        # New data, so that the incremental has all of it to read.
        fill
    fi
    ids=$(reserved_ids)
    rowsbefore=$(catalogue_rows)
    gate="$work/gate.$level.$point"
    ZQPSTUB_FAULTS="zqp_write(*.ss*)#$hold=hold:$gate" backup_start killed "$src" ${opt[@]+"${opt[@]}"}
    id=""
    reached=1
    # The point is looked for until it is reached or the run is held; a held
    # run has passed it.
    while kill -0 "$pid" 2>/dev/null; do
        [ -n "$id" ] || id=$(newid "$ids")
        held=0
        [ ! -e "$gate.held" ] || held=1
        if [ -n "$id" ] && "point_$point" "$id"; then
            kill -9 "$pid"
            reached=0
            break
        fi
        if [ "$held" -eq 1 ]; then
            kill -9 "$pid"
            break
        fi
        sleep 0.01
    done
    killed=0
    wait "$pid" || killed=$?
    pid=""
    if [ "$reached" -ne 0 ] || [ "$killed" -ne 137 ]; then
        tail -n 3 "$work/killed.out" "$work/killed.err" >&2
        casefail "the run ended (exit $killed) before $what"
        continue
    fi
    [ "$(catalogue_rows)" = "$rowsbefore" ] || casefail "the killed run changed the catalogue: $(catalogue_rows | tail -n 1)"
    # The earlier backup is still the newest complete one.
    run afterlist list "$app"
    [ "$status" -eq 0 ] || { tails afterlist; casefail "list after the kill gave exit $status"; }
    diff "$work/base.list" "$work/afterlist.out" >/dev/null || casefail "the listing after the kill is not that of $base"
    run afterverify verify "$work/base.tree" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/afterverify.out" >&2; casefail "verify of $base after the kill gave exit $status"; }
    restore_compare "$app" "$work/base.tree" restored-base || true
    # The next run builds on the earlier backup.
    backup next "$src" --incremental
    if [ "$status" -ne 0 ]; then
        tails next
        casefail "the next incremental gave exit $status"
        continue
    fi
    builds_on next "$base" || casefail "the next incremental does not build on $base"
    run nextverify verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/nextverify.out" >&2; casefail "verify of the next incremental gave exit $status"; }
    restore_compare "$app" "$src" restored-next || true
    settle next
done

finish "$program: a killed run leaves the earlier backup whole, and the next run builds on it"
