#!/usr/bin/env bash
# runpath_test.sh PROGRAM...: every program finds the libraries of its build
# folder relative to itself ($ORIGIN), never by the absolute path of the
# folder it was built in, so a copied build folder runs as it stands.
set -euo pipefail
failed=0
for program in "$@"; do
    paths=$(readelf -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    IFS=: read -r -a entries <<<"$paths"
    for entry in "${entries[@]}"; do
        case "$entry" in
        '$ORIGIN' | '$ORIGIN/'*) ;;
        *)
            echo "FAIL: $(basename "$program") has the run path entry '$entry'"
            failed=1
            ;;
        esac
    done
done
[ "$failed" -eq 0 ] && echo "every run path is relative to its program"
exit "$failed"
