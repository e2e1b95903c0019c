#!/usr/bin/env bash
# fbbdemo_kill_test.sh FBBDEMO: kill -9 during a full backup and during an
# incremental, each at three points of the run, found by waiting for a file
# of the run to appear (the metadata file made, the container begun, a third
# of the data in the container). After each kill the earlier backup still
# lists as before, verifies against the folder as it was, and restores equal
# to it; the next incremental builds on that backup, not on the killed run,
# and restores equal to the folder.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-kill.XXXXXX")
trap 'kill -9 "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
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

run first backup "$src" "$app"
[ "$status" -eq 0 ] || { tails first; fail "the first full backup gave exit $status"; }
settle first

# The id the run started with (its reservation in the agent's folder).
newid() {
    local before=$1
    comm -13 <(printf '%s\n' "$before") <(ls "$app/.agent/ids" 2>/dev/null | sort) | head -n 1
}
# point_* ID: true once the run's point has been reached.
point_metadata() { [ -n "$(find "$app/.agent/tmp" -name "$1.rec" -print -quit 2>/dev/null)" ]; }
point_container() { [ -n "$(find "$app/$unitdir" -name "*$1*.ss*" -print -quit 2>/dev/null)" ]; }
point_third() {
    local f
    f=$(find "$app/$unitdir" -name "*$1*.ss*" -print -quit 2>/dev/null)
    [ -n "$f" ] && [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -ge $((count * chunk / 3)) ]
}
unitdir=demo/fbbdemo/1/2.0/data_ss

# level | point | what it is
cases=(
    "full|metadata|the metadata file is made"
    "full|container|the container is begun"
    "full|third|a third of the data is in the container"
    "incremental|metadata|the metadata file is made"
    "incremental|container|the container is begun"
    "incremental|third|a third of the data is in the container"
)
for row in "${cases[@]}"; do
    IFS='|' read -r level point what <<<"$row"
    startcase "kill -9 of a $level once $what"
    opt=()
    if [ "$level" = incremental ]; then
        opt=(--incremental)
        # New data, so that the incremental has all of it to read.
        fill
    fi
    ids=$(ls "$app/.agent/ids" | sort)
    "$demo" backup "$src" "$app" "${opt[@]}" >"$work/killed.out" 2>&1 &
    pid=$!
    id=""
    reached=1
    while kill -0 "$pid" 2>/dev/null; do
        [ -n "$id" ] || id=$(newid "$ids")
        if [ -n "$id" ] && "point_$point" "$id"; then
            kill -9 "$pid"
            reached=0
            break
        fi
        sleep 0.01
    done
    killed=0
    wait "$pid" || killed=$?
    pid=""
    if [ "$reached" -ne 0 ] || [ "$killed" -ne 137 ]; then
        tail -n 3 "$work/killed.out" >&2
        casefail "the run ended (exit $killed) before $what"
        continue
    fi
    # The earlier backup is still the newest complete one.
    run afterlist list "$app"
    [ "$status" -eq 0 ] || { tails afterlist; casefail "list after the kill gave exit $status"; }
    diff "$work/base.list" "$work/afterlist.out" >/dev/null || casefail "the listing after the kill is not that of $base"
    run afterverify verify "$work/base.tree" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/afterverify.out" >&2; casefail "verify of $base after the kill gave exit $status"; }
    restore_compare "$app" "$work/base.tree" restored-base || true
    # The next run builds on the earlier backup.
    run next backup "$src" "$app" --incremental
    if [ "$status" -ne 0 ]; then
        tails next
        casefail "the next incremental gave exit $status"
        continue
    fi
    next=$(ssidof next)
    grep -q "\[$next\].*Last successful backup for the asset .* : '$base'" "$app/.agent/logs/fbbdemo.log" ||
        casefail "the next incremental does not build on $base"
    run nextverify verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/nextverify.out" >&2; casefail "verify of the next incremental gave exit $status"; }
    restore_compare "$app" "$src" restored-next || true
    settle next
done

finish "fbbdemo: a killed run leaves the earlier backup whole, and the next run builds on it"
