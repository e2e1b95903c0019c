#!/usr/bin/env bash
# fbbdemo_signal_test.sh FBBDEMO: SIGINT and SIGTERM at a quarter, half and
# nine tenths of the container writes of a full and of an incremental end the
# run with 172 and 173 and its closing line, and leave no file of the stopped
# run behind; the earlier backup still lists, verifies and restores equal to
# the folder as it was. Then kill -9 at half of a full, which no program can
# catch: the next backup removes what that run left, naming it, and its own
# backup restores equal. Each point is reached by the appliance stand-in
# holding the chosen write until the test lets it go, after the signal was
# taken, so nothing depends on timing.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-signal.XXXXXX")
trap 'kill -9 "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

src="$work/src"
app="$work/appliance"
mkdir -p "$src/data" "$src/small"
fill() {
    for i in $(seq 1 12); do head -c $((2 << 20)) /dev/urandom >"$src/data/f$i"; done
}
fill
printf 'small\n' >"$src/small/one"
ln -s ../small/one "$src/data/link"

# The number of container writes of a full backup, from the stand-in's trace.
ZQPSTUB_TRACE="$work/trace" run first backup "$src" "$app"
[ "$status" -eq 0 ] || { tails first; fail "the first full backup gave exit $status"; }
writes=$(awk '$3 ~ /^zqp_open_file/ && /\.ss / && /access=2/ { for (i = 4; i <= NF; i++) if ($i ~ /^fd=/) fd = $i }
    $3 == "zqp_write" && fd != "" && $4 == fd { n++ } END { print n + 0 }' "$work/trace")
[ "$writes" -ge 8 ] || fail "a full backup made only $writes container writes; the points cannot be told apart"

settle() {
    base=$(ssidof "$1")
    run baselist list "$app"
    [ "$status" -eq 0 ] || fail "the backup $base does not list"
    cp "$work/baselist.out" "$work/base.list"
    rm -rf "$work/base.tree"
    cp -a "$src" "$work/base.tree"
}
settle first

# Every file of the run id: on the appliance, in the stand-in's records, in the agent's cache.
filesof() {
    find "$app/demo" "$app/.zqpstub" "$app/.agent/tmp" -type f \( -name "$1.*" -o -name "$1_*" \) 2>/dev/null
}

# held RULE OPTS...: starts a backup whose container write the rule holds,
# waits until it is held; pid, gate and the output name stopped are set.
held() {
    local rule=$1 n=0
    shift
    # A name of its own each time: an earlier run's gate files are still there.
    gates=$((${gates:-0} + 1))
    gate="$work/gate.$gates"
    ZQPSTUB_FAULTS="zqp_write(*.ss)#$rule=hold:$gate" "$demo" backup "$src" "$app" "$@" \
        >"$work/stopped.out" 2>"$work/stopped.err" &
    pid=$!
    until [ -e "$gate.held" ]; do
        kill -0 "$pid" 2>/dev/null || { tail -n 5 "$work/stopped.out" "$work/stopped.err" >&2; fail "the run ended before write $rule"; }
        n=$((n + 1))
        [ "$n" -lt 20000 ] || fail "the run never reached write $rule"
        sleep 0.01
    done
}

for level in full incremental; do
    for sig in INT TERM; do
        for pct in 25 50 90; do
            startcase "SIG$sig at $pct % of the writes of a $level"
            opt=()
            if [ "$level" = incremental ]; then
                opt=(--incremental)
                fill # all of it to read again
            fi
            held $((writes * pct / 100 > 0 ? writes * pct / 100 : 1)) "${opt[@]}"
            kill -"$sig" "$pid"
            # The frame says it took the signal before the write goes on.
            n=0
            until grep -q '^\*INTERRUPT\*' "$work/stopped.err"; do
                n=$((n + 1))
                [ "$n" -lt 20000 ] || { touch "$gate"; fail "the run never took SIG$sig"; }
                sleep 0.01
            done
            touch "$gate"
            code=0
            wait "$pid" || code=$?
            pid=""
            want=172
            [ "$sig" = INT ] || want=173
            [ "$code" -eq "$want" ] || { tail -n 5 "$work/stopped.out" >&2; casefail "exit $code, want $want"; }
            grep -q "Command failed (.*externally cancelled by $sig signal" "$work/stopped.out" ||
                casefail "no closing line names the $sig signal"
            grep -q "^backup [0-9]* of .*: exit code $want" "$work/stopped.out" || casefail "no summary line with exit code $want"
            id=$(sed -n 's/^backup \([0-9]*\) of .*/\1/p' "$work/stopped.out")
            [ -n "$id" ] || { casefail "the stopped run named no id"; continue; }
            left=$(filesof "$id")
            [ -z "$left" ] || casefail "files of the stopped run $id are left: $left"
            run afterlist list "$app"
            [ "$status" -eq 0 ] && diff "$work/base.list" "$work/afterlist.out" >/dev/null ||
                casefail "the listing after the stop is not that of $base"
            run afterverify verify "$work/base.tree" "$app"
            [ "$status" -eq 0 ] || { head -n 5 "$work/afterverify.out" >&2; casefail "verify of $base after the stop gave exit $status"; }
            restore_compare "$app" "$work/base.tree" restored || true
            # The folder back as the base has it, for the next case.
            rm -rf "$src" && cp -a "$work/base.tree" "$src"
        done
    done
done

startcase "kill -9 at half of the writes of a full, then a backup"
before=$(ls "$app/.agent/ids" | sort)
held $((writes / 2))
kill -9 "$pid"
wait "$pid" || true
pid=""
touch "$gate"
killed=$(sed -n 's/^backup \([0-9]*\) of .*/\1/p' "$work/stopped.out")
[ -z "$killed" ] || casefail "the killed run printed its summary"
killed=$(comm -13 <(printf '%s\n' "$before") <(ls "$app/.agent/ids" | sort))
[ -n "$(filesof "$killed")" ] || casefail "the killed run $killed left nothing to remove; the case proves nothing"
bytes=$(filesof "$killed" | xargs stat -c %s | awk '{ s += $1 } END { print s + 0 }')
run next backup "$src" "$app"
[ "$status" -eq 0 ] || { tails next; casefail "the backup after the kill gave exit $status"; }
grep -q "^removed what run $killed left behind (it never completed): $bytes bytes freed$" "$work/next.out" ||
    { grep '^removed' "$work/next.out" >&2 || true; casefail "the leftovers of $killed ($bytes bytes) were not removed and named"; }
[ -z "$(filesof "$killed")" ] || casefail "files of the killed run $killed are left"
[ "$(grep -c '^removed what' "$work/next.out")" -eq 1 ] || casefail "another run's files were removed too"
run nextverify verify "$src" "$app"
[ "$status" -eq 0 ] || casefail "the backup after the kill does not verify"
restore_compare "$app" "$src" restored-next || true
# Nothing is left to remove, and the complete backups stay whole.
run again backup "$src" "$app" --incremental
[ "$status" -eq 0 ] && ! grep -q '^removed' "$work/again.out" || casefail "a second backup removed something again"
restore_compare "$app" "$src" restored-again || true
restore_compare "$app" "$work/base.tree" restored-base --backup "$base" || true

finish "fbbdemo: INT and TERM stop a run cleanly at any point, and what kill -9 leaves is removed by the next backup"
