#!/bin/sh
# Builds everything with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (BASIL_SANITIZE) and runs the whole CTest suite
# there; any sanitizer report fails the test it comes from, so any report
# fails this script.
#
#   scripts/sanitize.sh [gcc|clang] [CTEST_ARGUMENT...]
#
# gcc (the default) builds in build-asan, clang in build-asan-clang.
# SANITIZE_EXCLUDE is a ctest -E pattern of tests to leave out.
set -eu
cd "$(dirname "$0")/.."

compiler=gcc
case ${1:-} in
gcc | clang) compiler=$1; shift ;;
esac
if [ "$compiler" = clang ]; then
	build="build-asan-clang"
	cc=clang cxx=clang++
else
	build="build-asan"
	cc=gcc cxx=g++
fi
# Absolute paths, as CMake caches them: another spelling of the same
# compiler would make CMake throw the cache, and the options, away.
if ! cc=$(command -v "$cc") || ! cxx=$(command -v "$cxx"); then
	echo "sanitize.sh: $compiler is not installed"
	exit 1
fi

# Every report ends the process with a failing status.  Leaks are checked
# at every exit, which a fatal error reaches through exit(1) inside the
# failing call: what the program still holds is then reachable from live
# frames, which LeakSanitizer scans, so it is not reported, while memory no
# frame reaches is.  Death tests fork, and the child checks the same way.
# An allocation too large to make must come back as NULL, as from the C
# library, for the tests of the library's "can not allocate" path (clang's
# runtime would otherwise end the process itself).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The allocation sweep fails every allocation of the exchanges too, not a
# stride of them, with LeakSanitizer checking after each call's sweep.
export BASIL_SWEEP_FULL="${BASIL_SWEEP_FULL:-1}"

configure() {
	cmake -S . -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBASIL_SANITIZE=ON
}
configure
# A cache made with another compiler is replaced, and the options with it.
grep -q '^BASIL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" || configure
grep -q '^BASIL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
	{ echo "sanitize.sh: BASIL_SANITIZE is not on in $build"; exit 1; }
cmake --build "$build" -j "${JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" \
	${SANITIZE_EXCLUDE:+-E "$SANITIZE_EXCLUDE"} "$@"
