#!/usr/bin/env bash
# fbbdemo_cli_test.sh FBBDEMO: what the demo does with arguments it cannot
# use. Each case of the table ends with one clear line and exit 2 (help: the
# usage on standard output and 0), never an abort, and leaves nothing behind:
# the appliance folder it was given is not made. A subfolder the user cannot
# read does not crash the backup, and the run does not call itself a success.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
# shellcheck source=reachable_lib.sh
source "$here/reachable_lib.sh"

src="$work/src"
mkdir -p "$src/sub"
printf 'data\n' >"$src/sub/file"
printf 'not a folder\n' >"$work/afile"
app="$work/appliance"

# name | arguments (expanded by the shell) | status | stream | text it must hold
cases=(
    "missing source|backup '$work/nosuch' '$app'|2|err|nosuch.*No such file or directory"
    "empty source|backup '' '$app'|2|err|must be named"
    "source is a file|backup '$work/afile' '$app'|2|err|afile' is not a folder"
    "appliance is a file|backup '$src' '$work/afile'|2|err|afile' is not a folder"
    "appliance cannot be made|backup '$src' '$work/afile/below'|2|err|afile/below.*Not a directory"
    "container size not a number|backup '$src' '$app' --container-gb abc|2|err|--container-gb takes a whole number.*'abc'"
    "container size negative|backup '$src' '$app' --container-gb -1|2|err|--container-gb takes a whole number.*'-1'"
    "container size zero|backup '$src' '$app' --container-gb 0|2|err|--container-gb takes a whole number.*'0'"
    "container size too large|backup '$src' '$app' --container-gb 99999999999999999999|2|err|--container-gb takes a whole number"
    "container size missing|backup '$src' '$app' --container-gb|2|err|^usage: fbbdemo backup"
    "unknown option|backup '$src' '$app' --fast|2|err|^usage: fbbdemo backup"
    "temporary folder is a file|backup '$src' '$app' --temp '$work/afile'|2|err|temporary folder '.*afile' is not a folder"
    "temporary folder missing|backup '$src' '$app' --temp|2|err|^usage: fbbdemo backup"
    "temporary folder empty|backup '$src' '$app' --temp ''|2|err|^usage: fbbdemo backup"
    "incremental without a full|backup '$src' '$app' --incremental|2|err|no earlier backup for an incremental"
    "no command|backup|2|err|^usage: fbbdemo backup"
    "unknown command|copy '$src' '$app'|2|err|^usage: fbbdemo backup"
    "help|--help|0|out|^usage: fbbdemo backup"
    "help of a command|backup --help|0|out|^usage: fbbdemo backup"
    "list of no appliance|list '$work/nosuch'|2|err|no complete backup on the appliance"
    "verify of a missing folder|verify '$work/nosuch' '$work/afile'|2|err|nosuch"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name args want stream text <<<"$row"
    startcase "$name"
    eval "set -- $args"
    run case "$@"
    [ "$status" -eq "$want" ] || { tails case; casefail "exit $status, wanted $want"; continue; }
    if [ "$stream" = out ]; then out="$work/case.out"; else out="$work/case.err"; fi
    grep -qE -- "$text" "$out" || { tails case; casefail "no line matching '$text'"; continue; }
    # One line of its own, no abort, no exception text.
    if grep -qiE 'terminate called|Aborted|what\(\)|AddressSanitizer' "$work/case.out" "$work/case.err"; then
        casefail "the program crashed"
        continue
    fi
    if [ "$stream" = out ] && [ -s "$work/case.err" ]; then casefail "help wrote to standard error"; fi
    if [ "$want" -ne 0 ] && [ -e "$app" ]; then
        casefail "the appliance folder was made though the run was refused"
        rm -rf "$app"
    fi
done

# A folder of the source the user cannot read: the run goes on with the rest,
# says what it could not read and does not end as a plain success.
startcase "unreadable subfolder as another user"
# The user's tree and the program live where that user can reach them,
# whatever the modes of the folders above the checkout.
reachable_copy
trap 'rm -rf "$work" "$reach"' EXIT
tree="$reach/user/src"
mkdir -p "$tree/open" "$tree/locked"
printf 'readable\n' >"$tree/open/file"
printf 'secret\n' >"$tree/locked/file"
chown -R nobody:nogroup "$reach/user"
chmod 0700 "$tree/locked"
chown root:root "$tree/locked"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups "$rdemo" backup "$tree" "$reach/user/appliance" \
    >"$work/user.out" 2>"$work/user.err" || status=$?
# 170 is the engine's "completed with errors"; 134, 136 and 139 are deaths by
# a signal.
if [ "$status" -eq 134 ] || [ "$status" -eq 136 ] || [ "$status" -eq 139 ] || grep -qiE 'terminate called|Aborted|AddressSanitizer' "$work/user.err"; then
    tails user
    casefail "the backup crashed (exit $status)"
elif [ "$status" -eq 0 ]; then
    tails user
    casefail "a run that could not read '$tree/locked' ended with exit 0"
else
    grep -q "locked" "$work/user.err" "$work/user.out" "$reach/user/appliance/.agent/logs/fbbdemo.log" ||
        casefail "no line names the folder that could not be read"
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$rdemo" list "$reach/user/appliance" >"$work/user.list" 2>&1 ||
        casefail "the backup of the readable part does not list"
    grep -q ' open/file$' "$work/user.list" || casefail "the readable file is not in the backup"
    # The path of a run with errors is reported completed without what it left out, and what it
    # read comes back whole.
    log="$reach/user/appliance/.agent/logs/fbbdemo.log"
    grep -qE "Parallel path '$tree' is completed in active slot [0-9]+ without [0-9]+ of its entries, named above." "$log" ||
        casefail "the path is not reported completed without the entries it left out"
    if grep -q "Backup completed successfully" "$log"; then casefail "the run with errors says it completed successfully"; fi
    # Restored as root, who may give the unread folder its owner back.
    "$demo" restore "$reach/user/appliance" "$reach/user/back" >"$work/user.restore" 2>&1 ||
        { tail -n 5 "$work/user.restore" >&2; casefail "the backup of the readable part does not restore"; }
    diff -r "$tree/open" "$reach/user/back/open" || casefail "the restored readable part differs"
    [ "$(stat -c %a:%U "$reach/user/back/open/file")" = "$(stat -c %a:%U "$tree/open/file")" ] ||
        casefail "the restored file's mode or owner differs"
fi

finish "fbbdemo: every argument it cannot use is refused with a clear line, nothing made"
