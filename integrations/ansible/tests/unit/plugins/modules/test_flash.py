# -*- coding: utf-8 -*-
# How the flash module reads the command's summary and judges a host by it. Runs with the
# standard library's unittest (python3 -m unittest discover) where ansible-core is installed.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import importlib.util
import json
import os
import unittest

import yaml
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator

_HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location(
    "plovant03_flash_module", os.path.join(_HERE, "..", "..", "..", "..", "plugins", "modules", "flash.py")
)
flash = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(flash)

FILE = {
    "path": "/var/tmp/sample.moc",
    "sha1": "71d4f2494e2703904696d7cf823dcb847688da5f",
    "versions": {"version": "SAMPLE-1.43.0", "version2": "1.00.07"},
}


def flashed(port, product="1950g"):
    return {
        "port": port, "device": port, "result": 0, "name": "CUR_SUCCESS", "reason": "", "flashed": True,
        "retryable": False, "attempt": 1, "seconds": 2.6, "bytes": 69816, "image": 1, "target": "device",
        "product": product,
    }


def refused(port):
    return {
        "port": port, "device": port, "result": 4, "name": "CUR_NOT_SUPPORTED",
        "reason": "the scanner's compatible id is 7; the file lists 1, 100", "flashed": False,
        "retryable": False, "attempt": 1, "seconds": 2.4, "bytes": 0, "image": None, "target": None,
        "product": "1950g",
    }


def plan(port, fits):
    return {
        "port": port, "device": port, "fits": fits, "result": 0 if fits else 4,
        "name": "CUR_SUCCESS" if fits else "CUR_NOT_SUPPORTED",
        "reason": "" if fits else "the scanner's compatible id is 7; the file lists 1, 100",
        "image": 1 if fits else None, "target": "device" if fits else None,
        "device_ids": [1] if fits else [7], "file_ids": [1, 100], "unchecked": False,
    }


def summary(devices, failed, dry_run=False, exit_status=None):
    return {
        "schema": 1, "event": "summary", "time": "2027-01-03T10:00:05.123Z", "file": FILE,
        "dry_run": dry_run, "devices": devices, "failed": failed,
        "retry_command": " ".join("--port " + p for p in failed),
        "exit": (1 if failed else 0) if exit_status is None else exit_status,
    }


def stream(*objects):
    start = {"schema": 1, "event": "start", "time": "2027-01-03T10:00:00.001Z", "file": FILE,
             "ports": ["/dev/ttyUSB0"], "dry_run": False}
    progress = {"schema": 1, "event": "progress", "time": "2027-01-03T10:00:01.000Z",
                "port": "/dev/ttyUSB0", "device": "/dev/ttyUSB0", "bytes": 4096, "total": 69816}
    return "\n".join(json.dumps(o) for o in (start, progress) + objects) + "\n"


# What plovant03 flash --json wrote before its event stream: one object per device, no summary.
PER_DEVICE_LINE = (
    '{"port":"/tmp/ansx/ttyA","interface":"usb-serial","product":"1950g","compatId":1,'
    '"scannerCompatId":null,"result":0,"resultName":"CUR_SUCCESS","ok":true,"reason":null,'
    '"bytesSent":69816,"bytesTotal":69816,"seconds":2.581121567,"bytesPerSecond":8863669.161152,'
    '"log":null,"logComplete":true}\n'
)

