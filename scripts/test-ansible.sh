#!/usr/bin/env bash
# The Ansible collection as an operator uses it: builds and installs the collection from
# integrations/ansible (offline), checks the module's documentation with ansible-doc and its
# parsing with its unit tests, then runs the rolling update playbook on an inventory of
# local hosts (connection local), each with its own simulated scanners run by the command's
# `simulate`. One host has a scanner the file does not suit. First a check-mode run (the dry
# run: every host reached, nothing stored anywhere), then the real one, which stops after the
# batch where that host fails; the last batch's host is never flashed. Each host's result is
# checked device by device, and each simulated scanner's store against the file.
#
#   scripts/test-ansible.sh [PLOVANT03 [FIRMWARE]]   (default build/plovant03 and build/sample.moc)
#
# The module runs `plovant03` from PATH, as on a host where the package is installed: the
# command under test is put first on PATH. Needs ansible-core (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
tool=$(readlink -f "${1:-$top/build/plovant03}")
firmware=$(readlink -f "${2:-$(dirname "$tool")/sample.moc}")
collection=$top/integrations/ansible

fail() {
  echo "test-ansible: FAILED: $*" >&2
  exit 1
}
ok() { echo "test-ansible: ok: $*"; }

for c in ansible-playbook ansible-galaxy ansible-doc; do
  command -v "$c" >/dev/null || fail "$c is missing (scripts/install-deps.sh installs ansible-core)"
done
[ -x "$tool" ] || fail "no command at $tool"
[ -f "$firmware" ] || fail "no firmware file at $firmware"
sha=$(sha1sum "$firmware" | cut -d' ' -f1)
size=$(stat -c %s "$firmware")

