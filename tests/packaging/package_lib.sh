# package_lib.sh: sourced by the tests that install the Debian package.
# shellcheck shell=bash

# package_make BUILD WORK: the package of BUILD (a plain build the suite has
# built) made with CPack's DEB generator into WORK/deb, carrying no folder of
# the base system's, and checked by lintian, which must report no error (the
# overrides, with their reasons, in the package) and no hardening or manual
# page tag (fortified functions only where BUILD optimises), and no override
# that matches nothing; logs in WORK. Sets deb to the package's file. A failure prints the
# log and a FAILED line and ends the test with 1: never a skip.
package_make() {
    local build=$1 work=$2
    (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log"; echo "FAILED: cpack -G DEB in $build"; exit 1; }
    # shellcheck disable=SC2034 # for the caller
    deb=$(ls "$work"/deb/garrison_*.deb)
    # /opt and /var/opt, the base system's and listed by no package, are no entries of the package;
    # its own folder is.
    local entries dir
    entries=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
    for dir in ./opt/ ./var/opt/; do
        ! grep -qxF "$dir" <<<"$entries" || { echo "FAILED: the package carries the base system's folder $dir"; exit 1; }
    done
    grep -qxF ./opt/quenapps/fileward/ <<<"$entries" || { echo "FAILED: the package carries no ./opt/quenapps/fileward/"; exit 1; }
    # Debian's checks of a package: no error (the overrides, with their reasons, in the package),
    # with the informational tags shown.
    lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log"; echo "FAILED: lintian reports an error"; exit 1; }
    # Each override still passes over a tag lintian finds.
    if grep -E "^I: garrison[^ ]*: unused-override" "$work/lintian.log"; then
        echo "FAILED: lintian's overrides above match nothing"
        exit 1
    fi
    # Debian's hardening flags on every program and library; fortified functions need a build
    # that optimises.
    local hardening='hardening-'
    grep -q -- '-D_FORTIFY_SOURCE=2' "$build/build.ninja" ||
        hardening='hardening-(no-bindnow|no-pie|no-relro|no-stackprotector|branch-protection)'
    if grep -E "^[A-Z]: garrison[^ ]*: ($hardening|[a-z-]*(manpage|manual-page))" "$work/lintian.log"; then
        echo "FAILED: lintian reports the hardening or the manual pages above"
        exit 1
    fi
}

# package_enter BUILD NAME SCRIPT ARG...: outside the namespace, makes the
# package of BUILD into a work folder of its own (NAME.XXXXXX, never in the
# build folder: nothing the installed programs see may lie there) and runs
# SCRIPT ARG... again in a private mount namespace, ending with its status;
# inside, sets work to that folder and deb to the package's file.
package_enter() {
    local build=$1 name=$2 script=$3 base rc
    shift 3
    if [ "${PACKAGE_TEST_INSIDE:-}" = 1 ]; then
        work=$PACKAGE_TEST_WORK
        deb=$(ls "$work"/deb/garrison_*.deb)
        return 0
    fi
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "SKIP: no private mount namespace here"
        exit 77
    fi
    # The package, made before the namespace so that a failure to make it is no skip.
    base=${TMPDIR:-/tmp}
    case "$base" in "$build" | "$build"/*) base=/tmp ;; esac
    work=$(mktemp -d "$base/$name.XXXXXX")
    trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
    package_make "$build" "$work"
    set +e
    PACKAGE_TEST_INSIDE=1 PACKAGE_TEST_WORK=$work unshare -m --propagation private bash "$script" "$@"
    rc=$?
    set -e
    exit "$rc"
}
