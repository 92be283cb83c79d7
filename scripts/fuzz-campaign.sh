#!/bin/sh
# A fuzzing campaign: every libFuzzer target side by side for the same
# time, each starting from its campaign corpus (fuzz/campaign/TARGET/, the
# merged and minimised corpus of the campaigns before) and its seeds
# (fuzz/corpus/TARGET/), with ASan, LSan and UBSan.  At the end each
# target's corpus is merged with -merge=1 into a fresh, minimised
# fuzz/campaign/TARGET/ (commit it, so that the next campaign starts where
# this one ended), and the executions are printed per target and per core
# per second.
#
#   scripts/fuzz-campaign.sh SECONDS [TARGET...]
#
# TARGET among engine, inventory_full, inventory_brief, reserve, confirm,
# release, nodelist, request, service and outputs (default all).  CAMPAIGN_JOBS fuzzing
# processes run per target (default: the machine's cores shared out, at
# least 1); FUZZ_MAX_LEN bounds the input size (default 16384 for the
# response families, 4096 for the others).  Findings land in
# build-fuzz/artifacts/TARGET/, as with scripts/fuzz.sh, and fail the run.
set -eu
cd "$(dirname "$0")/.."

if [ "$#" -lt 1 ]; then
	echo "usage: scripts/fuzz-campaign.sh SECONDS [TARGET...]" >&2
	exit 2
fi
seconds=$1
shift
targets=${*:-"engine inventory_full inventory_brief reserve confirm release nodelist request service outputs"}
count=$(echo "$targets" | wc -w)
cores=$(nproc)
jobs=${CAMPAIGN_JOBS:-$((cores / count))}
[ "$jobs" -ge 1 ] || jobs=1
. scripts/fuzz-build.sh
# shellcheck disable=SC2086
fuzz_build fuzz-campaign.sh $targets

max_len() {
	case $1 in
	nodelist | request) echo "${FUZZ_MAX_LEN:-4096}" ;;
	*) echo "${FUZZ_MAX_LEN:-16384}" ;;
	esac
}
dict() {
	if [ -f "fuzz/$1.dict" ]; then echo "fuzz/$1.dict"; else echo "fuzz/basil.dict"; fi
}

echo "== campaign of ${seconds}s: $count targets, $jobs process(es) each, $(date -u +%Y-%m-%dT%H:%MZ)"
pids=""
for t in $targets; do
	work="$build/campaign/$t"
	mkdir -p "$work" "fuzz/campaign/$t" "$build/artifacts/$t"
	i=1
	while [ "$i" -le "$jobs" ]; do
		"$build/bin/fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
			-max_len="$(max_len "$t")" -dict="$(dict "$t")" -print_final_stats=1 \
			-artifact_prefix="$build/artifacts/$t/" \
			"$work" "fuzz/campaign/$t" "fuzz/corpus/$t" >"$build/campaign-$t.log.$i" 2>&1 &
		pids="$pids $!"
		i=$((i + 1))
	done
done
failed=0
for pid in $pids; do
	wait "$pid" || failed=1
done

printf '\n%-16s %14s %16s %8s %s\n' target executions "per core per s" corpus exit
total=0
findings=""
for t in $targets; do
	status=0
	for log in "$build/campaign-$t.log".*; do
		grep -q '^stat::number_of_executed_units' "$log" || status=1
		grep -q 'ERROR: \|SUMMARY: ' "$log" && status=1
	done
	execs=$(cat "$build/campaign-$t.log".* |
		sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
	total=$((total + execs))
	# The campaign corpus is replaced by the minimised merge of itself and
	# what this campaign found.
	merged="$build/campaign-merged/$t"
	rm -rf "$merged"
	mkdir -p "$merged"
	"$build/bin/fuzz-$t" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
		"$merged" "fuzz/campaign/$t" "$build/campaign/$t" >"$build/campaign-$t.merge.log" 2>&1 ||
		status=1
	if [ "$status" -eq 0 ]; then
		rm -rf "fuzz/campaign/$t"
		mv "$merged" "fuzz/campaign/$t"
	else
		findings="$findings $t"
	fi
	files=$(find "fuzz/campaign/$t" -type f | wc -l)
	rate=$(awk -v e="$execs" -v j="$jobs" -v s="$seconds" 'BEGIN {printf "%.0f", e / (j * s)}')
	printf '%-16s %14s %16s %8s %s\n' "$t" "$execs" "$rate" "$files" "$status"
done
printf '%-16s %14s\n' all "$total"

if [ -n "$findings" ] || [ "$failed" -ne 0 ]; then
	echo "fuzz-campaign.sh: findings in:$findings (logs in $build/campaign-*.log.*, inputs in $build/artifacts/)"
	exit 1
fi
echo "fuzz-campaign.sh: no findings; commit fuzz/campaign/"
