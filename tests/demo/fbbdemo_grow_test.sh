#!/usr/bin/env bash
# fbbdemo_grow_test.sh FBBDEMO: a file that grows while the backup reads it.
# The run is held at its second container write (the appliance stand-in's
# hold rule, so the moment is chosen, not waited for), the file gets more
# bytes, and the run goes on. The file is read up to the size the walk listed
# (a writer that never stops would keep the read going until the disk is
# full): the run names it as changed while it was read, the backup lists it
# once at that size and restores its first bytes, the other file equal; an
# incremental on top of it reads it again and restores equal to the folder.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-grow.XXXXXX")
trap 'touch "$work/go"; kill -9 "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
mkdir -p "$src"
head -c 300000 /dev/urandom >"$src/a-small"
head -c $((32 << 20)) /dev/urandom >"$src/grows"

startcase "a file that grows during its backup"
ZQPSTUB_FAULTS="zqp_write(*.ss)#2=hold:$work/go" "$demo" backup "$src" "$app" >"$work/first.out" 2>&1 &
pid=$!
until [ -e "$work/go.held" ]; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/first.out" >&2; fail "the run ended before it was held"; }
    sleep 0.05
done
# The backup keeps the times the walk saw; the growth keeps them too, so
# that the comparison below is of the data (a second may pass meanwhile).
touch -r "$src/grows" "$work/times"
head -c 1000000 /dev/urandom >>"$src/grows"
touch -r "$work/times" "$src/grows"
touch "$work/go"
s=0
wait "$pid" || s=$?
pid=""
[ "$s" -eq 0 ] || { tail -n 5 "$work/first.out" >&2; casefail "the backup gave exit $s"; }
grep -qF "'$src/grows' changed while it was read: it grew past the $((32 << 20)) bytes it was listed with" \
    "$work/first.out" || casefail "the run does not name the file as changed while it was read"
run list list "$app"
[ "$status" -eq 0 ] || casefail "list gave exit $status"
[ "$(grep -c ' grows$' "$work/list.out")" -eq 1 ] || { cat "$work/list.out" >&2; casefail "the file is not listed once"; }
grep -qE "^f +$((32 << 20)) .* grows$" "$work/list.out" ||
    { cat "$work/list.out" >&2; casefail "the file is not listed at the size the walk saw"; }
rm -rf "$work/restored-full"
run restored-full restore "$app" "$work/restored-full"
[ "$status" -eq 0 ] || { tails restored-full; casefail "the restore gave exit $status"; }
[ "$(stat -c %s "$work/restored-full/grows" 2>/dev/null)" = $((32 << 20)) ] ||
    casefail "the restored file is not of the size the walk saw"
cmp -s -n $((32 << 20)) "$src/grows" "$work/restored-full/grows" || casefail "the restored file is not the file's first bytes"
cmp -s "$src/a-small" "$work/restored-full/a-small" || casefail "the other file did not come back equal"

startcase "an incremental on the backup of the grown file"
printf 'new\n' >"$src/b-new"
run second backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails second; casefail "the incremental gave exit $status"; }
restore_compare "$app" "$src" restored-incremental || true

finish "fbbdemo: a file grown while it was read is read as listed and named"
