#!/usr/bin/env bash
# kelsave_options_test.sh KELSAVE KELRECOVER: every option, -a pair and
# operand that `kelsave --help` lists runs, from a table, on a small folder
# as a user runs it: a row that is taken leaves a backup (a catalogue row, and
# the folder restored by kelrecover is the folder) and its own effect; a row
# that is refused exits non-zero with its error and writes nothing (no row,
# no container on the appliance) and its own check where it has one. Every
# row checks more than that the run completed: an option's effect is what it
# leaves (the catalogue row, the files stored and restored, the log, the
# level); an option without an effect on a file-based backup of a Linux folder
# (the Windows-only flags, the save core's -z, -o, -X, -Y) leaves the backup the
# defaults make. -c is refused: a file-based backup is kept under this host's
# name or the DFA_SI_ZQTAG one. The table covers the help: an option the help
# lists and no row runs fails the test.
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

kelsave_workdir kelsave-options
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
app="$work/appliance"
export ZQPSTUB_ROOT="$app" ZQPSTUB_AUTOCREATE=0 DFA_SI_ZQ_PASSWORD=right
pw=$(printf right | base64)
recovertarget=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$pw")

data="$work/data"
mkdir -p "$data/sub"
echo one >"$data/a.txt"
seq 1 300 >"$data/sub/b.txt"
ln -s a.txt "$data/link"
# A certificate file for DFA_SI_ZQ_CERT_LOC (the appliance stand-in does not ask for one).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=zq1 -days 2 \
    >/dev/null 2>&1

# sqlite3 would make an empty catalogue file where none is yet.
rows() { [ -s "$1" ] && sqlite3 "$1" 'select count(*) from tbl_backups;' || echo 0; }
remote() { echo "$app/zq1/su1/$(hostname)/fwdb.rec"; }
containers() { find "$app/zq1" -name '*.ss' | wc -l; }
last() { sqlite3 "$catalogue" "select $1 from tbl_backups order by rowid desc limit 1;"; }
out() { grep -qF -- "$1" "$work/$row.out"; }
trim() { printf '%s\n' "$1" | sed 's/^ *//; s/ *$//'; }

# Effects of rows that are taken, beyond the backup itself.
check_local_only() { [ "$(rows "$catalogue")" -eq $((localBefore + 1)) ] && [ "$(rows "$(remote)")" -eq "$remoteBefore" ]; }
check_remote_only() { [ "$(rows "$catalogue")" -eq "$localBefore" ] && [ "$(rows "$(remote)")" -eq $((remoteBefore + 1)) ]; }
check_no_catalogue() { [ "$(rows "$catalogue")" -eq "$localBefore" ] && [ "$(rows "$(remote)")" -eq "$remoteBefore" ]; }
check_tag() { [ -d "$app/zq1/su1/optag" ]; }
check_full() { [ "$(last backupLevel)" = full ]; }
check_incr() { [ "$(last backupLevel)" = incr ]; }
check_no_summary() { ! out "Summary: Total assets"; }
# The host's copy of the backup's metadata file: kept by default, dropped with FALSE.
check_metarec_kept() { find "$install/tmp" -name "$(last transactionID).rec" | grep -q .; }
check_metarec_dropped() { ! find "$install/tmp" -name "$(last transactionID).rec" | grep -q .; }
check_savetime() { out "$data: completed savetime=$(last transactionID)"; }
# One -L accepts remote paths only; the save time is printed with the second.
check_no_savetime() { ! out "completed savetime="; }
# The row names the appliance, user and unit the backup went to, under this host's folder.
host=$(hostname)
check_target() {
    [ "$(last "zqhostName || '|' || zqUser || '|' || devicePath || '|' || basePath")" = "zq1|backup|/su1|$host" ] &&
        [ -d "$app/zq1/su1/$host/1/2.0" ]
}
check_fbb() { [ "$(last technology)" = FBB ]; }
# An option without an effect on a file-based backup of a Linux folder (the Windows-only
# flags, the save core's options) leaves the backup as the defaults make it: one full FBB
# row under this host, no warning; the restore of the row shows its files are whole.
check_plain() { check_target && check_full && check_fbb && ! out "Warning:"; }
check_password_hidden() { ! out "$pw" && ! grep -rqF -- "$pw" "$install/logs"; }
check_log_named() { [ -s "$install/logs/optrow.log" ] && grep -qF "Summary: Total assets: 1, successful: 1" "$install/logs/optrow.log"; }
check_no_handover() { ! out "Failed during decryption" && check_plain; }
check_no_client() { [ ! -e "$app/zq1/su1/otherclient" ] && ! grep -rqs otherclient "$catalogue" "$(remote)"; }

