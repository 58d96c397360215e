// Flashes through the library's exported interface, as `flash` and `demo` run them: one
// CFlashTool per device, each on its own thread; the settings, the progress display, the notice
// question (once for the run), Ctrl-C and the termination signals as a cancel request for every
// flash, and each result with its reason.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plovant03/plovant03.h"
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct FlashRequest {
    std::string port;               // one device, or
    std::vector<std::string> ports; // several (port is then unused)
    // The interface of each of ports when they differ (--all); empty: interfaceType for all.
    std::vector<int32_t> interfaceTypes;
    // Why each of ports is not flashed (--all: no scanner answered the probe); empty: flash it.
    // A port not flashed is a row with its reason and fails the run.
    std::vector<std::string> skipReasons;
    bool json = false;         // one JSON object per device on standard output, the rest on standard error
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
    bool dryRun = false;  // identify every port and tell what a flash would do; send nothing more
    bool force = false;   // flash a device whose compatible id is unknown, unchecked
    int retries = 0;      // flash again the ports that failed for a reason worth another try
    bool quiet = false;   // the result lines only
    bool several = false; // shown as a fleet even with one port left (a retry)
};

// Runs the flashes and prints their progress and results. One device: its result code. Several:
// 0 when every flash succeeded, the common result code when all that failed failed alike,
// else 1.
int32_t RunFlash(const FlashRequest& request);

// The exit status of a run: 0 when every device succeeded; one device: its result; several: the
// common result when all that failed failed alike, else 1.
int32_t RunStatus(const std::vector<int32_t>& results);

// "rs232", "usb-serial", "hid" -> 0, 2, 1; -1 otherwise.
int32_t InterfaceFromName(const std::string& name);
const char* InterfaceName(int32_t interfaceType); // "rs232", "usb-serial", "hid"

// The compatible ids the file lists (every image of a multi-image file), read with the
// library's own parser.
std::vector<uint32_t> FileCompatIds(const std::string& path);

// The host's line settings for a baud rate: 8N1, DTR and RTS on.
FlashSerialSettings HostLineSettings(uint32_t baud);

// Checks the firmware file as the library will (before any port is opened); false with the
// refusal printed (its result line on out) and *code and *why (may be null) set.
bool CheckFirmware(const std::string& path, int32_t* code, std::FILE* out = stdout,
                   std::string* why = nullptr);

} // namespace cli
