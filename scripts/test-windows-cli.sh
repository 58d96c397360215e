#!/usr/bin/env bash
# The plovant03.exe command under Wine, through Wine COM ports mapped to pseudo-terminals with a
# device model behind each; the cases run side by side:
#   - flash (the host line at 9600 baud, the models' own line after their reboot), RS-232 (COM21)
#     and USB serial (com22, lower case, the notice answered on standard input), each device
#     holding the file;
#   - a fleet of three at once (\\.\COM23, COM24 and COM25, the last incompatible): the two
#     hold the file, the third none, the exit status is the incompatible one's result;
#   - identify --json (its event stream) and info --json, read back as JSON; --version; list (every port Wine
#     maps, found through SERIALCOMM and the DOS device names);
#   - demo (both interfaces; the scanner in the process holds the sample file), --help without
#     the commands Windows does not have, flash --help naming Windows' own cancels;
#   - Ctrl-C (SIGINT to the Wine process, which Wine delivers as the console's Ctrl-C) in the
#     middle of a transfer: result 2, and the port back at the host's line (9600 baud).
# Called by scripts/test-windows.sh with its Wine prefix (WINEPREFIX) and server running.
#
#   test-windows-cli.sh BUILD DEVICE WORKDIR
set -euo pipefail
build=$1 device=$2 work=$3/cli
exe="$build/plovant03.exe"
mkdir -p "$work/files"
say() { printf 'test-windows-cli: %s\n' "$*"; }
failed=0
bad() {
  say "FAILED: $*"
  failed=1
}
started=$(date +%s.%N)

pids=()
start_device() { # name kind [mode]
  local dir="$work/$1"
  mkdir -p "$dir"
  "$device" "$dir/tty" "$2" "$dir/ready" "$dir/stored.bin" ${3:+"$3"} >"$dir/device.log" 2>&1 &
  eval "pid_$1=$!"
  pids+=($!)
}
wait_ready() {
  for name in "$@"; do
    for _ in $(seq 100); do
      [ -e "$work/$name/ready" ] && break
      sleep 0.05
    done
    [ -e "$work/$name/ready" ] || bad "device $name did not start"
  done
}
stop_device() { # name; true when it stored exactly one image
  local var="pid_$1" status=0
  kill -TERM "${!var}" 2>/dev/null || true
  wait "${!var}" || status=$?
  return "$status"
}
holds_file() { # name file
  cmp -s "$work/$1/stored.bin" "$2"
}
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

"$device" --firmware "$work/files/fw.moc" 96
"$device" --firmware "$work/files/big.moc" 640
fw=$(winepath -w "$work/files/fw.moc" 2>/dev/null)
big=$(winepath -w "$work/files/big.moc" 2>/dev/null)

# The ports are Wine's own: named in HKLM\Software\Wine\Ports before the server starts, so
# that its mount manager makes each a serial device, announces it in
# HARDWARE\DEVICEMAP\SERIALCOMM and maps its DOS name, as a serial driver does on Windows.
ports=(rs232:COM21 usb:COM22 fleet1:COM23 fleet2:COM24 fleet3:COM25 ident:COM26 cancel:COM27)
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for entry in "${ports[@]}"; do
    printf '"%s"="%s"\n' "${entry#*:}" "$work/${entry%%:*}/tty"
  done
} >"$work/ports.reg"
wine regedit /S "$(winepath -w "$work/ports.reg" 2>/dev/null)" || bad "registering the COM ports"
wineserver -k
wineserver -w
wineserver -p 2>>"$work/wineserver.log"

start_device rs232 rs232
start_device usb usb
start_device fleet1 usb
start_device fleet2 usb
start_device fleet3 usb incompatible
start_device ident rs232
start_device cancel rs232 stall
wait_ready rs232 usb fleet1 fleet2 fleet3 ident cancel

# Each case: its output in NAME.out; its exit status (as wait tells it, a signal's death
# included) in NAME.rc once it has ended.
case_pids=()
runcase() { # name args...
  local name=$1
  shift
  # A case still running after a minute is stuck: timeout ends it (status 124). NAME.in, when
  # there is one, comes through a pipe.
  if [ -e "$work/$name.in" ]; then
    (cd "$work/files" && cat "$work/$name.in" | timeout 60 wine "$exe" "$@" >"$work/$name.out" 2>&1) &
  else
    (cd "$work/files" && exec timeout 60 wine "$exe" "$@" </dev/null >"$work/$name.out" 2>&1) &
  fi
  case_pids+=("$name:$!")
}
runcase version --version
runcase help --help
runcase flashhelp flash --help
runcase demo demo
runcase demorl demo --interface rs232
runcase list list
runcase info info --json "$fw"
runcase rs232 flash --port COM21 --interface rs232 --baud 9600 --yes "$fw"
echo ok >"$work/usb.in" # the notice answered through a pipe on standard input, there being no console
runcase usb flash --port com22 --interface usb-serial --baud 9600 "$fw"
runcase fleet flash --port '\\.\COM23' --port COM24 --port com25 --interface usb-serial --baud 9600 --yes \
  --log fleet.log "$fw"
runcase ident identify --port COM26 --interface rs232 --json "$fw"
(cd "$work/files" && exec wine "$exe" flash --port COM27 --interface rs232 --baud 9600 --yes "$big" \
  >"$work/cancel.out" 2>&1) &
