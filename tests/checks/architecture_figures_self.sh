#!/usr/bin/env bash
# usage: architecture_figures_self.sh SOURCE_DIR
# `scripts/includegraph --figures` over a small tree and a document of its own, one case a
# row: the document that quotes the tree's figures passes; each figure made untrue, and a
# sentence the check reads taken out, fail naming it.
set -euo pipefail
graph="${1:?usage: architecture_figures_self.sh SOURCE_DIR}/scripts/includegraph"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/docs" "$tree/scripts" "$tree/liblocal" "$tree/quillet/base" "$tree/bxr/lib/rap" \
         "$tree/agentbase/json" "$tree/agent/backup"
: >"$tree/liblocal/l.h"
printf '#include "liblocal/l.h"\n' >"$tree/quillet/base/b.h"
: >"$tree/bxr/lib/rap/r.h"
: >"$tree/agentbase/json/j.h"
: >"$tree/agent/backup/a.h"
# Five units on the layers 0, 1, 3, 5 and 15; quillet/base includes liblocal: a chain of two.
right='The layers are the table `LAYERS` in `scripts/includegraph`: nineteen layers of at most three
units each. `agentbase` is a library of one units. `scripts/includegraph` counts five levels.
The longest chain of includes is two units long. Zero knots are left. `quillet/` (layers 1 to 1),
`bxr/lib/` (3 to 3) and `agentbase/` (5 to 5). A knot is a group of units that include each
other. Zero are left. The zero knots, each with what ties it. The procedural `bxr/` spans layers
3 to 3, the engine'"'"'s `quillet/` with the per-run context `quillet/fbb` 1 to 1, the agent'"'"'s base
`agentbase/` 5 to 5 and the agent'"'"'s programs'"'"' `agent/` 15 to 15.'
failures=0
# case <name> <expect: pass|fail> <text the output must hold, or -> <sed expression on the document>
case_() {
    local name=$1 expect=$2 want=$3 edit=$4 code=0
    printf '%s\n' "$right" | sed -e "$edit" >"$tree/docs/ARCHITECTURE.md"
    python3 "$graph" --root "$tree" --figures >"$work/$name.out" 2>&1 || code=$?
    if { [ "$expect" = pass ] && [ "$code" -ne 0 ]; } || { [ "$expect" = fail ] && [ "$code" -eq 0 ]; } ||
       { [ "$want" != - ] && ! grep -qF -- "$want" "$work/$name.out"; }; then
        echo "FAILED: $name (expected $expect, exit $code, wanting \"$want\"): $(cat "$work/$name.out")" >&2
        failures=$((failures + 1))
    fi
}
case_ true pass - ''
case_ levels fail "levels is 5, not six" 's/counts five levels/counts six levels/'
case_ chain fail "chain is 2, not seventeen" 's/is two units/is seventeen units/'
case_ layers fail "layers is 19, not eighteen" 's/nineteen layers/eighteen layers/'
case_ knots fail "knots is 0, not Four" 's/Zero knots are left/Four knots are left/'
case_ span fail "quillet to is 1, not 16" 's/(layers 1 to 1)/(layers 1 to 16)/'
case_ band fail "agent to is 15, not 18" 's/`agent\/` 15 to 15/`agent\/` 15 to 18/'
case_ units fail "agentbase is 1, not seven" 's/library of one units/library of seven units/'
case_ gone fail "no sentence matches" 's/The longest chain of includes/The chain/'
[ "$failures" -eq 0 ] || exit 1
echo "the figures check passes its true document and fails each untrue or missing figure"
