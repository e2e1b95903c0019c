#!/usr/bin/env bash
# kelsave_stored_damage_test.sh KELSAVE KELRECOVER ZQPSTUB: damage to stored
# files is found by the first run after it, wherever it lies, on the settings
# a user gets. Each case starts from a fresh agent folder and appliance.
# The newest metadata file: after a full and two incrementals, 8 bytes of the
# newest incremental's metadata file are XORed with 0x5a at its header, its
# middle, 80 %, 90 % or its end; the next incremental exits 0, builds on the
# incremental before it and names the damaged backup in one warning, and is
# restored equal. An older backup's container: after a full and two
# incrementals, 16 to 64 bytes of the full's first container are XORed at
# its start, 10 %, 30 %, its middle, up to its last 4 bytes (the top folder's
# closing record) or at its very end (the terminator too); each backup that
# kelrecover restores with exit 0 must come back as it was made (the top
# folder's mode, owner and times too); the next incremental exits 0, names
# each backup that kelrecover can no longer restore in one warning, and is
# restored equal; the one after it names none again.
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

kelsave_workdir kelsave-stored-damage
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
unit="$app/zq1/su1"

# backup NAME [incr]: a full, or an incremental, of $src that must succeed.
backup() {
    local name=$1 level=${2:-}
    if [ "$level" = incr ]; then
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" -l incr "$src"
    else
        run_prog "$name" "$kelsave" "${target[@]}" "$src"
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
builds_on() { grep -q "Last successful backup for the asset '$src' : '$2'" "$work/$1.out"; }
client() { find "$unit" -mindepth 1 -maxdepth 1 -type d | head -n 1; }
metafile() { find "$(client)" -path '*/1/2.0/meta_rec/*' -name "$1.rec"; }
firstcontainer() { find "$(client)" -path '*/data_ss/*' -name "$1_1.ss"; }
# named NAME ID: how many warnings of run NAME name backup ID of $src.
named() { grep -c "Warning.*[Bb]ackup '$2' of '$src'" "$work/$1.out" || true; }

# fresh: a fresh agent folder (catalogue, caches) and appliance, and a fixture.
fresh() {
    rm -rf "${unit:?}" "$app/zq1/.zqpstub/meta" "$app/zq1/.zqpstub/shared" "$install/tmp" "$install/settings"
    mkdir -p "$unit" "$install/tmp" "$install/settings"
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
}

# same_tree A B: compare, and the top folders' own mode, owner and times too.
same_tree() {
    local ok=0
    compare "$1" "$2" || ok=1
    [ "$(stat -c '%a %u:%g %Y' "$1")" = "$(stat -c '%a %u:%g %Y' "$2" 2>&1)" ] || {
        note "top folder: $(stat -c '%a %u:%g %Y' "$1") restored as $(stat -c '%a %u:%g %Y' "$2" 2>&1)"
        ok=1
    }
    return $ok
}

# restore_newest NAME: kelrecover -S of the newest backup, compared with $src.
restore_newest() {
    local name=$1 id
    id=$(newest)
    rm -rf "$work/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Failed' "$work/$name.out" | tail -n 5 >&2
        casefail "the restore $name of $id gave exit $status"
        return 0
    }
    same_tree "$src" "$work/$name$src" || casefail "the restore $name of $id differs from the source"
}

# snapshot NAME: the folder $src as it is now, kept as $work/NAME.
snapshot() {
    rm -rf "${work:?}/$1"
    cp -a "$src" "$work/$1"
}

# offset FILE WHERE LENGTH: the byte offset of WHERE (header, middle, a
# percentage, end, or beforeend: up to the last 4 bytes) in FILE for a
# change of LENGTH bytes.
offset() {
    local size
    size=$(stat -c %s "$1")
    case $2 in
    header) echo 40 ;;
    middle) echo $((size / 2)) ;;
    end) echo $((size - $3)) ;;
    beforeend) echo $((size - $3 - 4)) ;;
    *) echo $((size * $2 / 100)) ;;
    esac
}

