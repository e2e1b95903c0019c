#!/usr/bin/env bash
# kelsave_signal_test.sh KELSAVE FBBDEMO: a backup stopped by SIGINT or SIGTERM
# ends with the engine's code as its exit status, 172 or 173 (the code its
# closing line prints as 10022 or 10023, "externally cancelled by INT signal"
# or "by TERM signal"), counts the asset cancelled, leaves no catalogue row and
# no container behind; the next backup of the folder is complete and restores
# equal to it. The stand-in holds the run's first container write until the
# engine has taken the signal, so nothing hangs on timing.
set -euo pipefail
kelsave=$1
fbbdemo=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-signal
failed=0
fail() { echo "FAILED: $*" >&2; exit 1; }
casefail() { echo "FAILED ($case): $*" >&2; failed=1; }

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
src="$work/src"
mkdir -p "$src/sub"
printf 'hello\n' >"$src/readme.txt"
# Data enough that the container is written to while the folder is read, long before the commit.
for k in 1 2 3 4 5 6 7 8; do head -c 1048576 /dev/urandom >"$src/sub/data$k"; done

rows() { [ -f "$catalogue" ] && sqlite3 "$catalogue" 'select count(*) from tbl_backups' || echo 0; }
containers() { find "$app/zq1/su1" -name '*.ss' -type f -size +0 | wc -l; }

# signal, the engine's exit code, its closing line's code, the signal's name there
for row in "INT 172 10022 INT" "TERM 173 10023 TERM"; do
    read -r sig code printed name <<<"$row"
    case="SIG$sig"
    gate="$work/gate.$sig"
    (cd "$work" && ZQPSTUB_FAULTS="zqp_write(*.ss)#1=hold:$gate" exec "$kelsave" "${target[@]}" "$src") \
        >"$work/$sig.out" 2>&1 &
    pid=$!
    n=0
    until [ -e "$gate.held" ]; do
        kill -0 "$pid" 2>/dev/null || { tail -n 15 "$work/$sig.out" >&2; fail "kelsave ended before its first write"; }
        n=$((n + 1))
        [ "$n" -lt 30000 ] || fail "kelsave never reached its first write"
        sleep 0.01
    done
    kill -"$sig" "$pid"
    # The write goes on only once the engine has taken the signal.
    n=0
    until grep -q '^\*INTERRUPT\*' "$work/$sig.out"; do
        kill -0 "$pid" 2>/dev/null || break
        n=$((n + 1))
        [ "$n" -lt 30000 ] || fail "the engine never took SIG$sig"
        sleep 0.01
    done
    touch "$gate"
    status=0
    wait "$pid" || status=$?
    pid=""
    [ "$status" -eq "$code" ] || { tail -n 15 "$work/$sig.out" >&2; casefail "exit $status, not $code"; }
    grep -q "Command failed (.*exit code $printed: externally cancelled by $name signal" "$work/$sig.out" ||
        casefail "no closing line with exit code $printed: $(grep -o 'Command .*' "$work/$sig.out" | tail -n 1)"
    grep -q 'Summary: Total assets: 1, successful: 0, unsuccessful: 0, invalid: 0, canceled: 1\.' "$work/$sig.out" ||
        casefail "the summary does not count one cancelled asset: $(grep -o 'Summary: .*' "$work/$sig.out")"
    [ "$(rows)" = 0 ] || casefail "the stopped run left a catalogue row"
    [ "$(containers)" = 0 ] || casefail "the stopped run left a container"
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$sig.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$sig.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault"
    fi
done

# After both: a backup that completes, and its restore equals the folder.
case="after the stopped runs"
status=0
(cd "$work" && exec "$kelsave" "${target[@]}" "$src") >"$work/full.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 15 "$work/full.out" >&2; fail "the backup after the stopped runs gave exit $status"; }
[ "$(rows)" = 1 ] || casefail "the catalogue holds $(rows) rows after one complete backup"
client=$(find "$app/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
client=${client#"$app/zq1/su1/"}
status=0
"$fbbdemo" restore "$app/zq1" "$work/back" --catalogue "$catalogue" --unit su1 --client "$client" \
    >"$work/restore.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 15 "$work/restore.out" >&2; casefail "the restore gave exit $status"; }
diff -r --no-dereference "$src" "$work/back" || casefail "the restored folder differs from the source"

[ "$failed" -eq 0 ] || exit 1
echo "SIGINT and SIGTERM end kelsave with 172 and 173, nothing left behind; the next backup restores equal"
