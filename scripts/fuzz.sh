#!/bin/sh
# Builds the libFuzzer targets with clang in build-fuzz and fuzzes each
# response family for a bounded time, with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer.  Fails on any crash, leak, sanitizer
# report, outcome the harness rejects (fuzz/harness.h) or timeout.
#
#   scripts/fuzz.sh [SECONDS [FAMILY...]]
#
# SECONDS per target (default $FUZZ_SECONDS, else 90); FAMILY among engine,
# inventory_full, inventory_brief, reserve, confirm, release, nodelist,
# request, service (the service's request handling) and outputs (every basil
# subcommand's outputs of a response; default all).  A target uses
# fuzz/FAMILY.dict when there is one, else fuzz/basil.dict.
# FUZZ_JOBS runs that many fuzzing processes per target (default 1); the
# targets run side by side, as many at a time as JOBS (default: the
# machine's cores) holds FUZZ_JOBS processes each.  FUZZ_MAX_LEN bounds the
# input size (default 16384).
# The working corpus grows in build-fuzz/corpus/FAMILY (seeded from
# fuzz/corpus/FAMILY and the last campaign's fuzz/campaign/FAMILY, never
# written back; scripts/fuzz-campaign.sh runs campaigns); crash inputs land in
# build-fuzz/artifacts/FAMILY/, to be kept in tests/regressions/.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-90}}
[ "$#" -gt 0 ] && shift
families=${*:-"engine inventory_full inventory_brief reserve confirm release nodelist request service outputs"}
jobs=${FUZZ_JOBS:-1}
. scripts/fuzz-build.sh
# shellcheck disable=SC2086
fuzz_build fuzz.sh $families

# fuzz_family FAMILY: fuzzes one family with its processes, then writes
# its summary line to build-fuzz/fuzz-FAMILY.summary and its exit status
# to build-fuzz/fuzz-FAMILY.rc.
fuzz_family() {
	f=$1
	work="$build/corpus/$f"
	artifacts="$build/artifacts/$f"
	log="$build/fuzz-$f.log"
	mkdir -p "$work" "$artifacts"
	# The corpus of the last campaign (scripts/fuzz-campaign.sh), read only.
	campaign=""
	[ -d "fuzz/campaign/$f" ] && campaign="fuzz/campaign/$f"
	dict="fuzz/$f.dict"
	[ -f "$dict" ] || dict="fuzz/basil.dict"
	pids=""
	i=1
	while [ "$i" -le "$jobs" ]; do
		"$build/bin/fuzz-$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
			-max_len="${FUZZ_MAX_LEN:-16384}" \
			-dict="$dict" -print_final_stats=1 \
			-artifact_prefix="$artifacts/" "$work" ${campaign:+"$campaign"} "fuzz/corpus/$f" >"$log.$i" 2>&1 &
		pids="$pids $!"
		i=$((i + 1))
	done
	rc=0
	for pid in $pids; do
		wait "$pid" || rc=$?
	done
	cat "$log".* >"$log"
	rm -f "$log".*
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{s += $1} END {print s + 0}')
	size=$(find "$work" -type f | wc -l)
	printf '%-16s %10s executions  %5s corpus files  exit %s\n' "$f" "$execs" "$size" "$rc" \
		>"$build/fuzz-$f.summary"
	echo "$rc" >"$build/fuzz-$f.rc"
}

# The families run side by side, as many at a time as JOBS allows (each
# with its FUZZ_JOBS processes).
at_once=${JOBS:-$(nproc)}
at_once=$(( at_once / jobs ))
[ "$at_once" -ge 1 ] || at_once=1
running=""
count=0
for f in $families; do
	echo "== fuzzing $f for ${seconds}s ($jobs process(es))"
	rm -f "$build/fuzz-$f.rc" "$build/fuzz-$f.summary"
	fuzz_family "$f" &
	running="$running $!"
	count=$((count + 1))
	if [ "$count" -ge "$at_once" ]; then
		for pid in $running; do wait "$pid" || true; done
		running=""
		count=0
	fi
done
for pid in $running; do wait "$pid" || true; done

failed=""
summary=""
for f in $families; do
	rc=$(cat "$build/fuzz-$f.rc" 2>/dev/null || echo missing)
	summary="$summary$(cat "$build/fuzz-$f.summary" 2>/dev/null || echo "$f: no summary")
"
	if [ "$rc" != 0 ]; then
		failed="$failed $f"
		tail -40 "$build/fuzz-$f.log"
	fi
done

printf '\n%s' "$summary"
if [ -n "$failed" ]; then
	echo "fuzz.sh: findings in:$failed (inputs in $build/artifacts/)"
	exit 1
fi
echo "fuzz.sh: no findings"
