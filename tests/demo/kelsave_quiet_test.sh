#!/usr/bin/env bash
# kelsave_quiet_test.sh KELSAVE KELRECOVER: what a good run by hand says, and
# only that. On a host with no agent bus (no credential store) a clean backup
# of a three-file folder prints no "Unable to" line and says once, in its log
# file alone, that nothing goes to the agent bus; every line it prints is one
# message with the program's prefix (the appliance's banner too); the
# engine's bookkeeping stays in the debug file; the processors it names are
# those it may run on; the platform is the system's own; the summary names
# its transfer figure as the file data it is. kelrecover prints no empty
# trace id and names its log file by one. On a terminal both show one
# progress line, updated in place and cleared before the closing summary;
# without a terminal their output does not change.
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

kelsave_workdir kelsave-quiet
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup
    -h "DFA_SI_ZQ_PASSWORD=$(printf right | base64)")

# run_prog NAME PROGRAM ARGS...: output in $work/NAME.out, status in $status.
run_prog() {
    local name=$1
    shift
    status=0
    (cd "$work" && "$@") >"$work/$name.out" 2>&1 </dev/null || status=$?
}
logfile() { grep -o "Logging to file '[^']*'" "$work/$1.out" | head -n 1 | sed "s/^Logging to file '//; s/'\$//"; }

src="$work/src"
mkdir -p "$src/sub"
echo hello >"$src/readme.txt"
seq 1 20000 >"$src/sub/list.txt"
printf 'x' >"$src/sub/one"

startcase "a good backup by hand prints no agent bus failures, and says once in its log that there is none"
# One processor: the count printed is the affinity mask's, not the host's.
run_prog full taskset -c 0 "$kelsave" "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; casefail "the backup gave exit $status"; }
log=$(logfile full)
[ -s "$log" ] || casefail "no log file"
if grep -n 'Unable to\|Agent Bus\|agent bus' "$work/full.out" >"$work/bad.txt"; then
    cat "$work/bad.txt" >&2
    casefail "the terminal got lines about the agent bus or the settings file that need nothing of the user"
fi
n=$(grep -c 'the run publishes no progress, activity or log details to the Agent Bus' "$log" || true)
[ "$n" = 1 ] || casefail "the log says $n times that no agent bus is configured, not once"
! grep -q 'Unable to send\|Unable to create the progress handle\|Unable to retrieve agent bus' "$log" ||
    casefail "the log holds failures of an agent bus that is not configured"
grep -q 'Unable to access : /opt/quenapps/agentsvc/AddOns/global_config.json' "$log" ||
    casefail "the log does not say that the agent's settings file is missing"

startcase "every line printed is one message with the program's prefix"
# A stamp (after the trace id for a thread's line), or the engine's
# "[trace] kelsave Info <n>:" prefix; nothing else.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z'
if grep -vnE "^$stamp |^\[[^]]*\] $stamp \[[^]]*\] |^\[[^]]*\] kelsave (Info|Warning|Error|Fatal|Notice|Debug)[^<]*<[0-9]+>: " \
    "$work/full.out" >"$work/bad.txt"; then
    cat "$work/bad.txt" >&2
    casefail "lines without the program's prefix"
fi
grep -q 'kelsave Info <[0-9]*>: Connected to data target system: zq1$' "$work/full.out" ||
    casefail "the appliance's banner does not name the system on a line of its own"

startcase "the engine's bookkeeping stays out of the output"
for text in 'nbackdir_manual_unc::childdone' '^statistics to Agent Bus' ': statistics to Agent Bus\.'; do
    ! grep -q "$text" "$work/full.out" || casefail "the output holds '$text'"
done

startcase "the processors, the platform and the trace id are the run's own"
grep -q '(1 CPUs' "$work/full.out" ||
    casefail "run on one processor, the backup says: $(grep -o '([0-9]* CPUs[^)]*)' "$work/full.out")"
