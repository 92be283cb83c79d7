#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the consumer programs against an installed basil, once through
# pkg-config (plain and --static) and once through find_package; each must
# fetch an inventory from the library's client and print the same counts.
#
#   run.sh BUILD_DIR    installs BUILD_DIR into a scratch prefix first
#   run.sh --system     uses the basil installed on the machine
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/basil-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

rpath=""
if [ "$1" = --system ]; then
	prefix_path=""
else
	cmake --install "$1" --prefix "$work/prefix" >/dev/null
	libdir=$(dirname "$(find "$work/prefix" -name basil.pc)")
	libdir=$(dirname "$libdir")
	export PKG_CONFIG_PATH="$libdir/pkgconfig"
	# A shared library in a scratch prefix is found at run time through
	# the programs' run path.
	rpath="-Wl,-rpath,$libdir"
	prefix_path="-DCMAKE_PREFIX_PATH=$work/prefix"
fi

flags=$(pkg-config --cflags basil)
libs=$(pkg-config --libs basil)
static_libs=$(pkg-config --static --libs basil)
# shellcheck disable=SC2086
{
	cc -std=c11 -Wall -Wextra -Werror $flags "$here/consumer.c" -o "$work/pc_c" $rpath $libs
	c++ -std=c++17 -Wall -Wextra -Werror $flags "$here/consumer.cpp" -o "$work/pc_cxx" $rpath $libs
	cc -std=c11 -Wall -Wextra -Werror $flags "$here/consumer.c" -o "$work/pc_c_static" $rpath $static_libs
}

# shellcheck disable=SC2086
cmake -S "$here" -B "$work/cm" $prefix_path >/dev/null
cmake --build "$work/cm" >/dev/null

# Where the package has a shared library, plain linking uses it.
if [ -n "$(find "${libdir:-/usr/lib}" -name 'libbasil.so*' 2>/dev/null)" ]; then
	for prog in "$work/pc_c" "$work/pc_cxx" "$work/cm/consumer_c"; do
		readelf -d "$prog" | grep -q 'NEEDED.*libbasil\.so\.' ||
			{ echo "$prog does not use the shared library" >&2; exit 1; }
	done
	echo "linked with the shared library"
fi

expected=$("$work/pc_c")
echo "$expected"
case "$expected" in
"BASIL "*" nodes "*) ;;
*) echo "unexpected output: $expected" >&2; exit 1 ;;
esac
for prog in "$work/pc_cxx" "$work/pc_c_static" "$work/cm/consumer_c" \
	"$work/cm/consumer_cxx" "$work/cm/consumer_c_static"; do
	[ -e "$prog" ] || continue
	got=$("$prog")
	[ "$got" = "$expected" ] || { echo "$prog printed: $got" >&2; exit 1; }
done
echo "consumers agree"
