#!/usr/bin/env bash
# Every program and script the README names answers --help with its usage on
# standard output, nothing on standard error and exit code 0, and does
# nothing else (scripts/test must not start the suite); a word a program does
# not take gets the usage on standard error with exit code 2.
# The agent's programs after "--" (kelsave, kelrecover, kelcon) answer --help
# the same way, without reading standard input and without log time stamps;
# kelsave and kelrecover without an argument print their usage hint on
# standard output and exit 0, as their pages' EXIT STATUS says.
# Arguments: the source folder, the programs, then -- and the agent's programs.
set -euo pipefail
src=$1
shift
agents=()
demos=()
seen_dashes=0
for a in "$@"; do
    if [ "$a" = "--" ]; then
        seen_dashes=1
    elif [ "$seen_dashes" -eq 1 ]; then
        agents+=("$a")
    else
        demos+=("$a")
    fi
done
# A guard against a --help that waits for input or runs its work: not a
# measure of speed, only an end for a run that would never end.
guard=(timeout -k 10 300)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

for program in "${demos[@]}"; do
    name=$(basename "$program")
    status=0
    "$program" --help >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || bad "$name --help: exit $status"
    grep -q "^usage: $name" "$work/out" || bad "$name --help: no usage line on standard output"
    [ ! -s "$work/err" ] || bad "$name --help wrote to standard error: $(head -c 200 "$work/err")"
    status=0
    "$program" --no-such-option >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || bad "$name --no-such-option: exit $status, want 2"
    grep -q "usage" "$work/err" || bad "$name --no-such-option: no usage on standard error"
done

for program in "${agents[@]}"; do
    name=$(basename "$program")
    status=0
    "${guard[@]}" "$program" --help >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq 0 ] || bad "$name --help: exit $status"
    grep -Eq "^(Usage: .*$name |$name \[)" "$work/out" || bad "$name --help: no usage line on standard output"
    [ ! -s "$work/err" ] || bad "$name --help wrote to standard error: $(head -c 200 "$work/err")"
    ! grep -Eq '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}' "$work/out" ||
        bad "$name --help: a time stamp in the help: $(grep -Em1 '[0-9]{4}-[0-9]{2}-[0-9]{2}T' "$work/out")"
    ! grep -q '^{' "$work/out" || bad "$name --help answered a request as well"
    # kelsave and kelrecover without an argument: the two-line hint on standard output, exit 0, as
    # the EXIT STATUS of their pages says.
    case $name in kelsave | kelrecover) ;; *) continue ;; esac
    status=0
    "${guard[@]}" "$program" >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq 0 ] || bad "$name without an argument: exit $status"
    grep -q "^Usage: $program \[OPTION\]\.\.\. " "$work/out" && grep -qxF "Enter '$program --help' for more information." "$work/out" ||
        bad "$name without an argument: no usage hint on standard output: $(head -c 300 "$work/out")"
    [ ! -s "$work/err" ] || bad "$name without an argument wrote to standard error: $(head -c 200 "$work/err")"
    awk '/^\.SH EXIT STATUS/ { on = 1; next } /^\.SH / { on = 0 } on' "$src/docs/man/$name.8" |
        awk '/^\.B 0$/ { zero = 1; next } /^\.TP/ { zero = 0 } zero' | tr '\n' ' ' |
        grep -q 'no argument at all' || bad "$name(8) does not say under exit status 0 that no argument ends with 0"
done

# The scripts, every one in scripts/ and .ci/ and the benchmarks': --help
# reads no further than its own header, so a fresh build folder named for
# scripts/test stays unmade.
scripts=()
for f in "$src"/scripts/* "$src"/.ci/* "$src"/benchmarks/*.sh; do
    [ -f "$f" ] && [ -x "$f" ] && scripts+=("${f#"$src"/}")
done
[ "${#scripts[@]}" -gt 10 ] || bad "only ${#scripts[@]} scripts found under $src"
for script in "${scripts[@]}"; do
    status=0
    KP_BUILD_DIR="$work/build" KP_BENCH_BUILD="$work/build" KP_BENCH_TMP="$work/build" \
        "${guard[@]}" "$src/$script" --help >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq 0 ] || bad "$script --help: exit $status"
    grep -qi "usage" "$work/out" || bad "$script --help: no usage on standard output"
    [ ! -s "$work/err" ] || bad "$script --help wrote to standard error: $(head -c 200 "$work/err")"
    [ ! -e "$work/build" ] || bad "$script --help started its work"
done

[ "$failures" -eq 0 ] || exit 1
echo "every program and script answers --help"
