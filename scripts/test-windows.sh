#!/usr/bin/env bash
# Builds PLOVANT03.dll and the Windows test programs with mingw-w64, checks the DLL's exports
# and imports, and runs the tests under Wine in a fresh prefix:
#   - host_test: the DLL loaded as a host application loads it (settings, log file, file
#     versions, refused flashes), then two whole serial flashes (RS-232 on COM8, USB serial on
#     COM12, a port above COM9) through Wine COM ports mapped to pseudo-terminals, a device
#     model behind each, the notice box answered Cancel and then OK; the image each device
#     stored must equal the file;
#   - platform_test: the win32 backend itself (serial waits, the DSR wait, the hidden window of
#     the HID removal watcher, log files, threads);
#   - hid_test: the HID backend (SetupAPI, hid.dll, overlapped reads and writes) over a device
#     scripted below its system calls;
#   - plovant03.exe, its cases side by side (scripts/test-windows-cli.sh);
#   - the developer kit (ZIP) and the installer (MSI) (scripts/test-windows-kit.sh).
# No display is needed: Wine runs with its null graphics driver, where windows (the notice
# box among them) exist without being drawn.
#
#   PLOVANT03_WIN32_BUILD   build directory (default build-win32, preset mingw-i686)
#   PLOVANT03_LINUX_BUILD   build directory of the Linux device model (default build, preset
#                           release)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build="${PLOVANT03_WIN32_BUILD:-$top/build-win32}"
linux_build="${PLOVANT03_LINUX_BUILD:-$top/build}"
jobs=$(nproc)

say() { printf 'test-windows: %s\n' "$*"; }
fail() {
  say "FAILED: $*"
  exit 1
}

# --- build
cmake --preset mingw-i686 -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target plovant03 host_test platform_test hid_test
cmake --build "$build" -j "$jobs" --target plovant03_cli plovant03_msi plovant03_msvc_implib
(cd "$build" && cpack -G ZIP >/dev/null) # the developer kit
dll="$build/PLOVANT03.dll"

# The device model runs on the Linux side, in a pty host: a target of the Linux build.
cmake --preset release -B "$linux_build" >/dev/null
cmake --build "$linux_build" -j "$jobs" --target windows_pty_device
device="$linux_build/tests/windows_pty_device"

# --- exports and imports
dump=$(i686-w64-mingw32-objdump -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF { print $NF }')
say "exports: $(printf '%s' "$exports" | tr '\n' ' ')"
[ "$exports" = "$(printf 'CreateFlashTool\nDestroyFlashTool')" ] ||
  fail "PLOVANT03.dll must export exactly CreateFlashTool and DestroyFlashTool, undecorated"
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ { print $3 }')
say "imports: $(printf '%s' "$imports" | tr '\n' ' ')"
[ -n "$imports" ] || fail "no import table found"
while read -r name; do
  case "$(printf '%s' "$name" | tr '[:upper:]' '[:lower:]')" in
  kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | hid.dll | setupapi.dll | msvcrt.dll | ntdll.dll) ;;
  *) fail "PLOVANT03.dll imports $name, which is not a Windows system DLL" ;;
  esac
done <<<"$imports"

