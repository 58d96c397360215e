#!/usr/bin/env bash
# The fault campaign at length: RUNS whole flashes on the simulated platform from seed FIRST on,
# split over JOBS processes, with the totals added up: runs, faults injected by kind, results
# by code, the runs that broke a property (with their seeds), the longest virtual run, and the
# real time per thousand runs. Exits 1 when a run broke a property.
#   bench/run_campaign.sh [RUNS] [FIRST] [JOBS]
# A seed it names replays alone, with the library's log, through the campaign test:
#   PLOVANT03_CAMPAIGN_SEED=N build/tests/fault_campaign_sim_test
# BUILD is build-bench, or $PLOVANT03_BENCH_BUILD when set.
set -euo pipefail

runs=${1:-10000}
first=${2:-1000000}
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLOVANT03_BENCH_BUILD:-$root/build-bench}
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"

(cd "$root" && cmake --preset bench -B "$build" -G "$gen" >/dev/null)
cmake --build "$build" --target campaign >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
per=$(((runs + jobs - 1) / jobs))
t0=$(date +%s%N)
pids=()
for ((j = 0; j < jobs; j++)); do
  start=$((first + j * per))
  n=$per
  if ((j * per + n > runs)); then n=$((runs - j * per)); fi
  ((n > 0)) || break
  TMPDIR="$work" "$build/bench/campaign" "$n" "$start" >"$work/part.$j" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
t1=$(date +%s%N)

grep -h '^violation:' "$work"/part.* || true
grep -h 'does not end' "$work"/part.* || true
cat "$work"/part.* | awk -F= '
  /^violation:/ || !/=/ { next }
  $1 == "failing_seed" || $1 == "longest_seed" || $1 == "longest_virtual_ms" || $1 == "worst_bound_share" { next }
  { sum[$1] += $2 }
  END { for (k in sum) printf "%s=%d\n", k, sum[k] }' | sort >"$work/sums"
grep '^runs=' "$work/sums"
grep -v -e '^runs=' -e '^wall_ms_total=' -e '^virtual_ms_total=' "$work/sums"
cat "$work"/part.* | awk -F= -v wall_ns=$((t1 - t0)) -v jobs="${#pids[@]}" '
  /^violation:/ { next }
  $1 == "runs" { runs += $2 }
  $1 == "wall_ms_total" { wall += $2 }
  $1 == "virtual_ms_total" { virt += $2 }
  $1 == "failing_seed" { seeds = seeds " " $2 }
  $1 == "longest_virtual_ms" && $2 + 0 > longest { longest = $2 + 0 }
  $1 == "worst_bound_share" && $2 + 0 > share { share = $2 + 0 }
  END {
    printf "longest_virtual_ms=%d\n", longest
    printf "worst_bound_share=%.4f\n", share
    printf "failing_seeds=%s\n", seeds
    printf "processes=%d\nwall_seconds=%.2f\n", jobs, wall_ns / 1e9
    if (runs > 0) printf "seconds_per_1000_runs_one_process=%.3f\n", wall / 1e3 / runs * 1000
    if (wall > 0) printf "virtual_to_real_time=%.0f\n", virt / wall
  }'
# The run with the longest virtual time, for replay.
for f in "$work"/part.*; do
  awk -F= '$1 == "longest_virtual_ms" { ms = $2 } $1 == "longest_seed" { seed = $2 } END { print ms, seed }' "$f"
done | sort -n | tail -1 | awk '{ print "longest_seed=" $2 }'
exit $status
