#!/usr/bin/env python3
"""A first Python host of libplovant03: reads the versions held in a firmware file, or
flashes the file into a scanner and shows the progress; Ctrl-C cancels the flash cleanly.

    flash_host.py versions FIRMWARE.moc
    flash_host.py flash [--interface usb-serial|rs232|hid] PORT FIRMWARE.moc

Standard library only: ctypes loads libplovant03.so.1 (the libplovant03-1 package) and the
records below are laid out as plovant03.h declares them.
"""
import argparse
import ctypes
import signal
import sys
import threading
from ctypes import POINTER, c_char, c_int32, c_ssize_t, c_uint8, c_uint16, c_uint32, c_void_p, c_wchar_p

# Setting ids, interface types and result codes of plovant03.h.
CFS_CANCELIO, CFS_FWCALLBACK, CFS_LOG_SETTINGS, CFS_PORTFILENAME = 0, 1, 3, 4
CFS_INTERFACE, CFS_WIN32_232_SETTINGS = 7, 8
INTERFACES = {"rs232": 0, "hid": 1, "usb-serial": 2}
RESULTS = {0: "CUR_SUCCESS", 1: "CUR_FAILURE", 2: "CUR_CANCELLED", 3: "CUR_FILE_ERROR",
           4: "CUR_NOT_SUPPORTED", 9: "CUR_NO_DEVICE_FOUND", 14: "CUR_USER_CANCELLED"}
FLASH_LOG_FILE, FLASH_LOG_ALL = 1, 3
FLASH_PROGRESS_BYTES, FLASH_PROGRESS_STORAGE = 0, 2


class FlashLogSettings(ctypes.Structure):
    _fields_ = [("output", c_int32), ("fileName", c_wchar_p), ("level", c_int32)]


class FlashDcb(ctypes.Structure):
    _fields_ = [("DCBlength", c_uint32), ("BaudRate", c_uint32), ("flags", c_uint32),
                ("wReserved", c_uint16), ("XonLim", c_uint16), ("XoffLim", c_uint16),
                ("ByteSize", c_uint8), ("Parity", c_uint8), ("StopBits", c_uint8),
                ("XonChar", c_char), ("XoffChar", c_char), ("ErrorChar", c_char),
                ("EofChar", c_char), ("EvtChar", c_char), ("wReserved1", c_uint16)]


class FlashSerialSettings(ctypes.Structure):
    _fields_ = [("dcb", FlashDcb), ("timeouts", c_uint32 * 5),
                ("dwInQueue", c_uint32), ("dwOutQueue", c_uint32)]


class FileVersionInfo(ctypes.Structure):
    _fields_ = [("firstText", c_char * 68), ("secondText", c_char * 68)]


# (callback context, kind, a, b); the context is an intptr_t.
ProgressCallback = ctypes.CFUNCTYPE(c_int32, c_ssize_t, c_int32, c_int32, c_int32)


# The object starts with a pointer to its table of six operations, each taking the object
# first. CFUNCTYPE calls release the interpreter lock, so another thread can run meanwhile.
class CFlashTool(ctypes.Structure):
    pass


Tool = POINTER(CFlashTool)


class Operations(ctypes.Structure):
    _fields_ = [
        ("FlashScanner", ctypes.CFUNCTYPE(c_int32, Tool, c_ssize_t, c_wchar_p)),
        ("GetFileVersion", ctypes.CFUNCTYPE(c_int32, Tool, c_wchar_p, POINTER(FileVersionInfo))),
        ("SetSetting", ctypes.CFUNCTYPE(c_int32, Tool, c_int32, c_void_p, c_int32)),
        ("GetSetting", ctypes.CFUNCTYPE(c_int32, Tool, c_int32, c_void_p, c_int32)),
        ("ReservedA", ctypes.CFUNCTYPE(c_int32, Tool, c_int32, c_int32, c_int32)),
        ("ReservedB", ctypes.CFUNCTYPE(c_int32, Tool, c_int32, c_int32, c_int32)),
    ]


CFlashTool._fields_ = [("ops", POINTER(Operations))]