# Summaries plovant03 flash --json wrote: a dry run and a flash of one scanner that fits and one
# whose compatible id (7) the file does not list.
RECORDED_DRY_RUN = (
    '{"schema":1,"event":"summary","time":"2027-01-02T22:59:34.302Z","file":{"path":"/tmp/kbuild/build/sa'
    'mple.moc","sha1":"2caf71e2674a1d3935dfd72b0156c32b3359917c","bytes":69816,"versions":{"0x60000001":"'
    '1.00.07","0x60000000":"SAMPLE-1.43.0"}},"dry_run":true,"devices":[{"port":"/tmp/ansx/ttyA","device":'
    '"/dev/pts/23","fits":true,"result":0,"name":"CUR_SUCCESS","reason":"fits: its image of 1 would go, f'
    'or the device","image":0,"target":"device","device_ids":[1],"file_ids":[1,100],"unchecked":false,"in'
    'terface":"usb-serial","product":"1950g","answered":true},{"port":"/tmp/ansx/ttyB","device":"/dev/pts'
    '/33","fits":false,"result":4,"name":"CUR_NOT_SUPPORTED","reason":"does not fit: no image lists the s'
    'canner\'s compatible id (or the file\'s size is not a multiple of 4)","image":null,"target":null,"devi'
    'ce_ids":[7],"file_ids":[1,100],"unchecked":false,"interface":"usb-serial","product":"1950g","answere'
    'd":true}],"failed":["/tmp/ansx/ttyB"],"retry_command":"--port /tmp/ansx/ttyB","exit":4}'
)
RECORDED_FLASH = (
    '{"schema":1,"event":"summary","time":"2027-01-02T22:59:38.877Z","file":{"path":"/tmp/kbuild/build/sa'
    'mple.moc","sha1":"2caf71e2674a1d3935dfd72b0156c32b3359917c","bytes":69816,"versions":{"0x60000001":"'
    '1.00.07","0x60000000":"SAMPLE-1.43.0"}},"dry_run":false,"devices":[{"port":"/tmp/ansx/ttyA","interfa'
    'ce":"usb-serial","device":"/dev/pts/23","product":"1950g","compatId":1,"scannerCompatId":null,"resul'
    't":0,"resultName":"CUR_SUCCESS","ok":true,"reason":"","bytesSent":69816,"bytesTotal":69816,"seconds"'
    ':2.580298905,"bytesPerSecond":8247897.320920083,"log":null,"logComplete":true,"name":"CUR_SUCCESS","'
    'flashed":true,"retryable":false,"attempt":1,"bytes":69816,"image":0,"target":"device"},{"port":"/tmp'
    '/ansx/ttyB","interface":"usb-serial","device":"/dev/pts/33","product":"1950g","compatId":7,"scannerC'
    'ompatId":null,"result":4,"resultName":"CUR_NOT_SUPPORTED","ok":false,"reason":"the scanner\'s compati'
    'ble id is 7; the file lists 1, 100","bytesSent":0,"bytesTotal":0,"seconds":2.466562889,"bytesPerSeco'
    'nd":0.0,"log":null,"logComplete":true,"name":"CUR_NOT_SUPPORTED","flashed":false,"retryable":false,"'
    'attempt":1,"bytes":0,"image":null,"target":null}],"failed":["/tmp/ansx/ttyB"],"retry_command":"--por'
    't /tmp/ansx/ttyB","exit":4}'
)


class ReadSummaryTest(unittest.TestCase):
    def test_the_last_line_is_the_summary(self):
        want = summary([flashed("/dev/ttyUSB0")], [])
        got, why = flash.read_summary(stream(want) + "\n\n")
        self.assertIsNone(why)
        self.assertEqual(got, want)

    def test_what_is_not_a_summary_is_refused_with_the_reason(self):
        cases = [
            ("nothing", "", "wrote nothing"),
            ("blank lines", "\n  \n", "wrote nothing"),
            ("the per-device output of a command without the stream", PER_DEVICE_LINE,
             "does not write the event stream"),
            ("a stream cut before its summary", stream(), "not the summary"),
            ("a summary followed by another event",
             stream(summary([], []), {"schema": 1, "event": "phase", "phase": "closing"}), "not the summary"),
            ("text", "plovant03: cannot open the file\n", "not JSON"),
            ("a JSON array", "[1, 2]\n", "not the summary"),
            ("another schema", json.dumps(dict(summary([], []), schema=2)) + "\n", "schema 2"),
            ("no schema", json.dumps(dict((k, v) for k, v in summary([], []).items() if k != "schema")),
             "schema None"),
            ("devices not a list", json.dumps(dict(summary([], []), devices={})), "'devices'"),
            ("no failed list", json.dumps(dict((k, v) for k, v in summary([], []).items() if k != "failed")),
             "'failed'"),
            ("a device without its port", json.dumps(summary([{"result": 0}], [])), "with a port"),
        ]
        for name, stdout, reason in cases:
            with self.subTest(name):
                got, why = flash.read_summary(stdout)
                self.assertIsNone(got)
                self.assertIn(reason, why)


