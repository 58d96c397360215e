// hidraw nodes as sysfs tells them, judged by the library's own rule for the scanner's
// collection, and the node a device comes back on after its reboot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct HidNodeInfo {
    std::string node;         // /dev/hidraw0
    std::string identity;     // HID_ID/HID_UNIQ of its device, shared by all its interfaces; "" unknown
    std::string interface;    // the USB interface it belongs to (bInterfaceNumber); "" unknown
    bool scanner = false;     // it has the scanner's collection, as the library picks it
    uint16_t usagePage = 0;   // of that collection
    std::string usbInterface; // the interface's sysfs name (1-2:1.1: bus, port path, interface)
    std::string hidDevice;    // its HID device's sysfs name (0003:0C2E:0B61.0005), new at every plug
};

// Whether a report descriptor has the scanner's collection (the library's rule); its page.
bool HasScannerCollection(const uint8_t* data, size_t size, uint16_t* usagePage = nullptr);

// What sysfs tells of a hidraw node (its /dev path).
HidNodeInfo ReadHidNode(const std::string& node);

// The hidraw nodes present in /dev, in number order.
std::vector<HidNodeInfo> PresentHidNodes();

// The USB port path of a node (bus and ports, "1-2" of 1-2:1.1); "" when it is not known.
std::string PortPath(const HidNodeInfo& node);

// Where the device of before is after its reboot, among now, given the nodes present when the
// flash began: a scanner node of the same identity that is the device's own, on the same USB
// port path, or (where the port path of that node is not known) not present when the flash
// began; a twin of the same identity elsewhere is not it. The one of the same USB interface
// first, then of the same interface number. "" when there is none yet.
std::string NodeAfterReboot(const HidNodeInfo& before, const std::vector<HidNodeInfo>& atStart,
                            const std::vector<HidNodeInfo>& now);

std::string Lowercase(std::string s);

} // namespace cli
