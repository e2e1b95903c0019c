#!/usr/bin/env bash
# kelsave_terminal_test.sh KELSAVE KELRECOVER: what a person at a terminal
# reads of kelsave and kelrecover on the defaults. On a pseudo-terminal a good
# run prints its progress line and a closing summary (per asset its path,
# level, backup id, files, bytes, skipped and excluded counts and elapsed
# time, then the log file's path) and none of the engine's information lines,
# which its log file holds; the summary's figures agree with the log's and
# with the folder; a file that cannot be read is told on the terminal and
# counted as skipped; KEL_VERBOSE=1 brings the information lines back as
# before. Through a pipe both programs print what they printed before: the
# information lines and the log's summary, and no closing summary. The backup
# made at the terminal restores equal.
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

kelsave_workdir kelsave-terminal
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

needs_tools python3 capsh sqlite3
kelsave_install
kelsave_appliance_env
# A person at a terminal gives the password by the environment, not as a -h pair of the managing service.
recoverhost=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)

# tty NAME PROGRAM ARGS...: PROGRAM with its output and errors on a
# pseudo-terminal; the bytes in $work/NAME.raw, the lines without the
# progress line's drawing in $work/NAME.out, the exit code in $status.
tty() {
    local name=$1
    shift
    status=0
    (cd "$work" && python3 "$here/../support/ptyrun.py" "$work/$name.raw" "$@" </dev/null) || status=$?
    python3 -c 'import re, sys
data = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n")
open(sys.argv[2], "wb").write(re.sub(rb"\r\x1b\[K(?:(?:Backing up|Recovering): [^\r\n\x1b]*)?", b"", data))' \
        "$work/$name.raw" "$work/$name.out"
    run_sanitizer_check "$name"
}
# The log file a terminal run names last.
ttylog() { sed -n 's/^Log file: //p' "$work/$1.out" | tail -n 1; }
# seconds as the summary prints them.
clock() { printf '%d:%02d:%02d' $(($1 / 3600)) $(($1 / 60 % 60)) $(($1 % 60)); }
info='(kelsave|kelrecover) Info <[0-9]+>: '

src="$work/src"
mkdir -p "$src/sub"
echo hello >"$src/readme.txt"
seq 1 20000 >"$src/sub/list.txt"
printf 'secret\n' >"$src/locked.txt"
files=$(find "$src" -type f | wc -l)
bytes=$(find "$src" -type f -printf '%s\n' | awk '{s += $1} END {print s}')

