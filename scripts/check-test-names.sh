#!/usr/bin/env bash
# Every test ctest lists has a stable name that --gtest_filter and a CI history can take: a
# parameterised case is named by its suite's generator (Prefix/Suite.Test/Name), never by its
# index or by the printed bytes of its value, and no name holds a space or a printed value.
#
#   scripts/check-test-names.sh [CTEST] [BUILD_DIR]   (defaults: ctest, build/ of this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ctest=${1:-ctest}
build=${2:-$top/build}

names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "check-test-names: ctest lists no test in $build" >&2; exit 1; }
# A name is words of letters, digits, '_', '.' and '-' between slashes; a word of digits alone
# (before the end, a slash or a dot) is an index in place of a name.
bad=$(printf '%s\n' "$names" |
  grep -Ev '^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*$' || true)
index=$(printf '%s\n' "$names" | grep -E '(^|/)[0-9]+($|/|\.)' || true)
bad=$(printf '%s\n%s\n' "$bad" "$index" | sed '/^$/d' | sort -u)
if [ -n "$bad" ]; then
  echo "check-test-names: $(printf '%s\n' "$bad" | wc -l) test names are not stable names:" >&2
  printf '%s\n' "$bad" | cut -c1-160 | sed 's/^/  /' >&2
  exit 1
fi
echo "check-test-names: $(printf '%s\n' "$names" | wc -l) tests, every name stable"
