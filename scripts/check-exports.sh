#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the C entry points its public
# headers declare (every PLOVANT03_API declaration), no more and no fewer.
#
#   scripts/check-exports.sh LIBRARY [INCLUDE_DIR]   (INCLUDE_DIR: include/ of this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
include=${2:-$top/include}

declared=$(cat "$include"/plovant03/*.h |
  sed -n 's/^PLOVANT03_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) *(.*/\1/p' | sort)
exported=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort)
[ -n "$declared" ] || { echo "check-exports: no PLOVANT03_API declaration under $include" >&2; exit 1; }
if [ "$declared" != "$exported" ]; then
  echo "check-exports: $lib exports other symbols than its headers declare" >&2
  diff <(printf '%s\n' "$declared") <(printf '%s\n' "$exported") | sed -n 's/^</  declared, not exported:/p; s/^>/  exported, not declared:/p' >&2
  exit 1
fi
echo "check-exports: $lib exports exactly $(printf '%s\n' "$declared" | wc -l) declared entry points: $(printf '%s' "$declared" | tr '\n' ' ')"
