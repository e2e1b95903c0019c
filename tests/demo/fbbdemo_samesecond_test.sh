#!/usr/bin/env bash
# fbbdemo_samesecond_test.sh FBBDEMO: changes made in the second a backup
# read the entries are in the next incremental. Times are kept to the
# second, so a change made in that second after the backup read an entry
# can leave the times the backup recorded: two files of the same size and
# modification time made, backed up and swapped by mv, all in one second
# (as quickly as the machine allows), then an incremental. Whether or not
# the second was over by the swap, the incremental reads both files again
# and restores them as they are now (diff, stat, getfacl, getfattr), and an
# unchanged incremental after it (once the clock passed every change) reads
# nothing.
set -euo pipefail
demo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-samesecond.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$(dirname "$0")/fbbdemo_lib.sh"
export HOME="$work/home"
mkdir -p "$HOME"

src="$work/src"
app="$work/app"
for round in 1 2 3; do
    startcase "round $round: two files swapped in the second the backup read them"
    rm -rf "$src" "$app" "$work/tmp"
    mkdir -p "$src"
    # A fresh second: the files, the backup and the swap all in it when the
    # machine is quick enough.
    python3 -c 'import time; time.sleep(1.02 - time.time() % 1)'
    head -c 700 /dev/urandom >"$src/a"
    head -c 700 /dev/urandom >"$src/b"
    touch -d '2020-01-01 00:00:00' "$src/a" "$src/b"
    "$demo" backup "$src" "$app" --temp "$work/tmp" >"$work/full.out" 2>&1 ||
        { tail -n 5 "$work/full.out" >&2; casefail "the full backup failed"; continue; }
    (cd "$src" && mv a x && mv b a && mv x b)
    run incr backup "$src" "$app" --incremental --temp "$work/tmp"
    [ "$status" -eq 0 ] || { tails incr; casefail "the incremental gave exit $status"; continue; }
    grep -q '^files: 2; read 2, reused 0' "$work/incr.out" ||
        casefail "the incremental did not read both swapped files: $(countsof incr)"
    restore_compare "$app" "$src" "restored$round" || true
    run again backup "$src" "$app" --incremental --temp "$work/tmp"
    [ "$status" -eq 0 ] || { tails again; casefail "the unchanged incremental gave exit $status"; continue; }
    grep -q '^files: 2; read 0, reused 2' "$work/again.out" ||
        casefail "the unchanged incremental after it read again: $(countsof again)"
done

finish "changes in the second a backup read the entries are in the next incremental"
