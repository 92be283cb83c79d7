#!/bin/sh
# Builds everything with ThreadSanitizer (BASIL_TSAN) in build-tsan and runs
# the test of exchanges in several threads at once; any report fails it.
#
#   scripts/tsan.sh [CTEST_ARGUMENT...]
set -eu
cd "$(dirname "$0")/.."
build=build-tsan

# A report ends the run at once with a failing status.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

configure() {
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBASIL_TSAN=ON
}
configure
grep -q '^BASIL_TSAN:BOOL=ON$' "$build/CMakeCache.txt" ||
	{ echo "tsan.sh: BASIL_TSAN is not on in $build"; exit 1; }
cmake --build "$build" -j 8 --target test_reservations
ctest --test-dir "$build" --output-on-failure -R '^Reservations\.ThreadsExchangeAtOnce$' "$@" |
	tee "$build/tsan.log"
grep -q '100% tests passed, 0 tests failed out of 1$' "$build/tsan.log"
