#!/usr/bin/env bash
# keltool, bxriscsi, bxrsave and the stand-ins' tools zqpstub and wtdriverctl
# as a user runs them: --help answers the usage (for the agent's tools lines a terminal does not
# wrap, no password on its command line)
# on standard output with exit code 0 (keltool before any folder of its own
# exists), and every option their usage lists, given without what it needs,
# is refused with a clear message and a non-zero exit code, leaving nothing
# behind; bxriscsi started without an image to serve reports -1 on the descriptor -P names and exits 4.
# Runs in a private mount namespace: /opt is the test's.
# Arguments: the source folder, keltool, bxriscsi, bxrsave, zqpstub, wtdriverctl.
set -euo pipefail
src=$1 keltool=$2 bxriscsi=$3 bxrsave=$4 zqpstub=$5 wtdriverctl=$6
kelsave=$bxrsave
. "$src/tests/demo/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kelsave_install
failures=0
bad() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# What the programs may have left: every file under the install folder and the
# working folder, the log folders aside.
left() {
    (cd "$install" && find . -path ./logs -prune -o -path ./validation/logs -prune -o -type f -print | sort)
    (cd "$work/cwd" && find . -type f | sort)
}
mkdir -p "$work/cwd"
cd "$work/cwd"

# --help: the usage alone on standard output, exit code 0, nothing written.
helps=(
    "$keltool|--help|^usage: keltool"
    "$keltool|-h|^usage: keltool"
    "$bxriscsi|--help|^usage: bxriscsi -h host -d appliance"
    "$bxriscsi|-help|^usage: bxriscsi -h host -d appliance"
    "$bxrsave|--help|^usage: bxrsave"
    "$bxrsave|-help|^usage: bxrsave"
    "$zqpstub|--help|^usage: zqpstub where FILE"
    "$zqpstub|-h|^usage: zqpstub where FILE"
    "$wtdriverctl|--help|^usage: wtdriverctl version"
    "$wtdriverctl|-h|^usage: wtdriverctl version"
)
for row in "${helps[@]}"; do
    IFS='|' read -r program word shown <<<"$row"
    name="$(basename "$program") $word"
    before=$(left)
    status=0
    "$program" "$word" >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq 0 ] || bad "$name: exit $status"
    grep -Eq "$shown" "$work/out" || bad "$name: no usage on standard output: $(head -c 300 "$work/out")"
    [ ! -s "$work/err" ] || bad "$name wrote to standard error: $(head -c 300 "$work/err")"
    ! grep -Eq '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:' "$work/out" || bad "$name: time stamps in the usage"
    # A terminal shows each line of the agent's tools whole, and no password goes on a command line.
    case $name in zqpstub* | wtdriverctl*) ;; *)
        ! awk 'length > 100 { found = 1 } END { exit !found }' "$work/out" || bad "$name: a usage line wider than 100 characters" ;;
    esac
    ! grep -q -- '-p <password>' "$work/out" || bad "$name: the usage puts the password on the command line"
    [ "$(left)" = "$before" ] || bad "$name wrote files"
done
[ ! -e "$install/validation" ] || bad "keltool --help made its folders"

