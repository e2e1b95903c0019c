#!/usr/bin/env bash
# kelsave_damage_test.sh KELSAVE KELRECOVER KELADMIN ZQPSTUB: damage on the
# appliance that the next runs get past, on the settings a user gets. For
# each case a folder gets a full and an incremental; the incremental's
# backup is then damaged on the appliance (a container cut or removed, the
# stand-in's record of its shared ranges removed, its metadata file cut,
# removed or three bytes of it changed). The next incremental exits 0,
# builds on the full, and names the damaged backup in one warning; the one
# after it builds on that; both are restored by kelrecover -S and compared
# with the source by diff -r, stat, readlink, getfacl and getfattr. Then an
# older backup damaged under two incrementals that share its data (the
# full's container cut, or removed): each of the next three incrementals
# exits 0 and restores equal, and only the first after a cut names the
# damaged backup, in one warning. Then the catalogues (the appliance's
# emptied, the local one cut or emptied, both emptied or cut): every backup
# is still restored, the next incremental builds on the newest backup, each
# damaged file is kept aside under a name the one warning gives, and the
# catalogue is made again from the other one, or from the backups' metadata
# files when both are damaged; then every backup of the folder is restored
# equal to the folder as it was backed up, and keladmin backup query lists
# them. A killed incremental's containers and metadata file are removed by
# the next run of its folder, on the defaults and with the catalogue kept on
# the appliance only. With the catalogue kept on this host only, on
# the appliance only, or in neither, the backups are restored; the
# incremental asked for is one where the setting keeps the rows, and an
# incremental on the defaults after it builds on it.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
keladmin=$3
zqpstub=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools sqlite3 setfacl getfacl setfattr getfattr

kelsave_workdir kelsave-damage
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env
# The defaults a user gets: no container size or other setting beyond the appliance's.
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
unit="$app/zq1/su1"
shared="$app/zq1/.zqpstub/shared"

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
        grep -E 'Warning|not found' "$work/$name.out" | tail -n 5 >&2
        casefail "backup $name is no incremental"
        return 1
    }
}
# The catalogue the rows are read from: the local one unless rows names another.
rows=""
newest() { sqlite3 "${rows:-$catalogue}" "select transactionID from tbl_backups where SavesetName = '$1' order by transactionID desc limit 1"; }
builds_on() { grep -q "Last successful backup for the asset '$2' : '$3'" "$work/$1.out"; }
client() { find "$unit" -mindepth 1 -maxdepth 1 -type d | head -n 1; }
# The containers and the metadata file of backup ID.
containers() { find "$(client)" -path '*/data_ss/*' -name "$1[._]*ss" | sort -V; }
metafile() { find "$(client)" -path '*/meta_rec/*' -name "$1.rec"; }

# damage KIND ID: damages backup ID on the appliance.
damage() {
    local kind=$1 id=$2 c map
    case $kind in
    container-cut)
        c=$(containers "$id" | tail -n 1)
        truncate -s $(($(stat -c %s "$c") / 2)) "$c"
        ;;
    container-missing) rm -f "$(containers "$id" | tail -n 1)" ;;
    map-missing)
        # A container that shares ranges with an earlier one has a map in the stand-in's store.
        for c in $(containers "$id"); do
            map=$(getfattr --only-values -n user.zqpstub.map "$c" 2>/dev/null || true)
            [ -n "$map" ] && [ -e "$shared/maps/$map" ] && break
            map=""
        done
        [ -n "$map" ] || fail "no container of backup $id shares a range"
        rm -f "$shared/maps/$map"
        ;;
    metadata-cut) truncate -s 4096 "$(metafile "$id")" ;;
    metadata-flipped)
        # Three bytes of the header of a page the file holds itself, not one it shares with its parent's.
        c=$(realpath "$(metafile "$id")")
        map=$("$zqpstub" where "$c" 4096 $(($(stat -c %s "$c") - 4096)) | awk -v f="$c" '$1 == f { print $2; exit }')
        [ -n "$map" ] || fail "no page of the metadata file of $id is its own"
        "$zqpstub" xor "$c" $((map + 1)) 3 0x5a >/dev/null || fail "zqpstub xor refused '$c'"
        ;;
    metadata-missing) rm -f "$(metafile "$id")" ;;
    esac
}

