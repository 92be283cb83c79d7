#!/bin/sh
# Instruction counts of the three parse variants under callgrind, which
# repeat exactly where wall time does not (basil-bench gives every Expat
# parser the same hash salt): the ratios to bare Expat on the
# 27,000-node and 1,000-node 3.1 inventories, and the instructions per
# element of each, whose agreement shows the cost is linear.
#
# usage: bench/callgrind.sh [BIN_DIR [WORK_DIR]]
#   BIN_DIR   where basil-bench and basil-sim are (default: build/bin beside
#             this script's directory)
#   WORK_DIR  where documents and callgrind files go (default: a new
#             temporary directory, removed at the end)
# Only the measured functions are counted (--toggle-collect), not the
# program's start.  The six runs go side by side and take a few minutes
# (the 27,000-node document is 105 MB); the counts do not depend on load.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bin}
bench=$bin/basil-bench
sim=$bin/basil-sim
for program in "$bench" "$sim"; do
	if [ ! -x "$program" ]; then
		echo "callgrind.sh: no $program (build the project first)" >&2
		exit 1
	fi
done
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }

if [ $# -ge 2 ]; then
	work=$2
	mkdir -p "$work"
else
	work=$(mktemp -d "${TMPDIR:-/tmp}/basil-callgrind.XXXXXX")
	trap 'rm -rf "$work"' EXIT
fi

# instructions FILE: the total Ir of a callgrind output file.
instructions() {
	sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -n 1
}

# measure NODES VARIANT: one run under callgrind.
measure() {
	valgrind --tool=callgrind --collect-atstart=no \
		--toggle-collect='*measured_expat*' \
		--toggle-collect='*measured_inventory*' \
		--callgrind-out-file="$work/callgrind-$1-$2.out" \
		"$bench" --variant "$2" --file "$work/inventory-$1.xml" \
		--protocol 3.1 --once >/dev/null 2>"$work/valgrind-$1-$2.log"
}

for nodes in 1000 27000; do
	"$sim" --generate "$nodes" >"$work/machine-$nodes.json"
	BASIL_SIM_MACHINE="$work/machine-$nodes.json" "$sim" --render-inventory 3.1 \
		>"$work/inventory-$nodes.xml"
done
# The six runs are independent and their counts do not depend on the load,
# so they run side by side.
pids=
for nodes in 1000 27000; do
	for variant in expat brief full; do
		measure "$nodes" "$variant" &
		pids="$pids $!:$nodes-$variant"
	done
done
failed=0
for entry in $pids; do
	if ! wait "${entry%%:*}"; then
		cat "$work/valgrind-${entry#*:}.log" >&2
		failed=1
	fi
done
[ "$failed" -eq 0 ] || exit 1

printf '%-8s %-8s %16s %10s %14s\n' nodes variant instructions 'x expat' 'per element'
for nodes in 1000 27000; do
	elements=$("$bench" --elements --file "$work/inventory-$nodes.xml" |
		sed 's/^elements=\([0-9]*\).*/\1/')
	base=$(instructions "$work/callgrind-$nodes-expat.out")
	for variant in expat brief full; do
		ir=$(instructions "$work/callgrind-$nodes-$variant.out")
		echo "$nodes $variant $ir $base $elements"
	done
done | awk '{
	printf "%-8s %-8s %16s %10.3f %14.1f\n", $1, $2, $3, $3 / $4, $3 / $5
	per[$1 " " $2] = $3 / $5
}
END {
	for (v = 1; v <= 3; v++) {
		name = v == 1 ? "expat" : v == 2 ? "brief" : "full"
		printf "per-element instructions, 27000 against 1000 nodes, %s: %.3f\n",
			name, per["27000 " name] / per["1000 " name]
	}
}'
