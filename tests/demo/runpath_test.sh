#!/usr/bin/env bash
# runpath_test.sh PROGRAM...: every program finds the libraries of its build
# folder relative to itself ($ORIGIN), never by the absolute path of the
# folder it was built in, so a copied build folder runs as it stands; and
# all of them lie in one folder, bin/ of the build folder, where the
# controller's runner finds the programs it starts beside its own.
set -euo pipefail
failed=0
folder=$(cd "$(dirname "$1")" && pwd)
[ "$(basename "$folder")" = bin ] || { echo "FAIL: $(basename "$1") is built into $folder, not bin/"; failed=1; }
for program in "$@"; do
    [ "$(cd "$(dirname "$program")" && pwd)" = "$folder" ] ||
        { echo "FAIL: $(basename "$program") is built into $(dirname "$program"), not beside $(basename "$1")"; failed=1; }
    [ -e "$folder/../platform/lib/libQuoralink.so" ] ||
        { echo "FAIL: no platform/lib/libQuoralink.so beside $folder"; failed=1; }
done
for program in "$@"; do
    paths=$(readelf -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    # An empty entry (a leading, doubled or trailing colon) is the current folder to the loader.
    [ -z "$paths" ] || case ":$paths:" in *::*) echo "FAIL: $(basename "$program") has an empty run path entry in '$paths'"; failed=1 ;; esac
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
[ "$failed" -eq 0 ] && echo "every program is in $folder, every run path relative to its program"
exit "$failed"