# restore_newest NAME SRC: kelrecover -S of SRC's newest backup, compared with SRC.
restore_newest() {
    local name=$1 from=$2 id
    id=$(newest "$from")
    rm -rf "$work/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Failed' "$work/$name.out" | tail -n 5 >&2
        casefail "the restore $name of $id gave exit $status"
        return 0
    }
    compare "$from" "$work/$name$from" || casefail "the restore $name of $id differs from the source"
}

n=0
for kind in container-cut container-missing map-missing metadata-cut metadata-flipped metadata-missing; do
    startcase "$kind of the newest backup: the next incremental builds on the one before it and names it"
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    backup "$kind-full" "$src" || continue
    full=$(newest "$src")
    printf 'appended\n' >>"$src/regular"
    head -c 300000 /dev/urandom >"$src/sub/more"
    backup "$kind-incr1" "$src" incr || continue
    damaged=$(newest "$src")
    [ "$damaged" != "$full" ] || fail "the incremental of $kind made no catalogue row"
    damage "$kind" "$damaged"
    printf 'again\n' >>"$src/sub/deeper/leaf"
    backup "$kind-incr2" "$src" incr || continue
    builds_on "$kind-incr2" "$src" "$full" || casefail "the incremental after the damage does not build on the full $full"
    # The warning alone tells it: no line of SQLite's own about the file it explains.
    ! grep -E "Unable to (open|create) the SQLite database|Unable to connect to the database" "$work/$kind-incr2.out" >&2 ||
        casefail "the incremental after the damage prints the catalogue layer's own lines"
    warned=$(grep -c "Warning.*backup '$damaged' of '$src'\|Warning.*Backup '$damaged' of '$src'" "$work/$kind-incr2.out" || true)
    [ "$warned" -eq 1 ] || casefail "$warned warnings name the damaged backup $damaged, not one"
    grep "Backup '$damaged' of '$src'\|backup '$damaged' of '$src'" "$work/$kind-incr2.out" | sed 's/^/  /' >&2 || true
    restore_newest "$kind-restore2" "$src"
    after=$(newest "$src")
    head -c 100000 /dev/urandom >"$src/sub/third"
    backup "$kind-incr3" "$src" incr || continue
    builds_on "$kind-incr3" "$src" "$after" || casefail "the incremental after that does not build on $after"
    ! grep -q "'$damaged'" "$work/$kind-incr3.out" || casefail "the damaged backup is named again a run later"
    # Every older backup's turn to be read back comes in this run: the damaged
    # one is still not named again, whichever turn its id falls to.
    echo "--verify-runs=1" >"$install/settings/.kelsave.filewardconfig"
    backup "$kind-incr4" "$src" incr || { rm -f "$install/settings/.kelsave.filewardconfig"; continue; }
    rm -f "$install/settings/.kelsave.filewardconfig"
    ! grep -q "'$damaged'" "$work/$kind-incr4.out" || casefail "the damaged backup is named again when every turn comes"
    id=$(newest "$src")
    rm -rf "$work/restored$n"
    BXR_MAST=1 run_prog "$kind-restore" "$kelrecover" -S "$id" -d "$work/restored$n" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        tail -n 8 "$work/$kind-restore.out" >&2
        casefail "the restore of $id gave exit $status"
        continue
    }
    compare "$src" "$work/restored$n$src" || casefail "the restore of $id differs from the source"
done

# The checked record beside the newest backup's metadata file removed, or
# changed where it still reads: nothing of the backup is damaged, so the next
# incremental builds on it; it names the record and why it reads everything
# again, and calls no container damaged.
checkedfile() { find "$(client)" -path '*/meta_rec/*' -name "$1.checked"; }
for kind in checked-missing checked-changed; do
    startcase "$kind beside the newest backup: the next incremental builds on it and names the record"
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    backup "$kind-full" "$src" || continue
    printf 'appended\n' >>"$src/regular"
    head -c 300000 /dev/urandom >"$src/sub/more"
    backup "$kind-incr1" "$src" incr || continue
    previous=$(newest "$src")
    checked=$(checkedfile "$previous")
    [ -n "$checked" ] || { casefail "backup $previous has no checked record"; continue; }
    case $kind in
    checked-missing) rm -f "$checked" ;;
    checked-changed) printf 'XXXX' | dd of="$checked" bs=1 seek=$(($(stat -c %s "$checked") / 2)) conv=notrunc status=none ;;
    esac
    printf 'again\n' >>"$src/sub/deeper/leaf"
    backup "$kind-incr2" "$src" incr || continue
    builds_on "$kind-incr2" "$src" "$previous" || casefail "the incremental after the $kind does not build on $previous"
    ! grep -E "outside its top directory|[Dd]amaged" "$work/$kind-incr2.out" >&2 ||
        casefail "the incremental after the $kind calls something damaged"
    grep -q "Warning.*The checked record '.*$previous.checked' of the previous backup '$previous' .*: its containers are read back whole" \
        "$work/$kind-incr2.out" || casefail "the incremental after the $kind does not name the checked record"
    restore_newest "$kind-restore2" "$src"
