#!/usr/bin/env bash
# usage: includegraph_self.sh SOURCE_DIR
# `scripts/includegraph --check` over small trees of its own, one case a row: an include
# from a lower layer up to a higher one fails, naming file and include, unless the
# allowed list names that very include with a reason; includes down or within a layer pass,
# but for a knot that the move of one unit's files out of it unties.
set -euo pipefail
graph="${1:?usage: includegraph_self.sh SOURCE_DIR}/scripts/includegraph"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# case <name> <expect: pass|fail> <text the output must hold, or -> <list lines> <file>=<include>...
case_() {
    local name=$1 expect=$2 want=$3 list=$4 code=0
    shift 4
    local tree="$work/$name"
    mkdir -p "$tree/scripts" "$tree/liblocal" "$tree/rpc/lib" "$tree/bxr/lib/storage" "$tree/bxr/libasm" \
             "$tree/bxr/save"
    : >"$tree/liblocal/l.h"
    : >"$tree/rpc/lib/r.h"
    : >"$tree/bxr/libasm/objrec.h"
    [ -z "$list" ] || printf '%s\n' "$list" >"$tree/scripts/includegraph.knots"
    for pair in "$@"; do
        mkdir -p "$(dirname "$tree/${pair%%=*}")"
        printf '#include "%s"\n' "${pair#*=}" >>"$tree/${pair%%=*}"
    done
    python3 "$graph" --root "$tree" --check >"$tree.out" 2>&1 || code=$?
    if { [ "$expect" = pass ] && [ "$code" -ne 0 ]; } || { [ "$expect" = fail ] && [ "$code" -eq 0 ]; } ||
       { [ "$want" != - ] && ! grep -qF -- "$want" "$tree.out"; }; then
        echo "FAILED: $name (expected $expect, exit $code, wanting \"$want\"): $(cat "$tree.out")" >&2
        failures=$((failures + 1))
    fi
}
case_ upward_unlisted fail "liblocal/a.cpp: includes rpc/lib/r.h" "" liblocal/a.cpp=rpc/lib/r.h
case_ upward_relative fail "liblocal/a.cpp: includes rpc/lib/r.h" "" liblocal/a.cpp=../rpc/lib/r.h
case_ upward_from_sub_folder fail "bxr/lib/storage/dfinfo.h: includes bxr/libasm/objrec.h" "" \
      bxr/lib/storage/dfinfo.h=bxr/libasm/objrec.h
case_ upward_listed pass - "liblocal/a.cpp includes rpc/lib/r.h: the messages name the runtime" \
      liblocal/a.cpp=rpc/lib/r.h
case_ listed_for_another_file fail "liblocal/a.cpp: includes rpc/lib/r.h" \
      "liblocal/b.cpp includes rpc/lib/r.h: the messages name the runtime" \
      liblocal/a.cpp=rpc/lib/r.h liblocal/b.cpp=rpc/lib/r.h
case_ listed_without_reason fail "not \"<file> includes <header>: <reason>\"" "liblocal/a.cpp includes rpc/lib/r.h" \
      liblocal/a.cpp=rpc/lib/r.h
case_ downward pass - "" rpc/lib/r.cpp=liblocal/l.h bxr/libasm/objrec.cpp=rpc/lib/r.h bxr/lib/storage/dfinfo.h=liblocal/l.h
case_ listed_no_longer_met pass "no longer includes rpc/lib/r.h" \
      "liblocal/a.cpp includes rpc/lib/r.h: the messages name the runtime" liblocal/a.cpp=liblocal/l.h
# The engine takes of agent/ only the JSON classes and the shared records, even where the layers
# would let it include more.
case_ engine_takes_agent_service fail \
      "quillet/run/r.cpp: includes agentbase/appcommon/a.h: the engine (quillet/run) takes of agent/ only" "" \
      quillet/run/r.cpp=agentbase/appcommon/a.h agentbase/appcommon/a.h=liblocal/l.h
