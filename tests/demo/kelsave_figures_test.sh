#!/usr/bin/env bash
# kelsave_figures_test.sh KELSAVE KELRECOVER: the figures a run by hand shows
# are true. On a terminal the last progress line of a full backup names the
# bytes read from the source, that of an unchanged incremental the same
# entries and no bytes, and the last of its restore the bytes written
# to the destination, each counted once (within the unit's rounding). Backups
# in quick succession, whose save set ids are moved on past seconds already
# taken, leave catalogue rows and responses that never end before they start.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-figures
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# lastfigure RAW VERB BYTES: the byte figure of RAW's last progress line of
# VERB is BYTES within half the last digit of its unit; prints the line.
lastfigure() {
    python3 - "$@" <<'PY'
import re, sys
raw, verb, want = open(sys.argv[1], 'rb').read(), sys.argv[2].encode(), int(sys.argv[3])
lines = re.findall(rb'\r\x1b\[K' + verb + rb': \d+ entries, ([\d.]+) (B|KiB|MiB|GiB)', raw)
if not lines:
    sys.exit("no progress line")
figure, unit = lines[-1]
scale = {b'B': 1, b'KiB': 1024, b'MiB': 1024 ** 2, b'GiB': 1024 ** 3}[unit]
slack = 0.5 if unit == b'B' else 0.05 * scale
shown = float(figure) * scale
print("%s %s" % (figure.decode(), unit.decode()))
if abs(shown - want) > slack:
    sys.exit("the last line says %s %s, the run moved %d bytes" % (figure.decode(), unit.decode(), want))
PY
}

src="$work/src"
mkdir -p "$src/sub"
head -c 2000000 /dev/urandom >"$src/big"
head -c 700000 /dev/urandom >"$src/sub/middle"
seq 1 20000 >"$src/sub/list.txt"
echo hello >"$src/readme.txt"
size=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

startcase "a full backup on a terminal ends at the bytes it read"
status=0
before_backup "$src"
(cd "$work" && python3 "$here/../support/ptyrun.py" "$work/full.raw" "$kelsave" "${target[@]}" "$src") || status=$?
[ "$status" -eq 0 ] || { tail -c 2000 "$work/full.raw" >&2; casefail "the backup gave exit $status"; }
shown=$(lastfigure "$work/full.raw" "Backing up" "$size") || casefail "kelsave's figure ($shown) for $size bytes"

startcase "its restore on a terminal ends at the bytes it wrote"
bid=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
status=0
(cd "$work" && BXR_MAST=1 python3 "$here/../support/ptyrun.py" "$work/rec.raw" "$kelrecover" -S "$bid" -d "$work/back" \
    "${recovertarget[@]}") || status=$?
[ "$status" -eq 0 ] || { tail -c 2000 "$work/rec.raw" >&2; casefail "the restore gave exit $status"; }
diff -r "$src" "$work/back$src" || casefail "the restore differs"
written=$(find "$work/back$src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
[ "$written" -eq "$size" ] || casefail "the restore wrote $written bytes of $size"
shown=$(lastfigure "$work/rec.raw" "Recovering" "$written") || casefail "kelrecover's figure ($shown) for $written bytes"

startcase "an unchanged incremental on a terminal ends at the entries of the full, none of them read"
# Its files are settled from the previous backup without being read: each
# still counts as an entry done.
status=0
before_backup "$src"
(cd "$work" && BXR_MAST=1 python3 "$here/../support/ptyrun.py" "$work/incr.raw" "$kelsave" "${target[@]}" -l incr "$src") ||
    status=$?
[ "$status" -eq 0 ] || { tail -c 2000 "$work/incr.raw" >&2; casefail "the incremental gave exit $status"; }
python3 - "$work/full.raw" "$work/incr.raw" <<'PY' || casefail "the incremental's last progress line"
import re, sys
def last(path):
    lines = re.findall(rb'\r\x1b\[KBacking up: (\d+) entries, ([\d.]+) (B|KiB|MiB|GiB)', open(path, 'rb').read())
    if not lines:
        sys.exit("no progress line in " + path)
    return lines[-1]
full, incr = last(sys.argv[1]), last(sys.argv[2])
if incr[0] != full[0] or float(incr[1]) != 0:
    sys.exit("the full ends at %s entries, the incremental at %s entries and %s %s read" %
             (full[0].decode(), incr[0].decode(), incr[1].decode(), incr[2].decode()))
PY

startcase "backups in quick succession end no earlier than they start, in the catalogue and their responses"
# Several assets of one work order and runs back to back take save set ids
# second after second, ahead of the clock.
order="$work/order.json"
assets=()
{
    printf '{"version": "1.0", "container": ['
    for i in 1 2 3 4 5 6; do
        mkdir -p "$work/q$i"
        printf 'asset %s\n' "$i" >"$work/q$i/file"
        assets+=("$work/q$i")
        [ "$i" -gt 1 ] && printf ', '
        printf '{"containerName": "c%s", "assetName": "%s", "naturalId": "n%s", "ssid": "", "taskId": "t%s", ' \
            "$i" "$work/q$i" "$i" "$i"
        printf '"sizeInBytes": "100", "mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "true"}'
    done
    printf ']}'
} >"$order"
for run in 1 2 3; do
    run_prog "order$run" "$kelsave" -I "$order" "${target[@]}" "${assets[@]}"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/order$run.out" >&2; casefail "work order run $run gave exit $status"; }
    response="$work/order_response.json"
    [ -f "$response" ] || { casefail "no response of run $run"; continue; }
    jq -r '.. | objects | select(has("startTime") and has("endTime")) | "\(.startTime) \(.endTime)"' "$response" \
        >"$work/times$run"
    [ "$(wc -l <"$work/times$run")" -ge 6 ] || casefail "response $run names $(wc -l <"$work/times$run") backups with times, not 6: $(cat "$response")"
    while read -r start end; do
        [ -n "$start" ] && [ -n "$end" ] && [ "$start" -le "$end" ] ||
            casefail "response $run: a backup starts at '$start' and ends at '$end'"
    done <"$work/times$run"
    mv "$response" "$work/response$run.json"
done
n=$(sqlite3 "$catalogue" 'select count(*) from tbl_backups')
[ "$n" -ge 19 ] || casefail "the catalogue holds $n rows, not 19"
bad=$(sqlite3 "$catalogue" 'select transactionID, startTime, endTime from tbl_backups where not (startTime <= endTime)')
[ -z "$bad" ] || casefail "catalogue rows that end before they start (id|start|end): $(echo "$bad" | tr '\n' ' ')"
# Every row's start stays its id: a delete names a backup by it.
[ -z "$(sqlite3 "$catalogue" 'select 1 from tbl_backups where startTime != transactionID')" ] ||
    casefail "a row's start is not its id"

finish "the figures of a run are the run's"