done

# fresh_appliance: no backup on the appliance nor in the catalogue or the
# cache, so that each case below stands on its own.
fresh_appliance() {
    rm -rf "${unit:?}" "$app/zq1/.zqpstub/meta" "$app/zq1/.zqpstub/shared" "$install/tmp/cache01"
    rm -f "$catalogue"*
    mkdir -p "$unit"
}

# restore_compare NAME ID TREE: kelrecover -S ID, compared with TREE (the
# folder $src as it was when ID was made).
restore_compare() {
    local name=$1 id=$2 tree=$3
    rm -rf "$work/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Failed' "$work/$name.out" | tail -n 5 >&2
        casefail "the restore $name of $id gave exit $status"
        return 0
    }
    compare "$tree" "$work/$name$src" || casefail "the restore $name of $id differs from the folder it was made of"
}
# snapshot NAME: the folder $src as it is now, kept as $work/NAME.
snapshot() {
    rm -rf "${work:?}/$1"
    cp -a "$src" "$work/$1"
}

# An older backup damaged under two incrementals that share its data: the
# full's container cut to half, or removed. Cut, the ranges the appliance
# serves the later backups' copies of it from are gone: the next incremental
# reads the files they held again and names the damaged backup in one
# warning. Removed, the later copies still hold the data and nothing is
# shared from it, so the incrementals say nothing of it; only the read-back
# of older backups, in the full's turn (which falls by its id), may name its
# missing container, once. Each of the three incrementals after it restores
# equal to the source.
for kind in container-cut container-missing; do
    startcase "$kind of the full under two incrementals: each of three more incrementals restores equal"
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    k=older-$kind
    backup "$k-full" "$src" || continue
    full=$(newest "$src")
    printf 'first\n' >>"$src/regular"
    backup "$k-incr1" "$src" incr || continue
    printf 'second\n' >>"$src/sub/deeper/leaf"
    backup "$k-incr2" "$src" incr || continue
    damage "$kind" "$full"
    readback=0
    for i in 3 4 5; do
        printf 'change %s\n' "$i" >>"$src/regular"
        backup "$k-incr$i" "$src" incr || continue 2
        want=0
        [ "$kind" != container-cut ] || [ "$i" != 3 ] || want=1
        warned=$(grep -c "Warning.*Backup '$full' of '$src'" "$work/$k-incr$i.out" || true)
        if [ "$kind" = container-missing ] && [ "$warned" -eq 1 ] && [ "$readback" -eq 0 ] &&
            grep -q "Warning.*Backup '$full' of '$src' can no longer be restored whole: its container '[^']*' is missing\.$" \
                "$work/$k-incr$i.out"; then
            readback=1 warned=0
        fi
        [ "$warned" -eq "$want" ] || {
            grep Warning "$work/$k-incr$i.out" | tail -n 5 >&2
            casefail "incremental $i: $warned warnings name the damaged backup $full, not $want"
        }
        restore_newest "$k-restore$i" "$src"
    done
done