# --- Wine, in a prefix of its own
work=$(mktemp -d "${TMPDIR:-/tmp}/plovant03-wine.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
device_pids=()
cleanup() {
  local status=$?
  for pid in "${device_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  if [ "$status" != 0 ]; then # keep the logs, not the prefix
    rm -rf "$build/wine-logs"
    mkdir -p "$build/wine-logs"
    (cd "$work" && find . -name '*.log' -exec cp --parents {} "$build/wine-logs" \;) || true
    say "logs kept in $build/wine-logs"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX" "$work/files"
# The server holds the COM ports; its own messages (it takes a pty's hang-up as a SIGHUP and
# reports it) go to a file.
wineserver -p 2>"$work/wineserver.log"
wineboot -i >"$work/wineboot.log" 2>&1 || {
  cat "$work/wineboot.log"
  fail "wineboot"
}
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || fail "selecting the null display driver"
# A new server, so that the desktop comes up again with that driver.
wineserver -k
wineserver -w
wineserver -p 2>>"$work/wineserver.log"

# Starts a device model behind a pty of the given kind and maps Wine's COM port to its link.
start_device() { # name kind com [stall]
  local dir="$work/$1"
  mkdir -p "$dir"
  "$device" "$dir/ttyScanner0" "$2" "$dir/ready" "$dir/stored.bin" ${4:+"$4"} >"$dir/device.log" 2>&1 &
  device_pids+=($!)
  eval "pid_$1=$!"
  for _ in $(seq 100); do
    [ -e "$dir/ready" ] && break
    sleep 0.05
  done
  [ -e "$dir/ready" ] || fail "device $1 did not start"
  ln -sfn "$dir/ttyScanner0" "$WINEPREFIX/dosdevices/$(printf '%s' "$3" | tr '[:upper:]' '[:lower:]')"
}

# Stops a device model; true when it stored exactly one image.
stop_device() { # name
  local pid_var="pid_$1" status=0
  kill -TERM "${!pid_var}"
  wait "${!pid_var}" || status=$?
  cat "$work/$1/device.log"
  return "$status"
}

winpath() { winepath -w "$1" 2>/dev/null; }
files=$(winpath "$work/files")
dllw=$(winpath "$dll")
failed=0
run() { # label program args...
  local label=$1
  shift
  say "$label"
  (cd "$work/files" && wine "$@") || {
    say "$label: FAILED"
    failed=1
  }
}

run "host_test: settings, log, file versions" "$build/host_test.exe" "$dllw" "$files"
run "hid_test: the HID backend over a scripted device" "$build/hid_test.exe"

# Ports above COM9 are reached only as \\.\COMn on Windows; hosts pass the bare name.
start_device platform usb COM17
run "platform_test" "$build/platform_test.exe" "$files" COM17
stop_device platform >/dev/null || true

for port in "rs232 COM8 0" "usb COM12 2"; do
  read -r kind com type <<<"$port"
  start_device "flash$type" "$kind" "$com"
  mkdir -p "$work/files/flash$type"
  run "host_test: whole serial flash, interface $type ($kind pty on $com)" "$build/host_test.exe" "$dllw" \
    "$files\\flash$type" flash "$com" "$type"
  if ! stop_device "flash$type"; then
    say "interface $type: the device did not store exactly one image"
    failed=1
  elif ! cmp -s "$work/flash$type/stored.bin" "$work/files/flash$type/firmware.moc"; then
    say "interface $type: the image the device stored differs from the firmware file"
    failed=1
  else
    say "interface $type: the device holds the firmware file, byte for byte"
  fi
done

# A device that stops reading in the middle of a block: bounded, and a cancel is prompt.
for mode in "stall stall COM5" "stallcancel stall-cancel COM6"; do
  read -r name what com <<<"$mode"
  start_device "$name" rs232 "$com" stall
  mkdir -p "$work/files/$name"
  run "host_test: $what, a device that stops reading ($com)" "$build/host_test.exe" "$dllw" \
    "$files\\$name" flash "$com" 0 "$what"
  stop_device "$name" >/dev/null || true
done

# The plovant03.exe command, its cases side by side.
say "plovant03.exe"
"$top/scripts/test-windows-cli.sh" "$build" "$device" "$work" || {
  say "plovant03.exe: FAILED"
  failed=1
}

# The developer kit and the installer.
say "developer kit and installer"
"$top/scripts/test-windows-kit.sh" "$build" "$device" "$work" || {
  say "developer kit and installer: FAILED"
  failed=1
}

[ "$failed" = 0 ] || fail "see above"
say "all Windows tests passed"
