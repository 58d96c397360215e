// One flash through the library's exported interface, as `flash` and `demo` run it: the
// settings, the progress display, the notice question, Ctrl-C as a cancel request, and the
// result in words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cli {

struct FlashRequest {
    std::string port;
    int32_t interfaceType = 2; // FLASH_INTERFACE_*
    uint32_t baud = 115200;    // the host's line settings, set back on the port at the end
    bool yes = false;          // answer the notice OK without asking
    std::string logFile;       // empty: no log
    int32_t logLevel = 2;
    std::string settingsFile; // a protocol settings file (.txt), or empty
    std::string firmware;
    // Where the device is after its reboot: the port name once it is there, or empty while it
    // is away. Unset: the port name itself once it exists again (serial), or the hidraw node of
    // the same device (HID).
    std::function<std::string()> portAfterReboot;
};

// Runs the flash and prints its progress and last line; returns the result code.
int32_t RunFlash(const FlashRequest& request);

// "rs232", "usb-serial", "hid" -> 0, 2, 1; -1 otherwise.
int32_t InterfaceFromName(const std::string& name);

} // namespace cli
