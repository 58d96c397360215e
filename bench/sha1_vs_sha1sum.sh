#!/usr/bin/env bash
# Compares CSha1 with sha1sum on one 64 MiB firmware file, and GetFileVersion of that file with
# sha1sum, in the same run. Targets: CSha1/sha1sum throughput >= 0.80; GetFileVersion time /
# sha1sum time <= 1.10. Exits 1 when a target is missed.
#   bench/sha1_vs_sha1sum.sh [MiB] [RUNS]
set -euo pipefail

mib=${1:-64}
runs=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"

(cd "$root" && cmake --preset bench -B "$build" -G "$gen" >/dev/null)
cmake --build "$build" --target make_firmware mocf_timing >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/bench.mocf"
"$build/bench/make_firmware" "$file" "$mib" >/dev/null

# sha1sum: best of the runs, the file already in the page cache.
sha1sum "$file" >/dev/null
best_ns=""
for _ in $(seq "$runs"); do
  t0=$(date +%s%N)
  sha1sum "$file" >/dev/null
  t1=$(date +%s%N)
  d=$((t1 - t0))
  if [ -z "$best_ns" ] || [ "$d" -lt "$best_ns" ]; then best_ns=$d; fi
done
sum_s=$(awk -v ns="$best_ns" 'BEGIN { printf "%.6f", ns / 1e9 }')

out=$("$build/bench/mocf_timing" "$file" "$runs")
bytes=$(awk '$1 == "bytes" { print $2 }' <<<"$out")
sha_s=$(awk '$1 == "sha1_seconds" { print $2 }' <<<"$out")
gfv_s=$(awk '$1 == "getfileversion_seconds" { print $2 }' <<<"$out")

awk -v b="$bytes" -v sum="$sum_s" -v sha="$sha_s" -v gfv="$gfv_s" 'BEGIN {
  mb = b / 1048576
  printf "file            %d bytes (%.1f MiB)\n", b, mb
  printf "sha1sum         %.4f s  %8.1f MiB/s\n", sum, mb / sum
  printf "CSha1           %.4f s  %8.1f MiB/s\n", sha, mb / sha
  printf "GetFileVersion  %.4f s\n", gfv
  r1 = sum / sha; r2 = gfv / sum
  printf "CSha1 / sha1sum throughput:     %.2f (target >= 0.80)\n", r1
  printf "GetFileVersion / sha1sum time:  %.3f (target <= 1.10)\n", r2
  exit (r1 >= 0.80 && r2 <= 1.10) ? 0 : 1
}'
