#!/usr/bin/env bash
# usage: sourcecheck_self.sh SOURCE_DIR
# `scripts/sourcecheck` over a small bad fixture (tests/checks/sourcecheck_fixture): it fails
# naming file:line of each fault and of no other line (a catch (...) with its reason in a comment
# on its line or the line before, and the faults' words in a string or a comment pass; so do a
# catch of a standard exception that uses it or gives a reason, and one of std::bad_alloc; a
# catch (...) that logs or rethrows but gives no reason there fails); over a tree without faults
# it passes.
set -euo pipefail
src="${1:?usage: sourcecheck_self.sh SOURCE_DIR}"
check="$src/scripts/sourcecheck"
fixture="$src/tests/checks/sourcecheck_fixture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
code=0
python3 "$check" --root "$fixture" >"$work/out" 2>&1 || code=$?
# The thrown errinfo, the bare std::exception, the empty catch-all, the one that only assigns and
# returns, the empty catch of std::exception and the one of std::runtime_error that only assigns,
# the catch (...) that logs and the one whose reason is inside its block only.
printf 'agent/x/bad.cpp:%s\n' 3 4 7 11 38 42 67 72 >"$work/want"
sed 's/: .*//' "$work/out" >"$work/got"
if [ "$code" -ne 1 ] || ! diff -u "$work/want" "$work/got" \
    || ! grep -q '^agent/x/bad.cpp:67: .*why nothing more specific can be caught' "$work/out"; then
    echo "FAILED: the bad fixture (exit $code): $(cat "$work/out")" >&2
    exit 1
fi
mkdir -p "$work/clean/agent/x"
{
    sed -n '15,33p' "$fixture/agent/x/bad.cpp" | sed '1s/^/void f()\n{\n/'
    sed -n '45,62p' "$fixture/agent/x/bad.cpp" | sed '1s/^/void *h()\n{\n/'
} >"$work/clean/agent/x/good.cpp"
if ! python3 "$check" --root "$work/clean" >"$work/out" 2>&1; then
    echo "FAILED: a tree without faults: $(cat "$work/out")" >&2
    exit 1
fi
echo "the source check names each thrown errinfo, bare std::exception, silent catch and catch (...) without its reason, and passes the rest"