n=0
for where in header middle 80 90 end; do
    startcase "8 bytes changed at $where of the newest metadata file: the next incremental passes it over"
    fresh
    backup "meta-$where-full" || continue
    printf 'rewritten\n' >"$src/regular"
    backup "meta-$where-incr1" incr || continue
    before=$(newest)
    printf 'appended\n' >>"$src/sub/deeper/leaf"
    chmod 0600 "$src/hard1"
    backup "meta-$where-incr2" incr || continue
    damaged=$(newest)
    [ "$damaged" != "$before" ] || fail "the second incremental made no catalogue row"
    f=$(realpath "$(metafile "$damaged")")
    "$zqpstub" xor "$f" "$(offset "$f" "$where" 8)" 8 0x5a >/dev/null || fail "zqpstub xor refused '$f'"
    printf 'after the damage\n' >>"$src/regular"
    backup "meta-$where-incr3" incr || continue
    builds_on "meta-$where-incr3" "$before" || casefail "the incremental after the damage does not build on $before"
    warned=$(named "meta-$where-incr3" "$damaged")
    [ "$warned" -eq 1 ] || casefail "$warned warnings name the damaged backup $damaged, not one"
    restore_newest "meta-$where-restore"
done

for spot in start:16 10:16 30:64 middle:40 beforeend:60 end:64; do
    where=${spot%:*} length=${spot#*:}
    startcase "$length bytes changed at $where of the full's container: the next incremental names what is lost"
    fresh
    backup "ss-$where-full" || continue
    full=$(newest)
    snapshot "tree-$full"
    printf 'first\n' >>"$src/regular"
    backup "ss-$where-incr1" incr || continue
    incr1=$(newest)
    snapshot "tree-$incr1"
    printf 'second\n' >>"$src/sub/deeper/leaf"
    backup "ss-$where-incr2" incr || continue
    incr2=$(newest)
    snapshot "tree-$incr2"
    c=$(realpath "$(firstcontainer "$full")")
    [ -n "$c" ] || fail "no first container of the full $full"
    at=0
    [ "$where" = start ] || at=$(offset "$c" "$where" "$length")
    "$zqpstub" xor "$c" "$at" "$length" 0x5a >/dev/null || fail "zqpstub xor refused '$c'"
    # Which listed backups the damage left unrestorable, as kelrecover finds
    # them; one it restores with exit 0 must come back as it was made.
    lost=()
    for id in "$full" "$incr1" "$incr2"; do
        rm -rf "$work/probe"
        BXR_MAST=1 run_prog "ss-$where-probe-$id" "$kelrecover" -S "$id" -d "$work/probe" "${recovertarget[@]}"
        if [ "$status" -ne 0 ]; then
            lost+=("$id")
        elif ! same_tree "$work/tree-$id" "$work/probe$src"; then
            casefail "kelrecover restored the damaged backup $id with exit 0, and it differs from what was backed up"
        fi
    done
    [ "${#lost[@]}" -gt 0 ] || note "the change at $where left every backup restorable"
    printf 'third\n' >>"$src/regular"
    backup "ss-$where-incr3" incr || continue
    for id in "${lost[@]}"; do
        warned=$(named "ss-$where-incr3" "$id")
        [ "$warned" -eq 1 ] || {
            grep Warning "$work/ss-$where-incr3.out" | tail -n 5 >&2
            casefail "$warned warnings of the next incremental name the unrestorable backup $id, not one"
        }
    done
    restore_newest "ss-$where-restore3"
    printf 'fourth\n' >>"$src/regular"
    backup "ss-$where-incr4" incr || continue
    for id in "$full" "$incr1" "$incr2"; do
        [ "$(named "ss-$where-incr4" "$id")" -eq 0 ] || casefail "the run after that names backup $id again"
    done
    restore_newest "ss-$where-restore4"
done

finish "damage to a stored file is found by the first run after it, wherever it lies"
