#!/usr/bin/env bash
# kelsave_unknown_host_test.sh KELSAVE KELRECOVER KELADMIN: on the embedded
# appliance stand-in's defaults, an appliance name that nothing made (a
# mistyped one) is an unknown host, as on a network: kelsave and kelrecover
# end non-zero with one line naming it, the folder the stand-in lacks and the
# keladmin command that makes it (not the credentials), and nothing is made (no appliance
# folder, no catalogue row). keladmin keycoffer -set for that name makes the
# appliance, saying where; then a backup onto it and its restore work, the
# password from the credential store. ZQPSTUB_AUTOCREATE=1 makes an appliance
# on any first connection.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
keladmin=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-unknown-host
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_install_keycoffer
app="$work/appliance"
# The stand-in's defaults: no ZQPSTUB_AUTOCREATE.
export ZQPSTUB_ROOT="$app" BXR_DIR_PATH="$install"
unset ZQPSTUB_AUTOCREATE
data="$work/data"
mkdir -p "$data/sub"
echo one >"$data/a.txt"
seq 1 300 >"$data/sub/b.txt"
pw=$(printf right | base64)

# sqlite3 would make an empty catalogue file where none is yet.
rows() { [ -s "$catalogue" ] && sqlite3 "$catalogue" 'select count(*) from tbl_backups;' || echo 0; }
appliances() { (cd "$app" && ls -A); }
save() { # save NAME HOST [ENV...]: kelsave of $data onto HOST, unit su1
    local name=$1 host=$2
    shift 2
    run_prog "$name" env "$@" "$kelsave" -a "DFA_SI_ZQ_HOST=$host" -a DFA_SI_ZQ_USER=backup \
        -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb "$data"
}
recover() { # recover NAME HOST ID DEST: kelrecover -S ID from HOST into DEST, as the service starts it
    run_prog "$1" env BXR_MAST=1 "$kelrecover" -S "$3" -d "$4" -h "DFA_SI_ZQ_HOST=$2" -h DFA_SI_DEVICE_PATH=su1 \
        -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$pw"
}
unknown="Can't connect to NFS server 'zq2typo': Name or service not known"
# What is missing and the command that makes it, in both programs' words.
missing="(the appliance stand-in has no appliance 'zq2typo', no folder $app/zq2typo: keladmin keycoffer -set -d=zq2typo -u=USER -s=/UNIT makes it)"

startcase "the appliance the set-up made takes a backup on the defaults"
save known zq1 DFA_SI_ZQ_PASSWORD=right
[ "$status" -eq 0 ] || { tail -n 8 "$work/known.out" >&2; casefail "kelsave onto zq1 gave exit $status"; }
[ "$(rows)" -eq 1 ] || casefail "the backup onto zq1 left $(rows) catalogue rows"
id=$(sqlite3 "$catalogue" 'select transactionID from tbl_backups order by rowid desc limit 1;')
before=$(appliances)

startcase "a mistyped appliance name is an unknown host to kelsave: non-zero, one line naming it, nothing made"
save typo zq2typo DFA_SI_ZQ_PASSWORD=right
[ "$status" -ne 0 ] || casefail "kelsave onto zq2typo ended 0"
grep -qF "$unknown" "$work/typo.out" || { tail -n 8 "$work/typo.out" >&2; casefail "kelsave does not say the host is unknown"; }
grep -qF "$unknown $missing" "$work/typo.out" || casefail "kelsave does not name the missing folder and the command that makes it"
! grep -q "credentials are invalid" "$work/typo.out" || casefail "kelsave blames the credentials for an unknown host"
[ ! -e "$app/zq2typo" ] || casefail "kelsave made the appliance folder $app/zq2typo"
[ "$(appliances)" = "$before" ] || casefail "the appliance root changed: $(appliances)"
[ "$(rows)" -eq 1 ] || casefail "the refused backup left a catalogue row"
! grep -q "made now" "$work/typo.out" || casefail "the stand-in says it made an appliance"

startcase "a mistyped appliance name is an unknown host to kelrecover: non-zero, one line naming it, nothing made"
recover typo-recover zq2typo "$id" "$work/typo-back"
[ "$status" -ne 0 ] || casefail "kelrecover from zq2typo ended 0"
grep -qF "$unknown" "$work/typo-recover.out" || { tail -n 8 "$work/typo-recover.out" >&2; casefail "kelrecover does not say the host is unknown"; }
grep -qF "$unknown $missing" "$work/typo-recover.out" || casefail "kelrecover does not name the missing folder and the command that makes it"
[ ! -e "$app/zq2typo" ] || casefail "kelrecover made the appliance folder $app/zq2typo"
[ ! -e "$work/typo-back" ] || casefail "kelrecover made its destination"

startcase "keladmin keycoffer -set makes the appliance it names, and a backup onto it comes back whole"
run_prog keycoffer sh -c "printf '%s\n%s\n' right right | '$keladmin' keycoffer -set -d=zq2typo -u=backup -s=/su1"
[ "$status" -eq 0 ] || { cat "$work/keycoffer.out" >&2; casefail "keladmin keycoffer -set gave exit $status"; }
grep -qF "The appliance stand-in keeps appliance 'zq2typo' in the folder $app/zq2typo (made now)." "$work/keycoffer.out" ||
    { cat "$work/keycoffer.out" >&2; casefail "keladmin did not name the appliance it made"; }
! grep -q "Warning: logging in" "$work/keycoffer.out" || casefail "the login of keycoffer -set failed"
[ "$(stat -c %a "$app/zq2typo")" = 700 ] || casefail "the new appliance folder is not its owner's alone"
save stored zq2typo
[ "$status" -eq 0 ] || { tail -n 8 "$work/stored.out" >&2; casefail "kelsave onto the appliance made by keladmin gave exit $status"; }
[ "$(rows)" -eq 2 ] || casefail "the backup onto zq2typo left no catalogue row"
[ "$(sqlite3 "$catalogue" 'select zqhostName from tbl_backups order by rowid desc limit 1;')" = zq2typo ] ||
    casefail "the catalogue row does not name zq2typo"
id=$(sqlite3 "$catalogue" 'select transactionID from tbl_backups order by rowid desc limit 1;')
recover stored-recover zq2typo "$id" "$work/back"
[ "$status" -eq 0 ] || { tail -n 8 "$work/stored-recover.out" >&2; casefail "its restore gave exit $status"; }
diff -r --no-dereference "$data" "$work/back$data" >&2 || casefail "its restore differs"

startcase "ZQPSTUB_AUTOCREATE=1 makes an appliance on its first connection"
save autocreate zq3 DFA_SI_ZQ_PASSWORD=right ZQPSTUB_AUTOCREATE=1
[ "$status" -eq 0 ] || { tail -n 8 "$work/autocreate.out" >&2; casefail "kelsave with ZQPSTUB_AUTOCREATE=1 gave exit $status"; }
grep -qF "The appliance stand-in keeps appliance 'zq3' in the folder $app/zq3 (made now)." "$work/autocreate.out" ||
    casefail "the stand-in did not name the appliance it made"
[ "$(rows)" -eq 3 ] || casefail "the backup onto zq3 left no catalogue row"

finish "an appliance name nothing made is an unknown host; keycoffer -set makes one"