# name | environment | arguments | taken/refused | text the output holds | check of a taken row
# @T is the data target (host, user, unit, fbb); @D the folder.
table=$(
    cat <<'EOF'
host missing | - | -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 @D | refused | you must specify the data target hostname, device path, and username |
user missing | - | -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_DEVICE_PATH=su1 @D | refused | you must specify the data target hostname, device path, and username |
device missing | - | -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup @D | refused | you must specify the data target hostname, device path, and username |
-a DFA_SI_ZQ_HOST DFA_SI_ZQ_USER DFA_SI_DEVICE_PATH | - | @T @D | taken | Command completed (exit code 0: success) | check_target
DFA_SI_ZQ_KEYCOFFER_PATH | DFA_SI_ZQ_PASSWORD= | @T -a DFA_SI_ZQ_KEYCOFFER_PATH=@W/none.kcf @D | refused | Store it with 'keladmin keycoffer -set -d=<host> -u=<user> -s=/<unit>', or give it in the environment variable DFA_SI_ZQ_PASSWORD, or as DFA_SI_ZQ_PASSWORD_FD=n |
DFA_SI_CATALOG=Local | - | @T -a DFA_SI_CATALOG=Local @D | taken | Catalog metadata synchronization will not be performed | check_local_only
DFA_SI_CATALOG=Remote | - | @T -a DFA_SI_CATALOG=Remote @D | taken | Catalog metadata synchronization will not be performed | check_remote_only
DFA_SI_CATALOG=None | - | @T -a DFA_SI_CATALOG=None @D | taken | Catalog metadata synchronization will not be performed | check_no_catalogue
DFA_SI_TECHNOLOGY=fbb | - | @T @D | taken | The backups are performed as file based backups | check_fbb
DFA_SI_TECHNOLOGY=bbb | - | -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=bbb @D | refused | Block based backup (BBB) is not supported as a technology selection |
DFA_SI_CONTAINER_SIZE | - | @T -a DFA_SI_CONTAINER_SIZE=0 @D | taken | Using container size as 0 GB | check_plain
DFA_SI_CONTAINER_SIZE=abc | - | @T -a DFA_SI_CONTAINER_SIZE=abc @D | refused | Invalid argument passed to -a DFA_SI_CONTAINER_SIZE flag |
DFA_SI_ZQ_PASSWORD | BXR_MAST=1 DFA_SI_ZQ_PASSWORD= | @T -a DFA_SI_ZQ_PASSWORD=@P @D | taken | DFA_SI_ZQ_PASSWORD=****** | check_password_hidden
DFA_SI_ZQ_PASSWORD without the service | DFA_SI_ZQ_PASSWORD= | @T -a DFA_SI_ZQ_PASSWORD=right @D | refused | a password given on the command line can be read by other users of this host |
DFA_SI_ZQ_CERT_LOC | - | @T -a DFA_SI_ZQ_CERT_LOC=@W/cert.pem -D 3 @D | taken | ZQP-AUTH-MODE: Using v6 config to connect to ZQ. | check_plain
DFA_SI_ZQTAG | - | @T -a DFA_SI_ZQTAG=optag @D | taken | Command completed (exit code 0: success) | check_tag
DFA_SI_RETAIN_METAREC=TRUE | - | @T -a DFA_SI_RETAIN_METAREC=TRUE @D | taken | Command completed (exit code 0: success) | check_metarec_kept
DFA_SI_RETAIN_METAREC=FALSE | - | @T -a DFA_SI_RETAIN_METAREC=FALSE @D | taken | Command completed (exit code 0: success) | check_metarec_dropped
DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK | - | @T -a DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK=TRUE @D | taken | Command completed (exit code 0: success) | check_plain
DFA_SI_DR_IGNORE_THIRD_PARTY_SERVICES | - | @T -a DFA_SI_DR_IGNORE_THIRD_PARTY_SERVICES=TRUE @D | taken | Command completed (exit code 0: success) | check_plain
DFA_SI_IGNORE_MISSING_VSS_FILES | - | @T -a DFA_SI_IGNORE_MISSING_VSS_FILES=TRUE @D | taken | Command completed (exit code 0: success) | check_plain
name=value | - | @T -a log=optrow.log @D | taken | Command completed (exit code 0: success) | check_log_named
-l INCR by hand | - | @T -l INCR @D | taken | Client-initiated backup option -l is ignored. The backup is performed at the ad hoc level | check_full
-l INCR | BXR_MAST=1 | @T -l INCR @D | taken | Setting the backup level to 'incr' | check_incr
-l FULL | BXR_MAST=1 | @T -l FULL @D | taken | Setting the backup level to 'full' | check_full
-l bogus | - | @T -l bogus @D | refused | Invalid argument 'bogus' passed to -l flag |
-LL | - | @T -LL @D | taken | completed savetime= | check_savetime
-L | - | @T -L @D | taken | Command completed (exit code 0: success) | check_no_savetime
-I | - | @T -I @W/none.json @D | refused | Unable to read the work order '@W/none.json': No such file or directory |
-c | - | @T -c otherclient @D | refused | The option -c is not taken by a file-based backup: it is kept and catalogued under this host's name, or under the name given with -a DFA_SI_ZQTAG=<name> | check_no_client
-M | - | @T -M 1 @D | taken | Asset-Level-Parallelism: Disabling the Parallelism as max_parallel_count is set to 1 |
-M 2 | - | @T -M 2 @D | taken | Setting the maximum stream count to 2 from the -M option setting |
-z | - | @T -z @D | taken | Command completed (exit code 0: success) | check_plain
-E | - | @T -E @D | taken | Command completed (exit code 0: success) | check_plain
-o | - | @T -o none @D | taken | Command completed (exit code 0: success) | check_plain
-D | - | @T -D 3 @D | taken | Debugging is enabled in file-based backup workflow |
-H | - | @T -H manual @D | taken | Command completed (exit code 0: success) | check_no_summary
-j by hand | - | @T -j @D | taken | Command completed (exit code 0: success) | check_no_handover
-j | BXR_MAST=1 | @T -j @D | refused | Failed during decryption |
-X | - | @T -X 99 @D | taken | Command completed (exit code 0: success) | check_plain
-Y | - | @T -Y 99 @D | taken | Command completed (exit code 0: success) | check_plain
[backup_target] missing | - | @T | refused | Assets entered are invalid |
[backup_target] absent | - | @T @W/none | refused | No such file or directory |
DFA_SI_ZQ_PASSWORD_FD | DFA_SI_ZQ_PASSWORD= DFA_SI_ZQ_PASSWORD_FD=5 | @T @D | taken | Command completed (exit code 0: success) | check_plain
DFA_SI_ZQ_PASSWORD_FD closed | DFA_SI_ZQ_PASSWORD= DFA_SI_ZQ_PASSWORD_FD=7 | @T @D | refused | Unable to read the password from DFA_SI_ZQ_PASSWORD_FD |
EOF
)

