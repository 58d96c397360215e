// The ports a scanner may be on, as this system tells them (list_posix.cpp: /dev, sysfs and
// udev; list_win32.cpp: SetupAPI), for `list` and for the ports `flash --all` probes.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct PortEntry {
    std::string node;      // /dev/ttyUSB0, COM3, a HID device path
    std::string interface; // rs232, usb-serial, hid
    std::string ids;       // vvvv:pppp
    std::string what;      // maker, product, serial, ...
    std::string alias;     // /dev/serial/by-id/..., a friendly name
    std::string state;     // driver, and whether this user can open it
};

// The serial ports, and the HID devices with the scanner's collection (the library's rule), in
// name order; describe: with what the system knows of each (ids, names, state).
std::vector<PortEntry> SerialPortEntries(bool describe);
std::vector<PortEntry> HidScannerEntries(bool describe);
// What `list --help` says of the ports it shows on this system.
const char* ListFooter();

// Port names as this system writes them, for the commands' help.
struct ExamplePorts {
    const char* usbSerial;      // /dev/ttyUSB0, COM3
    const char* usbSerial2;     // another
    const char* rs232;          // /dev/ttyS0, COM1
    const char* hid;            // /dev/hidraw3, a HID device path
    const char* portHelp;       // what --port takes
    const char* interfaceGuess; // the interface taken when none is named
    const char* logTag;         // what a log name gets of usbSerial
};
const ExamplePorts& Examples();

} // namespace cli