case_ engine_takes_json_and_records pass - "" quillet/run/r.cpp=agentbase/json/j.h \
      quillet/fbb/c.h=agentbase/records/JobStatus.h agentbase/json/j.h=liblocal/l.h
# Two units of one layer that include each other only through a file set that includes nothing
# else of theirs: moved to a unit of its own, it unties them.
case_ knot_held_by_one_file_set fail \
      "knot bxr/libasm bxr/save: bxr/save/ctl.cpp bxr/save/ctl.h include nothing else of it" "" \
      bxr/libasm/m.h=bxr/save/ctl.h bxr/save/ctl.h=liblocal/l.h bxr/save/ctl.cpp=bxr/save/ctl.h \
      bxr/save/s.cpp=bxr/libasm/m.h
# A knot whose included headers include each other back stays.
case_ knot_tied_both_ways pass - "" bxr/libasm/m.h=bxr/save/s.h bxr/save/s.h=bxr/libasm/m.h \
      bxr/save/s.cpp=bxr/save/s.h bxr/libasm/m.cpp=bxr/libasm/m.h
# Each unit lies in its top folder's band of layers: code put back where a moved unit was, or a
# unit that is in no layer, is refused by name. The old places are written in two pieces, so that
# a rewrite of the old paths across the tree leaves them as they are.
old_common="agent/""common" old_fbb="bxr/""fbb"
case_ unit_left_in_old_folder fail \
      "$old_common (in no layer of LAYERS) leaves the band of agent/ (layers 15 to 18, the agent style)" "" \
      "$old_common/json/j.h=liblocal/l.h"
case_ unit_in_no_layer fail "$old_fbb (in no layer of LAYERS) leaves the band of bxr/ (layers 3 to 15" "" \
      "$old_fbb/c.cpp=liblocal/l.h"
# A unit of the layer table outside its folder's band: the same tree over a copy of the script
# whose band of rpc/ no longer holds layer 2.
band_tree="$work/band_left"
mkdir -p "$band_tree/scripts" "$band_tree/liblocal" "$band_tree/rpc/lib"
: >"$band_tree/liblocal/l.h"
printf '#include "liblocal/l.h"\n' >"$band_tree/rpc/lib/r.cpp"
sed 's/^    "rpc": (2, 2, "procedural"),$/    "rpc": (3, 3, "procedural"),/' "$graph" >"$band_tree/scripts/includegraph"
code=0
python3 "$graph" --root "$band_tree" --check >"$band_tree.pass" 2>&1 || code=$?
[ "$code" -eq 0 ] || { echo "FAILED: band_left (the tree over the real bands): $(cat "$band_tree.pass")" >&2
                       failures=$((failures + 1)); }
code=0
python3 "$band_tree/scripts/includegraph" --root "$band_tree" --check >"$band_tree.out" 2>&1 || code=$?
if cmp -s "$graph" "$band_tree/scripts/includegraph" || [ "$code" -eq 0 ] ||
   ! grep -qF "rpc/lib (layer 2) leaves the band of rpc/ (layers 3 to 3, the procedural style)" "$band_tree.out"; then
    echo "FAILED: band_left (expected fail naming rpc/lib, exit $code): $(cat "$band_tree.out")" >&2
    failures=$((failures + 1))
fi
# CONTRIBUTING.md's table of the bands is the script's: a row that differs fails.
printf '| Folder | Layers | Style |\n|---|---|---|\n| `rpc/` | 2 to 3 | procedural |\n' >"$band_tree/CONTRIBUTING.md"
code=0
python3 "$graph" --root "$band_tree" --check >"$band_tree.table" 2>&1 || code=$?
if [ "$code" -eq 0 ] || ! grep -qF "CONTRIBUTING.md (\"Style by top folder\"): the table gives [('rpc', (2, 3, 'procedural'))]" \
        "$band_tree.table"; then
    echo "FAILED: band table (expected fail naming CONTRIBUTING.md, exit $code): $(cat "$band_tree.table")" >&2
    failures=$((failures + 1))
