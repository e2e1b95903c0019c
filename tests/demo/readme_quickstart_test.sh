#!/usr/bin/env bash
# readme_quickstart_test.sh README BUILD [SECTION]: runs the README's quick
# start (or the document's SECTION) as it stands and compares what each command
# prints with the document's comments.
#
# Every ```sh block of the section runs, in order, in one shell (set -o
# pipefail), each block pasted whole (its commands back to back, no pause
# between them), from a folder laid out as the top of a checkout whose
# build/run is BUILD, and each command's output and exit code are compared
# with the README's comments (readme_steps_lib.sh): a command that prints
# otherwise fails the test with a unified diff of the README's lines against
# what it printed.
#
# kelsave keeps its catalogue in /opt/quenapps/fileward and needs /etc/hosts to
# name ::1: the test runs in a mount namespace of its own with a fresh /opt and
# such an /etc/hosts (exit 77, a skip, where none can be made), and checks that
# the quick start leaves nothing in that /opt.
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
section=${3:-Quick start}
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

source "$here/readme_steps_lib.sh"
count=$(readme_steps "$readme" "$section" "$work/steps")
[ "$count" -gt 0 ] || { echo "FAILED: the section \"$section\" of $readme has no commands"; exit 1; }
readme_script "$work/steps" "$count" paste >"$work/script.sh"
(cd "$work/top" && TMPDIR="$work/tmp" bash "$work/script.sh") || true
failures=0
readme_compare "$work/steps" "$count" || failures=1
left=$(find /opt -mindepth 1 | head -n 5)
if [ -n "$left" ]; then
    echo "FAILED: the steps left this in a fresh /opt:"
    printf '  %s\n' "$left"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "\"$section\" of $readme ran as it stands, pasted block by block: $count commands, each printing what its comments show"
