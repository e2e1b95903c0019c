#!/usr/bin/env bash
# first_run_test.sh KELSAVE KELRECOVER KELCON KELADMIN: the first run of each
# program on a machine without the agent's folder makes the folders it writes
# in (the folder readable by all, logs, tmp and settings the owner's alone)
# and writes its log there; where the folder cannot be made, each ends with
# one line naming it, before it asks for a password or writes anything.
#
# Runs itself again in a mount namespace of its own with a private /opt.
set -euo pipefail
kelsave=$1
kelrecover=$2
kelcon=$3
keladmin=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir first-run
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
# An empty machine: no agent folder at all; the appliance library is found beside the programs.
rm -rf /opt/quenapps
app="$work/appliance"
export ZQPSTUB_ROOT="$app" DFA_SI_ZQ_PASSWORD=right
src="$work/src"
mkdir -p "$src"
echo hello >"$src/readme.txt"
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)

# The command line of each program's first run, by name.
first_run() {
    case $1 in
    kelsave) "$kelsave" "${target[@]}" "$src" ;;
    kelrecover) "$kelrecover" -S 1 -d "$work/back" ;;
    kelcon) echo '{"command":"version"}' | "$kelcon" ;;
    keladmin) "$keladmin" keycoffer -set -d=zq1 -u=backup -s=su1 </dev/null ;;
    esac
}

for program in kelsave kelrecover kelcon keladmin; do
    startcase "$program's first run on an empty machine makes the agent's folders and logs there"
    rm -rf /opt/quenapps
    first_run "$program" >"$work/$program.out" 2>&1 || true
    agent=/opt/quenapps/fileward
    [ -d "$agent" ] || casefail "$program made no $agent: $(head -n 5 "$work/$program.out")"
    [ "$(stat -c %a "$agent")" = 755 ] || casefail "$agent has mode $(stat -c %a "$agent")"
    for d in logs tmp settings; do
        [ -d "$agent/$d" ] || casefail "$program made no $agent/$d"
        [ "$(stat -c %a "$agent/$d")" = 700 ] || casefail "$agent/$d has mode $(stat -c %a "$agent/$d")"
    done
    # The backup and recover programs log every run; the others only what they are asked to.
    case $program in kelsave | kelrecover)
        ls "$agent/logs" | grep -q "^$program" || casefail "$program wrote no log in $agent/logs: $(ls "$agent/logs")"
        ;;
    esac
    if grep -q 'Cannot create log' "$work/$program.out"; then casefail "$program could not write its log"; fi
done

startcase "a folder that cannot be made ends each program's run with one line naming it, before any password"
rm -rf /opt/quenapps "$app"
mount -o remount,bind,ro /opt
for program in kelsave kelrecover kelcon keladmin; do
    status=0
    first_run "$program" >"$work/$program.ro" 2>&1 || status=$?
    [ "$program" != kelcon ] || jq -r '.errors[].text' "$work/$program.ro" >"$work/$program.text"
    [ "$program" = kelcon ] || cp "$work/$program.ro" "$work/$program.text"
    # kelcon answers in JSON: the error in its answer, no command run.
    if [ "$program" = kelcon ]; then
        jq -e '.response == "" and (.errors | length) == 1' "$work/$program.ro" >/dev/null ||
            casefail "kelcon ran its command without its folders: $(cat "$work/$program.ro")"
    else
        [ "$status" -ne 0 ] || casefail "$program ended 0 without its folders"
    fi
    grep -q "The folder '/opt/quenapps/fileward' could not be made: Read-only file system" "$work/$program.text" ||
        casefail "$program did not name the folder: $(head -n 5 "$work/$program.ro")"
    if grep -qi 'password' "$work/$program.ro"; then casefail "$program asked for a password: $(cat "$work/$program.ro")"; fi
done
[ ! -e "$app/zq1" ] || casefail "a backup reached the appliance without the agent's folders"

finish "each program made its folders on its first run, and named the one it could not make"