startcase "every option and pair the help lists has a row"
"$kelsave" --help >"$work/help.out"
listed=$( {
    grep -oE '^-[A-Za-z]+' "$work/help.out"
    grep -oE '^	(DFA_[A-Z_]+)' "$work/help.out" | tr -d '\t'
    grep -oE 'DFA_SI_[A-Z_]+' "$work/help.out" | grep -v '^DFA_SI_ZQ_PASSWORD$'
    grep -oE '^\[backup_target\]|^	name=value' "$work/help.out" | tr -d '\t'
} | sort -u)
[ "$(echo "$listed" | grep -c .)" -ge 25 ] || casefail "the help lists too few options to be read: $(echo $listed)"
names=$(printf '%s\n' "$table" | cut -d'|' -f1)
for o in $listed; do
    if ! printf '%s\n' "$names" | grep -qE "(^| )$(printf '%s' "$o" | sed 's/[][]/\\&/g')( |=|$)"; then
        casefail "no row runs '$o'"
    fi
done

n=0
while IFS='|' read -r name envs args expect text check; do
    n=$((n + 1))
    name=$(trim "$name") envs=$(trim "$envs") expect=$(trim "$expect") check=$(trim "$check")
    text=$(trim "$text" | sed "s|@W|$work|g")
    args=${args//@T/-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb}
    args=${args//@D/$data}
    args=${args//@W/$work}
    args=${args//@P/$pw}
    [ "$envs" = - ] && envs=
    row="row$n"
    startcase "$name"
    localBefore=$(rows "$catalogue")
    remoteBefore=$(rows "$(remote)")
    before=$(containers)
    status=0
    # shellcheck disable=SC2086 # the table's words are the arguments
    (cd "$work" && env $envs "$kelsave" $args) >"$work/$row.out" 2>&1 5< <(echo right) || status=$?
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|Fatal signal' "$work/$row.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:|Fatal signal' "$work/$row.out" | head -n 30 >&2
        casefail "kelsave crashed or a sanitizer reported a fault"
    fi
    out "$text" || { tail -n 6 "$work/$row.out" >&2; casefail "the output lacks '$text'"; }
    case "$expect" in
    refused)
        [ "$status" -ne 0 ] || casefail "the row was taken (exit 0)"
        [ "$(rows "$catalogue")" -eq "$localBefore" ] || casefail "a refused run added a catalogue row"
        [ "$(containers)" -eq "$before" ] || casefail "a refused run wrote a container"
        if [ -n "$check" ]; then "$check" || casefail "$check does not hold"; fi
        ;;
    taken)
        [ "$status" -eq 0 ] || { tail -n 6 "$work/$row.out" >&2; casefail "the run gave exit $status"; }
        [ "$(containers)" -gt "$before" ] || casefail "the run wrote no container"
        if [ -n "$check" ]; then "$check" || casefail "$check does not hold"; fi
        # A backup both catalogues hold comes back whole.
        if [ "$(rows "$catalogue")" -gt "$localBefore" ] && [ "$(rows "$(remote)")" -gt "$remoteBefore" ]; then
            id=$(last transactionID)
            status=0
            (cd "$work" && BXR_MAST=1 "$kelrecover" -S "$id" -d "$work/back$n" "${recovertarget[@]}") \
                >"$work/$row.rec.out" 2>&1 || status=$?
            [ "$status" -eq 0 ] || { tail -n 6 "$work/$row.rec.out" >&2; casefail "its restore gave exit $status"; }
            diff -r --no-dereference "$data" "$work/back$n$data" >&2 || casefail "its restore differs"
        fi
        ;;
    *) casefail "row '$name': unknown expectation '$expect'" ;;
    esac
done <<<"$table"

finish "every option of the help behaves as it says"
