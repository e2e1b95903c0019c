#!/usr/bin/env bash
# kelsave_client_name_test.sh KELSAVE KELRECOVER KELADMIN: the client name
# (-a DFA_SI_ZQTAG) is the one folder a client's backups are kept in on the
# data target. A name that cannot be one folder name (a '/', '.', '..',
# empty, longer than 255 bytes) is refused by kelsave with the rule, exit
# non-zero and nothing written (no container, no catalogue row, the
# appliance's tree as it was), and kelsave --help gives the rule; kelrecover
# (-h DFA_SI_ZQTAG, -c) and keladmin (-c) refuse the same names with the same
# rule. A name that is one folder name is kept whole: every file of the
# backup in that one folder, and the backup restores by it.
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

kelsave_workdir kelsave-client-name
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

src="$work/src"
mkdir -p "$src/sub"
echo one >"$src/a.txt"
seq 1 300 >"$src/sub/b.txt"
rule="it must be one folder name: 1 to 255 bytes, no '/', and not '.' or '..'."
long255=$(printf 'n%.0s' $(seq 1 255))
long256=${long255}n

rows() { [ -s "$1" ] && sqlite3 "$1" 'select count(*) from tbl_backups;' || echo 0; }
tree() { find "$app/zq1/su1" -printf '%P %y %s\n' | sort; }
folders() { find "$app/zq1/su1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort; }

startcase "the help gives the rule"
"$kelsave" --help >"$work/help.out" 2>&1 || casefail "kelsave --help gave exit $?"
grep -F "DFA_SI_ZQTAG=name" "$work/help.out" | grep -qF "one folder name: 1 to 255 bytes, no '/', and not '.' or '..'" ||
    casefail "the DFA_SI_ZQTAG row of the help does not give the rule: $(grep -F DFA_SI_ZQTAG "$work/help.out")"

# A name that is one folder name: all of the backup in it, restored by it.
# A first backup makes the appliance's folders the refused runs must leave alone.
n=0
for name in "$long255" "a b" "-x"; do
    n=$((n + 1))
    startcase "taken: '${name:0:20}' ($(printf %s "$name" | wc -c) bytes)"
    before=$(folders)
    kelsave_backup "taken$n" "${target[@]}" -a "DFA_SI_ZQTAG=$name" "$src"
    if [ "$status" -ne 0 ] || [ -z "$id" ]; then continue; fi
    added=$(LC_ALL=C comm -13 <(echo "$before") <(folders))
    [ "$added" = "$name" ] || casefail "the backup made the folders '${added//$'\n'/ }', not the one client folder"
    [ -s "$app/zq1/su1/$name/fwdb.rec" ] || casefail "the client folder holds no catalogue"
    find "$app/zq1/su1/$name" -name "${id}_*.ss" | grep -q . || casefail "the client folder holds no container"
    kelrecover_run "taken$n.rec" "$work" -h "DFA_SI_ZQTAG=$name" -d "$work/back$n"
    [ "$status" -eq 0 ] || { tail -n 6 "$work/taken$n.rec.out" >&2; casefail "its restore gave exit $status"; }
    compare "$src" "$work/back$n$src" || casefail "its restore differs from the source"
done

# Refused by kelsave: the rule, a non-zero exit, and nothing written.
# name | the pair
refused=(
    "a slash|DFA_SI_ZQTAG=a/b"
    "a leading slash|DFA_SI_ZQTAG=/b"
    "a trailing slash|DFA_SI_ZQTAG=b/"
    "dot|DFA_SI_ZQTAG=."
    "dot dot|DFA_SI_ZQTAG=.."
    "empty|DFA_SI_ZQTAG="
    "256 bytes|DFA_SI_ZQTAG=$long256"
    "a slash under its own name|BXR_DFA_SI_ZQTAG=a/b"
)
n=0
for row in "${refused[@]}"; do
    n=$((n + 1))
    IFS='|' read -r case pair <<<"$row"
    startcase "kelsave refuses $case"
    tree >"$work/tree.before"
    local_before=$(rows "$catalogue")
    run_prog "refused$n" "$kelsave" "${target[@]}" -a "$pair" "$src"
    [ "$status" -ne 0 ] || casefail "the backup was taken (exit 0)"
    value=${pair#*=}
    line="The client name '$value' given with -a ${pair%%=*} cannot be the folder of its backups on the data target: $rule"
    [ "$(grep -cF -- "$line" "$work/refused$n.out")" -eq 1 ] ||
        { tail -n 4 "$work/refused$n.out" >&2; casefail "not one line '$line'"; }
    [ "$(rows "$catalogue")" -eq "$local_before" ] || casefail "the refused run added a catalogue row"
    tree | cmp -s - "$work/tree.before" ||
        casefail "the refused run changed the appliance: $(tree | diff "$work/tree.before" - | grep '^[<>]' | head -n 4 | xargs)"
done

# The same names are refused where a restore or a query takes them: the rule,
# and nothing made. program | option given | value
others=(
    "kelrecover|-h DFA_SI_ZQTAG|a/b"
    "kelrecover|-h DFA_SI_ZQTAG|.."
    "kelrecover|-h DFA_SI_ZQTAG|$long256"
    "kelrecover|-c|a/b"
    "kelrecover|-c|."
    "keladmin query|-c|a/b"
    "keladmin sync|-c|a/b"
)
n=0
for row in "${others[@]}"; do
    n=$((n + 1))
    IFS='|' read -r program option value <<<"$row"
    startcase "$program refuses $option '${value:0:20}'"
    tree >"$work/tree.before"
    dest="$work/other$n"
    case "$program/$option" in
    kelrecover/-c) kelrecover_run "other$n" "$work" -c "$value" -d "$dest" ;;
    kelrecover/*) kelrecover_run "other$n" "$work" -h "DFA_SI_ZQTAG=$value" -d "$dest" ;;
    "keladmin query"/*) run_prog "other$n" "$keladmin" backup query -remote -d=zq1 -s=su1 -u=backup -c="$value" -p </dev/null ;;
    "keladmin sync"/*) run_prog "other$n" "$keladmin" sync -d=zq1 -s=/su1 -u=backup -c="$value" -p </dev/null ;;
    esac
    [ "$status" -ne 0 ] || casefail "exit 0"
    [ "$program" != kelrecover ] || [ "$status" -eq 255 ] || casefail "exit $status, not 255"
    line="The client name '$value' given with $option names no folder of backups: $rule"
    grep -qF -- "$line" "$work/other$n.out" || { tail -n 4 "$work/other$n.out" >&2; casefail "no line '$line'"; }
    [ ! -e "$dest" ] || casefail "the refused run made its destination"
    tree | cmp -s - "$work/tree.before" || casefail "the refused run changed the appliance"
done

finish "a client name is one folder name, or it is refused with the rule"
