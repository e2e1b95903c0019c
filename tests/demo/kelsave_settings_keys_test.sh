#!/usr/bin/env bash
# kelsave_settings_keys_test.sh KELSAVE KELRECOVER: every line of the
# settings file settings/.kelsave.filewardconfig that kelsave or the backup
# engine it runs reads, written alone with a value that leaves the backup as
# it is, gives a backup that ends 0, counted a success, with no "Invalid flag"
# of the engine; kelsave says so where it tells a setting it took; the last
# backup restores equal to its folder. Both readers take the same file: a
# name one of them reads and the other refuses fails the run (exit 152).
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
needs_tools sqlite3 getfacl getfattr

kelsave_workdir kelsave-settings-keys
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

src="$work/src"
mkdir -p "$src/sub"
printf 'one\n' >"$src/a"
head -c 70000 /dev/urandom >"$src/sub/b"

# line|what kelsave prints when it takes it (empty: nothing of its own)
cases=(
    "--maxprefetchers=4|Setting the maxprefetch value to 4 from the configuration file."
    "--maxprefetchfilesize=512|Setting the maxprefetchfilesize value to 512 from the configuration file."
    "--maxprefetchmb=64|Setting the maxprefetchmb value to 64 from the configuration file."
    "--enable-asset-parallelism=true|Enabling the multi-streaming option from the configuration file."
    "--enable-asset-parallelism=false|"
    "--max-host-streams=2|Setting the maximum stream count to 2 from the configuration file."
    "--chunkersize=0|"
    "--disable-asset-multistreaming=true|Disabling the FBB asset multi-streaming option from the configuration file."
    "--system-state-only=false|"
    "--ignore-missing-vss-files=true|"
    "--exclude-non-critical-dynamic-disk=false|"
    "--ignore-third-party-services=false|"
    "--enable-fcow=false|Disabling the FCOW-FSS option from the configuration file."
    "--enable-fcow=true|"
    "--backup-validation-script=/bin/true|"
    "--retain-metarec=false|Retention of metarec file disabled from configuration file."
    "--retain-metarec=true|"
    "--metarec-expiry-days=30|"
    "--manifestenable=false|"
    "--ignore-inaccessible-assets=true|"
    "--verify-runs=3|"
    "--detect-acl-changes|"
    "--incr-Optimization=false|"
)
n=0
last=""
for c in "${cases[@]}"; do
    line=${c%%|*}
    said=${c#*|}
    n=$((n + 1))
    startcase "$line"
    printf '%s\n' "$line" >"$install/settings/.kelsave.filewardconfig"
    printf '%d\n' "$n" >>"$src/a"
    BXR_MAST=1 run_prog "key$n" "$kelsave" "${target[@]}" "$src"
    if grep -q 'Invalid flag' "$work/key$n.out"; then
        grep 'Invalid flag' "$work/key$n.out" | head -n 2 >&2
        casefail "the engine refused the line"
    fi
    [ "$status" -eq 0 ] || {
        tail -n 6 "$work/key$n.out" >&2
        casefail "the backup gave exit $status"
        continue
    }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/key$n.out" || casefail "the backup is not counted a success"
    [ -z "$said" ] || grep -qF "$said" "$work/key$n.out" || casefail "kelsave did not say: $said"
    last=$n
done
rm -f "$install/settings/.kelsave.filewardconfig"

startcase "the last backup restores equal"
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src' order by transactionID desc limit 1")
[ -n "$last" ] && [ -n "$id" ] || fail "no backup to restore"
BXR_MAST=1 run_prog restore "$kelrecover" -S "$id" -d "$work/restored" "${recovertarget[@]}"
[ "$status" -eq 0 ] || casefail "the restore of $id gave exit $status"
compare "$src" "$work/restored$src" || casefail "the restore of $id differs from the folder"

finish "kelsave and its engine read every line of the settings file: ok"
