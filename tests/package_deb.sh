#!/bin/sh
# Builds the Debian package of a build and checks that it holds the tool,
# the simulator, the header, the library and the manual pages, and declares
# its run-time dependencies.  Usage: package_deb.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d /tmp/basil-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null
deb=$(ls "$work"/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in bin/basil-status bin/basil-sim include/basil.h libbasil.a \
	man1/basil-status.1 man1/basil-sim.1 pkgconfig/basil.pc cmake/basil/basilConfig.cmake; do
	echo "$contents" | grep -q "$f" || { echo "missing from $deb: $f" >&2; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q libexpat1 || { echo "no libexpat1 in Depends: $depends" >&2; exit 1; }
# apt must be able to install it with what the distribution has.
if command -v apt-get >/dev/null 2>&1; then
	apt-get install -s "$deb" >"$work/apt.log" 2>&1 ||
		{ cat "$work/apt.log" >&2; echo "apt can not install $deb" >&2; exit 1; }
fi
echo "package $(basename "$deb") ok"
