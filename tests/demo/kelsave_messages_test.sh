#!/usr/bin/env bash
# kelsave_messages_test.sh KELSAVE KELRECOVER: what a user reads of a clean
# kelsave and kelrecover run on an install folder that holds only the
# appliance library. The programs make their folders (0700) and write the
# log there, with the run's summary; a clean backup prints no warning or
# error, tells once in its log file that no credential store is configured, and its
# catalogue row reaches the appliance's copy; every line of the output is a
# stamped line or an engine line; the summary's number
# and its asset are one line; the times printed agree with the stamps and
# the start and end the same output prints; runs started together get ids
# and file names of their own; the backup comes back whole; a -h password
# pair without the managing service is explained once and never printed; a
# level given by hand is said to be taken only in a managed run; the logs
# name the build's version and hold no critical line of a clean run.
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

kelsave_workdir kelsave-messages
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
# A fresh install: the library alone, none of the folders the programs write to.
rm -rf "$install/logs" "$install/tmp" "$install/settings"
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)

# The log file a run names in its "Logging to file" line.
logfile() { grep -o "Logging to file '[^']*'" "$work/$1.out" | head -n 1 | sed "s/^Logging to file '//; s/'\$//"; }

src="$work/src"
mkdir -p "$src/sub"
echo hello >"$src/readme.txt"
seq 1 20000 >"$src/sub/list.txt"
ln -s readme.txt "$src/latest"

startcase "a run on a fresh install makes its folders and logs its summary there"
run_prog full "$kelsave" "${target[@]}" "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; casefail "the backup gave exit $status"; }
for d in logs tmp settings; do
    [ -d "$install/$d" ] || casefail "no $d folder in the install folder"
    [ "$(stat -c %a "$install/$d")" = 700 ] || casefail "the $d folder is mode $(stat -c %a "$install/$d"), not 700"
done
! grep -q "Cannot create log" "$work/full.out" || casefail "the log could not be created"
log=$(logfile full)
[ -n "$log" ] && [ "${log%/*}" = "$install/logs" ] || casefail "the run logs to '$log', not into $install/logs"
[ -s "$log" ] || casefail "the log $log is missing or empty"
grep -q "Summary: Total assets: 1, successful: 1, unsuccessful: 0" "$log" || casefail "the log lacks the summary"
grep -q "Command completed (exit code 0: success)" "$log" || casefail "the log lacks the end of the run"

startcase "a clean backup prints no warning and its row reaches the appliance's catalogue"
grep -q "Command completed (exit code 0: success)" "$work/full.out" ||
    casefail "the run does not end with a clean 'Command completed': $(grep 'Command completed' "$work/full.out")"
# The agent service's optional settings file is absent here: those two lines are information.
if grep -nE 'Warning|WARNING|Error|ERROR|Unable to|Failed|failed|not in the run' "$work/full.out" |
    grep -vE 'Unable to access ?: /opt/quenapps/agentsvc/AddOns/global_config.json' >"$work/bad.txt"; then
    cat "$work/bad.txt" >&2
    casefail "a clean backup printed warnings or errors"
fi
grep -q 'active container count = -' "$work/full.out" && casefail "the active container count fell below zero"
# Nothing the user must act on: said once, in the log file alone.
[ "$(grep -c 'No credential store is configured' "$work/full.out")" = 0 ] &&
    [ "$(grep -c 'No credential store is configured' "$log")" = 1 ] ||
    casefail "the missing credential store is not said exactly once, in the log file"
remote=$(find "$app/zq1/su1" -name fwdb.rec | head -n 1)
[ -n "$remote" ] || casefail "no catalogue copy on the appliance"
[ "$(sqlite3 "$remote" 'select count(*) from tbl_backups;')" = 1 ] || casefail "the appliance's catalogue lacks the row"

