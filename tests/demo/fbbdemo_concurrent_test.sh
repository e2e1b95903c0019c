#!/usr/bin/env bash
# fbbdemo_concurrent_test.sh FBBDEMO: two runs at once. A second backup of a
# folder whose backup is running (a full, then an incremental) is refused at
# once with a message naming the running one (however the folder is spelt),
# and takes no save set id; the
# running one, held stopped meanwhile so that the overlap is certain, then
# ends well and restores equal to the folder. Four backups of different
# folders started together (they share the host's catalogue) all succeed with
# different save set ids, and each restores equal to its folder.
#
# fbbdemo_concurrent_test.sh FBBDEMO KELSAVE: the same with kelsave making
# the backups (backupprog_lib.sh). kelsave holds no lock per folder: the
# second backup of a folder whose backup is running runs beside it, under a
# save set id of its own, and both end well; each is a whole backup of the
# folder (which does not change meanwhile) and restores equal to it. The
# host's catalogue gets one row for each backup; the two incrementals build
# on one and the same earlier backup.
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-concurrent.XXXXXX")
trap 'kill -9 "${pid:-}" 2>/dev/null || true; program_cleanup; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
program_setup

src="$work/src"
fill() {
    for i in $(seq 1 16); do head -c $((4 << 20)) /dev/urandom >"$src/f$i"; done
}
mkdir -p "$src"
fill

# appliance_unlocked: no process holds the lock of an appliance folder below $app.
appliance_unlocked() {
    local lock
    while IFS= read -r lock; do
        flock -n -x "$lock" true || return 1
    done < <(find "$app" -path '*/.zqpstub/lock' -type f 2>/dev/null)
}

# overlap FOLDER OPTIONS...: starts a backup of src, stops it once its
# container is begun, runs a second backup of the same folder (spelt FOLDER),
# lets the first go on.
overlap() {
    local second=$1 ids
    shift
    ids=$(reserved_ids)
    backup_start first "$src" "$@"
    local id=""
    while kill -0 "$pid" 2>/dev/null; do
        [ -n "$id" ] || id=$(comm -13 <(printf '%s\n' "$ids") <(reserved_ids) | head -n 1)
        if [ -n "$id" ] && [ -n "$(find "$(datadir)" -name "*$id*.ss*" -print -quit 2>/dev/null)" ]; then
            kill -STOP "$pid"
            # Stopped inside the appliance's own lock, the first run would hold the second up for
            # good: it goes on until it is stopped outside it.
            while ! appliance_unlocked; do
                kill -CONT "$pid"
                sleep 0.01
                kill -STOP "$pid"
            done
            break
        fi
        sleep 0.01
    done
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        casefail "the first run ended before its container was begun"
        return
    fi
    local before rowsbefore second_id=""
    before=$(reserved_ids)
    rowsbefore=$(catalogue_rows)
    backup second "$second" "$@"
    kill -CONT "$pid"
    if [ "$program" = fbbdemo ]; then
        [ "$status" -eq 2 ] || { tails second; casefail "the second run gave exit $status, not 2"; }
        grep -q "a backup of '$second' is running on this appliance already (save set $id, process $pid)" "$work/second.err" ||
            { tails second; casefail "the refusal does not name the running backup $id of process $pid"; }
        [ "$(reserved_ids)" = "$before" ] || casefail "the refused run reserved a save set id"
    else
        [ "$status" -eq 0 ] || { tails second; casefail "the second run beside the first gave exit $status"; }
        second_id=$(ssidof second)
        if [ "${1:-}" = --incremental ]; then
            local b1 b2
            b1=$(runlog first | sed -n "s/.*Last successful backup for the asset .* : '\([0-9]*\)'.*/\1/p" | head -n 1)
            b2=$(runlog second | sed -n "s/.*Last successful backup for the asset .* : '\([0-9]*\)'.*/\1/p" | head -n 1)
            [ -n "$b1" ] && [ "$b1" = "$b2" ] && grep -q "|$b1\$" <<<"$rowsbefore" ||
                casefail "the two incrementals build on '$b1' and '$b2', not on one earlier backup"
        fi
        [ -n "$second_id" ] && [ "$second_id" != "$id" ] ||
            casefail "the second run has the save set id '$second_id' beside the first's $id"
    fi
    local first=0
    wait "$pid" || first=$?
    pid=""
    [ "$first" -eq 0 ] || { tail -n 3 "$work/first.out" "$work/first.err" >&2; casefail "the first run gave exit $first"; }
    [ "$(ssidof first)" = "$id" ] || casefail "the first run did not run as $id"
    if [ "$program" = kelsave ]; then
        [ "$(catalogue_rows | wc -l)" -eq $(($(grep -c . <<<"$rowsbefore") + 2)) ] && catalogue_rows | grep -q "|$id\$" &&
            catalogue_rows | grep -q "|${second_id:-none}\$" ||
            casefail "the catalogue does not hold both backups: $(catalogue_rows | tail -n 2)"
        restore_compare "$app" "$src" "restored-$second_id" --backup "${second_id:-none}" || true
    fi
    run list list "$app"
    [ "$status" -eq 0 ] || casefail "list gave exit $status"
    run verify verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/verify.out" >&2; casefail "verify gave exit $status"; }
    restore_compare "$app" "$src" "restored-$id" --backup "$id" || true
}

startcase "a second full while a full runs"
overlap "$src"
ln -s src "$work/srclink"
fill
if [ "$program" = fbbdemo ]; then
    startcase "a second incremental, through a link to the folder, while an incremental runs"
    overlap "$work/srclink" --incremental
else
    # kelsave backs a link named as an asset up as the link alone, so the
    # folder is spelt with a trailing slash, which names the same asset.
    startcase "a second incremental, spelt with a trailing slash, while an incremental runs"
    overlap "$src/" --incremental
fi

startcase "four folders backed up at once"
pids=()
for n in 1 2 3 4; do
    mkdir -p "$work/folder$n/sub"
    printf 'folder %s\n' "$n" >"$work/folder$n/sub/file"
done
rowsbefore=$(catalogue_rows | wc -l)
for n in 1 2 3 4; do
    backup_start "together$n" "$work/folder$n"
    pids+=("$pid")
done
pid=""
ids=()
for n in 1 2 3 4; do
    s=0
    wait "${pids[$((n - 1))]}" || s=$?
    [ "$s" -eq 0 ] || { tail -n 3 "$work/together$n.out" "$work/together$n.err" >&2; casefail "the backup of folder$n gave exit $s"; }
    ids+=("$(ssidof "together$n")")
done
[ "$(printf '%s\n' "${ids[@]}" | grep -c .)" -eq 4 ] && [ "$(printf '%s\n' "${ids[@]}" | sort -u | wc -l)" -eq 4 ] ||
    casefail "the four backups have the ids '${ids[*]}'"
for n in 1 2 3 4; do
    catalogue_rows | grep -qx "$work/folder$n|full|${ids[$((n - 1))]:-none}" ||
        casefail "the catalogue has no row of folder$n's backup ${ids[$((n - 1))]:-}"
done
[ "$(catalogue_rows | wc -l)" -eq $((rowsbefore + 4)) ] || casefail "the four backups did not add four catalogue rows"
for n in 1 2 3 4; do
    restore_compare "$app" "$work/folder$n" "restored-together$n" --backup "${ids[$((n - 1))]}" || true
done

finish "$program: two runs at once end as they should; ids unique"
