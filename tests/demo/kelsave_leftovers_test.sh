#!/usr/bin/env bash
# kelsave_leftovers_test.sh KELSAVE KELRECOVER: what the runs leave behind.
# After fulls and incrementals of one folder the agent's cache holds the
# newest backup's metadata file alone, the settings folder no lock holder and
# the appliance no empty file but the save-time stubs (the reservation of
# each backup's id); a backup that still has the empty files earlier runs
# made is restored and continued all the same; kill -9 during an
# incremental leaves the previous backup's metadata on the appliance as it
# was, and the next incremental builds on it; a restore by hand leaves no
# statistics file, one that names its job (as the managing service does)
# leaves its own and removes those of other jobs that nothing read within a
# day. Every backup comes back whole with kelrecover.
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

kelsave_workdir kelsave-leftovers
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
unit="$app/zq1/su1"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
pw=$(printf right | base64)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$pw")

# backup NAME [incr]: a full, or with incr an incremental, of $src that must succeed.
backup() {
    local name=$1 level=${2:-}
    if [ "$level" = incr ]; then
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" -l incr "$src"
    else
        run_prog "$name" "$kelsave" "${target[@]}" "$src"
    fi
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "backup $name gave exit $status"; }
    if [ "$level" = incr ]; then
        grep -q "level: incr, tech: FBB" "$work/$name.out" || casefail "backup $name is no incremental"
    fi
}
newest() { sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src' order by transactionID desc limit 1"; }
# restore NAME [ARG...]: the newest backup of $src by kelrecover, compared with the source.
restore() {
    local id name=$1
    shift
    id=$(newest)
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}" "$@"
    set -- "$name"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$1.out" >&2; casefail "the restore of $id gave exit $status"; }
    diff -r --no-dereference "$src" "$work/$1$src" >&2 || casefail "the restore of $id differs from the source"
}
cache="$install/tmp/cache01/$(printf %s "$work/src" | sha1sum | cut -d' ' -f1)"
# The cache holds the newest backup's metadata file alone.
cache_holds_newest() {
    local listing
    listing=$(ls -A "$cache" 2>/dev/null || true)
    [ "$listing" = "$(newest).rec" ] || casefail "$1: the cache holds '$(echo $listing)', not $(newest).rec alone"
}
# The client folder below the unit, and the save-time stubs in it.
client() { find "$unit" -mindepth 1 -maxdepth 1 -type d | head -n 1; }
stubs() { find "$(client)" -maxdepth 1 -type f -regex '.*/[0-9]+' -printf '%f\n' | sort; }
# No empty file on the appliance but the stubs, no lock holder in the settings.
nothing_left() {
    local empty
    empty=$(find "$unit" -type f -size 0 ! -regex "$(client)/[0-9]+" -printf '%P\n')
    [ -z "$empty" ] || casefail "$1: empty files on the appliance: $(echo $empty)"
    [ -z "$(find "$(client)" -path '*/0/2.0/*' -type f -printf '%P\n')" ] ||
        casefail "$1: files of the index layout on the appliance"
    [ -z "$(find "$install/settings" -name 'fwdb.rec.holder.*')" ] || casefail "$1: a lock holder stays in the settings"
}

src="$work/src"
mkdir -p "$src/sub"
echo one >"$src/a.txt"
seq 1 3000 >"$src/sub/list.txt"
ln -s a.txt "$src/link"

startcase "fulls and incrementals leave the newest metadata file alone and no empty file"
backup full1
first=$(newest)
backup full2
cache_holds_newest "after two fulls"
echo two >>"$src/a.txt"
backup incr1 incr
cache_holds_newest "after an incremental"
mkdir -p "$src/new"
echo three >"$src/new/b.txt"
backup incr2 incr
cache_holds_newest "after two incrementals"
nothing_left "after four backups"
[ "$(stubs)" = "$(sqlite3 "$catalogue" 'select transactionID from tbl_backups order by transactionID')" ] ||
    casefail "the stubs '$(echo $(stubs))' are not those of the four backups"
restore back1