# A catalogue emptied or cut, or both: restores and the next backups go on,
# each damaged file is kept aside and the catalogue made again from the other
# one, or from the backups' metadata files where both are damaged.
for kind in appliance-emptied local-cut local-emptied both-emptied both-cut; do
    startcase "$kind catalogue: every backup is restored and the next incremental builds on the newest"
    fresh_appliance
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    backup "$kind-full" "$src" || continue
    first=$(newest "$src")
    snapshot "$kind-tree1"
    printf 'appended\n' >>"$src/regular"
    backup "$kind-incr1" "$src" incr || continue
    previous=$(newest "$src")
    snapshot "$kind-tree2"
    remote="$(client)/fwdb.rec"
    case $kind in
    appliance-*) damaged=("$remote") ;;
    local-*) damaged=("$catalogue") ;;
    both-*) damaged=("$catalogue" "$remote") ;;
    esac
    # What earlier cases kept aside, told apart by name rather than by time.
    asides() { find "$(dirname "$1")" -maxdepth 1 -name "$(basename "$1").damaged-*" | sort; }
    declare -A before=()
    for f in "${damaged[@]}"; do
        before[$f]=$(asides "$f")
        case $kind in *-emptied) : >"$f" ;; *-cut) truncate -s 4096 "$f" ;; esac
    done
    # Restored before any backup ran again: the appliance copy's damage does not stop it.
    [ "$kind" = local-cut ] || [ "$kind" = local-emptied ] || restore_compare "$kind-restore-before" "$previous" "$work/$kind-tree2"
    printf 'again\n' >>"$src/sub/deeper/leaf"
    backup "$kind-incr2" "$src" incr || continue
    builds_on "$kind-incr2" "$src" "$previous" || casefail "the incremental after the damage does not build on $previous"
    shown=("${damaged[@]#"$app/zq1"}")
    if [ "${#damaged[@]}" -eq 1 ]; then
        said="catalogue '${shown[0]}'.* is damaged (.*): it is kept as '${shown[0]}.damaged-[0-9]*' and rebuilt from"
    else
        said="The local catalogue '${shown[0]}' (.*) and the catalogue '${shown[1]}' on the data target (.*) are both damaged: they are kept as '${shown[0]}.damaged-[0-9]*' and '${shown[1]}.damaged-[0-9]*' and rebuilt from the metadata files of 2 backups on the data target\."
    fi
    warned=$(grep -c "$said" "$work/$kind-incr2.out" || true)
    [ "$warned" -eq 1 ] || {
        grep -i catalogue "$work/$kind-incr2.out" | tail -n 5 >&2
        casefail "$warned warnings name the damaged catalogues ${shown[*]} and where they are kept, not one"
    }
    for f in "${damaged[@]}"; do
        aside=$(comm -13 <(echo "${before[$f]}") <(asides "$f") | head -n 1)
        [ -n "$aside" ] && [ "$(stat -c %s "$aside")" = "$(case $kind in *-cut) echo 4096 ;; *) echo 0 ;; esac)" ] ||
            casefail "the damaged catalogue $f is not kept aside as it was"
        sqlite3 "$f" "select count(*) from tbl_backups where SavesetName = '$src'" 2>/dev/null | grep -qx 3 ||
            casefail "the catalogue $f made again does not list the three backups of the folder"
    done
    if [ "${#damaged[@]}" -eq 1 ]; then
        restore_newest "$kind-restore" "$src"
        continue
    fi
    # Rebuilt from the metadata files: every backup of the folder is listed and restored as it was made.
    last=$(newest "$src")
    run_prog "$kind-query-local" "$keladmin" backup query -local
    run_prog "$kind-query-remote" "$keladmin" backup query -remote -d=zq1 -s=su1 -u=backup \
        -c="$(basename "$(client)")" -p <<<right
    for where in local remote; do
        for id in "$first" "$previous" "$last"; do
            grep -q "^$id " "$work/$kind-query-$where.out" ||
                casefail "keladmin backup query -$where does not list backup $id (exit $status)"
        done
    done
    restore_compare "$kind-restore1" "$first" "$work/$kind-tree1"
    restore_compare "$kind-restore2" "$previous" "$work/$kind-tree2"
    restore_compare "$kind-restore3" "$last" "$src"
done

