#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2025-2026 The plovant03 developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: flash
short_description: Flash firmware into the barcode scanners attached to a host
version_added: "1.0.0"
description:
  - Runs the C(plovant03) command installed on the host, C(plovant03 flash --json --yes), on the
    ports given or on every scanner the command finds (C(--all)), and returns each device's result
    and reason as structured data.
  - The task answers the command's notice before the flash with OK (C(--yes)); the task is the
    operator's confirmation.
  - Reports C(changed) when a device was flashed and fails the host when a device failed; the other
    devices of the host are still flashed, and their results are returned with the failure.
  - In check mode the command runs with C(--dry-run) instead; every port is identified and nothing
    is sent beyond identification. C(changed) then tells that a flash would write into a device,
    and the host fails when a device would not take the file.
  - The module reads the summary object that ends the command's JSON event stream (schema 1).
    A command that writes no such summary fails the task with the reason.
  - A flash of a device that does not return takes up to 5 minutes after its transfer; use the
    task keywords C(async) and C(poll) for long flashes of many devices on a slow connection.
options:
  firmware:
    description:
      - Path of the firmware file (C(.moc) or C(.mocf)) on the host.
    type: path
    required: true
  ports:
    description:
      - The serial ports (C(/dev/ttyUSB0), C(/dev/ttyS0), ...) or HID devices (C(/dev/hidraw3)) to
        flash, all at once, each as the command's C(--port).
      - A device given twice (also under two names) is refused by the command before any port is
        opened.
      - Exactly one of C(ports) and C(all) is given.
    type: list
    elements: str
    aliases: [port]
  all:
    description:
      - Flash every scanner that C(plovant03 list --probe) finds on the host (C(--all)).
      - Exactly one of C(ports) and C(all) is given.
    type: bool
    default: false
  interface:
    description:
      - How the scanners are attached. Required with C(ports); with C(all) it keeps only the ports
        of this kind.
    type: str
    choices: [rs232, usb-serial, hid]
  baud:
    description:
      - Line speed the port is left at after the flash (C(--baud)); the flash itself runs at
        115200. The command's default when not given.
    type: int
  retry:
    description:
      - Flash again, up to this many times, the ports that failed for a reason worth retrying
        (C(--retry)). Not given to the command when 0.
    type: int
    default: 0
  force:
    description:
      - Flash also a device whose compatible id the command could not learn (C(--force)).
    type: bool
    default: false
  log:
    description:
      - Write the library's diagnostic log to this file on the host, one file per device with the
        port's name put in (C(--log)).
    type: path
  log_level:
    description:
      - Level of that log (C(--log-level)); 0 silent, 1 errors, 2 normal, 3 everything.
    type: int
    choices: [0, 1, 2, 3]
  settings:
    description:
      - Protocol settings file on the host, C(NAME:VALUE) lines (C(--settings)).
    type: path
  executable:
    description:
      - The C(plovant03) command to run, a name looked up in the host's C(PATH) or a path.
    type: str
    default: plovant03
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check_mode), when in diff mode.
    support: none
requirements:
  - The C(plovant03) command on the host, with its JSON event stream (schema 1) and C(--dry-run).
notes:
  - The host's user needs access to the ports (the C(dialout) group for serial ports, the
    package's udev rules for HID devices).
author:
  - plovant03 developers (@plovant03)
"""

EXAMPLES = r"""
- name: Flash two scanners on USB serial ports
  plovant03.scanners.flash:
    firmware: /var/tmp/app.moc
    ports:
      - /dev/ttyUSB0
      - /dev/ttyUSB1
    interface: usb-serial
  register: flash

- name: Flash every scanner the host finds, with a log per device
  plovant03.scanners.flash:
    firmware: /var/tmp/app.moc
    all: true
    log: /var/log/plovant03/flash.log
    log_level: 3

- name: What a flash would do (a dry run; nothing is sent beyond identification)
  plovant03.scanners.flash:
    firmware: /var/tmp/app.moc
    all: true
  check_mode: true
  register: plan

- name: The devices that failed, with their reasons
  ansible.builtin.debug:
    msg: "{{ item.port }}: {{ item.name }} {{ item.reason }}"
  loop: "{{ flash.devices | rejectattr('result', 'equalto', 0) }}"
