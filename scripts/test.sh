#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the fuzzers, a clang build of every target, the
# whole suite under ASan and UBSan, the monitor thread under ThreadSanitizer, the Windows DLL
# under Wine, the Ansible collection on local hosts with the release build's command, and last
# the release build's suite (its ctest summary ends the output).
#
# Each build tree is configured by its preset of CMakePresets.json.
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

stage "source format (clang-format and the repository's .clang-format)"
"$top/scripts/check-format.sh"

stage "layers (the include directions DESIGN.md allows)"
"$top/scripts/check-layers.sh"

stage "fuzzers (${PLOVANT03_FUZZ_SECONDS:-60} s each)"
"$top/fuzz/run.sh" all "${PLOVANT03_FUZZ_SECONDS:-60}"

stage "the tree as a parent project's subproject (add_subdirectory, FetchContent)"
"$top/scripts/test-subproject.sh"

stage "clang build of every target (warnings are errors)"
cmake --preset clang-werror >/dev/null
cmake --build --preset clang-werror -j "$jobs"

stage "debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
ctest --preset asan-ubsan -j "$jobs"

stage "ThreadSanitizer: the HID device monitor (sim suites, the umockdev flashes and the command's fleet)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# setarch -R: gcc 12's ThreadSanitizer cannot start under high mmap randomisation.
setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"

if [ "${PLOVANT03_NO_WINDOWS:-0}" != "1" ]; then
  stage "PLOVANT03.dll under Wine"
  "$top/scripts/test-windows.sh"
fi

if [ "${PLOVANT03_NO_PACKAGES:-0}" != "1" ]; then
  stage "Debian packages: lintian, installed hosts, the simulated scanner"
  "$top/scripts/test-packages.sh"
fi

stage "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

stage "Ansible collection: a rolling update of local hosts with simulated scanners"
"$top/scripts/test-ansible.sh" "$top/build/plovant03" "$top/build/sample.moc"

stage "release build's suite"
# The whole suite, the fault campaign's first 1,000 seeds (FaultCampaign.EveryRunEndsAsItsFaultsAllow)
# and its 10,000-run test of the CI range (FaultCampaign.TenThousandWholeFlashes, label campaign)
# among them: a single run that breaks a property fails the gate.
ctest --preset release -j "$jobs"
