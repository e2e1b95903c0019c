#!/usr/bin/env bash
# fbbdemo_grow_test.sh FBBDEMO: a file that grows while the backup reads it.
# The run is held at its second container write (the appliance stand-in's
# hold rule, so the moment is chosen, not waited for), the file gets more
# bytes, and the run goes on. The backup then lists the file once, at its
# whole size, verifies against the grown folder and restores equal to it;
# an incremental on top of it restores equal too. Damage in the part
# continued after the growth is found by the file's content hash.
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

# Damage only the continued part of the grown file, in a way the lane
# checksums cannot see (the same change to two bytes four apart): the
# file's content hash covers its continued part too, so the restore
# refuses the backup, and --skip-damaged leaves just that file out.
startcase "damage in the continued part of the grown file"
rm -rf "$work/damaged" && cp -a "$app" "$work/damaged"
container=$(find "$work/damaged/demo" -name '*.ss' | head -n 1)
dd if="$src/grows" of="$work/needle" bs=64 skip=$((((32 << 20) + 4096) / 64)) count=1 status=none
# The container's bytes as the stand-in reads them, changed where it stores them (its zqpstub tool).
python3 - "$container" "$work/needle" "$(dirname "$demo")/../platform/zqpstub" <<'PY' ||
import subprocess, sys
path, needle, tool = sys.argv[1], open(sys.argv[2], 'rb').read(), sys.argv[3]
data = subprocess.run([tool, 'cat', path], check=True, stdout=subprocess.PIPE).stdout
at = data.find(needle)
if at < 0 or data.find(needle, at + 1) >= 0:
    sys.exit(1)
for i in (8, 12):
    subprocess.run([tool, 'xor', path, str(at + i), '1', '0x5a'], check=True)
PY
    casefail "the continued part was not found in the container"
rm -rf "$work/refused"
run refused restore "$work/damaged" "$work/refused"
[ "$status" -eq 2 ] || casefail "a restore of the damaged backup gave exit $status, want 2"
grep -q "data of 'grows' does not match its recorded hash" "$work/refused.err" ||
    { tails refused; casefail "the refusal does not name the grown file"; }
[ ! -e "$work/refused" ] || casefail "the refused restore made its destination"
rm -rf "$work/skipped"
run skipped restore "$work/damaged" "$work/skipped" --skip-damaged
[ "$status" -eq 1 ] || { tails skipped; casefail "restore --skip-damaged gave exit $status, want 1"; }
[ ! -e "$work/skipped/grows" ] || casefail "the damaged file was restored"
cmp -s "$src/a-small" "$work/skipped/a-small" || casefail "the other file did not come back equal"

startcase "an incremental on the backup of the grown file"
printf 'new\n' >"$src/b-new"
run second backup "$src" "$app" --incremental
[ "$status" -eq 0 ] || { tails second; casefail "the incremental gave exit $status"; }
restore_compare "$app" "$src" restored-incremental || true

finish "fbbdemo: a file grown while it was read comes back whole"