fi
# levels <name> <count> <list lines> <file>=<include>...: the levels the default output counts
levels_() {
    local name=$1 want=$2 list=$3
    shift 3
    local tree="$work/levels_$name"
    mkdir -p "$tree/scripts" "$tree/liblocal" "$tree/rpc/lib" "$tree/bxr/lib/storage" "$tree/bxr/libasm"
    : >"$tree/liblocal/l.h"
    : >"$tree/rpc/lib/r.h"
    : >"$tree/bxr/lib/storage/s.h"
    : >"$tree/bxr/libasm/objrec.h"
    [ -z "$list" ] || printf '%s\n' "$list" >"$tree/scripts/includegraph.knots"
    for pair in "$@"; do
        printf '#include "%s"\n' "${pair#*=}" >>"$tree/${pair%%=*}"
    done
    python3 "$graph" --root "$tree" >"$tree.out" 2>&1
    if ! grep -q "^$want levels " "$tree.out"; then
        echo "FAILED: levels_$name (wanting $want levels): $(cat "$tree.out")" >&2
        failures=$((failures + 1))
    fi
}
# Four layers hold units and every include runs down: four levels.
levels_ down 4 "" rpc/lib/r.cpp=liblocal/l.h bxr/libasm/objrec.cpp=bxr/lib/storage/s.h
# An include allowed to run up joins every layer from its own to the one it reaches.
levels_ joined 2 "rpc/lib/r.cpp includes bxr/libasm/objrec.h: the runtime names the records" \
        rpc/lib/r.cpp=bxr/libasm/objrec.h
# One from a higher layer joins only the layers from there up.
levels_ joined_near 3 "bxr/lib/storage/s.cpp includes bxr/libasm/objrec.h: the stream names its records" \
        bxr/lib/storage/s.cpp=bxr/libasm/objrec.h
# The map's lists of a unit's includes are checked against the sources, and --map mends them
# keeping the note of a unit still named.
tree="$work/map"
mkdir -p "$tree/scripts" "$tree/docs" "$tree/liblocal" "$tree/rpc/lib" "$tree/keycoffer"
printf '#include "liblocal/l.h"\n' >"$tree/rpc/lib/r.cpp"
: >"$tree/liblocal/l.h"
: >"$tree/keycoffer/k.h"
cat >"$tree/docs/ARCHITECTURE.md" <<'MAP'
### liblocal/

- Includes: nothing of the system.
- Included by: no folder of the code (only programs, tests and demos).

### rpc/lib/

- Includes: liblocal (the messages), keycoffer (the store).
- Included by: no folder of the code (only programs, tests and demos).

### keycoffer/

- Includes: nothing of the system.
- Included by: no folder of the code (only programs, tests and demos).

### scripts/, docs/
MAP
code=0
python3 "$graph" --root "$tree" --sections >"$tree.out" 2>&1 || code=$?
if [ "$code" -eq 0 ] ||
   ! grep -qF "rpc/lib: \"Includes\" names ['keycoffer', 'liblocal'], the sources ['liblocal']" "$tree.out" ||
   ! grep -qF "liblocal: \"Included by\" names [], the sources ['rpc/lib']" "$tree.out"; then
    echo "FAILED: map lists (a list that is not the sources' passes): $(cat "$tree.out")" >&2
    failures=$((failures + 1))
fi
python3 "$graph" --root "$tree" --map >/dev/null
if ! python3 "$graph" --root "$tree" --sections >"$tree.out" 2>&1 ||
   ! grep -qxF -- "- Included by: rpc/lib." "$tree/docs/ARCHITECTURE.md" ||
   ! grep -qxF -- "- Includes: liblocal (the messages)." "$tree/docs/ARCHITECTURE.md"; then
    echo "FAILED: map lists (--map does not mend them): $(cat "$tree.out") $(cat "$tree/docs/ARCHITECTURE.md")" >&2
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "the include check refuses each upward include not listed, a knot one move unties and a unit out of its" \
     "folder's band, and passes the rest;" \
     "the levels join where one runs up"
