#!/usr/bin/env bash
# usage: xdr_casts.sh SOURCE_DIR
# Fails when a source outside the tests calls an XDR routine through a cast
# to xdrproc_t: calling a function through a pointer of another type is
# undefined, so every routine goes through xdr_untyped<T, routine> (or its
# library's typed thunk) instead. The tests and benchmarks are outside the
# scan: some of them drive the system RPC library, whose xdrproc_t needs it.
set -euo pipefail
cd "${1:?usage: xdr_casts.sh SOURCE_DIR}"
found=$(grep -rnE '\(\s*xdrproc_t\s*\)\s*\(?\s*&?\s*(__krzm_)?xdr_[A-Za-z0-9_]+' \
          --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
          --exclude-dir=build --exclude-dir=tests --exclude-dir=benchmarks --exclude-dir=.git . || true)
if [ -n "$found" ]; then
  echo "XDR routines called through a cast to xdrproc_t (use xdr_untyped<T, routine>):" >&2
  echo "$found" >&2
  exit 1
fi
echo "no XDR routine is cast to xdrproc_t"
