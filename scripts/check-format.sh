#!/usr/bin/env bash
# Fails when a C or C++ file of the repository differs from what clang-format makes of it with
# the repository's .clang-format (the version Debian 12 ships, clang-format 14).
#   scripts/check-format.sh          check, listing the files that differ
#   scripts/check-format.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  "$fmt" "$f" | cmp -s - "$f" || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  printf 'check-format: %s differs from clang-format\n' "${differ[@]}" >&2
  printf 'check-format: %d files differ; scripts/check-format.sh --fix formats them\n' "${#differ[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as clang-format makes them"
