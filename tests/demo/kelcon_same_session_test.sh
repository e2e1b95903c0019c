#!/usr/bin/env bash
# kelcon_same_session_test.sh KELSAVE KELRECOVER KELCON: backup requests to
# the controller kelcon that carry the same "parentSessionId" (as the
# example of kelcon's manual page and a later step of the install guide
# both do) each answer for their own run alone. A full, then an incremental
# after a change, then one with a wrong password, all of one session: the
# first two answer SUCCESS and list one backup each, the one this run made
# (its transaction id a row of the catalogue that no earlier request's answer
# named), and that backup restores equal to the folder as it was then; the
# third answers FAILURE and lists no successful backup, though the session's
# earlier backups are in the catalogue.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
# shellcheck disable=SC2034 # run by kelrecover_run
kelrecover=$2
kelcon=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools jq sqlite3

kelsave_workdir kelcon-same-session
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
src="$work/src"
mkdir -p "$src/sub"
echo one >"$src/a.txt"
seq 1 2000 >"$src/sub/list.txt"

session=0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0
# request NAME LEVEL PASSWORD: the backup of src asked of kelcon under the
# session, as the agent service starts it (kelsave found on PATH); the answer
# in NAME.json, the answer's status in got and its successful backups'
# transaction ids, one a line, in ids.
request() {
    local name=$1 level=$2 password=$3 kind=FULL
    [ "$level" = FULL ] || kind=INCREMENTAL
    jq -n --arg a "$src" --arg t "task-$name" --arg p "$(printf %s "$password" | base64)" --arg j "$session" \
        --arg l "$level" --arg k "$kind" \
        '{command: "backup", arguments: {backupArguments: {parentSessionId: $j,
          backupTargets: [{zqHost: {value: "zq1"}, devicePath: "su1", username: "backup", password: $p}],
          assetInfo: [{taskId: $t, assetObject: {name: $a}}],
          backupParameters: {backupLevel: $l, backupLevelType: $k, retentionLock: false,
                             subTechnology: "fbb"}}}}' >"$work/$name.request"
    before_backup "$src"
    status=0
    (cd "$work" && PATH="$(dirname "$kelsave"):$PATH" "$kelcon" <"$work/$name.request") \
        >"$work/$name.json" 2>"$work/$name.out" || status=$?
    after_backup
    run_sanitizer_check "$name"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "kelcon gave exit $status to $name"; }
    got=$(jq -r '.response.status' "$work/$name.json" 2>/dev/null || true)
    ids=$(jq -r '.response.applicationInstances[0].successfulSources[]? | .transactionId' "$work/$name.json" \
        2>/dev/null || true)
}
# restore NAME ID: kelrecover -S ID into $work/NAME compared with src.
restore() {
    id=$2
    kelrecover_run "$1" "$work" -d "$work/$1"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; casefail "the restore of $id gave exit $status"; }
    diff -r "$src" "$work/$1$src" >/dev/null || casefail "the restore of $id differs from the folder"
}

listed=""
# The table: name | level | password | the answer's status | successful backups listed.
cases=(
    "full|FULL|right|SUCCESS|1"
    "incremental|CUMULATIVE_INCR|right|SUCCESS|1"
    "refused|CUMULATIVE_INCR|wrong|FAILURE|0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name level password want count <<<"$c"
    startcase "a $name request of a session used before answers $want for its own backups"
    [ "$name" != incremental ] || { echo two >"$src/a.txt" && seq 5 3000 >"$src/sub/list.txt"; }
    request "$name" "$level" "$password"
    [ "$got" = "$want" ] || { { head -c 3000 "$work/$name.json"; echo; } >&2; casefail "the $name request answers '$got', not $want"; }
    n=$(grep -c . <<<"$ids" || true)
    [ "$n" = "$count" ] || {
        casefail "the $name request's answer lists $n successful backups, not $count: ${ids//$'\n'/ }"
        continue
    }
    rows=$(sqlite3 "$catalogue" "select count(*) from tbl_backups where jobId = '$session'" 2>/dev/null || echo 0)
    [ "$rows" -ge "$count" ] || casefail "the catalogue holds $rows backups of the session"
    [ "$count" = 1 ] || continue
    grep -qxF "$ids" <<<"$listed" && casefail "the $name request's answer lists $ids, which an earlier one named"
    [ "$(sqlite3 "$catalogue" "select jobId from tbl_backups where transactionID = '$ids'")" = "$session" ] ||
        casefail "the $name request's backup $ids is not the session's in the catalogue"
    jq -e --arg i "$ids" '.response.applicationInstances[0].successfulSources[0] |
        .transactionId == $i and .status == "SUCCESS"' "$work/$name.json" >/dev/null ||
        casefail "the $name request's backup is not listed with status SUCCESS"
    listed="$listed$ids"$'\n'
    restore "restored-$name" "$ids"
done
# The earlier two backups are the session's rows the refused request left alone.
[ "$(sqlite3 "$catalogue" "select count(*) from tbl_backups where jobId = '$session'")" = 2 ] ||
    fail "the session's backups in the catalogue are not the two that succeeded"

finish "backup requests of one session answer for their own backups alone"
