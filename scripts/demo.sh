#!/usr/bin/env bash
# Sets up a fresh machine, builds plovant03 and runs its demo: a sample firmware file flashed
# into the built-in simulated scanner, with the progress bar.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
PLOVANT03_NO_WINDOWS=1 "$top/scripts/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target plovant03_cli plovant03_sample
exec "$top/build/plovant03" demo "$@"
