#!/usr/bin/env bash
# The layering check on a small tree of its own: it passes where every include goes down, and
# fails, naming the file and line, on an include that reaches a layer above.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check-layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

cat >"$tree/DESIGN.md" <<'DESIGN'
<!-- layers: begin -->
```
flash:   link platform
link:    platform
platform:
```
<!-- layers: end -->
DESIGN
mkdir -p "$tree/src/flash" "$tree/src/link" "$tree/src/platform"
printf '#include "link/serial.h"\n#include "platform/clock.h"\n#include <vector>\n' >"$tree/src/flash/procedure.cpp"
printf '#include "platform/clock.h"\n#include "plovant03/plovant03.h"\n#include "serial.h"\n' >"$tree/src/link/serial.cpp"
printf '#pragma once\n' >"$tree/src/platform/clock.h"

"$check" "$tree" >/dev/null || { echo "test-check-layers: a sound tree was refused" >&2; exit 1; }

printf '#include "platform/clock.h"\n#include "flash/procedure.h"\n' >"$tree/src/link/serial.cpp"
if out=$("$check" "$tree" 2>&1); then
  echo "test-check-layers: an include from a layer above passed" >&2
  exit 1
fi
grep -q 'src/link/serial.cpp:2: layer link includes "flash/procedure.h" from layer flash' <<<"$out" || {
  echo "test-check-layers: the failure does not name the include: $out" >&2
  exit 1
}

printf '#include "platform/clock.h"\n' >"$tree/src/link/serial.cpp"
mkdir -p "$tree/src/extra"
if "$check" "$tree" >/dev/null 2>&1; then
  echo "test-check-layers: a directory missing from the table passed" >&2
  exit 1
fi
echo "test-check-layers: passes a sound tree, fails an upward include and an unlisted layer"
