#!/usr/bin/env bash
# fbbdemo_concurrent_test.sh FBBDEMO: two runs at once. A second backup of a
# folder whose backup is running (a full, then an incremental) is refused at
# once with a message naming the running one (however the folder is spelt),
# and takes no save set id; the
# running one, held stopped meanwhile so that the overlap is certain, then
# ends well and restores equal to the folder. Four backups of different
# folders started together (they share the host's catalogue) all succeed with
# different save set ids, and each restores equal to its folder.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-concurrent.XXXXXX")
trap 'kill -9 "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
fill() {
    for i in $(seq 1 16); do head -c $((4 << 20)) /dev/urandom >"$src/f$i"; done
}
mkdir -p "$src"
fill

# overlap FOLDER OPTIONS...: starts a backup of src, stops it once its
# container is begun, runs a second backup of the same folder (spelt FOLDER),
# lets the first go on.
overlap() {
    local second=$1 ids
    shift
    ids=$(ls "$app/.agent/ids" 2>/dev/null | sort || true)
    "$demo" backup "$src" "$app" "$@" >"$work/first.out" 2>&1 &
    pid=$!
    local id=""
    while kill -0 "$pid" 2>/dev/null; do
        [ -n "$id" ] || id=$(comm -13 <(printf '%s\n' "$ids") <(ls "$app/.agent/ids" 2>/dev/null | sort) | head -n 1)
        if [ -n "$id" ] && [ -n "$(find "$app/demo" -name "*$id*.ss*" -print -quit 2>/dev/null)" ]; then
            kill -STOP "$pid"
            break
        fi
        sleep 0.01
    done
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        casefail "the first run ended before its container was begun"
        return
    fi
    local before
    before=$(ls "$app/.agent/ids" | sort)
    run second backup "$second" "$app" "$@"
    kill -CONT "$pid"
    [ "$status" -eq 2 ] || { tails second; casefail "the second run gave exit $status, not 2"; }
    grep -q "a backup of '$second' is running on this appliance already (save set $id, process $pid)" "$work/second.err" ||
        { tails second; casefail "the refusal does not name the running backup $id of process $pid"; }
    [ "$(ls "$app/.agent/ids" | sort)" = "$before" ] || casefail "the refused run reserved a save set id"
    local first=0
    wait "$pid" || first=$?
    pid=""
    [ "$first" -eq 0 ] || { tail -n 3 "$work/first.out" >&2; casefail "the first run gave exit $first"; }
    grep -q "^backup $id of " "$work/first.out" || casefail "the first run did not run as $id"
    run list list "$app"
    [ "$status" -eq 0 ] || casefail "list gave exit $status"
    run verify verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 5 "$work/verify.out" >&2; casefail "verify gave exit $status"; }
    restore_compare "$app" "$src" "restored-$id" || true
}

startcase "a second full while a full runs"
overlap "$src"
startcase "a second incremental, through a link to the folder, while an incremental runs"
ln -s src "$work/srclink"
fill
overlap "$work/srclink" --incremental

startcase "four folders backed up at once"
pids=()
for n in 1 2 3 4; do
    mkdir -p "$work/folder$n/sub"
    printf 'folder %s\n' "$n" >"$work/folder$n/sub/file"
done
for n in 1 2 3 4; do
    "$demo" backup "$work/folder$n" "$app" >"$work/together$n.out" 2>&1 &
    pids+=($!)
done
ids=()
for n in 1 2 3 4; do
    s=0
    wait "${pids[$((n - 1))]}" || s=$?
    [ "$s" -eq 0 ] || { tail -n 3 "$work/together$n.out" >&2; casefail "the backup of folder$n gave exit $s"; }
    ids+=("$(ssidof "together$n")")
done
[ "$(printf '%s\n' "${ids[@]}" | grep -c .)" -eq 4 ] && [ "$(printf '%s\n' "${ids[@]}" | sort -u | wc -l)" -eq 4 ] ||
    casefail "the four backups have the ids '${ids[*]}'"
for n in 1 2 3 4; do
    restore_compare "$app" "$work/folder$n" "restored-together$n" --backup "${ids[$((n - 1))]}" || true
done

finish "fbbdemo: one run per folder at a time, the second refused naming the first; ids unique"