work=$(mktemp -d)
sim_pids=()
cleanup() {
  for p in "${sim_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the collection, built and installed as a user would, without a network
mkdir -p "$work/bin" "$work/home" "$work/tmp" "$work/reports"
ansible-galaxy collection build "$collection" --output-path "$work" >"$work/galaxy.out" 2>&1 ||
  fail "ansible-galaxy collection build: $(cat "$work/galaxy.out")"
ansible-galaxy collection install "$work"/plovant03-scanners-*.tar.gz -p "$work/collections" \
  >>"$work/galaxy.out" 2>&1 || fail "ansible-galaxy collection install: $(cat "$work/galaxy.out")"
cat >"$work/ansible.cfg" <<EOF
[defaults]
collections_path = $work/collections
inventory = $work/inventory.yml
local_tmp = $work/tmp
remote_tmp = $work/tmp
forks = 8
retry_files_enabled = false
nocolor = true
EOF
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOME=$work/home
ok "the collection builds and installs from its tarball"

ansible-doc -t module plovant03.scanners.flash >"$work/doc.out" 2>&1 || fail "ansible-doc: $(cat "$work/doc.out")"
for option in firmware ports all interface retry force executable; do
  grep -qE "^[-=] $option\$" "$work/doc.out" || fail "ansible-doc tells no option $option: $(head -40 "$work/doc.out")"
done
grep -q "RETURN VALUES" "$work/doc.out" || fail "ansible-doc tells no return values"
ok "ansible-doc reads the module's documentation, examples and return values"

# The interpreter that runs ansible-core's own modules runs the unit tests.
ansible_python=$(head -1 "$(command -v ansible-playbook)" | sed -e 's/^#! *//' -e 's/ .*//')
"$ansible_python" "$collection/tests/unit/plugins/modules/test_flash.py" >"$work/unit.out" 2>&1 ||
  fail "the module's unit tests: $(cat "$work/unit.out")"
ok "the module's unit tests: $(grep -E '^Ran ' "$work/unit.out")"

# --- the hosts and their simulated scanners
# host:interface:scenario,... in inventory order; serial 2 makes the batches alpha bravo,
# charlie delta, echo. charlie's second scanner has a compatible id the file does not list.
echo '{"rebootDelayMs": 300, "storeDelayMs": 100}' >"$work/fits.json"
echo '{"rebootDelayMs": 300, "storeDelayMs": 100, "compatId": 7}' >"$work/foreign.json"
hosts=(alpha:usb-serial:fits,fits bravo:rs232:fits charlie:usb-serial:fits,foreign delta:usb-serial:fits
  echo:usb-serial:fits)
{
  echo "scanner_hosts:"
  echo "  vars:"
  echo "    ansible_connection: local"
  echo "    ansible_python_interpreter: \"{{ ansible_playbook_python }}\""
  echo "  hosts:"
} >"$work/inventory.yml"
for entry in "${hosts[@]}"; do
  IFS=: read -r host interface scenarios <<<"$entry"
  mkdir -p "$work/hosts/$host"
  {
    echo "    $host:"
    echo "      scanner_interface: $interface"
    echo "      firmware_dest: $work/hosts/$host/firmware.moc"
    echo "      scanner_ports:"
  } >>"$work/inventory.yml"
  n=0
  IFS=, read -r -a kinds <<<"$scenarios"
  for kind in "${kinds[@]}"; do
    port=$work/hosts/$host/ttyScanner$n
    "$tool" simulate --link "$port" --interface "$interface" --scenario "$work/$kind.json" \
      >"$port.$kind.out" 2>&1 &
    sim_pids+=($!)
    echo "        - $port" >>"$work/inventory.yml"
    n=$((n + 1))
  done
done
for entry in "${hosts[@]}"; do
  for out in "$work/hosts/${entry%%:*}"/*.out; do
    port=${out%.*.out}
    for _ in $(seq 100); do
      [ -e "$port" ] && break
      sleep 0.05
    done
    [ -e "$port" ] || fail "the simulated scanner $port did not start: $(cat "$out")"
  done
done
ln -s "$tool" "$work/bin/plovant03"
export PATH=$work/bin:$PATH

# play RUN ARGS...: the rolling update, its output in $work/RUN.out, the hosts' results in
# $work/reports/RUN/; the exit status in $status.
play() {
  local run=$1
  shift
  mkdir -p "$work/reports/$run"
  status=0
  ansible-playbook plovant03.scanners.rolling_update -e "firmware=$firmware" -e batch=2 \
    -e "report_dir=$work/reports/$run" "$@" >"$work/$run.out" 2>&1 || status=$?
}

# check RUN EXPECTATIONS: each host's result against host=ok|failed|absent:PORT=WANT,...
# where WANT is what its device must show (flashed, refused, fits, unfit).
check() {
  python3 - "$work/reports/$1" "$work/hosts" "$2" <<'EOF' || fail "$1: the hosts' results; the play's end: $(tail -30 "$work/$1.out")"
import json, os, sys

reports, hosts, expectations = sys.argv[1:4]
bad = []
for expected in expectations.split():
    host, want = expected.split("=", 1)
    state, _, devices = want.partition(":")
    path = os.path.join(reports, host + ".json")
    if state == "absent":
        if os.path.exists(path):
            bad.append("%s: reached, though the update should have stopped before its batch" % host)
        continue
    if not os.path.exists(path):
        bad.append("%s: no result; the play did not reach it" % host)
        continue
    r = json.load(open(path))
    if "devices" not in r:
        bad.append("%s: the module returned no devices: %s" % (host, r.get("msg")))
        continue
    if bool(r.get("failed")) != (state == "failed"):
        bad.append("%s: failed is %s, not %s: %s" % (host, r.get("failed"), state == "failed", r.get("msg")))
    by_port = {d["port"]: d for d in r["devices"]}
    ports = sorted(p for p in os.listdir(os.path.join(hosts, host)) if p.startswith("ttyScanner") and "." not in p)
    if sorted(os.path.basename(p) for p in by_port) != ports:
        bad.append("%s: devices %s, not the host's ports %s" % (host, sorted(by_port), ports))
    for n, what in enumerate(devices.split(",")):
        d = by_port.get(os.path.join(hosts, host, "ttyScanner%d" % n), {})
        if what == "flashed":
            good = d.get("result") == 0 and d.get("name") == "CUR_SUCCESS" and d.get("flashed") is True
        elif what == "refused":
            good = (d.get("result") == 4 and d.get("name") == "CUR_NOT_SUPPORTED" and d.get("flashed") is False
                    and "compatible id is 7" in (d.get("reason") or ""))
        elif what == "fits":
            good = d.get("fits") is True and d.get("result") == 0
        else:  # unfit
            good = (d.get("fits") is False and d.get("name") == "CUR_NOT_SUPPORTED" and d.get("device_ids") == [7]
                    and d.get("reason"))
        if not good:
            bad.append("%s: ttyScanner%d is not %s: %s" % (host, n, what, d))
    failed = sorted(os.path.join(hosts, host, "ttyScanner%d" % n)
                    for n, what in enumerate(devices.split(",")) if what in ("refused", "unfit"))
    if sorted(r.get("failed_ports", [])) != failed:
        bad.append("%s: failed ports %s, not %s" % (host, r.get("failed_ports"), failed))
    if r.get("retry_command", "") != " ".join("--port " + p for p in failed):
        bad.append("%s: retry command %r for the failed ports %s" % (host, r.get("retry_command"), failed))
    dry = "fits" in devices or "unfit" in devices
    if r.get("dry_run") is not dry:
        bad.append("%s: dry_run is %s" % (host, r.get("dry_run")))
    if r.get("changed") is not any(w in ("flashed", "fits") for w in devices.split(",")):
        bad.append("%s: changed is %s" % (host, r.get("changed")))
    if r.get("flashed_ports") != [p for p, d in by_port.items() if d.get("flashed")]:
        bad.append("%s: flashed ports %s" % (host, r.get("flashed_ports")))
if any("gave no result the module can read" in b for b in bad):
    bad.insert(0, "the command under test did not end its --json output with the summary of its JSON event "
               "stream (schema 1) that the module reads, or did not take its options:")
for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
}

# stored HOST N COUNT: the host's scanner N stored the file COUNT times (0 or 1).
stored() {
  local out
  out=$(ls "$work/hosts/$1/ttyScanner$2".*.out)
  if [ "$3" = 0 ]; then
    grep -q "stored [0-9]* bytes" "$out" && fail "$1's scanner $2 stored an image: $(grep stored "$out")"
  else
    [ "$(grep -c "stored $size bytes, SHA-1 $sha" "$out")" = "$3" ] ||
      fail "$1's scanner $2 does not hold the file once: $(grep -E 'stored|images' "$out" || tail -5 "$out")"
  fi
  return 0
}

# --- check mode: every host's dry run; 1 failed host of 2 in a batch is not more than 50 %
play check --check -e max_failed_percent=50
check check "alpha=ok:fits,fits bravo=ok:fits charlie=failed:fits,unfit delta=ok:fits echo=ok:fits"
[ "$status" -ne 0 ] || fail "check: ansible-playbook ended with 0 though charlie failed"
for entry in alpha:0 alpha:1 bravo:0 charlie:0 charlie:1 delta:0 echo:0; do
  stored "${entry%:*}" "${entry#*:}" 0
done
ok "check mode: each host's dry run tells each device's plan, charlie's foreign scanner does not fit, nothing is stored"

# --- the update: 1 failed host of 2 is more than 25 %, so echo's batch never starts
play update -e max_failed_percent=25
check update "alpha=ok:flashed,flashed bravo=ok:flashed charlie=failed:flashed,refused delta=ok:flashed echo=absent"
[ "$status" -ne 0 ] || fail "update: ansible-playbook ended with 0 though charlie failed"
grep -q "^echo " "$work/update.out" && fail "update: echo is in the play's recap: $(tail -10 "$work/update.out")"
for entry in alpha:0:1 alpha:1:1 bravo:0:1 charlie:0:1 charlie:1:0 delta:0:1 echo:0:0; do
  IFS=: read -r host n count <<<"$entry"
  stored "$host" "$n" "$count"
done
ok "the rolling update flashed alpha, bravo and delta, charlie's scanner that fits and not its foreign one, and stopped before echo"