cancel_pid=$!
# The device stops reading in its fourth block: the transfer is under way by then.
for _ in $(seq 600); do
  grep -q 'sent\|%' "$work/cancel.out" 2>/dev/null && break
  sleep 0.05
done
sleep 1
kill -INT "$cancel_pid"
cancel_rc=0
wait "$cancel_pid" || cancel_rc=$?
for entry in "${case_pids[@]}"; do
  status=0
  wait "${entry#*:}" || status=$?
  echo "$status" >"$work/${entry%%:*}.rc"
done
rc() { cat "$work/$1.rc" 2>/dev/null || echo none; }
show() { sed 's/^/    /' "$work/$1.out"; }

# The mount manager (started with the first process) made the DOS names; no test made them.
for entry in "${ports[@]}"; do
  link="$WINEPREFIX/dosdevices/$(printf '%s' "${entry#*:}" | tr '[:upper:]' '[:lower:]')"
  [ "$(readlink "$link")" = "$work/${entry%%:*}/tty" ] || bad "Wine did not map ${entry#*:}"
done

say "--version: $(tr -d '\r' <"$work/version.out")"
[ "$(rc version)" = 0 ] && grep -q 'PLOVANT03' "$work/version.out" || bad "--version"

say "--help, flash --help"
[ "$(rc help)" = 0 ] && grep -q 'plovant03 demo' "$work/help.out" || bad "--help does not show demo"
grep -Eq '(^|[[:space:]])simulate([[:space:]]|$)' "$work/help.out" && bad "--help shows simulate, which Windows does not have"
grep -q 'Ctrl-Break' "$work/flashhelp.out" || bad "flash --help does not name Ctrl-Break"
grep -q 'SIGTERM\|SIGHUP' "$work/flashhelp.out" && bad "flash --help names POSIX signals"

for name in demo demorl; do
  say "$name:" && show "$name"
  [ "$(rc $name)" = 0 ] || bad "$name: status $(rc $name)"
  grep -q 'stored image: 16508 bytes, identical to the firmware file' "$work/$name.out" &&
    grep -q 'reboots: 1' "$work/$name.out" || bad "$name: the simulated scanner does not hold the file"
done
grep -q '(RS-232)' "$work/demorl.out" || bad "demo --interface rs232: not an RS-232 scanner"

say "list:" && show list
[ "$(rc list)" = 0 ] || bad "list: status $(rc list)"
for entry in "${ports[@]}"; do
  # with the device SERIALCOMM names it by
  grep -A1 "^  ${entry#*:} " "$work/list.out" | grep -q 'device \\Device\\Serial' ||
    bad "list does not show ${entry#*:} as SERIALCOMM announces it"
done

python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["result"] == 0, d' "$work/info.out" ||
  bad "info --json is not the JSON of a good file"

for name in rs232 usb; do
  stop_device "$name" || true
  if [ "$(rc $name)" = 0 ] && holds_file "$name" "$work/files/fw.moc"; then
    say "flash $name: result 0, the device holds the file"
  else
    show "$name"
    bad "flash $name (status $(rc $name))"
  fi
done
grep -q 'Answered OK\.' "$work/usb.out" || bad "flash usb: the answer on standard input was not taken"

say "fleet:" && show fleet
for name in fleet1 fleet2; do
  stop_device "$name" || true
  holds_file "$name" "$work/files/fw.moc" || bad "fleet: $name does not hold the file"
done
stop_device fleet3 && bad "fleet: the incompatible device stored an image"
[ "$(rc fleet)" = 4 ] || bad "fleet: exit status $(rc fleet), not the incompatible device's result 4"
grep -q 'com25: the scanner.s compatible id is 7' "$work/fleet.out" || bad "fleet: no reason for com25"
for tag in COM23 COM24 com25; do # \\.\COM23's log is named by its port, not by its path
  [ -s "$work/files/fleet.$tag.log" ] || bad "fleet: no log fleet.$tag.log"
done

say "identify:" && show ident
python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1]).read().strip().splitlines()]
plan = [e for e in events if e["event"] == "plan"]
assert len(plan) == 1 and plan[0]["answered"] is True and plan[0]["port"] == "COM26" and plan[0]["fits"] is True, events
assert events[-1]["event"] == "summary" and events[-1]["exit"] == 0, events[-1]' "$work/ident.out" || bad "identify --json"
[ "$(rc ident)" = 0 ] || bad "identify: status $(rc ident)"
stop_device ident >/dev/null || true

say "Ctrl-C in the transfer: status $cancel_rc" && show cancel
[ "$cancel_rc" = 2 ] || bad "Ctrl-C: status $cancel_rc, not 2"
grep -q 'cancelling (Ctrl-C)' "$work/cancel.out" || bad "Ctrl-C: no cancel message"
speed=$(stty -F "$work/cancel/tty" speed 2>/dev/null || echo unknown)
[ "$speed" = 9600 ] || bad "Ctrl-C: the port is at $speed baud, not back at the host's 9600"
stop_device cancel >/dev/null || true

say "wall time $(echo "$(date +%s.%N) - $started" | bc) s"
[ "$failed" = 0 ] || exit 1
say "all command tests passed"