# A line is sound when it opens with a stamp, or is an engine line (its
# trace id, the program, a channel, a message number).
sound_lines() {
    awk -v prog="$2" '
        function one(rest) {
            if (rest ~ /[0-9]+-[0-9]+-[0-9]+T[0-9:]+\.[0-9]+Z/) { print FILENAME ":" FNR ": " $0; bad = 1 }
        }
        /^[0-9]+-[0-9]+-[0-9]+T[0-9:]+\.[0-9]+Z / { sub(/^[^ ]+ /, ""); one($0); next }
        /^\[[^]]*\] [0-9]+-[0-9]+-[0-9]+T[0-9:]+\.[0-9]+Z \[[^]]*\] / { sub(/^[^ ]+ [^ ]+ /, ""); one($0); next }
        $0 ~ "^(\\[[^]]*\\] )?" prog " (Info|Warning|Error|Fatal|Debug|Notice)[^<]*<[0-9]+>: " { next }
        { print FILENAME ":" FNR ": " $0; bad = 1 }
        END { exit bad }' "$1"
}

startcase "every line of the output is one message"
sound_lines "$work/full.out" kelsave >&2 || casefail "kelsave printed lines that are no message of their own"
line=$(grep -E '\]<1> Name: ' "$work/full.out" || true)
[ -n "$line" ] || casefail "the summary's number is not on its asset's line"
printf '%s\n' "$line" | grep -qE '^[0-9]{4}-.*Z \[[^]]*\]<1> Name: '"$src"', save set ID: ' ||
    casefail "the summary line is not one stamped line: $line"

startcase "the summary's times are the measured ones"
cum=$(printf '%s\n' "$line" | grep -oE 'duration\(cumulative\): [0-9.]+ sec' | grep -oE '[0-9.]+' || true)
elapsed=$(printf '%s\n' "$line" | grep -oE 'elapsedTime: [0-9]+ sec' | grep -oE '[0-9]+' || true)
[ -n "$cum" ] && [ -n "$elapsed" ] || casefail "the summary lacks its times: $line"
# Data were written, so their write time is not nothing, and it lies within the run.
awk -v c="$cum" -v e="$elapsed" 'BEGIN { exit !(c > 0 && c <= e + 1) }' ||
    casefail "duration(cumulative) $cum sec beside elapsedTime $elapsed sec"

startcase "the full backup comes back whole with kelrecover"
id=$(sqlite3 "$install/settings/fwdb.rec" "select transactionID from tbl_backups")
pw=$(printf right | base64)
BXR_MAST=1 run_prog rec1 "$kelrecover" -S "$id" -d "$work/back1" "${recovertarget[@]}" -h "DFA_SI_ZQ_PASSWORD=$pw"
[ "$status" -eq 0 ] || { tail -n 15 "$work/rec1.out" >&2; casefail "the restore gave exit $status"; }
diff -r --no-dereference "$src" "$work/back1$src" || casefail "the restored folder differs"
[ "$(readlink "$work/back1$src/latest")" = readme.txt ] || casefail "the link is not restored"
sound_lines "$work/rec1.out" kelrecover >&2 || casefail "kelrecover printed lines that are no message of their own"
if grep -nE 'Warning|Error|ERROR|Unable to' "$work/rec1.out" >"$work/bad.txt"; then
    cat "$work/bad.txt" >&2
    casefail "a clean restore printed warnings or errors"
fi
rlog=$(logfile rec1)
[ "${rlog%/*}" = "$install/logs" ] && [ -s "$rlog" ] || casefail "kelrecover's log '$rlog' is not in $install/logs"
grep -q "Recovery statistics: Start time: " "$rlog" || casefail "kelrecover's log lacks its statistics"

