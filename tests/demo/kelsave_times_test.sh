#!/usr/bin/env bash
# kelsave_times_test.sh KELSAVE KELRECOVER FBBDEMO: a backup keeps a file's
# times as unsigned 32-bit seconds since 1970. A table of files dated from
# 1960 to 2200 is backed up by kelsave on its defaults and by fbbdemo: every
# time the backup can keep comes back equal (kelrecover -S, fbbdemo restore;
# stat), with no word about it; every other is named in a warning at the
# backup with the entry and its date, and comes back as the nearest time kept
# (1970-01-01 or 2106-02-07 06:28:15 UTC), never wrapped to another date.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
fbbdemo=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-times
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# The table: name | the file's time (UTC) | the time it comes back with, in
# seconds since 1970 | the date a warning names ("-": no warning).
rows=(
    "y1960|1960-01-01 00:00:00|0|1960-01-01 00:00:00 UTC"
    "y1969|1969-12-31 23:59:59|0|1969-12-31 23:59:59 UTC"
    "y1970|1970-01-01 00:00:01|1|-"
    "y2038|2038-01-19 03:14:08|2147483648|-"
    "y2106|2106-02-07 06:28:15|4294967295|-"
    "y2106b|2106-02-07 06:28:16|4294967295|2106-02-07 06:28:16 UTC"
    "y2200|2200-01-01 00:00:00|4294967295|2200-01-01 00:00:00 UTC"
)
src="$work/src"
mkdir -p "$src"
for row in "${rows[@]}"; do
    IFS='|' read -r name when back said <<<"$row"
    echo "$name" >"$src/$name"
    TZ=UTC touch -d "$when" "$src/$name"
    [ "$(TZ=UTC stat -c %y "$src/$name" | cut -c1-19)" = "$when" ] ||
        { echo "SKIP: $work's file system does not hold the time $when"; exit 77; }
done
touch -d '2001-02-03 04:05:06' "$src"

# check NAME RESTORED: the warnings of the backup NAME and the times of the restored folder.
check() {
    local out="$work/$1" dst=$2
    for row in "${rows[@]}"; do
        IFS='|' read -r name when back said <<<"$row"
        if [ "$said" = - ]; then
            ! grep -qF "'$src/$name'" "$out" || casefail "the backup has something to say of $name"
        else
            grep -qF "time of '$src/$name' ($said) lies outside the times a backup keeps" "$out" ||
                casefail "no warning names $name and its time $said"
        fi
        got=$(stat -c %Y "$dst/$name" 2>/dev/null || echo none)
        [ "$got" = "$back" ] || casefail "$name ($when) came back dated $got, not $back"
    done
}

startcase "kelsave and kelrecover"
kelsave_backup full "${target[@]}" "$src"
kelrecover_run whole "$work" -d "$work/whole"
[ "$status" -eq 0 ] || { tail -n 8 "$work/whole.out" >&2; casefail "the restore ended $status"; }
check full.out "$work/whole$src"

startcase "fbbdemo"
demo=$fbbdemo
run demo-full backup "$src" "$work/demo-app"
[ "$status" -eq 0 ] || { tails demo-full; casefail "fbbdemo backup ended $status"; }
cat "$work/demo-full.out" "$work/demo-full.err" "$work/demo-app/.agent/logs/fbbdemo.log" >"$work/demo-said" 2>/dev/null || true
run demo-restore restore "$work/demo-app" "$work/demo-restored"
[ "$status" -eq 0 ] || { tails demo-restore; casefail "fbbdemo restore ended $status"; }
check demo-said "$work/demo-restored"

finish "times the backup cannot keep are named, and come back as the nearest it keeps"
