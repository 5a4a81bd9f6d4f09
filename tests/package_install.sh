#!/usr/bin/env bash
# package_install.sh BUILD_DIR DIR: builds the Debian package of BUILD_DIR
# with CPack into DIR/out and installs it with dpkg into the scratch root
# DIR/root, whose dpkg database knows only the packages of this machine that
# the package depends on, so that dpkg checks the Depends it declares.
set -euo pipefail
build=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir/out" "$dir/root/var/lib/dpkg/info" "$dir/root/var/lib/dpkg/updates"
(cd "$build" && cpack -G DEB -B "$dir/out")
deb=$(ls "$dir"/out/tideload_*.deb)
mapfile -t names < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//;s/[ (].*//')
dpkg-query -s "${names[@]}" > "$dir/root/var/lib/dpkg/status"
for p in $(dpkg-query -W -f='${binary:Package}\n' "${names[@]}"); do
  : > "$dir/root/var/lib/dpkg/info/$p.list"
done
dpkg --root="$dir/root" -i "$deb"
