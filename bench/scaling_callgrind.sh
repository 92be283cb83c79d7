#!/bin/sh
# Instructions per item of basil-bench's scaling paths under callgrind,
# which repeat exactly where times do not: every path at 1,000, 10,000
# and 100,000 items in ascending, descending and random order, with the
# ratio of the 100,000 figure to the 1,000 one; the report per line with
# ids absent from the user database and with root's; a 64 KiB attribute
# value fed in 1-byte reads, per byte, against a normal document.
#
# usage: bench/scaling_callgrind.sh [BIN_DIR [WORK_DIR]]
#   BIN_DIR   where basil-bench is (default: build/bin beside this
#             script's directory)
#   WORK_DIR  where the callgrind files go (default: a new temporary
#             directory, removed at the end)
# Only measured_scaling is counted, not the building of the inputs.  The
# runs go 8 at a time and take a few minutes.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bin}
bench=$bin/basil-bench
[ -x "$bench" ] || { echo "scaling_callgrind.sh: no $bench (build the project first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "scaling_callgrind.sh: valgrind is not installed" >&2; exit 1; }

if [ $# -ge 2 ]; then
	work=$2
	mkdir -p "$work"
else
	work=$(mktemp -d "${TMPDIR:-/tmp}/basil-scaling.XXXXXX")
	trap 'rm -rf "$work"' EXIT
fi

paths="parse parse_argv mergelists free_nodes reserve apids app_count node_rsvn"
orders="ascending descending random"

# One line per run: KEY ORDER ITEMS.
{
	for key in $paths; do
		for order in $orders; do
			for n in 1000 10000 100000; do
				echo "$key $order $n"
			done
		done
	done
	for key in report_absent report_root; do
		for n in 100 1000 10000; do
			echo "$key ascending $n"
		done
	done
	echo "normal_document ascending 1"
	for n in 16384 65536; do
		echo "long_token ascending $n"
	done
} >"$work/runs"

export bench work
# shellcheck disable=SC2016
xargs -P 8 -L 1 sh -c '
	out=$work/$0-$1-$2
	valgrind --tool=callgrind --collect-atstart=no \
		--toggle-collect="*measured_scaling*" --callgrind-out-file="$out.cg" \
		"$bench" --scaling-case "$0" --order "$1" --items "$2" \
		>"$out.stdout" 2>"$out.log" || { cat "$out.log" >&2; exit 255; }
' <"$work/runs"

# ir KEY ORDER ITEMS: the Ir of that run.
ir() {
	sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/$1-$2-$3.cg" | head -n 1
}

printf '\ninstructions per item under callgrind, and the ratio of the 100,000 figure to the 1,000 one\n'
printf '  %-12s %-10s %12s %12s %12s %8s\n' path order 1,000 10,000 100,000 ratio
for key in $paths; do
	for order in $orders; do
		echo "$key $order $(ir "$key" "$order" 1000) $(ir "$key" "$order" 10000) $(ir "$key" "$order" 100000)"
	done
done | awk '{ a = $3 / 1000; b = $4 / 10000; c = $5 / 100000
	printf "  %-12s %-10s %12.1f %12.1f %12.1f %8.2f\n", $1, $2, a, b, c, c / a }'

printf '\nthe report, 10 applications per reservation: instructions per line\n'
printf '  %-8s %14s %14s %8s\n' lines absent root 'x root'
for n in 100 1000 10000; do
	echo "$n $(ir report_absent ascending "$n") $(ir report_root ascending "$n")"
done | awk '{ lines = $1 * 11
	printf "  %-8d %14.1f %14.1f %8.3f\n", lines, $2 / lines, $3 / lines, $2 / $3 }'

printf '\nlong token, 1-byte reads: instructions per byte\n'
for run in normal_document-1 long_token-16384 long_token-65536; do
	key=${run%-*} n=${run#*-}
	bytes=$(sed -n 's/^bytes=//p' "$work/$key-ascending-$n.stdout")
	echo "$([ "$key" = long_token ] && echo "$n" || echo 0) $bytes $(ir "$key" ascending "$n")"
done | awk '{ per = $3 / $2; if (NR == 1) base = per
	name = $1 == 0 ? "normal inventory (600 nodes)" : "attribute value of " $1 / 1024 " KiB"
	printf "  %-32s %9d bytes %10.1f per byte  x normal %.2f\n", name, $2, per, per / base }'