"""

RETURN = r"""
devices:
  description:
    - One object per port, in the order given, as the command's summary has it. After a flash the
      fields of the device's last result; after a dry run those of its plan.
    - Fields not listed here are returned as the command writes them.
  returned: when the command wrote its summary
  type: list
  elements: dict
  contains:
    port:
      description: The port as given.
      type: str
      sample: /dev/ttyUSB0
    device:
      description: The port's real device path (links resolved).
      type: str
      sample: /dev/ttyUSB0
    result:
      description: The library's result code, 0 for success.
      type: int
      sample: 4
    name:
      description: The result code's name.
      type: str
      sample: CUR_NOT_SUPPORTED
    reason:
      description: Why the device failed (or would fail), in a sentence; empty on success.
      type: str
      sample: "the scanner's compatible id is 7; the file lists 1, 100"
    flashed:
      description: Whether the firmware was written into the device (flash only).
      type: bool
      sample: true
    retryable:
      description: Whether the failure is worth a retry (flash only).
      type: bool
    attempt:
      description: Which attempt this result is of, from 1 (flash only).
      type: int
    seconds:
      description: How long the device's flash took (flash only).
      type: float
    bytes:
      description: Bytes of the image sent (flash only).
      type: int
    image:
      description: Index of the file's image that goes (or would go) to the device, or null.
      type: int
    target:
      description: Where the image goes, C(device) or the base's linked C(scanner), or null.
      type: str
    product:
      description: The device's product name (flash only).
      type: str
    fits:
      description: Whether the file fits the device (dry run only).
      type: bool
    device_ids:
      description: The compatible ids the device reported (dry run only).
      type: list
      elements: int
    file_ids:
      description: The compatible ids the file lists (dry run only).
      type: list
      elements: int
    unchecked:
      description: Whether compatibility would go unchecked (dry run only).
      type: bool
failed_ports:
  description: The ports that failed (dry run, that would not take the file).
  returned: when the command wrote its summary
  type: list
  elements: str
  sample: [/dev/ttyUSB1]
flashed_ports:
  description: The ports whose device was flashed (empty in check mode).
  returned: when the command wrote its summary
  type: list
  elements: str
  sample: [/dev/ttyUSB0]
retry_command:
  description: The failed ports as command line options to paste back; empty when none failed.
  returned: when the command wrote its summary
  type: str
  sample: --port /dev/ttyUSB1
file:
  description: The firmware file as the command read it, its path, SHA-1 and version texts.
  returned: when the command wrote its summary
  type: dict
  sample: {"path": "/var/tmp/app.moc", "sha1": "71d4f2494e2703904696d7cf823dcb847688da5f", "versions": {}}
dry_run:
  description: Whether the command ran as a dry run (check mode).
  returned: always
  type: bool
cmd:
  description: The command line run.
  returned: always
  type: list
  elements: str
rc:
  description: The command's exit status; 0 only when every device succeeded (or fits).
  returned: when the command ran
  type: int
stderr:
  description: The command's standard error (its progress and messages).
  returned: when the command ran
  type: str
stdout:
  description: The command's standard output, returned only when it ends in no summary.
  returned: when the command wrote no summary
  type: str
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

SCHEMA = 1

MODULE_OPTIONS = dict(
    firmware=dict(type="path", required=True),
    ports=dict(type="list", elements="str", aliases=["port"]),
    all=dict(type="bool", default=False),
    interface=dict(type="str", choices=["rs232", "usb-serial", "hid"]),
    baud=dict(type="int"),
    retry=dict(type="int", default=0),
    force=dict(type="bool", default=False),
    log=dict(type="path"),
    log_level=dict(type="int", choices=[0, 1, 2, 3]),
    settings=dict(type="path"),
    executable=dict(type="str", default="plovant03"),
)
# Without all, the ports and their interface are needed (as the command needs them).
REQUIRED_IF = [("all", False, ("ports", "interface"))]

# How much of the command's standard error a failure's message quotes.
_TAIL_LINES = 5


def build_command(executable, params, check_mode):
    """The command line for the module's parameters."""
    cmd = [executable, "flash", "--json", "--yes"]
    if check_mode:
        cmd.append("--dry-run")
    if params.get("all"):
        cmd.append("--all")
    for port in params.get("ports") or []:
        cmd.extend(["--port", port])
    if params.get("interface"):
        cmd.extend(["--interface", params["interface"]])
    if params.get("baud") is not None:
        cmd.extend(["--baud", str(params["baud"])])
    if params.get("retry"):
        cmd.extend(["--retry", str(params["retry"])])
    if params.get("force"):
        cmd.append("--force")
    if params.get("log"):
        cmd.extend(["--log", params["log"]])
    if params.get("log_level") is not None:
        cmd.extend(["--log-level", str(params["log_level"])])
    if params.get("settings"):
        cmd.extend(["--settings", params["settings"]])
    cmd.append(params["firmware"])
    return cmd


