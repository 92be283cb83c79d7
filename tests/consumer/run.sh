#!/bin/sh
# Installs the build into a scratch prefix and builds the consumer programs
# against it, once through pkg-config and once through find_package; each
# must fetch an inventory from basil-sim and print the same counts.
# Usage: run.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/basil-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc="$work/prefix/lib/pkgconfig"
export PKG_CONFIG_PATH="$pc"
flags_c=$(pkg-config --cflags basil)
libs=$(pkg-config --static --libs basil)
cc -std=c11 -Wall -Wextra -Werror $flags_c "$here/consumer.c" -o "$work/pc_c" $libs
c++ -std=c++17 -Wall -Wextra -Werror $flags_c "$here/consumer.cpp" -o "$work/pc_cxx" $libs

cmake -S "$here" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null

expected=$("$work/pc_c")
echo "$expected"
case "$expected" in
"BASIL "*" nodes "*) ;;
*) echo "unexpected output: $expected" >&2; exit 1 ;;
esac
for prog in "$work/pc_cxx" "$work/cm/consumer_c" "$work/cm/consumer_cxx"; do
	got=$("$prog")
	[ "$got" = "$expected" ] || { echo "$prog printed: $got" >&2; exit 1; }
done
echo "consumers agree"
