#!/usr/bin/env bash
# fbbdemo_grow_test.sh FBBDEMO: a file that grows while the backup reads it.
# The run is held at its second container write (the appliance stand-in's
# hold rule, so the moment is chosen, not waited for), the file gets more
# bytes, and the run goes on. The backup then lists the file once, at its
# whole size, verifies against the grown folder and restores equal to it;
# an incremental on top of it restores equal too.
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
run list list "$app"
[ "$status" -eq 0 ] || casefail "list gave exit $status"
[ "$(grep -c ' grows$' "$work/list.out")" -eq 1 ] || { cat "$work/list.out" >&2; casefail "the file is not listed once"; }
grep -qE "^f +$(((32 << 20) + 1000000)) .* grows$" "$work/list.out" ||
    { cat "$work/list.out" >&2; casefail "the file is not listed at its grown size"; }
run verify verify "$src" "$app"
[ "$status" -eq 0 ] || { head -n 5 "$work/verify.out" >&2; casefail "verify gave exit $status"; }
restore_compare "$app" "$src" restored-full || true

startcase "an incremental on the backup of the grown file"
printf 'new\n' >"$src/b-new"
run second backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails second; casefail "the incremental gave exit $status"; }
restore_compare "$app" "$src" restored-incremental || true

finish "fbbdemo: a file grown while it was read comes back whole"
