#!/usr/bin/env bash
# The tree as a parent project's subproject: a small parent builds the library and links two
# hosts against plovant03::plovant03, once through add_subdirectory() and once through
# FetchContent (a tarball of the tree, fetched by URL), from a build directory outside the
# tree; each host runs against the library built there.
#
#   scripts/test-subproject.sh [TREE]   (default: this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$top}" && pwd)
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test-subproject: FAILED: $*" >&2
  exit 1
}
ok() { echo "test-subproject: ok: $*"; }

# The tree as a release tarball would hold it: no build trees, no repository.
tar -C "$tree" --exclude='./build*' --exclude=./.git -cf "$work/plovant03.tar" .

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(parent LANGUAGES C)
if(HOW STREQUAL "add_subdirectory")
  add_subdirectory("$tree" plovant03)
else()
  include(FetchContent)
  FetchContent_Declare(plovant03 URL "file://$work/plovant03.tar")
  FetchContent_MakeAvailable(plovant03)
endif()
find_package(Threads REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE plovant03::plovant03)
add_executable(flash_host "$tree/examples/c/flash_host.c")
target_link_libraries(flash_host PRIVATE plovant03::plovant03 Threads::Threads)
CMAKE
cat >"$work/parent/host.c" <<'C'
#include <plovant03/plovant03.h>
#include <plovant03/plovant03_linux.h>
#include <stdio.h>

int main(void) {
    char reason[256] = "";
    CFlashTool* tool = CreateFlashTool();
    if (!tool) return 1;
    DestroyFlashTool(tool);
    if (Plovant03CheckFirmwareFile(L"/nonexistent/firmware.moc", reason, (int32_t)sizeof reason) == 0) return 1;
    printf("host: %s\n", reason);
    return 0;
}
C

for how in add_subdirectory FetchContent; do
  build="$work/build-$how"
  cmake -S "$work/parent" -B "$build" -G "$gen" -DHOW="$how" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/$how.log" 2>&1 ||
    fail "$how: configuring the parent project: $(grep -m5 -A3 'Error' "$work/$how.log")"
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-6}" >>"$work/$how.log" 2>&1 ||
    fail "$how: building the parent project: $(grep -m5 -A3 'error' "$work/$how.log")"
  lib=$(ldd "$build/host" | awk '$1 == "libplovant03.so.1" { print $3 }')
  case "$(readlink -f "$lib")" in
  "$build"/*) ;;
  *) fail "$how: the host loads libplovant03.so.1 from '$lib', not from the parent's build" ;;
  esac
  "$build/host" >"$work/host.out" 2>&1 || fail "$how: the host failed: $(cat "$work/host.out")"
  status=0
  "$build/flash_host" >/dev/null 2>&1 || status=$?
  [ "$status" = 64 ] || fail "$how: flash_host without arguments ended with $status, not its usage (64)"
  ok "$how: a parent project built the library and linked its hosts against plovant03::plovant03"
done