# Every option of the usages, each refused without what it needs: the exit
# code, a line that says why, and nothing written.
mkdir -p "$install/validation" "$work/asset"
asset=$work/asset
refusals=(
    "$keltool|2|the following arguments are required: asset|"
    "$keltool|1|No options were given (-a key=value)|-S 1 $asset"
    "$keltool|1|is not one key=value pair|-a A=B=C -S 1 $asset"
    "$keltool|1|No operation was given (DFA_SI_OPERATION)|-a DFA_SI_ZQ_HOST=zq1 -S 1 $asset"
    "$keltool|1|No save-set id was given (-S)|$asset -a DFA_SI_OPERATION=validate"
    "$keltool|1|The save-set id x1 is not a save-set id|-a DFA_SI_OPERATION=validate -S x1 $asset"
    "$keltool|1|The client host name a/b is not a host name|-a DFA_SI_OPERATION=validate -S 12 -c a/b $asset"
    "$keltool|101|Operation validation requires hostname|-a DFA_SI_OPERATION=validate -S 12 $asset"
    "$keltool|109|The asset name was not valid|-a DFA_SI_OPERATION=validate -S 12 -c h $work/none"
    "$keltool|1|The operation other is neither generate nor validate|-a DFA_SI_OPERATION=other -S 12 -c h $asset"
    "$bxriscsi|1|Provide mandatory options for bxriscsi.|-h 127.0.0.1 -u backup"
    "$bxriscsi|2|bxriscsi -h <iscsihost>|-h 127.0.0.1 -u backup -s /su1 -d zq1 -t 0 -m 1 -f /i/ -L a -Z"
    "$bxriscsi|2|bxriscsi -h <iscsihost>|-h 127.0.0.1 -u backup -s /su1 -d zq1 -t 0 -m 1 -f /i/ -L a -K x"
    "$bxriscsi|2|bxriscsi -h <iscsihost>|-h 127.0.0.1 -u backup -s /su1 -d zq1 -t 0 -m 1 -f /i/ -L a -P"
    "$bxriscsi|2|bxriscsi -h <iscsihost>|-h 127.0.0.1 -u backup -s /su1 -d zq1 -t 0 -m 1 -f /i/ -L a -C 0"
    "$bxriscsi|2|bxriscsi -h <iscsihost>|-h 127.0.0.1 -u backup -s /su1 -d zq1 -t 0 -m 1 -f /i/ -L a -C 1025"
    "$bxrsave|1|usage: bxrsave|-Q $asset"
    "$bxrsave|1|usage: bxrsave|-l"
    "$zqpstub|2|usage: zqpstub where FILE|"
    "$zqpstub|2|usage: zqpstub where FILE|where $asset/f 0"
    "$zqpstub|2|usage: zqpstub where FILE|cat $asset/f x"
    "$zqpstub|2|usage: zqpstub where FILE|--no-such-option $asset/f"
    "$wtdriverctl|2|WTDRIVER_STATE names no state file|track /dev/null 00"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r program code why args <<<"$row"
    name="$(basename "$program") $args"
    before=$(left)
    status=0
    # shellcheck disable=SC2086
    ZQPSTUB_ROOT="$work/appliance" "$program" $args >"$work/out" 2>&1 </dev/null || status=$?
    [ "$status" -eq "$code" ] || bad "$name: exit $status, want $code: $(head -c 300 "$work/out")"
    grep -qF -- "$why" "$work/out" || bad "$name: no \"$why\": $(head -c 300 "$work/out")"
    [ "$(left)" = "$before" ] || bad "$name wrote files: $(left)"
done
[ -z "$(ls -A "$install/validation/tmp" 2>/dev/null)" ] || bad "keltool left a result file: $(ls "$install/validation/tmp")"

# -P: the port report is -1, one XDR integer, when there is no image to serve.
status=0
env -i ZQPSTUB_ROOT="$work/appliance" g_pwdenctd=x "$bxriscsi" -h 127.0.0.1 -d zq1 -u backup -s /su1 \
    -c none -t 0 -m 1 -f /none/ -L a.vhdx -P 3 3>"$work/port" >"$work/out" 2>&1 </dev/null || status=$?
[ "$status" -eq 4 ] || bad "bxriscsi without an image: exit $status, want 4 (a start that failed)"
[ "$(od -An -tx1 "$work/port" | tr -d ' \n')" = ffffffff ] || bad "bxriscsi port report: $(od -An -tx1 "$work/port")"

# The iSCSI document's entry says how bxriscsi is started and how to start it by hand.
readme=$(sed -n '/^- `bxriscsi`/,/^- `/p' "$src/docs/ISCSI.md")
for said in 'started by `kelrecover`' 'environment entry `g_pwdenctd`' 'descriptor that `-P` names' 'By hand'; do
    grep -qF -- "$said" <<<"$readme" || bad "docs/ISCSI.md's bxriscsi entry does not say: $said"
done

[ "$failures" -eq 0 ] || exit 1
echo "keltool, bxriscsi, bxrsave, zqpstub and wtdriverctl answer --help and refuse what they cannot do"
