#!/bin/sh
# check_closed_output.sh BASIL BASIL_SIM: a reader that stops early
# (`basil nodes -l | head`) ends basil with status 1 and no message, not by
# SIGPIPE, whatever disposition it was started with; a full disk is a
# message and status 1.
set -u
basil=$1
sim=$2
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
"$sim" --generate 3000 >"$tmp/machine.json" || exit 2
export BASIL_SIM_MACHINE="$tmp/machine.json"
failed=0

rc=$( { { env --default-signal=PIPE "$basil" nodes -l -o json 2>"$tmp/err"; echo $? >&3; } |
	head -c 100 >/dev/null; } 3>&1)
if [ "$rc" != 1 ]; then echo "FAIL: closed reader gave status $rc"; failed=1; fi
if [ -s "$tmp/err" ]; then echo "FAIL: closed reader gave a message:"; cat "$tmp/err"; failed=1; fi

if [ -w /dev/full ]; then
	"$basil" free >/dev/full 2>"$tmp/err"
	rc=$?
	if [ "$rc" != 1 ] || ! grep -q "^basil: can not write to standard output: No space left on device$" "$tmp/err"; then
		echo "FAIL: full disk gave status $rc:"; cat "$tmp/err"; failed=1
	fi
fi
[ "$failed" -eq 0 ] && echo "closed output handled"
exit "$failed"
