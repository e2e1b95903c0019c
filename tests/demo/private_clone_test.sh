#!/usr/bin/env bash
# private_clone_test.sh SOURCE BUILD TESTFILE: the suite's tests that run a
# program as another user or serve a tree through a server (label
# "other-user") pass when the clone lies below a folder only root may enter,
# as root's home is on Debian (mode 0700). In a mount namespace of its own,
# the clone's parent folder is covered by an empty 0700 one and the clone
# (and the build, if it lies beside it) is put back at its own path, so every
# path the tests were built with holds; then those tests run from a copy of
# TESTFILE (this folder's CTestTestfile.cmake), which keeps ctest's logs out of
# the suite's own.
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2") testfile=$3
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root and unshare"
    exit 77
fi
parent=$(dirname "$src")
case "$parent" in
/ | /tmp | /var/tmp)
    # Covering these would hide what the tests make for other users there.
    echo "the clone lies directly below $parent; nothing above it to close"
    exit 77
    ;;
esac
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "no private mount namespace here"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/private-clone.XXXXXX")
keep=$(mktemp -d /run/kp-private-clone.XXXXXX)
trap 'rm -rf "$work"; rmdir "$keep"/* "$keep" 2>/dev/null || true' EXIT
cp "$testfile" "$work/CTestTestfile.cmake"
# What must come back below the covered folder: the clone, and the build and
# the tests' scratch folder where they lie beside it rather than in it.
back=("$src")
for p in "$build" "$(realpath "${TMPDIR:-/tmp}")"; do
    case "$p/" in "$src"/*) ;; "$parent"/*) back+=("$p") ;; esac
done

unshare -m --propagation private bash -s "$parent" "$keep" "$work" "${back[@]}" <<'EOF'
set -euo pipefail
parent=$1 keep=$2 work=$3
shift 3
i=0
for p in "$@"; do
    mkdir -p "$keep/$i" && mount --bind "$p" "$keep/$i"
    i=$((i + 1))
done
mount -t tmpfs -o mode=0700 private-clone "$parent"
i=0
for p in "$@"; do
    mkdir -p "$p" && mount --bind "$keep/$i" "$p"
    i=$((i + 1))
done
if setpriv --reuid=1234 --regid=1234 --clear-groups test -x "$1/tests/demo/private_clone_test.sh"; then
    echo "FAILED: uid 1234 still enters the clone below a 0700 folder; the test proves nothing" >&2
    exit 1
fi
echo "the clone's parent $parent is now mode $(stat -c %a "$parent")"
ctest --test-dir "$work" -L '^other-user$' -j 8 --output-on-failure --timeout 600
EOF
echo "the tests that act as another user or through a server pass from a clone below a 0700 folder"
