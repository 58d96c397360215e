#!/usr/bin/env bash
# Proves the fault campaign's oracle: makes each deliberate fault below in a scratch copy of the
# sources (never in this tree), builds the campaign there and runs it over the seeds of the CI
# run, and prints per fault the runs that broke a property, and how many of them do not break
# one without the fault. Every fault must break runs the unchanged library does not.
#   bench/oracle_faults.sh [RUNS] [FIRST] [FAULT...]
# RUNS and FIRST default to the CI run's campaign (tests/campaign.cmake).
set -euo pipefail

runs=${1:-10000}
first=${2:-100001}
shift $(($# < 2 ? $# : 2))
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name|file|perl substitution (applied with perl -0pi, so it may span lines)
faults=(
  'reboot-deadline-2x|src/flash/reboot_watch.h|s/kRebootDeadlineMs = 300000/kRebootDeadlineMs = 600000/'
  'reboot-deadline-5x|src/flash/reboot_watch.h|s/kRebootDeadlineMs = 300000/kRebootDeadlineMs = 1500000/'
  'ready-wait-10x|src/transfer/veltran_waits.cpp|s/dwReadyTimeoutSec = 10;/dwReadyTimeoutSec = 100;/'
  'ack-timeout-10x|src/transfer/veltran_waits.cpp|s/dwReadTimeoutMs = 2000;/dwReadTimeoutMs = 20000;/'
  'no-host-line-on-failure-exit|src/flash/serial_flash.cpp|s/(if \(end == LinkEnd::Flash\)\n        )SerialClosingSequence\(m_flash\);/$1m_flash.serial.ClosePort();/'
  'port-open-after-gate-refusal|src/flash/flash_procedure.cpp|s/if \(gate.bLinkClosed\) guard.ClosedByGate\(\);/guard.ClosedByGate();/'
  'hid-closing-report-skipped|src/flash/usb_flash.cpp|s/return usb.SetFeature\(feature, sizeof feature\);/return true;/'
  'reboot-loops-ignore-cancel|src/flash/reboot_watch.h src/flash/serial_flash.cpp|s/bool Cancelled\(\) const \{ return CancelFlagSet\(m_cancel\); \}/bool Cancelled() const { return false; }/; s/(pause on the link ends within a slice of the host.s cancel.\n)    SerialCancelScope cancelScope\(flash.serial, flash.cancel\);\n/$1/'
  'hid-nak-after-transfer-ignored|src/flash/reboot_usb.cpp|s/if \(report\[0\] == kNak\) return FirstReport::Nak;/if (false) return FirstReport::Nak;/'
  'any-hid-report-taken-as-ack|src/flash/reboot_usb.cpp|s/if \(report\[0\] == kAck\) \{/if (true) {/'
  'unanswered-eot-taken-as-ack|src/transfer/veltran.cpp|s/if \(status != AckStatus::Ack\) \{\n        result = TransferOutcome::Unresponsive;/if (status != AckStatus::Ack \&\& status != AckStatus::Timeout \&\& status != AckStatus::Empty) {\n        result = TransferOutcome::Unresponsive;/'
  'usb-serial-monitor-skips-dsr-wait|src/flash/reboot_serial.cpp|s/(    if \(!bWatchDsr\) LogEvent\(flash.log, L"SetCommMask For EV_DSR Failed"\);\n)/$1    if (watch.Deadline()) return Heard::Away;\n/'
)

git -C "$root" archive --format=tar HEAD | tar -x -C "$scratch"
# A fault may leave a helper unused: warnings stay warnings in the scratch build.
sed -i 's/ -Werror / /' "$scratch/CMakeLists.txt"
mkdir -p "$scratch/pristine"
cp -a "$scratch/src" "$scratch/pristine/src"
build="$scratch/build"
gen=Ninja
command -v ninja >/dev/null 2>&1 || gen="Unix Makefiles"
cmake -S "$scratch" -B "$build" -G "$gen" -DCMAKE_BUILD_TYPE=Release -DPLOVANT03_BUILD_BENCH=ON \
  -DPLOVANT03_BUILD_TESTS=OFF -DPLOVANT03_BUILD_TOOLS=OFF >/dev/null

# Runs the campaign over the seeds; prints "violations failing-seeds..." on one line.
campaign() {
  if ! cmake --build "$build" --target campaign -j "${PLOVANT03_JOBS:-6}" >"$scratch/build.log" 2>&1; then
    echo "the scratch build failed:" >&2
    grep -m5 'error' "$scratch/build.log" >&2
    echo "0 build-failed"
    return
  fi
  local out
  out=$(TMPDIR="$scratch" "$build/bench/campaign" "$runs" "$first" 2>&1 || true)
  # A run that never ends is stopped by the campaign's watchdog: it breaks its time bound.
  if grep -q 'does not end' <<<"$out"; then
    printf 'hang %s\n' "$(grep -o 'SEED=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)"
    return
  fi
  printf '%s %s\n' "$(grep '^violations=' <<<"$out" | cut -d= -f2)" \
    "$(grep '^failing_seed=' <<<"$out" | cut -d= -f2 | tr '\n' ' ')"
}

# Puts the sources back; the files the last fault changed get a new time, so the build takes
# them again.
touched=""
restore() {
  rm -rf "$scratch/src" && cp -a "$scratch/pristine/src" "$scratch/src"
  for f in $touched; do touch "$scratch/$f"; done
}

read -r base_count base_seeds < <(campaign)
echo "baseline: $base_count runs with violations over $runs runs from seed $first"
status=0
for entry in "${faults[@]}"; do
  IFS='|' read -r name files subst <<<"$entry"
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  restore
  changed=0
  touched=$files
  for f in $files; do
    before=$(md5sum "$scratch/$f")
    perl -0pi -e "$subst" "$scratch/$f"
    [[ "$(md5sum "$scratch/$f")" != "$before" ]] && changed=1
  done
  if ((changed == 0)); then
    echo "$name: the fault did not apply (the code it changes has moved)"
    status=1
    continue
  fi
  read -r count seeds < <(campaign)
  if [[ $count == hang ]]; then
    echo "$name: the run of seed $seeds does not end (stopped by the watchdog): its time bound broken"
    continue
  fi
  fresh=0
  for s in $seeds; do [[ " $base_seeds " == *" $s "* ]] || fresh=$((fresh + 1)); done
  echo "$name: $count runs with violations, $fresh of them not failing without the fault"
  ((fresh > 0)) || status=1
done
exit $status
