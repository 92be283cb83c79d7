#!/bin/sh
# Builds everything with ThreadSanitizer (BASIL_TSAN) in build-tsan and runs
# the test of exchanges in several threads at once; any report fails it.
# JOBS sets the build's parallelism (default: the machine's cores).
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
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target test_reservations
# ctest's own status says whether the test ran and passed; a filter that
# matches nothing is an error, not a pass.
ctest --test-dir "$build" --output-on-failure --no-tests=error \
	-R '^Reservations\.ThreadsExchangeAtOnce$' "$@"
