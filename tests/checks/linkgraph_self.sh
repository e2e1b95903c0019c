#!/bin/bash
# scripts/linkgraph passes a library that calls only what it links and fails
# on one that calls a library above it.
set -eu
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/CMakeFiles/kp_low.dir" "$work/CMakeFiles/kp_high.dir"
printf 'int low(void) { return 1; }\n' > "$work/low.c"
printf 'int low(void);\nint high(void) { return low() + 1; }\n' > "$work/high.c"
cc -c "$work/low.c" -o "$work/CMakeFiles/kp_low.dir/low.c.o"
cc -c "$work/high.c" -o "$work/CMakeFiles/kp_high.dir/high.c.o"
printf 'kp_unit(kp_low LAYER 0 FOLDERS low)\nkp_unit(kp_high LAYER 1 FOLDERS high DEPS kp_low)\n' > "$work/good.cmake"
python3 "$root/scripts/linkgraph" --check "$work" --units "$work/good.cmake"
# The low library calling up.
printf 'int high(void);\nint low(void) { return high(); }\n' > "$work/low.c"
cc -c "$work/low.c" -o "$work/CMakeFiles/kp_low.dir/low.c.o"
if out=$(python3 "$root/scripts/linkgraph" --check "$work" --units "$work/good.cmake"); then
  echo "a call up the layers passed: $out"
  exit 1
fi
grep -q "low.c.o (kp_low) uses high of kp_high, which kp_low does not link" <<<"$out" || { echo "$out"; exit 1; }
echo "ok"
