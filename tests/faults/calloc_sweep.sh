#!/bin/sh
# Runs PROGRAM (basil-status linked with calloc_fail.cpp) once to count its
# malloc and calloc calls, then once for every call N with that call failing: each run
# must end with exit status 1, no output and the message of the
# allocation that failed, "failed to get an INVENTORY" while the inventory
# itself is made (the first two calls), "can not allocate SIZE" for the
# records the parser makes after it (after what a good run prints on
# standard error).  Extra arguments are VAR=VALUE for the environment.
#   calloc_sweep.sh PROGRAM [VAR=VALUE...]
set -u
prog=$1
shift
name=$(basename "$prog")
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

env --default-signal=PIPE "$@" BASIL_CALLOC_COUNT_FILE="$tmp/count" "$prog" \
	>"$tmp/out" 2>"$tmp/base" </dev/null
rc=$?
if [ "$rc" -ne 0 ] || [ ! -s "$tmp/count" ]; then
	echo "FAIL: the run without a failing call ended with $rc:"; cat "$tmp/base"
	exit 1
fi
calls=$(cat "$tmp/count")
[ "$calls" -gt 2 ] || { echo "FAIL: only $calls malloc and calloc calls in a full run"; exit 1; }
# The warnings of a good run (the version probe's) come before the message.
base_lines=$(wc -l <"$tmp/base")

bad=0
n=1
while [ "$n" -le "$calls" ]; do
	env --default-signal=PIPE "$@" BASIL_FAIL_CALLOC="$n" "$prog" \
		>"$tmp/out" 2>"$tmp/err" </dev/null
	rc=$?
	if [ "$n" -le 2 ]; then
		want="^$name: failed to get an INVENTORY\$"
	else
		want="^$name: can not allocate [1-9][0-9]*\$"
	fi
	if [ "$rc" -ne 1 ] || [ -s "$tmp/out" ] ||
		[ "$(wc -l <"$tmp/err")" -ne $((base_lines + 1)) ] ||
		! head -n "$base_lines" "$tmp/err" | cmp -s - "$tmp/base" ||
		! tail -n 1 "$tmp/err" | grep -Eq "$want"; then
		echo "FAIL: call $n of $calls: exit status $rc, expected 1 and '$want'; stderr:"
		head -5 "$tmp/err"
		bad=$((bad + 1))
	fi
	n=$((n + 1))
done
[ "$bad" -eq 0 ] || exit 1
echo "ok: each of $calls malloc and calloc calls failed in turn"