startcase "a backup with the empty files of earlier runs is restored and continued"
# Earlier runs made the index layout's empty data, record and lock files of
# each id; the backup is read from the catalogue layout all the same.
bucket=$((first / 10000))
for f in "0/2.0/data_ss/_ts10k_$bucket/$first.ss" "0/2.0/meta_rec/_ts10k_$bucket/$first.rec" \
    "0/2.0/meta_rec/_ts10k_$bucket/$first.rec.lck"; do
    mkdir -p "$(dirname "$(client)/$f")"
    : >"$(client)/$f"
done
BXR_MAST=1 run_prog old "$kelrecover" -S "$first" -d "$work/old" "${recovertarget[@]}"
[ "$status" -eq 0 ] || { tail -n 15 "$work/old.out" >&2; casefail "the restore of the first backup gave exit $status"; }
[ "$(cat "$work/old$src/a.txt")" = one ] && cmp -s "$src/sub/list.txt" "$work/old$src/sub/list.txt" ||
    casefail "the first backup does not come back as it was"
echo four >>"$src/new/b.txt"
backup incr3 incr
cache_holds_newest "after the incremental beside the earlier files"
restore back2

startcase "kill -9 during an incremental leaves the previous metadata, and the next incremental builds on it"
previous=$(newest)
prevfile=$(find "$(client)" -path "*/1/2.0/meta_rec/*" -name "$previous.rec")
[ -n "$prevfile" ] || fail "no metadata file of backup $previous on the appliance"
before=$(sha1sum <"$prevfile")
head -c 30000000 /dev/urandom >"$src/big"
# The stand-in holds the run at its second data write, so the kill always
# lands inside the backup however fast the host is.
gate="$work/gate"
(cd "$work" && BXR_MAST=1 ZQPSTUB_FAULTS="zqp_write(*.ss)#2=hold:$gate" exec "$kelsave" "${target[@]}" -l incr "$src") \
    >"$work/killed.out" 2>&1 &
pid=$!
for _ in $(seq 1 30000); do
    [ -e "$gate.held" ] && break
    kill -0 "$pid" 2>/dev/null || break
    read -r -t 0.01 <> <(:) || true
done
[ -e "$gate.held" ] || { tail -n 15 "$work/killed.out" >&2; fail "kelsave never reached its second data write"; }
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
[ "$(newest)" = "$previous" ] || casefail "the killed backup is in the catalogue"
[ "$(sha1sum <"$prevfile")" = "$before" ] || casefail "the previous backup's metadata file changed"
rm -f "$src/big"
echo five >"$src/new/c.txt"
backup after incr
[ "$(newest)" != "$previous" ] || casefail "the incremental after the kill is not in the catalogue"
cache_holds_newest "after the incremental that followed the kill"
restore back3

startcase "a restore by hand leaves no statistics; one the managing service names keeps its own and removes those nothing read within a day"
stats="$install/tmp"
[ -z "$(find "$stats" -maxdepth 1 -name 'recovery_stats_*')" ] ||
    casefail "the restores by hand left statistics files: $(find "$stats" -maxdepth 1 -name 'recovery_stats_*' -printf '%f ')"
# Statistics of earlier jobs nothing read, a day and a half old, and one of
# another job that a controller has yet to read.
echo '{"stats": {"assetDetails": []}}' >"$stats/recovery_stats_old1.json"
echo '{"stats": {"assetDetails": []}}' >"$stats/recovery_stats_old2.json"
touch -d '36 hours ago' "$stats"/recovery_stats_old?.json
echo '{"stats": {"assetDetails": []}}' >"$stats/recovery_stats_pending.json"
restore back4 -h JOB_ID=leftoversjob4
mapfile -t left < <(find "$stats" -maxdepth 1 -name 'recovery_stats_*.json' -printf '%f\n' | sort)
mine="$stats/recovery_stats_leftoversjob4.json"
[ -e "$mine" ] || { casefail "no statistics file of the restore's job"; mine=""; }
[ "${#left[@]}" -eq 2 ] && [ -e "$stats/recovery_stats_pending.json" ] ||
    casefail "the statistics files left are '${left[*]}', not the restore's own and the pending one"
[ -z "$mine" ] || jq -e '.stats.assetDetails[0].status == "SUCCESS"' "$mine" >/dev/null ||
    casefail "the restore's statistics do not say it succeeded"

finish "kelsave and kelrecover leave nothing behind that nothing uses"