def read_summary(stdout):
    """The summary object that ends the event stream: (summary, None), or (None, why not)."""
    lines = [line for line in stdout.splitlines() if line.strip()]
    if not lines:
        return None, "it wrote nothing on standard output, so no summary of the JSON event stream"
    last = lines[-1]
    try:
        summary = json.loads(last)
    except ValueError:
        return None, "its last line of standard output is not JSON: %s" % _clip(last)
    if not isinstance(summary, dict) or summary.get("event") != "summary":
        return None, (
            "its last line of standard output is not the summary of the JSON event stream "
            "(schema %d) that this module reads; this plovant03 does not write the event stream: %s"
            % (SCHEMA, _clip(last))
        )
    if summary.get("schema") != SCHEMA:
        return None, "its summary is of schema %r; this module reads schema %d" % (summary.get("schema"), SCHEMA)
    for key, kind in (("devices", list), ("failed", list), ("dry_run", bool)):
        if not isinstance(summary.get(key), kind):
            return None, "its summary has no %s %r: %s" % (kind.__name__, key, _clip(last))
    if not all(isinstance(d, dict) and "port" in d for d in summary["devices"]):
        return None, "its summary's devices are not all objects with a port: %s" % _clip(last)
    return summary, None


def judge(summary, rc):
    """The task's result from the command's summary and exit status."""
    devices = summary["devices"]
    dry_run = summary["dry_run"]
    failed_ports = list(summary["failed"])
    if dry_run:
        flashed_ports = []
        changed = any(d.get("fits") for d in devices)
    else:
        flashed_ports = [d["port"] for d in devices if d.get("flashed")]
        changed = bool(flashed_ports)
    result = dict(
        changed=changed,
        devices=devices,
        failed_ports=failed_ports,
        flashed_ports=flashed_ports,
        retry_command=summary.get("retry_command", ""),
        file=summary.get("file"),
        dry_run=dry_run,
        rc=rc,
    )
    by_port = dict((d["port"], d) for d in devices)
    if failed_ports:
        reasons = []
        for port in failed_ports:
            d = by_port.get(port, {})
            reasons.append("%s: %s (%s)" % (port, d.get("reason") or "no reason given", d.get("name", "?")))
        verb = "would not take the file" if dry_run else "failed"
        result["failed"] = True
        result["msg"] = "%d of %d devices %s: %s" % (len(failed_ports), len(devices), verb, "; ".join(reasons))
    elif rc != 0 or summary.get("exit", 0) != 0:
        result["failed"] = True
        result["msg"] = "plovant03 ended with exit status %d (its summary: %r) though it names no failed port" % (
            rc,
            summary.get("exit"),
        )
    elif dry_run:
        result["msg"] = "all %d devices would take the file" % len(devices)
    else:
        result["msg"] = "flashed %d of %d devices" % (len(flashed_ports), len(devices))
    return result


def _clip(text, limit=300):
    return text if len(text) <= limit else text[:limit] + "..."


def _tail(text):
    lines = [line for line in text.replace("\r", "\n").splitlines() if line.strip()]
    return " | ".join(lines[-_TAIL_LINES:])


def main():
    module = AnsibleModule(
        argument_spec=MODULE_OPTIONS,
        required_if=REQUIRED_IF,
        supports_check_mode=True,
    )
    params = module.params
    if params["all"] and params["ports"]:
        module.fail_json(msg="give either ports or all, not both")
    if params["retry"] < 0:
        module.fail_json(msg="retry is a count of further attempts, 0 or more")

    executable = params["executable"]
    if os.sep not in executable:
        executable = module.get_bin_path(executable, required=True)
    cmd = build_command(executable, params, module.check_mode)
    rc, stdout, stderr = module.run_command(cmd)

    summary, why = read_summary(stdout)
    if summary is None:
        module.fail_json(
            msg="plovant03 (exit status %d) gave no result the module can read: %s; its standard error: %s"
            % (rc, why, _tail(stderr) or "empty"),
            cmd=cmd,
            rc=rc,
            stdout=stdout,
            stderr=stderr,
            dry_run=module.check_mode,
            changed=False,
        )
    result = judge(summary, rc)
    result.update(cmd=cmd, stderr=stderr)
    if result.get("failed"):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
