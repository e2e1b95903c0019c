# package_lib.sh: sourced by the tests that install the Debian package.
# shellcheck shell=bash

# package_make BUILD WORK: the package of BUILD (a plain build the suite has
# built) made with CPack's DEB generator into WORK/deb and checked by lintian,
# which must report no error (the overrides, with their reasons, in the
# package); logs in WORK. Sets deb to the package's file. A failure prints the
# log and a FAILED line and ends the test with 1: never a skip.
package_make() {
    local build=$1 work=$2
    (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log"; echo "FAILED: cpack -G DEB in $build"; exit 1; }
    lintian --fail-on error "$work"/deb/garrison_*.deb >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log"; echo "FAILED: lintian reports an error"; exit 1; }
    # shellcheck disable=SC2034 # for the caller
    deb=$(ls "$work"/deb/garrison_*.deb)
}
