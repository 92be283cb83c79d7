#!/bin/sh
# Builds basil-soak in build/ and runs the long soak: a caller of several
# threads against basil-sim under rotating faults, for 100,000 cycles or an
# hour, whichever comes first.  Arguments go to basil-soak after these
# defaults and may override them (see basil-soak --help):
#
#   scripts/soak.sh [--cycles N] [--minutes M] [--threads T] ...
#
# Prints the cycles, the failures by kind, the memory and descriptor
# slopes, the children and reservations left; exits as basil-soak does.
# Do not run it beside a fuzz campaign: both want the cores.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake -S . -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target basil-soak basil-sim
exec "$build/bin/basil-soak" --sim "$PWD/$build/bin/basil-sim" --cycles 100000 --minutes 60 \
	--threads 8 --timeout 2 --phase-ms 500 "$@"
