#!/usr/bin/env bash
# kelrecover_options_test.sh KELSAVE KELRECOVER: every option and operand
# `kelrecover --help` lists, run on a backup kelsave made of a small folder,
# with its effect checked by diff -r, stat, getfacl and getfattr, or its
# refusal with one clear line, a non-zero exit and nothing written. Options
# the file-based road cannot honour (and operands) are refused the same way;
# an -I list that cannot be read is an error; the totals and the statistics
# of a run agree; a restore from a container cut in half names every file
# it did not restore; and a run by hand leaves no statistics file in the
# install's tmp folder, where a run that names its job (as the managing
# service does) leaves its own.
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

kelsave_workdir kelrecover-options
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
pw=$(printf right | base64)
host=(-h DFA_SI_ZQ_HOST=zq1)
path=(-h DFA_SI_DEVICE_PATH=su1)
user=(-h DFA_SI_ZQ_USER=backup)
secret=(-h "DFA_SI_ZQ_PASSWORD=$pw")

# The fixture: files, a folder below a folder, a link, an ACL, an extended
# attribute, modes and times.
src="$work/src"
mkdir -p "$src/sub/deeper"
echo one >"$src/a.txt"
seq 1 2000 >"$src/sub/list.txt"
printf 'leaf\n' >"$src/sub/deeper/leaf"
ln -s a.txt "$src/link"
setfacl -m u:nobody:r "$src/sub/list.txt"
setfattr -n user.note -v kept "$src/sub/deeper/leaf"
chmod 0640 "$src/a.txt"
chmod 0750 "$src/sub/deeper"
touch -d '2005-06-07 08:09:10' "$src/a.txt" "$src/sub/deeper" "$src/sub"
(cd "$work" && "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb "$src") >"$work/backup.out" 2>&1 ||
    { tail -n 15 "$work/backup.out" >&2; fail "the backup of the fixture failed"; }
id=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "the backup is not in the catalogue"
printf '%s\n' "$src/a.txt" "$src/sub/deeper" >"$work/list"
: >"$work/exclude"
stats="$install/tmp"

# kr NAME ARG...: kelrecover as the managing service would start it (BXR_MAST
# set, the password as a Base64 pair, no terminal to ask on); output in
# $work/NAME.out, exit in $status.
kr() {
    local name=$1
    shift
    status=0
    (cd "$work" && BXR_MAST=1 setsid -w "$kelrecover" "$@" </dev/null) >"$work/$name.out" 2>&1 || status=$?
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out"; then
        grep -E -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$name.out" | head -n 30 >&2
        casefail "a sanitizer reported a fault"
    fi
}
said() { grep -qF -- "$2" "$work/$1.out"; }

# Checks of a case's destination D (the case's folder; the fixture comes back
# below it with its own path).
check_whole() { compare "$src" "$1$src" || casefail "the restore differs from the source"; }
check_nothing() { [ ! -e "$1" ] || casefail "the refused run wrote '$(find "$1" | head -n 3 | xargs)'"; }
check_listed() {
    cmp -s "$src/a.txt" "$1$src/a.txt" && compare "$src/sub/deeper" "$1$src/sub/deeper" ||
        casefail "a listed entry did not come back as it was"
    [ ! -e "$1$src/sub/list.txt" ] && [ ! -e "$1$src/link" ] || casefail "an entry not listed came back"
}
check_flat() {
    cmp -s "$src/a.txt" "$1/a.txt" && compare "$src/sub/deeper" "$1/deeper" ||
        casefail "with -g the listed entries are not directly below the destination"
    [ ! -e "$1$src" ] || casefail "with -g the folders above the entries came back"
}
# An a.txt already at the destination: replaced, or kept with the recovered
# one beside it under a new name.
prepare_existing() {
    mkdir -p "$1$src"
    echo changed >"$1$src/a.txt"
}
# A file-based backup recovered whole onto a target folder (-r): its
# entries directly in it.
prepare_folder() { mkdir -p "$1"; }
check_untouched() { [ -d "$1" ] && [ -z "$(ls -A "$1")" ] || casefail "the refused run wrote into the target"; }
check_image() { compare "$src" "$1" || casefail "the target does not hold the backup's entries"; }
check_replaced() { cmp -s "$src/a.txt" "$1$src/a.txt" || casefail "the existing a.txt was not replaced"; }
# The folder already there is kept as it was, and the recovered one is
# written beside it under the name with the backup id and a time stamp.
check_renamed() {
    [ "$(cat "$1$src/a.txt")" = changed ] && [ "$(find "$1$src" | wc -l)" -eq 2 ] ||
        casefail "the existing folder was not kept as it was"
    local beside
    beside=$(find "$(dirname "$1$src")" -maxdepth 1 -name "src-$id-*" | head -n 1)
    [ -n "$beside" ] && compare "$src" "$beside" || casefail "the recovered folder is not beside it under a new name"
}

# The table: name | exit (0, or ! for non-zero) | a line the run must print
# (empty: none) | check | preparation | the options after -S and the data
# target's pairs ("@" stands for the case's destination folder).
cases=(
    "whole|0||check_whole||-d @"
    "client|0||check_whole||-c $(hostname | tr 'A-Z' 'a-z') -d @"
    "other-client|!|otherclient/fwdb.rec|check_nothing||-c otherclient -d @"
    "list|0||check_listed||-I $work/list -d @"
    "list-flat|0||check_flat||-I $work/list -g -d @"
    "compressed|0|If 'QUORALINK_COMPRESSED_RESTORE' is set to TRUE, the data transfer is compressed.|check_whole||-h QUORALINK_COMPRESSED_RESTORE=TRUE -d @"
    "answer-Y|0|1 replaced|check_replaced|prepare_existing|-i Y -d @"
    "answer-O|0|1 replaced|check_replaced|prepare_existing|-i O -d @"
    "answer-N|0|1 kept|check_renamed|prepare_existing|-i N -d @"
    "answer-R|0|1 kept|check_renamed|prepare_existing|-i R -d @"
    "answer-two-letters|!|Usage: kelrecover|check_nothing||-i NY -d @"
    "image-onto-a-folder|0||check_image|prepare_folder|-i Y -r @"
    "image-unasked|!|No answer to the overwrite question could be read, so '$work/out-image-unasked' is left as it is: give -i Y to overwrite it.|check_untouched|prepare_folder|-r @"
    "image-and-files|!|Unable to determine the recovery type.|check_nothing||-r $work -d @"
    "no-list|!|The list of paths '$work/absent-list' cannot be read: No such file or directory.|check_nothing||-I $work/absent-list -d @"
    "unknown-backup|!|$((id + 1))|check_nothing||-d @ -S $((id + 1))"
    "no-f|!|A file-based recovery does not take -f: to overwrite existing files give -i Y.|check_nothing||-f -d @"
    "no-n|!|A file-based recovery does not take -n: only a recovery through a backup server takes it.|check_nothing||-n -d @"
    "no-a|!|A file-based recovery does not take -a: give the paths to recover in a list file with -I.|check_nothing||-a -d @ $src/a.txt"
    "no-operand|!|A file-based recovery does not take the operand '$src/a.txt': give the paths to recover in a list file with -I.|check_nothing||-d @ $src/a.txt"
    "no-e|!|A file-based recovery does not take -e: only a recovery through a backup server takes it.|check_nothing||-e $work/exclude -d @"
    "no-t|!|A file-based recovery does not take -t: name the backup to recover with -S.|check_nothing||-t 2030-01-01 -d @"
    "no-T|!|A file-based recovery does not take -T: name the backup to recover with -S.|check_nothing||-T -d @"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name want line check prep options <<<"$row"
    startcase "$name"
    dest="$work/out-$name"
    [ -z "$prep" ] || "$prep" "$dest"
    read -r -a opts <<<"${options//@/$dest}"
    kr "$name" -S "$id" "${host[@]}" "${path[@]}" "${user[@]}" "${secret[@]}" "${opts[@]}"
    if [ "$want" = 0 ]; then
        [ "$status" -eq 0 ] || { tail -n 8 "$work/$name.out" >&2; casefail "exit $status, not 0"; }
    else
        [ "$status" -ne 0 ] || casefail "exit 0 where the run must fail"
    fi
    [ -z "$line" ] || said "$name" "$line" || { tail -n 8 "$work/$name.out" >&2; casefail "no line '$line'"; }
    # A prepared destination holds the prepared file alone when the run is refused.
    if [ -n "$prep" ] && [ "$check" = check_nothing ]; then rm -rf "$dest"; fi
    "$check" "$dest"
    left=$(find "$stats" -maxdepth 1 -name 'recovery_stats_*' -printf '%f ')
    [ -z "$left" ] || casefail "the run by hand left '$left' in the install's tmp folder"
done

# The data target's pairs the help names as mandatory: each one missing is
# refused by name, before anything is written.
for missing in host path user; do
    startcase "without the pair of the data target's $missing"
    dest="$work/out-no-$missing"
    declare -a pairs=()
    for p in host path user; do
        [ "$p" = "$missing" ] || eval "pairs+=(\"\${$p[@]}\")"
    done
    kr "no-$missing" -S "$id" "${pairs[@]}" "${secret[@]}" -d "$dest"
    [ "$status" -ne 0 ] || casefail "exit 0 without the pair"
    said "no-$missing" "Data target's hostname, device path and user must be specified" ||
        casefail "the refusal does not name the pairs"
    check_nothing "$dest"
done

startcase "a credential store path without the password: refused, naming the safe remedies first"
dest="$work/out-store"
mkdir -p "$work/store"
DFA_SI_ZQ_PASSWORD='' kr store -S "$id" "${host[@]}" "${path[@]}" "${user[@]}" -h "DFA_SI_ZQ_KEYCOFFER_PATH=$work/store" -d "$dest"
[ "$status" -ne 0 ] || casefail "exit 0 without a password in an empty store"
for words in "Store it with 'keladmin keycoffer -set -d=<host> -u=<user> -s=/<unit>'" \
    "or give it in the environment variable DFA_SI_ZQ_PASSWORD" \
    "or as DFA_SI_ZQ_PASSWORD_FD=n to read its first line from the open descriptor n" \
    "'-h DFA_SI_ZQ_KEYCOFFER_PATH=the_keycoffer_path' names a credential store other than the default one"; do
    said store "$words" || casefail "the refusal does not say '$words'"
done
! said store "the_password" || casefail "the refusal still tells the user to put the password on the command line"
! said store "Recovery statistics" || casefail "the refused run printed statistics of a run that did not start"
check_nothing "$dest"

# The password without a -h pair: from the environment, or from a descriptor
# it names (whose first line is the password). name | environment | the
# exit (0, or ! for non-zero) | a line the run must print.
passwords=(
    "environment|DFA_SI_ZQ_PASSWORD=right|0|"
    "descriptor|DFA_SI_ZQ_PASSWORD= DFA_SI_ZQ_PASSWORD_FD=5|0|"
    "descriptor-no-number|DFA_SI_ZQ_PASSWORD= DFA_SI_ZQ_PASSWORD_FD=five|!|Invalid descriptor in DFA_SI_ZQ_PASSWORD_FD."
    "wrong-in-environment|DFA_SI_ZQ_PASSWORD=wrong|!|"
)
for row in "${passwords[@]}"; do
    IFS='|' read -r name environment want line <<<"$row"
    startcase "the password from the $name"
    dest="$work/out-password-$name"
    read -r -a assignments <<<"$environment"
    status=0
    (cd "$work" && env "${assignments[@]}" BXR_MAST=1 setsid -w "$kelrecover" -S "$id" "${host[@]}" "${path[@]}" \
        "${user[@]}" -d "$dest" </dev/null 5<<<right) >"$work/password-$name.out" 2>&1 || status=$?
    if [ "$want" = 0 ]; then
        [ "$status" -eq 0 ] || { tail -n 8 "$work/password-$name.out" >&2; casefail "exit $status, not 0"; }
        check_whole "$dest"
    else
        [ "$status" -ne 0 ] || casefail "exit 0 where the run must fail"
        check_nothing "$dest"
    fi
    [ -z "$line" ] || said "password-$name" "$line" ||
        { tail -n 8 "$work/password-$name.out" >&2; casefail "no line '$line'"; }
done

startcase "the logs name the build's version"
version=$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
named=$(grep -ho 'version="[^"]*"' "$install"/logs/kelrecover_*.log | sort -u)
[ "$named" = "version=\"$version\"" ] || casefail "the logs name '$named', not version=\"$version\""

startcase "the total and the statistics of one run agree, in one rounding"
out="$work/whole.out"
all=$(grep -oE 'Total time taken for file-based recovery of all backups: [0-9]+ hours [0-9]+ minutes [0-9]+ seconds' "$out" | head -n 1 || true)
duration=$(grep -oE 'Recovery statistics: Start time: [0-9]+, duration: [0-9]+,' "$out" | grep -oE 'duration: [0-9]+' | grep -oE '[0-9]+' || true)
seconds() { echo "$1" | awk '{ n = split($0, w, " "); print w[n-5] * 3600 + w[n-3] * 60 + w[n-1] }'; }
[ -n "$all" ] && [ -n "$duration" ] || fail "the run printed no total or statistics"
for t in "$(seconds "$all")" "$duration"; do
    [ "$t" -ge 1 ] || casefail "a total of $t seconds: a run counts at least one ('$all' / duration $duration)"
done
[ "$(seconds "$all")" = "$duration" ] ||
    casefail "the statistics' duration $duration is not the printed total '$all'"

startcase "a run that names its job leaves its statistics for the managing service"
dest="$work/out-job"
kr job -S "$id" "${host[@]}" "${path[@]}" "${user[@]}" "${secret[@]}" -h JOB_ID=optionsjob1 -d "$dest"
[ "$status" -eq 0 ] || { tail -n 8 "$work/job.out" >&2; casefail "exit $status"; }
check_whole "$dest"
jq -e '.stats.assetDetails[0].status == "SUCCESS"' "$stats/recovery_stats_optionsjob1.json" >/dev/null 2>&1 ||
    casefail "no statistics file of the job that says it succeeded"

startcase "a restore from a container cut in half names every file it did not restore"
cut="$work/cut"
mkdir -p "$cut/sub/deeper" "$cut/other"
for i in 1 2 3 4 5 6; do head -c 300000 /dev/urandom >"$cut/f$i"; done
for i in 1 2 3; do
    head -c 200000 /dev/urandom >"$cut/sub/g$i"
    head -c 200000 /dev/urandom >"$cut/other/h$i"
done
echo leaf >"$cut/sub/deeper/leaf"
(cd "$work" && "$kelsave" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 \
    -a DFA_SI_TECHNOLOGY=fbb "$cut") >"$work/cutbackup.out" 2>&1 ||
    { tail -n 15 "$work/cutbackup.out" >&2; fail "the backup of the second fixture failed"; }
cutid=$(sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$cut'")
# At the default container size a full's one container is "<id>_1.ss".
container=$(find "$work/appliance/zq1/su1" -name "${cutid}_1.ss" | head -n 1)
[ -n "$container" ] || fail "no container of backup $cutid on the appliance"
truncate -s $(($(stat -c %s "$container") / 2)) "$container"
dest="$work/out-cut"
kr cutrestore -S "$cutid" "${host[@]}" "${path[@]}" "${user[@]}" "${secret[@]}" -d "$dest"
[ "$status" -ne 0 ] || casefail "the restore of a cut container exited 0"
named=0 restored=0
while IFS= read -r -d '' f; do
    rel=${f#"$cut"/}
    if said cutrestore "The entry '$f' of backup '$cutid' is not restored."; then
        named=$((named + 1))
        [ ! -e "$dest$f" ] || casefail "'$rel' is named as not restored and is there"
    elif cmp -s "$f" "$dest$f"; then
        restored=$((restored + 1))
    else
        casefail "'$rel' is neither restored whole nor named as not restored"
    fi
done < <(find "$cut" -type f -print0)
[ "$named" -ge 2 ] && [ "$restored" -ge 1 ] ||
    casefail "of the cut backup $restored files came back and $named were named: not a cut in half"

startcase "the help lists the rows of the options above and no other"
"$kelrecover" --help >"$work/help.out" 2>&1 || fail "--help failed"
rows=$(grep -oE '^-[A-Za-z]' "$work/help.out" | tr -d '-' | sort | tr -d '\n')
[ "$rows" = "IScdghir" ] || casefail "the help lists the options '$rows', not c d g h i I r S"

finish "every option kelrecover --help lists does what it says, or is refused with nothing written"