class JudgeTest(unittest.TestCase):
    def test_hosts_are_judged_by_their_devices(self):
        a, b = "/dev/ttyUSB0", "/dev/ttyUSB1"
        cases = [
            # name, summary, exit status, changed, failed, flashed ports
            ("every device flashed", summary([flashed(a), flashed(b)], []), 0, True, False, [a, b]),
            ("one flashed, one refused", summary([flashed(a), refused(b)], [b]), 4, True, True, [a]),
            ("the only device refused", summary([refused(b)], [b]), 4, False, True, []),
            ("dry run: every device fits", summary([plan(a, True), plan(b, True)], [], True), 0, True, False, []),
            ("dry run: one does not fit", summary([plan(a, True), plan(b, False)], [b], True), 1, True, True, []),
            ("dry run: none fits", summary([plan(b, False)], [b], True), 1, False, True, []),
            ("an exit status the summary does not explain", summary([flashed(a)], [], exit_status=1), 1,
             True, True, [a]),
            ("no device", summary([], []), 0, False, False, []),
        ]
        for name, s, rc, changed, failed, flashed_ports in cases:
            with self.subTest(name):
                r = flash.judge(s, rc)
                self.assertEqual(r["changed"], changed)
                self.assertEqual(r.get("failed", False), failed)
                self.assertEqual(r["flashed_ports"], flashed_ports)
                self.assertEqual(r["devices"], s["devices"])
                self.assertEqual(r["failed_ports"], s["failed"])
                self.assertEqual(r["dry_run"], s["dry_run"])
                self.assertEqual(r["rc"], rc)

    def test_a_failure_names_each_failed_port_with_its_reason(self):
        a, b, c = "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"
        r = flash.judge(summary([refused(a), flashed(b), refused(c)], [a, c]), 1)
        self.assertEqual(
            r["msg"],
            "2 of 3 devices failed: /dev/ttyUSB0: the scanner's compatible id is 7; the file lists 1, 100 "
            "(CUR_NOT_SUPPORTED); /dev/ttyUSB2: the scanner's compatible id is 7; the file lists 1, 100 "
            "(CUR_NOT_SUPPORTED)",
        )
        self.assertEqual(r["retry_command"], "--port /dev/ttyUSB0 --port /dev/ttyUSB2")
        self.assertEqual(r["file"], FILE)
        dry = flash.judge(summary([plan(a, False)], [a], True), 1)
        self.assertTrue(dry["msg"].startswith("1 of 1 devices would not take the file: /dev/ttyUSB0: "))


class RecordedSummaryTest(unittest.TestCase):
    def test_a_recorded_flash_and_dry_run(self):
        a, b = "/tmp/ansx/ttyA", "/tmp/ansx/ttyB"
        for name, line, changed, flashed_ports, msg in [
            ("flash", RECORDED_FLASH, True, [a],
             "1 of 2 devices failed: /tmp/ansx/ttyB: the scanner's compatible id is 7; the file lists 1, 100 "
             "(CUR_NOT_SUPPORTED)"),
            ("dry run", RECORDED_DRY_RUN, True, [], "1 of 2 devices would not take the file: /tmp/ansx/ttyB: "),
        ]:
            with self.subTest(name):
                s, why = flash.read_summary(stream() + line + "\n")
                self.assertIsNone(why)
                r = flash.judge(s, 4)
                self.assertTrue(r["failed"])
                self.assertEqual(r["changed"], changed)
                self.assertEqual(r["flashed_ports"], flashed_ports)
                self.assertEqual(r["failed_ports"], [b])
                self.assertEqual(r["retry_command"], "--port /tmp/ansx/ttyB")
                self.assertTrue(r["msg"].startswith(msg), r["msg"])
                self.assertEqual([d["port"] for d in r["devices"]], [a, b])
                self.assertEqual(r["file"]["sha1"], "2caf71e2674a1d3935dfd72b0156c32b3359917c")