startcase "kelrecover's times agree with what it prints beside them"
# The total is measured from before the validation line to before the
# completion line: it lies between the span of the stamps of the validation
# and the "finished" lines and that of the last stamped line before the
# validation and the completion line; in whole clock seconds, within a
# second of them, and one second at least (a run of no measurable time
# counts as one).
bounds=$(awk -v id="$id" '
    function ms(line,   t, v) {
        t = substr(line, 12, 12)
        v = ((substr(t, 1, 2) * 60 + substr(t, 4, 2)) * 60 + substr(t, 7, 2)) * 1000 + substr(t, 10, 3)
        if (first == "") first = v
        return v < first ? v + 86400000 : v # a run over midnight
    }
    /^[0-9]+-[0-9]+-[0-9]+T/ {
        if (index($0, "File-level recovery validation: the recovery of file-based backup \x27" id "\x27"))
            { valid = ms($0); before = last }
        else if (index($0, "File-level recovery is finished: the recovery of file-based backup \x27" id "\x27"))
            finished = ms($0)
        else if (index($0, "The completion time of file-based recovery for backup \x27" id "\x27"))
            completed = ms($0)
        last = ms($0)
    }
    END { if (valid && finished && completed && before) print finished - valid, completed - before }' \
    "$work/rec1.out")
total=$(grep -oE 'Total time taken for file-based recovery of all backups: [0-9]+ hours [0-9]+ minutes [0-9]+ seconds' \
    "$work/rec1.out" | head -n 1 || true)
if [ -z "$bounds" ] || [ -z "$total" ]; then
    casefail "the restore does not print its times"
else
    read -r low high <<<"$bounds"
    read -r h m s <<<"$(printf '%s\n' "$total" | grep -oE '[0-9]+' | tr '\n' ' ')"
    said=$(((10#$h * 3600 + 10#$m * 60 + 10#$s) * 1000))
    ceiling=$((high + 1000 > 1000 ? high + 1000 : 1000))
    [ "$said" -ge 1000 ] && [ "$said" -ge $((low - 1000)) ] && [ "$said" -le "$ceiling" ] ||
        casefail "'$total' for a restore measured between $low and $high ms by its own stamps"
fi
stats=$(grep -oE 'Recovery statistics: Start time: [0-9]+, duration: [0-9]+, end time: [0-9]+' "$work/rec1.out")
read -r st du en <<<"$(printf '%s\n' "$stats" | grep -oE '[0-9]+' | tr '\n' ' ')"
# The duration is the total printed, never a second figure of its own.
[ -n "${said:-}" ] && [ "$((du * 1000))" -eq "$said" ] && [ "$du" -le $((en - st + 1)) ] ||
    casefail "'$stats': the duration is not the total printed ('$total') or exceeds the end minus the start"

startcase "runs of the same moment get ids and file names of their own"
# Two backups of two folders and two restores, each pair started together:
# ids made of the clock's second alone would be the same.
src2="$work/src2"
mkdir -p "$src2"
echo other >"$src2/other.txt"
# bg NAME PROGRAM ARGS...: run_prog in the background, its status in $work/NAME.status.
bg() {
    local name=$1
    shift
    (
        run_prog "$name" "$@"
        echo "$status" >"$work/$name.status"
    ) &
}
bg full2 "$kelsave" "${target[@]}" "$src"
bg full3 "$kelsave" "${target[@]}" "$src2"
wait
id2=$(sqlite3 "$install/settings/fwdb.rec" "select transactionID from tbl_backups where SavesetName = '$src' order by transactionID desc limit 1")
id3=$(sqlite3 "$install/settings/fwdb.rec" "select transactionID from tbl_backups where SavesetName = '$src2'")
export BXR_MAST=1
bg rec2 "$kelrecover" -S "$id2" -d "$work/back2" "${recovertarget[@]}" -h "DFA_SI_ZQ_PASSWORD=$pw"
bg rec3 "$kelrecover" -S "$id3" -d "$work/back3" "${recovertarget[@]}" -h "DFA_SI_ZQ_PASSWORD=$pw"
wait
unset BXR_MAST
for r in full2 full3 rec2 rec3; do
    ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$r.out" || casefail "a sanitizer reported a fault in $r"
    [ "$(cat "$work/$r.status" 2>/dev/null)" = 0 ] ||
        { tail -n 5 "$work/$r.out" >&2; casefail "run $r gave exit $(cat "$work/$r.status" 2>/dev/null)"; }
done
trace() { grep -oE 'TRACE_ID_[0-9a-f]+' "$work/$1.out" | head -n 1 || true; }
job() { grep -oE 'JOB_ID:[0-9a-f]+' "$work/$1.out" | head -n 1 || true; }
[ "$(for r in full full2 full3; do trace $r; done | sort -u | grep -c .)" = 3 ] ||
    casefail "backups share trace ids: $(trace full) $(trace full2) $(trace full3)"
[ "$(for r in rec1 rec2 rec3; do job $r; done | sort -u | grep -c .)" = 3 ] ||
    casefail "restores share job ids: $(job rec1) $(job rec2) $(job rec3)"
[ "$(for r in full full2 full3 rec1 rec2 rec3; do logfile $r; done | sort -u | grep -c .)" = 6 ] ||
    casefail "runs share log files"
for r in full full2 full3 rec1 rec2 rec3; do
    [ -s "$(logfile $r)" ] || casefail "the log of $r is missing"
done
[ "$(grep -c 'Summary: Total assets: 1, successful: 1' "$(logfile full2)")" = 1 ] ||
    casefail "a backup's log holds another run's summary"
# The statistics file is the managing service's, named by the job it gives:
# restores by hand leave none.
[ "$(find "$install/tmp" -maxdepth 1 -name 'recovery_stats_*.json' | wc -l)" -eq 0 ] ||
    casefail "restores by hand left statistics files in the install's tmp folder"
diff -r --no-dereference "$src" "$work/back2$src" || casefail "the second backup's restore differs"
diff -r --no-dereference "$src2" "$work/back3$src2" || casefail "the third backup's restore differs"

startcase "a -h password pair without the managing service is explained once"
run_prog nomast "$kelrecover" -S "$id" -d "$work/back4" "${recovertarget[@]}" -h "DFA_SI_ZQ_PASSWORD=$pw"
[ "$(grep -c 'DFA_SI_ZQ_PASSWORD pair is taken in Base64 only in a run the managing service starts' \
    "$work/nomast.out")" = 1 ] || { cat "$work/nomast.out" >&2; casefail "the pair's meaning is not said once"; }
grep -q 'credential store' "$work/nomast.out" || casefail "the line does not say where the password comes from"
! grep -qF -- "$pw" "$work/nomast.out" || casefail "the password pair's value was printed"

startcase "a level asked for by hand is said in one line to be taken only in a managed run"
run_prog incr "$kelsave" "${target[@]}" -l incr "$src"
[ "$status" -eq 0 ] || { tail -n 15 "$work/incr.out" >&2; casefail "the backup gave exit $status"; }
[ "$(grep -cF "the level given ('incr') is taken only in a run the managing service starts (BXR_MAST set), and this run is a full backup." "$work/incr.out")" = 1 ] ||
    { grep -F -- '-l' "$work/incr.out" >&2; casefail "the run does not say once that the level is not taken and the run is a full"; }
grep -q "save set ID: [0-9]*, level: full," "$work/incr.out" || casefail "the run by hand was no full"

startcase "the logs name the build's version and log no line of the clean runs above as critical"
version=$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
for r in full rec1 incr; do
    l=$(logfile $r)
    [ "$(grep -o 'version="[^"]*"' "$l" | sort -u)" = "version=\"$version\"" ] ||
        casefail "the log of $r names '$(grep -o 'version="[^"]*"' "$l" | sort -u | xargs)', not version $version"
    grep -F "[$version " "$l" | grep -q "START" || casefail "the log of $r does not start with the version $version"
    ! grep -F ' critical ' "$l" || casefail "the clean run $r logged a line as critical"
done

finish "all message checks passed"