lib = ctypes.CDLL("libplovant03.so.1")
lib.CreateFlashTool.restype = Tool
lib.CreateFlashTool.argtypes = []
lib.DestroyFlashTool.restype = None
lib.DestroyFlashTool.argtypes = [Tool]


def versions(path):
    tool = lib.CreateFlashTool()
    info = FileVersionInfo()
    result = tool.contents.ops.contents.GetFileVersion(tool, path, ctypes.byref(info))
    lib.DestroyFlashTool(tool)
    if result != 0:
        print(f"{path}: not a readable firmware file (result {result})", file=sys.stderr)
        return result
    print(f"version:   {info.secondText.decode('latin-1')}")
    print(f"version 2: {info.firstText.decode('latin-1')}")
    return 0


def flash(port, path, interface):
    tool = lib.CreateFlashTool()
    ops = tool.contents.ops.contents

    def set_setting(setting, value, size):
        return ops.SetSetting(tool, setting, value, size)

    # The library's trail of every step, for when something needs explaining.
    log = FlashLogSettings(FLASH_LOG_FILE, "flash_host.log", FLASH_LOG_ALL)
    if set_setting(CFS_LOG_SETTINGS, ctypes.byref(log), ctypes.sizeof(log)) != 0:
        print("flash_host: cannot write flash_host.log; going on without a log", file=sys.stderr)
    kind = c_int32(INTERFACES[interface])
    set_setting(CFS_INTERFACE, ctypes.byref(kind), 4)
    # A string's size is its length in characters (at least 4).
    set_setting(CFS_PORTFILENAME, ctypes.create_unicode_buffer(port), max(len(port), 4))
    if interface != "hid":
        # The line settings the port is left at; the library talks to the scanner at its
        # own 115200 baud, 8N1.
        line = FlashSerialSettings()
        line.dcb.DCBlength = ctypes.sizeof(FlashDcb)
        line.dcb.BaudRate = 115200
        line.dcb.flags = 1  # fBinary
        line.dcb.ByteSize = 8
        set_setting(CFS_WIN32_232_SETTINGS, ctypes.byref(line), ctypes.sizeof(line))

    def on_progress(context, kind, a, b):
        if kind == FLASH_PROGRESS_BYTES:
            print(f"\rsent {a} of {b} bytes ({100 * a // b if b else 0}%)", end="", flush=True)
        elif kind == FLASH_PROGRESS_STORAGE:
            print("\nstorage: " + ("stored" if a == 0 else "failed"), flush=True)
        return 0

    # The callback goes in place of the value pointer; keep it referenced while flashing.
    callback = ProgressCallback(on_progress)
    set_setting(CFS_FWCALLBACK, ctypes.cast(callback, c_void_p), ctypes.sizeof(c_void_p))

    # Ctrl-C: setting CFS_CANCELIO is the one call allowed during a flash; the flash stops
    # at its next step, sets the port back and returns CUR_CANCELLED.
    cancel = c_int32(1)

    def on_ctrl_c(signo, frame):
        print("\ncancelling...", file=sys.stderr, flush=True)
        set_setting(CFS_CANCELIO, ctypes.byref(cancel), 4)

    # FlashScanner blocks for the whole flash (minutes): run it on a thread and keep the
    # main thread free for the signal handler.
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(ops.FlashScanner(tool, 0, path)))
    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    worker.start()
    while worker.is_alive():
        worker.join(0.2)
    signal.signal(signal.SIGINT, previous)
    lib.DestroyFlashTool(tool)

    result = outcome[0]
    print(f"\nresult {result} ({RESULTS.get(result, 'unknown')})")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    read = commands.add_parser("versions", help="print the version texts of a firmware file")
    read.add_argument("firmware")
    write = commands.add_parser("flash", help="flash a firmware file into a scanner")
    write.add_argument("--interface", choices=sorted(INTERFACES), default="usb-serial")
    write.add_argument("port")
    write.add_argument("firmware")
    args = parser.parse_args()
    if args.command == "versions":
        return versions(args.firmware)
    return flash(args.port, args.firmware, args.interface)


if __name__ == "__main__":
    sys.exit(main())