# A killed incremental, on the defaults and with the catalogue kept on the
# appliance only (whose rows then tell which backups completed).
for mode in defaults Remote; do
    startcase "a killed incremental ($mode): the next run of the folder removes what it left on the appliance"
    fresh_appliance
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    saved=("${target[@]}")
    [ "$mode" = defaults ] || target+=(-a "DFA_SI_CATALOG=$mode")
    k=killed-$mode
    backup "$k-full" "$src"
    [ "$mode" = defaults ] || rows="$(client)/fwdb.rec"
    previous=$(newest "$src")
    head -c 3000000 /dev/urandom >"$src/big"
    # The stand-in holds the run at its second data write, so the kill always
    # lands inside the backup however fast the host is.
    gate="$work/gate-$mode"
    (cd "$work" && BXR_MAST=1 ZQPSTUB_FAULTS="zqp_write(*.ss)#2=hold:$gate" exec "$kelsave" "${target[@]}" -l incr "$src") \
        >"$work/$k.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 30000); do
        [ -e "$gate.held" ] && break
        kill -0 "$pid" 2>/dev/null || break
        read -r -t 0.01 <> <(:) || true
    done
    [ -e "$gate.held" ] || { tail -n 15 "$work/$k.out" >&2; fail "kelsave never reached its second data write"; }
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    killed=$(find "$(client)" -path '*/data_ss/*' -newer "$work/$k-full.out" -name '*.ss' -printf '%f\n' | sed 's/[._].*//' | sort -u | head -n 1)
    [ -n "$killed" ] && [ "$killed" != "$previous" ] || fail "the killed run left no container to name it by"
    left() { find "$unit" "$app/zq1/.zqpstub/meta" -type f -regex ".*/$killed[._][^/]*" -printf '%P\n'; }
    [ -n "$(left)" ] || casefail "the killed run left nothing on the appliance to remove"
    rm -f "$src/big"
    printf 'after the kill\n' >>"$src/regular"
    backup "$k-next" "$src" incr
    builds_on "$k-next" "$src" "$previous" || casefail "the incremental after the kill does not build on $previous"
    grep -q "Removed what the killed backup '$killed' of '$src' left on the data target" "$work/$k-next.out" ||
        casefail "the run after the kill does not say it removed what the killed run $killed left"
    [ -z "$(left)" ] || casefail "what the killed run left stays on the appliance: $(left | tr '\n' ' ')"
    restore_newest "$k-restore" "$src"
    # The full and the incremental after the kill are kept.
    for id in "$previous" "$(newest "$src")"; do
        [ -n "$(containers "$id")" ] && [ -n "$(metafile "$id")" ] || casefail "backup $id lost its files"
    done
    target=("${saved[@]}")
    rows=""
done

# A catalogue kept on this host only, on the appliance only, or in neither:
# the backups are restored all the same. The incremental asked for builds on
# the full where the setting keeps the rows, and one on the defaults after it
# builds on it; kept in neither, there is no row to build on, and the run
# says it makes a full.
ssid_of() { sed -n 's/.*, save set ID: \([0-9]*\), .*/\1/p' "$work/$1.out" | tail -n 1; }
for mode in Local Remote None; do
    startcase "DFA_SI_CATALOG=$mode: the incremental is one where the setting keeps the rows, and is restored"
    fresh_appliance
    make_fixture "$work/other$n"
    backup "$mode-other" "$work/other$n" # both catalogues exist, kept by a run on the defaults
    n=$((n + 1))
    src="$work/src$n"
    make_fixture "$src"
    saved=("${target[@]}")
    target+=(-a "DFA_SI_CATALOG=$mode")
    if ! backup "$mode-full" "$src"; then
        target=("${saved[@]}")
        continue
    fi
    full=$(ssid_of "$mode-full")
    restore_compare "$mode-restore-full" "$full" "$src"
    printf 'appended\n' >>"$src/regular"
    setfattr -n user.added -v incr "$src/sub/blocks"
    if [ "$mode" = None ]; then
        BXR_MAST=1 run_prog "$mode-incr" "$kelsave" "${target[@]}" -l incr "$src"
        [ "$status" -eq 0 ] && grep -q "Last successful backup for '$src' not found. Setting level to full." "$work/$mode-incr.out" &&
            grep -q "level: full, tech: FBB" "$work/$mode-incr.out" ||
            casefail "an incremental kept in no catalogue is not made as a full that says so (exit $status)"
    else
        backup "$mode-incr" "$src" incr && { builds_on "$mode-incr" "$src" "$full" ||
            casefail "the incremental does not build on the full $full"; }
    fi
    target=("${saved[@]}")
    incr=$(ssid_of "$mode-incr")
    [ -n "$incr" ] && [ "$incr" != "$full" ] || {
        casefail "the incremental made no backup"
        continue
    }
    restore_compare "$mode-restore-incr" "$incr" "$src"
    [ "$mode" != None ] || continue
    printf 'on the defaults\n' >>"$src/sub/deeper/leaf"
    backup "$mode-default" "$src" incr || continue
    builds_on "$mode-default" "$src" "$incr" || casefail "the incremental on the defaults does not build on $incr"
    ! grep -q "not its newest complete backup" "$work/$mode-default.out" ||
        casefail "the incremental on the defaults says $incr is not the newest backup"
    restore_compare "$mode-restore-default" "$(ssid_of "$mode-default")" "$src"
done

finish "damage to the newest backup or a catalogue, or a killed run, never stops the next runs, and is named once"
