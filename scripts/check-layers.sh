#!/usr/bin/env bash
# Fails when a file of the library includes from a layer it may not reach.
#
# The layers and the directions allowed are written once, in DESIGN.md, between the lines
# "<!-- layers: begin -->" and "<!-- layers: end -->": one line per layer, "layer: below ...",
# naming every directory of src/ that the layer's files may include from besides their own.
# A layer missing from that table may include nothing but itself. Public headers
# ("plovant03/...") and includes without a directory (a neighbour in the same folder) are
# always allowed. Hosts (tools/, sim/, tests/, fuzz/, bench/) are not checked: they sit above
# every layer.
#
#   scripts/check-layers.sh [source root]   (default: the repository this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
design="$root/DESIGN.md"
[ -f "$design" ] || { echo "check-layers: no $design" >&2; exit 2; }

table=$(sed -n '/<!-- layers: begin -->/,/<!-- layers: end -->/p' "$design" |
  grep -E '^[[:space:]]*[a-z_]+:' || true)
[ -n "$table" ] || { echo "check-layers: DESIGN.md has no layers table" >&2; exit 2; }

declare -A allowed
while IFS= read -r line; do
  layer=$(printf '%s' "$line" | sed -E 's/^[[:space:]]*([a-z_]+):.*/\1/')
  below=$(printf '%s' "$line" | sed -E 's/^[^:]*:(.*)$/\1/')
  allowed[$layer]=" $layer $(printf '%s' "$below" | tr -s ' \t' '  ') "
done <<<"$table"

failures=0
for dir in "$root"/src/*/; do
  layer=$(basename "$dir")
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "check-layers: src/$layer/ is not in DESIGN.md's layers table" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    rest=${hit#*:}
    lineno=${rest%%:*}
    target=$(printf '%s' "$rest" | sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/')
    case "$target" in
      */*) ;;
      *) continue ;;
    esac
    from=${target%%/*}
    [ "$from" = plovant03 ] && continue
    case "${allowed[$layer]}" in
      *" $from "*) ;;
      *)
        echo "${file#"$root"/}:$lineno: layer $layer includes \"$target\" from layer $from" >&2
        failures=$((failures + 1))
        ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" --include='*.h' --include='*.cpp' || true)
done

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) against the directions in DESIGN.md" >&2
  exit 1
fi
echo "check-layers: every include of src/ follows DESIGN.md's layers"
