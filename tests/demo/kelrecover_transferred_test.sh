#!/usr/bin/env bash
# kelrecover_transferred_test.sh KELSAVE KELRECOVER: the figures of a restore
# count what was read for what was restored. A 6-byte file backed up between
# two larger ones and restored alone by -I is "data transferred: 6", and so
# are the sizeInBytes and dataTransferred of the statistics the managing
# service reads; a list of several entries, a folder and the whole backup
# count the bytes of the files they restore, never the containers read past.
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
needs_tools jq sqlite3

kelsave_workdir kelrecover-transferred
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# The small file lies between the large ones whatever order the walk takes.
src="$work/src"
mkdir -p "$src/sub"
head -c 2000000 /dev/urandom >"$src/a_big"
printf 'small\n' >"$src/small.txt"
head -c 1500000 /dev/urandom >"$src/zz_big"
seq 1 250 >"$src/sub/c.txt"
head -c 40000 /dev/urandom >"$src/sub/d.bin"
kelsave_backup backup "${target[@]}" "$src"
[ -n "$id" ] || fail "the backup of the fixture failed"
size() { stat -c %s "$@" | awk '{ n += $1 } END { print n }'; }

# name | the entries listed with -I (none: the whole backup) | the files they restore
cases=(
    "one small file|small.txt|small.txt"
    "the small file and a large one|small.txt zz_big|small.txt zz_big"
    "a folder|sub|sub/c.txt sub/d.bin"
    "the whole backup||a_big small.txt zz_big sub/c.txt sub/d.bin"
)
n=0
for row in "${cases[@]}"; do
    n=$((n + 1))
    IFS='|' read -r name listed files <<<"$row"
    startcase "$name"
    read -r -a entries <<<"$listed"
    read -r -a restored <<<"$files"
    want=$(cd "$src" && size "${restored[@]}")
    opts=(-d "$work/out$n" -h "JOB_ID=transferred$n")
    if [ "${#entries[@]}" -gt 0 ]; then
        printf "$src/%s\n" "${entries[@]}" >"$work/list$n"
        opts+=(-I "$work/list$n")
    fi
    kelrecover_run "case$n" "$work" "${opts[@]}"
    [ "$status" -eq 0 ] || { tail -n 8 "$work/case$n.out" >&2; casefail "exit $status"; continue; }
    for f in "${restored[@]}"; do
        cmp -s "$src/$f" "$work/out$n$src/$f" || casefail "$f did not come back as it was"
    done
    said=$(grep -oE 'Recovery statistics: .*, data transferred: [0-9]+\.' "$work/case$n.out" | grep -oE '[0-9]+\.$' || true)
    [ "$said" = "$want." ] || casefail "the run says 'data transferred: ${said:-nothing}', not $want for the files it restored"
    stats="$install/tmp/recovery_stats_transferred$n.json"
    [ -s "$stats" ] || { casefail "no statistics file of the job"; continue; }
    got=$(jq -r '.stats.assetDetails[0] | "\(.sizeInBytes) \(.dataTransferred)"' "$stats")
    [ "$got" = "$want $want" ] ||
        casefail "the statistics give sizeInBytes and dataTransferred '$got', not $want for the files restored"
    rm -f "$stats"
done

finish "a restore counts what was read for what it restored"