# shellcheck disable=SC1091
osid=$(. /etc/os-release && echo "${ID}${VERSION_ID:+-$VERSION_ID}")
grep -q "platform=\"Linux-$osid\"" "$log" ||
    casefail "the log's platform is $(grep -o 'platform="[^"]*"' "$log"), the system is $osid"
! grep -q 'TRACE_ID:;\|TRACE_ID_;' "$work/full.out" || casefail "an empty trace id"

startcase "the summary names its transfer figure as file data"
line=$(grep -E '\]<1> Name: ' "$work/full.out" || true)
sent=$(sed -nE 's/.*, file data transferred: ([0-9]+) bytes, .*/\1/p' <<<"$line")
files=$(find "$src" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
containers=$(find "$work/appliance/zq1/su1" -name '*.ss' -path '*/data_ss/*' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
[ -n "$sent" ] && [ "$sent" -ge "$files" ] && [ "$sent" -le "$containers" ] ||
    casefail "'file data transferred: ${sent:-none}' for $files bytes of files in $containers bytes of containers: $line"

startcase "kelrecover prints no empty trace id and names its log by one"
id=$(sqlite3 "$install/settings/fwdb.rec" "select transactionID from tbl_backups")
for job in "" "-h JOB_ID=j-42"; do
    # shellcheck disable=SC2086
    BXR_MAST=1 run_prog rec "$kelrecover" -S "$id" -d "$work/back${job:+j}" "${recovertarget[@]}" $job
    [ "$status" -eq 0 ] || { tail -n 15 "$work/rec.out" >&2; casefail "the restore ($job) gave exit $status"; }
    ! grep -q 'TRACE_ID:;' "$work/rec.out" || casefail "an empty trace id ($job): $(grep -m1 'TRACE_ID:;' "$work/rec.out")"
    rlog=$(logfile rec)
    case "${rlog##*/}" in
    kelrecover_*_[0-9]*_TRACE_ID_?*.log) ;;
    *) casefail "the log file '$rlog' ($job) is not named by a trace id" ;;
    esac
    diff -r "$src" "$work/back${job:+j}$src" || casefail "the restore ($job) differs"
done

startcase "on a terminal one progress line, updated in place and cleared before the summary"
# shown RAW VERB: every progress line of RAW is erased before the next line
# starts, the first names the entries, bytes and time so far; its count.
shown() {
    python3 - "$1" "$2" <<'PY'
import re, sys
raw, verb = open(sys.argv[1], 'rb').read(), sys.argv[2].encode()
lines = re.findall(rb'\r\x1b\[K' + verb + rb': [^\r\n]*', raw)
if not lines:
    sys.exit("no progress line")
if not re.fullmatch(rb'\r\x1b\[K' + verb + rb': \d+ entries, [\d.]+ (B|KiB|MiB|GiB)( of [\d.]+ \S+ \(\d+%\))?(, [\d.]+ \S+/s)?, \d+:\d\d:\d\d', lines[0]):
    sys.exit("not a progress line: %r" % lines[0])
# A drawn line stays until the next erase: no line end, no other text may follow it first.
for m in re.finditer(rb'\r\x1b\[K' + verb + rb': [^\r\n]*', raw):
    if not raw.startswith(b'\r\x1b[K', m.end()):
        sys.exit("a progress line is not erased before what follows: %r" % raw[m.start():m.end() + 60])
print(len(lines))
PY
}
mkdir -p "$work/big"
for i in $(seq 1 40); do head -c 50000 /dev/urandom >"$work/big/f$i"; done
status=0
(cd "$work" && python3 "$here/../support/ptyrun.py" "$work/tty.raw" "$kelsave" "${target[@]}" "$work/big") || status=$?
[ "$status" -eq 0 ] || casefail "the backup on a terminal gave exit $status"
shown "$work/tty.raw" "Backing up" >/dev/null || casefail "kelsave on a terminal"
bid=$(sqlite3 "$install/settings/fwdb.rec" "select transactionID from tbl_backups where SavesetName = '$work/big'")
grep -aq "Backed up $work/big (full, backup $bid): 40 files, " "$work/tty.raw" || casefail "the summary is missing on the terminal"
status=0
(cd "$work" && BXR_MAST=1 python3 "$here/../support/ptyrun.py" "$work/rtty.raw" "$kelrecover" -S "$bid" -d "$work/bigback" \
    "${recovertarget[@]}") || status=$?
[ "$status" -eq 0 ] || casefail "the restore on a terminal gave exit $status"
shown "$work/rtty.raw" "Recovering" >/dev/null || casefail "kelrecover on a terminal"
grep -aq "Recovered backup $bid into $work/bigback: 40 files, " "$work/rtty.raw" || casefail "the restore's summary is missing on the terminal"
diff -r "$work/big" "$work/bigback$work/big" || casefail "the restore on a terminal differs"
# Without a terminal nothing of it is written.
for out in full rec; do
    ! grep -aqE $'\x1b\\[K|Backing up: |Recovering: ' "$work/$out.out" || casefail "a progress line without a terminal ($out)"
done

finish "a good run says what needs the user and no more"