class BuildCommandTest(unittest.TestCase):
    def params(self, **given):
        p = dict(firmware="/var/tmp/app.moc", ports=None, all=False, interface=None, baud=None, retry=0,
                 force=False, log=None, log_level=None, settings=None, executable="plovant03")
        p.update(given)
        return p

    def test_command_lines(self):
        base = ["/usr/bin/plovant03", "flash", "--json", "--yes"]
        cases = [
            ("ports", self.params(ports=["/dev/ttyUSB0", "/dev/ttyUSB1"], interface="usb-serial"), False,
             base + ["--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "--interface", "usb-serial",
                     "/var/tmp/app.moc"]),
            ("all in check mode", self.params(all=True), True, base + ["--dry-run", "--all", "/var/tmp/app.moc"]),
            ("every option", self.params(ports=["/dev/ttyS0"], interface="rs232", baud=9600, retry=2, force=True,
                                         log="/var/log/f.log", log_level=0, settings="/etc/s.txt"), False,
             base + ["--port", "/dev/ttyS0", "--interface", "rs232", "--baud", "9600", "--retry", "2", "--force",
                     "--log", "/var/log/f.log", "--log-level", "0", "--settings", "/etc/s.txt",
                     "/var/tmp/app.moc"]),
        ]
        for name, params, check_mode, want in cases:
            with self.subTest(name):
                self.assertEqual(flash.build_command("/usr/bin/plovant03", params, check_mode), want)


class DocumentationTest(unittest.TestCase):
    def test_the_documented_options_are_the_module_s_options(self):
        doc = yaml.safe_load(flash.DOCUMENTATION)
        self.assertEqual(sorted(doc["options"]), sorted(flash.MODULE_OPTIONS))
        for name, rule in flash.MODULE_OPTIONS.items():
            with self.subTest(name):
                option = doc["options"][name]
                self.assertEqual(option.get("type", "str"), rule.get("type", "str"))
                self.assertEqual(option.get("required", False), rule.get("required", False))
                self.assertEqual(option.get("default"), rule.get("default"))
                self.assertEqual(option.get("choices"), rule.get("choices"))
                self.assertEqual(option.get("elements"), rule.get("elements"))
                self.assertEqual(option.get("aliases"), rule.get("aliases"))
                self.assertTrue(option.get("description"))

    def test_examples_and_return_values_are_yaml(self):
        examples = yaml.safe_load(flash.EXAMPLES)
        self.assertTrue(all("plovant03.scanners.flash" in task or "ansible.builtin.debug" in task
                            for task in examples))
        for task in examples:
            args = task.get("plovant03.scanners.flash")
            if args:
                self.assertLessEqual(set(args), set(flash.MODULE_OPTIONS))
        returned = yaml.safe_load(flash.RETURN)
        for key in ("devices", "failed_ports", "flashed_ports", "retry_command", "file", "dry_run", "cmd", "rc"):
            self.assertIn(key, returned)
        r = flash.judge(summary([flashed("/dev/ttyUSB0")], []), 0)
        self.assertLessEqual(set(r) - {"changed", "msg", "failed"}, set(returned))

    def test_ports_or_all_and_the_interface_with_ports(self):
        validator = ArgumentSpecValidator(flash.MODULE_OPTIONS, required_if=flash.REQUIRED_IF)
        cases = [
            ("all", dict(firmware="/f.moc", all=True), True),
            ("ports and interface", dict(firmware="/f.moc", ports=["/dev/ttyS0"], interface="rs232"), True),
            ("a port by its alias", dict(firmware="/f.moc", port="/dev/ttyS0", interface="rs232"), True),
            ("neither ports nor all", dict(firmware="/f.moc"), False),
            ("ports without their interface", dict(firmware="/f.moc", ports=["/dev/ttyS0"]), False),
            ("no firmware", dict(all=True), False),
            ("another interface", dict(firmware="/f.moc", all=True, interface="usb"), False),
            ("a log level out of range", dict(firmware="/f.moc", all=True, log_level=4), False),
        ]
        for name, params, valid in cases:
            with self.subTest(name):
                self.assertEqual(validator.validate(params).error_messages == [], valid)


if __name__ == "__main__":
    unittest.main()
