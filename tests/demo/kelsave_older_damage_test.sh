#!/usr/bin/env bash
# kelsave_older_damage_test.sh KELSAVE KELRECOVER ZQPSTUB: damage to a backup
# that no newer backup shares is found by the rotating read-back within its
# bound (verify-runs, 10 on the settings a user gets) and named once. Each
# case: a full of a folder with a large file; an incremental in which that
# file is rewritten whole, so that the full's copy of it lives only in the
# full's first container; then 8 bytes of that container XORed at 10 %, 50 %
# or 90 %, or the container removed. kelrecover -S of the full now fails. Of
# the next 10 incrementals (each exit 0) exactly one warns that the full can
# no longer be restored whole; in the 10 after them (the full's next turn)
# none does again. The newest incremental restores equal to its folder.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
zqpstub=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools sqlite3 getfacl getfattr python3

kelsave_workdir kelsave-older-damage
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
unit="$app/zq1/su1"
bound=10

# backup NAME [incr]: a full, or an incremental, of $src that must succeed.
backup() {
    local name=$1 level=${2:-}
    if [ "$level" = incr ]; then
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" -l incr "$src"
    else
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" "$src"
    fi
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Warning|FATAL' "$work/$name.out" | tail -n 8 >&2
        casefail "backup $name gave exit $status"
        return 1
    }
    [ "$level" != incr ] || grep -q "level: incr, tech: FBB" "$work/$name.out" || {
        casefail "backup $name is no incremental"
        return 1
    }
}
newest() { sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src' order by transactionID desc limit 1"; }
firstcontainer() { find "$unit" -path '*/data_ss/*' -name "$1_1.ss" | head -n 1; }
# named NAME ID: how many warnings of run NAME say backup ID of $src cannot be restored.
named() { grep -c "Warning.*Backup '$2' of '$src' can no longer be restored" "$work/$1.out" || true; }

big() {
    python3 - "$1" "$2" <<'EOF'
import random, sys
open(sys.argv[1], "wb").write(random.Random(int(sys.argv[2])).randbytes(3 * 1024 * 1024))
EOF
}

n=0
for where in 10 50 90 removed; do
    startcase "the full's container damaged ($where) after an incremental rewrote its large file: named within $bound runs, once"
    n=$((n + 1))
    src="$work/src$n"
    mkdir -p "$src/sub"
    printf 'small\n' >"$src/sub/small"
    big "$src/big" 1
    backup "$where-full" || continue
    full=$(newest)
    big "$src/big" 2
    backup "$where-incr1" incr || continue
    c=$(firstcontainer "$full")
    [ -n "$c" ] || fail "the full $full has no first container"
    if [ "$where" = removed ]; then
        rm -f "$c"
    else
        size=$(stat -c %s "$c")
        "$zqpstub" xor "$c" $((size * where / 100)) 8 0x5a >/dev/null || fail "zqpstub xor refused '$c'"
    fi
    rm -rf "$work/$where-fullrestore"
    BXR_MAST=1 run_prog "$where-fullrestore" "$kelrecover" -S "$full" -d "$work/$where-fullrestore" "${recovertarget[@]}"
    [ "$status" -ne 0 ] || casefail "the full still restores with exit 0 after the damage at $where"
    first=0
    for i in $(seq 1 $((2 * bound))); do
        # Not named within the bound: no need to go on. Named: the case
        # of 50 % goes on through the full's next turn.
        [ "$first" -ne 0 ] || [ "$i" -le "$bound" ] || break
        [ "$where" = 50 ] || [ "$first" -eq 0 ] || break
        printf '%d\n' "$i" >"$src/sub/small"
        backup "$where-incr$((i + 1))" incr || break
        k=$(named "$where-incr$((i + 1))" "$full")
        if [ "$k" -gt 0 ]; then
            [ "$k" -eq 1 ] || casefail "run $i names the full $k times"
            [ "$first" -eq 0 ] || casefail "run $i names the full again (first named in run $first)"
            [ "$first" -ne 0 ] || first=$i
        fi
    done
    [ "$first" -ne 0 ] || casefail "no incremental named the damaged full $full"
    [ "$first" -le "$bound" ] || casefail "the damaged full was first named in run $first, past the bound $bound"
    id=$(newest)
    rm -rf "$work/$where-restore"
    BXR_MAST=1 run_prog "$where-restore" "$kelrecover" -S "$id" -d "$work/$where-restore" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || casefail "the restore of the newest incremental $id gave exit $status"
    compare "$src" "$work/$where-restore$src" || casefail "the restore of $id differs from the folder"
done

finish "kelsave names an older backup that can no longer be restored: ok"
