# reachable_lib.sh: sourced by the tests that run the demo as another user.

# reachable_copy (with $demo set): a folder below /tmp that another user can
# enter wherever the checkout lies, in $reach, with a copy of the demo and the
# library it links kept side by side as the build has them (bin/,
# platform/lib/), the copy in $rdemo; ends the script when the copy does not
# run as nobody. The caller removes $reach.
reachable_copy() {
    reach=$(mktemp -d /tmp/fbbdemo-user.XXXXXX)
    chmod 0755 "$reach"
    mkdir -p "$reach/bin" "$reach/platform/lib"
    cp "$demo" "$reach/bin/"
    cp -a "$(dirname "$demo")/../platform/lib/"libQuoralink.so* "$reach/platform/lib/"
    rdemo="$reach/bin/$(basename "$demo")"
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$rdemo" --help >/dev/null ||
        { echo "FAILED: the copy of the demo in $reach does not run as nobody" >&2; exit 1; }
}
