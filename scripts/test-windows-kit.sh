#!/usr/bin/env bash
# The Windows developer kit (the ZIP) and the installer (the MSI) under Wine:
#   - the ZIP holds exactly the kit's files; PLOVANT03.lib is an i386 import library of
#     PLOVANT03.dll with the names a Visual C++ host links against;
#   - the example host is built with mingw from the ZIP's files only (examples/windows and its
#     CMakeLists.txt) and flashes a device model: result 0, the model holds the file;
#   - the MSI installs silently (msiexec /i /qn): the command and the DLL under Program Files,
#     the command found on PATH (plovant03 --version through cmd); the example host, left
#     without a DLL of its own, flashes a device model through the installed PLOVANT03.dll;
#   - the MSI uninstalls silently (msiexec /x /qn) and leaves nothing: no files, no PATH entry,
#     no entry among the installed programs.
# Called by scripts/test-windows.sh with its Wine prefix (WINEPREFIX) and server running.
#
#   test-windows-kit.sh BUILD DEVICE WORKDIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 device=$2 work=$3/kit
mkdir -p "$work/files"
say() { printf 'test-windows-kit: %s\n' "$*"; }
failed=0
bad() {
  say "FAILED: $*"
  failed=1
}
version=$(sed -n 's/^project(plovant03 VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
zip="$build/plovant03-$version-win32.zip"
msi="$build/plovant03-$version.msi"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

start_device() { # name kind com
  local dir="$work/$1"
  mkdir -p "$dir"
  "$device" "$dir/tty" "$2" "$dir/ready" "$dir/stored.bin" >"$dir/device.log" 2>&1 &
  eval "pid_$1=$!"
  pids+=($!)
  for _ in $(seq 100); do
    [ -e "$dir/ready" ] && break
    sleep 0.05
  done
  ln -sfn "$dir/tty" "$WINEPREFIX/dosdevices/$(printf '%s' "$3" | tr '[:upper:]' '[:lower:]')"
}
stop_device() { # name; true when it stored exactly one image
  local var="pid_$1" status=0
  kill -TERM "${!var}" 2>/dev/null || true
  wait "${!var}" || status=$?
  return "$status"
}
"$device" --firmware "$work/files/fw.moc" 96
fw=$(winepath -w "$work/files/fw.moc" 2>/dev/null)

# --- the ZIP
rm -rf "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
kit="$work/unzipped/plovant03-$version-win32"
expected="COPYING.txt
README.md
bin/PLOVANT03.dll
bin/plovant03.exe
examples/windows/CMakeLists.txt
examples/windows/flash_host.cpp
include/plovant03/plovant03.h
lib/PLOVANT03.def
lib/PLOVANT03.lib
lib/libplovant03.dll.a"
actual=$(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || bad "the ZIP holds $(echo $actual), not $(echo $expected)"
say "ZIP: $(echo $actual)"
# What a Visual C++ host links: _CreateFlashTool and its __imp_ pointer, both from PLOVANT03.dll.
symbols=$(i686-w64-mingw32-nm "$kit/lib/PLOVANT03.lib" 2>/dev/null)
for name in CreateFlashTool DestroyFlashTool; do
  printf '%s\n' "$symbols" | grep -Eq "^[0-9a-f]+ T _$name\$" || bad "PLOVANT03.lib has no _$name"
  printf '%s\n' "$symbols" | grep -Eq "^[0-9a-f]+ I __imp__$name\$" || bad "PLOVANT03.lib has no __imp__$name"
done
i686-w64-mingw32-objdump -a "$kit/lib/PLOVANT03.lib" | grep -q 'file format pe-i386' || bad "PLOVANT03.lib is not i386"
strings "$kit/lib/PLOVANT03.lib" | grep -qx 'PLOVANT03.dll' || bad "PLOVANT03.lib does not name PLOVANT03.dll"

# --- the example host, from the ZIP's files only
cmake -S "$kit/examples/windows" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-i686.cmake" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example" >>"$work/example.log" 2>&1 || {
  cat "$work/example.log"
  bad "the example host does not build from the kit"
}
grep -q -- "-I$top\|$top/include\|$top/src" "$work/example/build.ninja" && bad "the example host was built with the source tree"
host="$work/example/flash_host.exe"

start_device zip usb COM41
(cd "$work/example" && wine "$host" COM41 "$fw" usb-serial --baud 9600 --yes >"$work/zip.out" 2>&1) && zip_rc=0 || zip_rc=$?
say "example host from the ZIP: status $zip_rc" && tr '\r' '\n' <"$work/zip.out" | grep . | tail -2 | sed 's/^/    /'
stop_device zip || bad "example host: the device did not store exactly one image"
[ "$zip_rc" = 0 ] && cmp -s "$work/zip/stored.bin" "$work/files/fw.moc" || bad "example host: status $zip_rc, or the device does not hold the file"

# --- the MSI
installed="$WINEPREFIX/drive_c/Program Files/plovant03"
path_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
path_before=$(wine reg query "$path_key" /v PATH 2>/dev/null | tr -d '\r' | grep PATH)
wine msiexec /i "$(winepath -w "$msi" 2>/dev/null)" /qn || bad "msiexec /i: status $?"
for f in bin/plovant03.exe bin/PLOVANT03.dll README.md COPYING.txt; do
  [ -f "$installed/$f" ] || bad "the MSI did not install $f"
done
wine reg query "$path_key" /v PATH 2>/dev/null | grep -qi 'C:\\Program Files\\plovant03\\bin' || bad "the MSI did not put its bin on PATH"
version_out=$(cd "$work/files" && wine cmd /c plovant03 --version 2>&1 | tr -d '\r')
say "installed: plovant03 --version (through PATH): $version_out"
printf '%s' "$version_out" | grep -q PLOVANT03 || bad "the installed command does not run from PATH"
# The example host without a DLL beside it: Windows finds PLOVANT03.dll on PATH, the installed one.
mkdir -p "$work/bare"
cp "$host" "$work/bare/"
start_device installed rs232 COM42
(cd "$work/bare" && wine "$work/bare/flash_host.exe" COM42 "$fw" rs232 --baud 9600 --yes >"$work/installed.out" 2>&1) &&
  inst_rc=0 || inst_rc=$?
say "example host on the installed DLL: status $inst_rc" && tr '\r' '\n' <"$work/installed.out" | grep . | tail -1 | sed 's/^/    /'
stop_device installed || bad "installed DLL: the device did not store exactly one image"
[ "$inst_rc" = 0 ] && cmp -s "$work/installed/stored.bin" "$work/files/fw.moc" || bad "installed DLL: status $inst_rc, or the device does not hold the file"

wine msiexec /x "$(winepath -w "$msi" 2>/dev/null)" /qn || bad "msiexec /x: status $?"
[ ! -e "$installed" ] || bad "the uninstall left $(cd "$installed" && find . | tr '\n' ' ')"
path_after=$(wine reg query "$path_key" /v PATH 2>/dev/null | tr -d '\r' | grep PATH)
# PATH's entries as before. (Wine's installer takes the entry out but leaves the ';' it was
# appended with, an empty entry that names nothing: entries are compared, not the text.)
entries() { printf '%s\n' "${1##* }" | tr ';' '\n' | grep -v '^$' || true; }
[ "$(entries "$path_after")" = "$(entries "$path_before")" ] ||
  bad "the uninstall left PATH as '$path_after', not '$path_before'"
say "PATH after the uninstall: ${path_after##* }"
wine uninstaller --list 2>/dev/null | grep -qi plovant03 && bad "the uninstall left plovant03 among the installed programs"

[ "$failed" = 0 ] || exit 1
say "all kit and installer tests passed"
