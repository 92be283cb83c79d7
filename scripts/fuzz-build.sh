# SPDX-License-Identifier: MIT
# Sourced by scripts/fuzz.sh and scripts/fuzz-campaign.sh, from the
# project's root:
#
#   fuzz_build PROGRAM FAMILY...
#
# builds the libFuzzer targets fuzz-FAMILY with clang in build-fuzz (the
# variable build names it afterwards), with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer, and exports their options for the runs.
# PROGRAM names the calling script in its message when clang is missing.
fuzz_build() {
	program=$1
	shift
	build="build-fuzz"
	if ! cc=$(command -v clang) || ! cxx=$(command -v clang++); then
		echo "$program: clang is needed (packages clang, libclang-rt-14-dev)"
		exit 1
	fi
	fuzz_configure
	# A cache made with another compiler is replaced, and the options with it.
	grep -q '^BASIL_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" || fuzz_configure
	names=""
	for f in "$@"; do names="$names fuzz-$f"; done
	# shellcheck disable=SC2086
	cmake --build "$build" -j "${JOBS:-$(nproc)}" --target $names

	export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
	export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
}

fuzz_configure() {
	cmake -S . -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBASIL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
}
