#!/usr/bin/env bash
# usage: msg_pairs_compile.sh CXX SOURCE_DIR
# A message printer call whose values are not (kind, pointer) pairs does not
# build: a number where a text goes (the skip-count summary line that crashed
# kelsave), a std::string, a value without its kind; sound calls build.
set -euo pipefail
cxx=${1:?usage: msg_pairs_compile.sh CXX SOURCE_DIR}
src=${2:?usage: msg_pairs_compile.sh CXX SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
unit() {
    printf '#include "liblocal/kp_msgprint.h"\n#include <string>\nvoid f(long n, const std::string &s, const errinfo *e)\n{\n    (void)n; (void)s; (void)e;\n    %s;\n}\n' "$1" >"$work/u.cpp"
    "$cxx" -std=c++20 -fsyntax-only -I"$src" "$work/u.cpp" >"$work/u.out" 2>&1
}
while IFS= read -r call; do
    if unit "$call"; then
        echo "FAILED: built although its pairs are wrong: $call" >&2
        failures=$((failures + 1))
    elif ! grep -q "takes (kind, value) pairs" "$work/u.out"; then
        echo "FAILED: refused without naming the pairs: $call: $(head -c 300 "$work/u.out")" >&2
        failures=$((failures + 1))
    fi
done <<'CALLS'
msg_print(0, 0, 1, "%sName: %s | Count: %ld\n", STX_KIND_TEXT, "<1> ", STX_KIND_TEXT, "/d", STX_KIND_LONG, n)
msg_print(0, 0, 1, "%s\n", STX_KIND_TEXT, s)
msg_print(0, 0, 1, "%s\n", s.c_str())
msg_create(1, 2, "%s of %s", STX_KIND_TEXT, "a", STX_KIND_TEXT)
msg_create(1, 2, "%d", STX_KIND_INT, 290913)
CALLS
while IFS= read -r call; do
    unit "$call" || {
        echo "FAILED: a sound call does not build: $call: $(head -c 300 "$work/u.out")" >&2
        failures=$((failures + 1))
    }
done <<'CALLS'
msg_print(0, 0, 1, "%s: %s\n", STX_KIND_TEXT, s.c_str(), STX_KIND_ERRINFO, e)
msg_print(0, 0, 1, "plain\n")
msg_create(1, 2, "%d %s", STX_KIND_INT, std::to_string(n).c_str(), STX_KIND_PATH, nullptr)
CALLS
[ "$failures" -eq 0 ] || exit 1
echo "calls with wrong pairs do not build; sound calls do"
