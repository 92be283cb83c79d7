#!/bin/sh
# SPDX-License-Identifier: MIT
# Rewrites debian/libbasil0.symbols, the list of what libbasil.so.0 exports
# that a Debian package build checks (a listed symbol gone fails the build).
# Run it after a change of the library's interface, and commit the result.
#
#   scripts/update-symbols.sh [LIBRARY]
#
# LIBRARY is a built libbasil.so.0.*; without it the shared library is
# built in build-symbols.  The list holds the C symbols, which are the
# header's declarations; the C++ symbols of the implementation match one
# optional pattern instead, as no program may use them.  A symbol new to the list is marked with
# the version of include/basil.h; one that has gone is dropped with a
# warning: once a version with it has been released, dropping it breaks the
# ABI and the soname must change.
set -eu
cd "$(dirname "$0")/.."

if [ "$#" -gt 0 ]; then
	lib=$1
else
	cmake -S . -B build-symbols -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBASIL_BUILD_SHARED=ON \
		-DBASIL_BUILD_SIM=OFF -DBUILD_TESTING=OFF \
		-DBASIL_CLIENT_PATH=/opt/cray/alps/default/bin/apbasil >/dev/null
	cmake --build build-symbols -j "${JOBS:-$(nproc)}" --target basil_shared >/dev/null
	lib=$(ls build-symbols/lib/libbasil.so.0.*)
fi

version=$(sed -n 's/^#define BASIL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/basil.h |
	paste -sd.)
symbols=debian/libbasil0.symbols
work=$(mktemp -d /tmp/basil-symbols-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The C++ symbols are matched by one optional pattern, so that none of them
# is listed and any may go.
if [ -f "$symbols" ]; then
	cp "$symbols" "$work/template"
else
	cat >"$work/template" <<END
libbasil.so.0 libbasil0 #MINVER#
* Build-Depends-Package: libbasil-dev
 (regex|optional)"^_Z" $version
END
fi

dpkg-gensymbols -plibbasil0 -v"$version" -e"$lib" -I"$work/template" -O"$work/c" -c0 -q -t
names() { sed -n 's/^ \([^ ]*\) .*/\1/p' "$1" | sort; }
if [ -f "$symbols" ]; then
	names "$symbols" >"$work/old"
	names "$work/c" >"$work/new"
	gone=$(comm -23 "$work/old" "$work/new")
	if [ -n "$gone" ]; then
		echo "update-symbols.sh: gone from the library (an ABI break once released):" >&2
		echo "$gone" | sed 's/^/  /' >&2
	fi
fi
cp "$work/c" "$symbols"
echo "update-symbols.sh: $symbols lists $(grep -c "^ [^ (]*@" "$symbols") C symbols"
