#!/usr/bin/env bash
# readme_quickstart_test.sh README BUILD: runs the README's quick start as it
# stands and compares what each command prints with the README's comments.
#
# Every ```sh block of the "Quick start" section runs, in order, in one shell
# (set -o pipefail), from a folder laid out as the top of a checkout whose
# build/run is BUILD. The convention is the README's: the "#    " lines (a hash
# and four spaces) right after a command are every line it prints, standard
# output and standard error together; "#    (exit code N)" is its exit code,
# 0 when none is given; a command without such lines prints nothing. In those
# lines "…" stands for any text, a run of six or more digits for any number and
# /tmp/tmp.x for any path. A command that prints otherwise fails the test with
# a unified diff of the README's lines against what it printed, where each
# printed line that matches its README line shows as that line.
#
# kelsave keeps its catalogue in /opt/quenapps/fileward and needs /etc/hosts to
# name ::1: the test runs in a mount namespace of its own with a fresh /opt and
# such an /etc/hosts (exit 77, a skip, where none can be made), and checks that
# the quick start leaves nothing in that /opt.
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/readme.XXXXXX")
cleanup() {
    [ -n "${KEEP:-}" ] || rm -rf "$work"
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$work/opt" "$work/top/build" "$work/tmp" "$work/steps"
mount --bind "$work/opt" /opt
{ cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
ln -s "$build" "$work/top/build/run"

# The steps: steps/N.cmd (the command), steps/N.want (its output lines),
# steps/N.rc (its exit code); and the script that runs them all.
awk -v dir="$work/steps" '
    function flush() {
        if (n < 0) return
        printf "%s\n", rc > (dir "/" n ".rc"); close(dir "/" n ".rc")
    }
    /^## / { insection = ($0 == "## Quick start"); next }
    !insection { next }
    /^```sh$/ { inblock = 1; next }
    /^```/ { inblock = 0; next }
    !inblock { next }
    cont { printf "%s\n", $0 > (dir "/" n ".cmd"); cont = /\\$/; next }
    /^#    / {
        if (n < 0) next
        line = substr($0, 6)
        if (line ~ /^\(exit code [0-9]+\)$/) { gsub(/[^0-9]/, "", line); rc = line; next }
        printf "%s\n", line > (dir "/" n ".want")
        next
    }
    /^[[:space:]]*#/ || /^[[:space:]]*$/ { next }
    {
        flush(); n++; rc = 0
        printf "%s\n", $0 > (dir "/" n ".cmd")
        printf "" > (dir "/" n ".want")
        cont = /\\$/
    }
    BEGIN { n = -1 }
    END { flush(); print n + 1 }
' "$readme" >"$work/count"
count=$(cat "$work/count")
[ "$count" -gt 0 ] || { echo "FAILED: the README's Quick start has no commands"; exit 1; }
{
    echo "set -o pipefail"
    for ((i = 0; i < count; i++)); do
        printf '{\n%s\n} >%q 2>&1 </dev/null; echo $? >%q\n' "$(cat "$work/steps/$i.cmd")" \
            "$work/steps/$i.out" "$work/steps/$i.got"
    done
} >"$work/script.sh"
(cd "$work/top" && TMPDIR="$work/tmp" bash "$work/script.sh") || true

# pattern LINE: the README line as an extended regular expression.
pattern() {
    printf '%s' "$1" | sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/…/.*/g' -e 's/[0-9]\{6,\}/[0-9]+/g' \
        -e 's#/tmp/tmp\\\.x#/[^ ]*#g'
}
failures=0
for ((i = 0; i < count; i++)); do
    cmd=$(head -n 1 "$work/steps/$i.cmd")
    if [ ! -f "$work/steps/$i.got" ]; then
        echo "FAILED: step $((i + 1)) did not run: $cmd"
        failures=$((failures + 1))
        continue
    fi
    mapfile -t want <"$work/steps/$i.want"
    mapfile -t got < <(sed -e 's/[[:space:]]*$//' "$work/steps/$i.out")
    # What it printed, each line that matches its README line shown as that line.
    for ((j = 0; j < ${#got[@]}; j++)); do
        if [ "$j" -lt "${#want[@]}" ] && [[ ${got[j]} =~ ^$(pattern "${want[j]}")$ ]]; then
            printf '%s\n' "${want[j]}"
        else
            printf '%s\n' "${got[j]}"
        fi
    done >"$work/steps/$i.seen"
    rc=$(cat "$work/steps/$i.got")
    wantrc=$(cat "$work/steps/$i.rc")
    if ! diff -q "$work/steps/$i.want" "$work/steps/$i.seen" >/dev/null || [ "$rc" != "$wantrc" ]; then
        echo "FAILED: step $((i + 1)): $cmd"
        [ "$rc" = "$wantrc" ] || echo "  exit code $rc, the README says $wantrc"
        diff -u --label "the README" --label "printed" "$work/steps/$i.want" "$work/steps/$i.seen" | sed 's/^/  /' || true
        failures=$((failures + 1))
    fi
done
left=$(find /opt -mindepth 1 | head -n 5)
if [ -n "$left" ]; then
    echo "FAILED: the quick start left this in a fresh /opt:"
    printf '  %s\n' "$left"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "the README's quick start ran as it stands: $count commands, each printing what its comments show"