startcase "a good backup at a terminal: progress, a closing summary that agrees with the log, no information lines"
tty full "$kelsave" "${target[@]}" "$src"
[ "$status" -eq 0 ] || { cat "$work/full.out" >&2; casefail "the backup gave exit $status"; }
grep -aq $'\r\x1b\\[KBacking up: ' "$work/full.raw" || casefail "no progress line on the terminal"
! grep -aqE "$info|Summary: Total assets" "$work/full.out" || { cat "$work/full.out" >&2; casefail "the engine's information lines reached the terminal"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
log=$(ttylog full)
if [ -z "$id" ] || [ ! -s "$log" ]; then
    cat "$work/full.out" >&2
    casefail "no backup id ($id) or no log file ('$log')"
fi
line=$(grep -a "Summary: Total assets: 1, successful: 1" -A 2 "$log" | grep -a "<1> Name: $src, save set ID: $id," || true)
elapsed=$(sed -nE 's/.*, elapsedTime: ([0-9]+) sec\.$/\1/p' <<<"$line")
[ -n "$elapsed" ] || casefail "the log lacks the asset's summary line: $line"
want="Backed up $src (full, backup $id): $files files, $bytes bytes read (106.4 KiB), skipped 0, excluded 0, elapsed $(clock "$elapsed")"
printf '%s\nLog file: %s\n' "$want" "$log" >"$work/full.want"
diff "$work/full.want" "$work/full.out" || casefail "the terminal does not print just the closing summary"
for text in "kelsave Info <0000>: Logging to file '$log'." "kelsave Info <0000>: Initiating full backup for '$src'." \
    "kelsave Info <5314>: Command completed (exit code 0: success)"; do
    grep -aqF "$text" "$log" || casefail "the log lacks '$text'"
done

startcase "a good recover at a terminal: progress, a closing summary, no information lines; the folder comes back equal"
tty rec "$kelrecover" "${recoverhost[@]}" -S "$id" -d "$work/back"
[ "$status" -eq 0 ] || { cat "$work/rec.out" >&2; casefail "the recover gave exit $status"; }
grep -aq $'\r\x1b\\[KRecovering: ' "$work/rec.raw" || casefail "no progress line on the terminal"
! grep -aqE "$info|Recovery statistics" "$work/rec.out" || { cat "$work/rec.out" >&2; casefail "the information lines reached the terminal"; }
rlog=$(ttylog rec)
[ -s "$rlog" ] || casefail "no log file ('$rlog')"
seconds=$(grep -ao 'Total time taken for file-based recovery of all backups: .*' "$rlog" |
    sed -nE 's/.*: ([0-9]+) hours ([0-9]+) minutes ([0-9]+) seconds\.$/\1 \2 \3/p' | awk '{print $1 * 3600 + $2 * 60 + $3}')
[ -n "$seconds" ] || casefail "the log lacks the recovery's total time"
want="Recovered backup $id into $work/back: $files files, $bytes bytes (106.4 KiB), skipped 0, failed 0, elapsed $(clock "$seconds")"
printf '%s\nLog file: %s\n' "$want" "$rlog" >"$work/rec.want"
diff "$work/rec.want" "$work/rec.out" || casefail "the terminal does not print just the closing summary"
grep -aqF "kelrecover Info <0000>: Logging to file '$rlog'." "$rlog" || casefail "the log lacks its information lines"
diff -r --no-dereference "$src" "$work/back$src" || casefail "the recovered folder differs"
# The progress line a complete restore draws last stands at 100 % of what it wrote.
lastline=$(python3 -c 'import re, sys
lines = re.findall(rb"Recovering: [^\r\n\x1b]*", open(sys.argv[1], "rb").read())
print(lines[-1].decode() if lines else "")' "$work/rec.raw")
[[ "$lastline" == *" of 106.4 KiB (100%)"* ]] || casefail "the last progress line of the complete restore: '$lastline'"

startcase "one file recovered at a terminal: the closing line counts it as one file"
printf '%s\n' "$src/readme.txt" >"$work/one.list"
tty one "$kelrecover" "${recoverhost[@]}" -S "$id" -I "$work/one.list" -g -d "$work/one"
[ "$status" -eq 0 ] || { cat "$work/one.out" >&2; casefail "the recover of one file gave exit $status"; }
grep -aqE "^Recovered backup $id into $work/one: 1 file, 6 bytes \([^)]*\), skipped 0, failed 0, elapsed [0-9]+:[0-9]{2}:[0-9]{2}$" "$work/one.out" ||
    { cat "$work/one.out" >&2; casefail "the closing line of one file recovered"; }
cmp "$src/readme.txt" "$work/one/readme.txt" || casefail "the recovered file differs"

startcase "one file recovered at a terminal over one that is there: the closing line names the copy beside it"
echo "mine" >"$work/one/readme.txt"
tty beside "$kelrecover" "${recoverhost[@]}" -S "$id" -I "$work/one.list" -g -d "$work/one"
[ "$status" -eq 0 ] || { cat "$work/beside.out" >&2; casefail "the recover beside a kept file gave exit $status"; }
copies=("$work/one/readme.txt"-*)
[ "${#copies[@]}" -eq 1 ] && [ -f "${copies[0]}" ] || { ls -la "$work/one" >&2; casefail "no one copy beside the kept file"; }
grep -aqF "An entry was there already and is kept: the recovered one is ${copies[0]}." "$work/beside.out" ||
    { cat "$work/beside.out" >&2; casefail "the closing lines do not name the copy recovered beside the kept file"; }
[ "$(cat "$work/one/readme.txt")" = mine ] || casefail "the kept file changed"
cmp "$src/readme.txt" "${copies[0]}" || casefail "the copy beside differs from the backup"

startcase "a folder of one file backed up at a terminal: the closing line counts it as one file"
mkdir -p "$work/single"
echo single >"$work/single/only.txt"
tty single "$kelsave" "${target[@]}" "$work/single"
[ "$status" -eq 0 ] || { cat "$work/single.out" >&2; casefail "the backup of one file gave exit $status"; }
grep -aqE "^Backed up $work/single \(full, backup [0-9]+\): 1 file, 7 bytes read \([^)]*\), skipped 0, excluded 0, elapsed [0-9]+:[0-9]{2}:[0-9]{2}$" "$work/single.out" ||
    { cat "$work/single.out" >&2; casefail "the closing line of one file backed up"; }

startcase "a file that cannot be read: the terminal names it and the summary counts it skipped"
tty locked capsh --drop=cap_dac_override,cap_dac_read_search -- -c \
    "chmod 000 '$src/locked.txt' && $(printf '%q ' "$kelsave" "${target[@]}" "$src")"
chmod 644 "$src/locked.txt"
[ "$status" -ne 0 ] || casefail "a run that skipped a file exited 0"
grep -aqE "kelsave Error <[0-9]+>: <5137>Unable to open '$src/locked.txt' for backup: Permission denied\.$" "$work/locked.out" ||
    { cat "$work/locked.out" >&2; casefail "the terminal does not name the file it could not read"; }
! grep -aqE "$info" "$work/locked.out" || casefail "the engine's information lines reached the terminal"
lid=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src' and transactionID != '$id'")
grep -aqE "^Backed up $src \(full, backup $lid\): $((files - 1)) files, $((bytes - 7)) bytes read \([0-9.]+ KiB\), skipped 1, excluded 0, elapsed [0-9]+:[0-9]{2}:[0-9]{2}$" "$work/locked.out" ||
    { cat "$work/locked.out" >&2; casefail "the summary does not count the skipped file"; }
grep -aq "^Log file: /opt/quenapps/fileward/logs/kelsave_" "$work/locked.out" || casefail "the summary does not name the log"

startcase "KEL_VERBOSE=1 at a terminal prints the information lines as before, and no closing summary"
tty vsave env KEL_VERBOSE=1 "$kelsave" "${target[@]}" "$src"
tty vrec env KEL_VERBOSE=1 "$kelrecover" "${recoverhost[@]}" -S "$id" -d "$work/vback"
for run in vsave vrec; do
    [ "$status" -eq 0 ] || casefail "the $run run gave exit $status"
    grep -aqE "$info""Logging to file '/opt/quenapps/fileward/logs/" "$work/$run.out" || casefail "$run: no information lines"
    ! grep -aqE '^(Backed up|Recovered backup|Log file:) ' "$work/$run.out" || casefail "$run: a closing summary"
done
grep -aq "Summary: Total assets: 1, successful: 1" "$work/vsave.out" || casefail "vsave: no summary of the log"
grep -aq "Recovery statistics: " "$work/vrec.out" || casefail "vrec: no recovery statistics"

startcase "through a pipe both programs print as before: the information lines, no closing summary"
run_prog pipesave "$kelsave" "${target[@]}" "$src"
(cd "$work" && "$kelrecover" "${recoverhost[@]}" -S "$id" -d "$work/pback" 2>&1 | cat) >"$work/piperec.out" || true
for run in pipesave piperec; do
    grep -aqE "$info""Logging to file '/opt/quenapps/fileward/logs/" "$work/$run.out" || casefail "$run: no information lines"
    ! grep -aqE '^(Backed up|Recovered backup|Log file:) ' "$work/$run.out" || casefail "$run: a closing summary"
done
grep -aq "Summary: Total assets: 1, successful: 1" "$work/pipesave.out" || casefail "pipesave: no summary"
grep -aq "Recovery statistics: " "$work/piperec.out" || casefail "piperec: no recovery statistics"
diff -r --no-dereference "$src" "$work/pback$src" || casefail "the folder recovered through a pipe differs"

finish "kelsave terminal: ok"
