#!/usr/bin/env bash
# private_checkout_test.sh FBBDEMO: the tests that act as another user pass
# when the checkout lies below a folder only its owner may enter (mode 0700,
# as a home folder often is): the program and the tests' own folders are put
# below such a folder, and the cases that run the demo as nobody must reach
# it through a copy of their own.
set -euo pipefail
demo=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
    echo "needs root and the user nobody"
    exit 77
fi
private=$(mktemp -d "${TMPDIR:-/tmp}/private.XXXXXX")
trap 'rm -rf "$private"' EXIT
chmod 0700 "$private"
mkdir -p "$private/clone/build/bin" "$private/clone/build/platform/lib" "$private/tmp"
cp "$demo" "$private/clone/build/bin/"
cp -a "$(dirname "$demo")/../platform/lib/"libQuoralink.so* "$private/clone/build/platform/lib/"
copy="$private/clone/build/bin/$(basename "$demo")"
"$copy" --help >/dev/null || { echo "FAILED: the program does not run from its copy" >&2; exit 1; }
if setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$copy" --help >/dev/null 2>&1; then
    echo "FAILED: nobody can run a program below a 0700 folder; the test proves nothing" >&2
    exit 1
fi
for t in cli outcome; do
    TMPDIR="$private/tmp" bash "$here/fbbdemo_${t}_test.sh" "$copy" >"$private/$t.log" 2>&1 ||
        { tail -n 20 "$private/$t.log" >&2; echo "FAILED: fbbdemo_${t}_test.sh below a 0700 folder" >&2; exit 1; }
done
echo "the other-user cases pass from a checkout below a 0700 folder"
