#!/usr/bin/env bash
# kelsave_changed_test.sh KELSAVE KELRECOVER ZQPSTUB: stored data that changed
# on the appliance since a backup checked it is read back by the next
# incremental, on the settings a user gets (no container size, no read-back
# setting). For each case a folder gets a full and an incremental; then the
# bytes of one file's stored data are flipped where the appliance stand-in
# really keeps them (its tool finds them; without block sharing that is the
# shared store's donor, the file that first held them, not the container the
# incremental wrote):
#   donor        the file's data the incremental shares with the full;
#   rolled       the data a rolled entry names, stored without its data
#                because only its mode changed in that incremental;
#   rolled-mode  the same, and the file's mode changes again before the
#                next incremental.
# The next incremental exits 0, warns that the stored copy of that file is
# damaged, naming it, and reads it from the folder; its restore (kelrecover
# -S) is equal to the folder (diff -r, stat, readlink, getfacl, getfattr).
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
needs_tools sqlite3 setfacl getfacl setfattr getfattr

kelsave_workdir kelsave-changed
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
unit="$app/zq1/su1"

# backup NAME SRC [incr]: a full, or an incremental, of SRC that must succeed.
backup() {
    local name=$1 from=$2 level=${3:-}
    if [ "$level" = incr ]; then
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" -l incr "$from"
    else
        run_prog "$name" "$kelsave" "${target[@]}" "$from"
    fi
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Warning' "$work/$name.out" | tail -n 8 >&2
        casefail "backup $name gave exit $status"
        return 1
    }
    [ "$level" != incr ] || grep -q "level: incr, tech: FBB" "$work/$name.out" || {
        casefail "backup $name is no incremental"
        return 1
    }
}
newest() { sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$1' order by transactionID desc limit 1"; }
containers() { find "$unit" -path '*/data_ss/*' -name "$1[._]*ss" | sort -V; }
damaged_warning() { grep -E "The stored copy of '[^']*victim.bin' in the previous backup '$2' is damaged" "$work/$1.out"; }

mark=VICTIM-DATA-MARK-0123456789
# victim FILE: 200,000 random bytes with the mark inside.
victim() {
    python3 - "$1" "$mark" <<'EOF'
import random, sys
r = random.Random(7)
data = bytearray(r.randbytes(200000))
data[50000:50000 + len(sys.argv[2])] = sys.argv[2].encode()
open(sys.argv[1], "wb").write(data)
EOF
}

# flip ID: flips the mark's bytes in the data of backup ID, wherever the
# stand-in keeps them; says where (a donor of the shared store or the
# container itself).
flip() {
    local id=$1 c at where flipped=0
    for c in $(containers "$id"); do
        at=$("$zqpstub" cat "$c" | grep -boaF "$mark" | head -n 1 | cut -d: -f1 || true)
        [ -n "$at" ] || continue
        where=$("$zqpstub" where "$c" "$at" "${#mark}")
        case $where in
        */.zqpstub/shared/donors/*) note "  the bytes lie in the donor ${where%% *}" ;;
        *) note "  the bytes lie in the container itself (this folder shares blocks)" ;;
        esac
        "$zqpstub" xor "$c" "$at" "${#mark}" 0x5a >/dev/null || fail "zqpstub xor refused '$c'"
        flipped=1
        break
    done
    [ "$flipped" -eq 1 ] || fail "no container of backup $id holds the data of victim.bin"
}

n=0
for kind in donor rolled rolled-mode; do
    startcase "$kind: the next incremental reads back the changed stored copy, names it and reads it again"
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    victim "$src/sub/victim.bin"
    backup "$kind-full" "$src" || continue
    full=$(newest "$src")
    printf 'appended\n' >>"$src/regular"
    case $kind in rolled*) chmod 0600 "$src/sub/victim.bin" ;; esac
    backup "$kind-incr1" "$src" incr || continue
    prev=$(newest "$src")
    [ "$prev" != "$full" ] || fail "the incremental of $kind made no catalogue row"
    flip "$prev"
    [ "$kind" != rolled-mode ] || chmod 0640 "$src/sub/victim.bin"
    checked=$kind-incr2
    backup "$checked" "$src" incr || continue
    after=$(newest "$src")
    [ "$after" != "$prev" ] || fail "the incremental $checked made no catalogue row"
    damaged_warning "$checked" "$prev" >/dev/null || {
        grep -iE 'damaged|warning' "$work/$checked.out" | head -n 5 >&2 || true
        casefail "the incremental after the change does not say that victim.bin's stored copy is damaged"
    }
    id=$after
    rm -rf "$work/restored$n"
    BXR_MAST=1 run_prog "$kind-restore" "$kelrecover" -S "$id" -d "$work/restored$n" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        tail -n 8 "$work/$kind-restore.out" >&2
        casefail "the restore of $id gave exit $status"
        continue
    }
    compare "$src" "$work/restored$n$src" || casefail "the restore of $id differs from the source"
done

finish "kelsave changed stored data: ok"
