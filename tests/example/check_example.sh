#!/bin/sh
# check_example.sh BUILD_DIR SIM_DIR: the example of libbasil(3) built and
# run exactly as the page says, with the lines taken from the page itself:
# against a scratch install of BUILD_DIR, with a libbasil.so beside
# libbasil.a (a stand-in that defines nothing, so that a link that takes it
# fails), and run against the basil-sim in SIM_DIR.
set -eu
build=$1
sim_dir=$2
work=$(mktemp -d /tmp/basil-example-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(dirname "$(find "$work/prefix" -name basil.pc)")")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
page=$(find "$work/prefix" -name libbasil.3)
src=$(cd "$(dirname "$0")" && pwd)/basil_example.c

# The page's lines of code, as a shell reads them.
lines() {
	sed -n '/^cc basil_example\.c /p; /\.\/basil_example/p' "$page" |
		sed 's/\\-/-/g; s/\\e/\\/g'
}
static_line=$(lines | grep -e '--static')
run_line=$(lines | grep -e './basil_example')
[ -n "$static_line" ] && [ -n "$run_line" ] || { echo "the page has no build or run line"; exit 1; }
cp "$src" "$work/"
echo 'int basil_stand_in;' >"$work/stand_in.c"
cc -shared -fPIC -o "$libdir/libbasil.so" "$work/stand_in.c"

cd "$work"
sh -c "$static_line" || { echo "FAIL: $static_line"; exit 1; }
if readelf -d basil_example | grep -q 'NEEDED.*libbasil'; then
	echo "FAIL: the static build needs libbasil.so"; exit 1
fi
out=$(PATH="$sim_dir:$PATH" sh -c "$run_line" 2>&1) || { echo "FAIL: $run_line"; echo "$out"; exit 1; }
echo "$out"
case "$out" in
*"reserved "*"released "*) echo "the example runs as its page says" ;;
*) echo "FAIL: unexpected output"; exit 1 ;;
esac
