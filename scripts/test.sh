#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the fuzzers, a clang build of every target, the
# whole suite under ASan and UBSan, the monitor thread under ThreadSanitizer, the Windows DLL
# under Wine, and last the release build's suite (its ctest summary ends the output).
#
#   PLOVANT03_FUZZ_SECONDS   seconds per fuzz target (default 60)
#   PLOVANT03_NO_WINDOWS=1   skip the Windows build and the Wine tests
#   PLOVANT03_NO_PACKAGES=1  skip the Debian packages and the example hosts
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"

stage() { printf '\n=== %s ===\n' "$*"; }

stage "fuzzers (${PLOVANT03_FUZZ_SECONDS:-60} s each)"
"$top/fuzz/run.sh" all "${PLOVANT03_FUZZ_SECONDS:-60}"

stage "clang build of every target (warnings are errors)"
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLOVANT03_BUILD_BENCH=ON >/dev/null
cmake --build "$top/build-clang" -j "$jobs"

stage "debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPLOVANT03_SANITIZE="address;undefined" >/dev/null
cmake --build "$top/build-asan" -j "$jobs"
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900)

stage "ThreadSanitizer: the HID device monitor (sim suites and the umockdev flashes)"
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPLOVANT03_SANITIZE=thread -DPLOVANT03_BUILD_TOOLS=OFF >/dev/null
cmake --build "$top/build-tsan" -j "$jobs"
# setarch -R: gcc 12's ThreadSanitizer cannot start under high mmap randomisation.
(cd "$top/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
  ctest --output-on-failure -j "$jobs" -L tsan --timeout 900)

if [ "${PLOVANT03_NO_WINDOWS:-0}" != "1" ]; then
  stage "PLOVANT03.dll under Wine"
  "$top/scripts/test-windows.sh"
fi

if [ "${PLOVANT03_NO_PACKAGES:-0}" != "1" ]; then
  stage "Debian packages: lintian, installed hosts, the simulated scanner"
  "$top/scripts/test-packages.sh"
fi

stage "release build"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$jobs"
cd "$top/build"
# The whole suite, the fault campaign's first 1,000 seeds (FaultCampaign.EveryRunEndsAsItsFaultsAllow)
# and its 10,000-run test of the CI range (FaultCampaign.TenThousandWholeFlashes, label campaign)
# among them: a single run that breaks a property fails the gate.
ctest --output-on-failure -j "$jobs" --timeout 900
