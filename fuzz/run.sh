#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz and runs one of them on its seed corpus.
#   fuzz/run.sh NAME SECONDS [extra libFuzzer options...]
# NAME is the target without "_fuzzer" (gen6_parse) or with it; the seeds are in
# fuzz/corpus/NAME/ or else fuzz/corpus/<first word of NAME>/; new inputs go to
# build-fuzz/corpus/NAME/.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 NAME SECONDS [libFuzzer options...]" >&2
  exit 2
fi
name=${1%_fuzzer}
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G "$gen" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLOVANT03_BUILD_FUZZ=ON -DPLOVANT03_BUILD_TESTS=OFF -DPLOVANT03_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target "${name}_fuzzer"

seeds="$root/fuzz/corpus/$name"
[ -d "$seeds" ] || seeds="$root/fuzz/corpus/${name%%_*}"
work="$build/corpus/$name"
mkdir -p "$work"
dirs=("$work")
[ -d "$seeds" ] && dirs+=("$seeds")

# New inputs are written to the first directory only, so the committed seeds stay as they are.
exec "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/${name}-" "$@" "${dirs[@]}"
