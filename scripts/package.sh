#!/usr/bin/env bash
# Builds the Debian package build-package/tideload_<version>_amd64.deb from
# this tree (release build, no tests or benchmarks) and checks it with
# lintian; exits non-zero when lintian finds an error or a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

ensure_packages "${PACKAGE_PACKAGES[@]}"

build build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELOAD_TESTS=OFF -DTIDELOAD_BENCH=OFF
rm -f build-package/tideload_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/tideload_*.deb)
# lintian says on standard error that it prefers not to run as root.
lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'root privileges' >&2)
echo "$deb"
