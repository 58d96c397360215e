#!/usr/bin/env bash
# Builds the fuzz targets and runs them on their seed corpora.
#   fuzz/run.sh NAME SECONDS [extra libFuzzer options...]
#   fuzz/run.sh all SECONDS [extra libFuzzer options...]   every target side by side, SECONDS each
# NAME is the target without "_fuzzer" (gen6_parse) or with it; the seeds are in
# fuzz/corpus/NAME/ or else fuzz/corpus/<first word of NAME>/; new inputs go to
# BUILD/corpus/NAME/. BUILD is build-fuzz, or $PLOVANT03_FUZZ_BUILD when set.
# "all" goes on after a target fails and exits 1 at the end when any did.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 NAME|all SECONDS [libFuzzer options...]" >&2
  exit 2
fi
name=${1%_fuzzer}
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLOVANT03_FUZZ_BUILD:-$root/build-fuzz}
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"

# Runs started side by side share the build folder: one at a time configures and builds in it
# (the lock is released when the build is done, before the targets run).
mkdir -p "$build"
exec 9>"$build/.build.lock"
flock 9
(cd "$root" && cmake --preset fuzz -B "$build" -G "$gen" >/dev/null)

run_one() {
  local target=$1
  shift
  local seeds="$root/fuzz/corpus/$target"
  [ -d "$seeds" ] || seeds="$root/fuzz/corpus/${target%%_*}"
  local work="$build/corpus/$target"
  mkdir -p "$work"
  local dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # New inputs are written to the first directory only, so the committed seeds stay as they are.
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/${target}-" "$@" "${dirs[@]}"
}

if [ "$name" != all ]; then
  cmake --build "$build" --target "${name}_fuzzer"
  exec 9>&-
  run_one "$name" "$@"
  exit
fi

targets=()
for src in "$root"/fuzz/*_fuzzer.cpp; do
  t=$(basename "$src" .cpp)
  targets+=("${t%_fuzzer}")
done
cmake --build "$build" --target "${targets[@]/%/_fuzzer}"
exec 9>&-
# The targets run side by side (one job each), so "all" takes SECONDS, not SECONDS per target.
pids=()
for t in "${targets[@]}"; do
  echo "--- $t (${seconds} s)"
  run_one "$t" "$@" >"$build/$t.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "--- $t: $(grep -E '^(Done|stat::number_of_executed_units)' "$build/$t.log" | tr '\n' ' ')"
  else
    failed+=("$t")
    echo "--- $t FAILED; its output:"
    tail -n 60 "$build/$t.log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
