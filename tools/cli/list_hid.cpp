#include "list_hid.h"

#include <algorithm>

#include "platform/posix/hid_descriptor.h"

namespace cli {

bool HasScannerCollection(const uint8_t* data, size_t size, uint16_t* usagePage) {
    const plat::posix::HidDescriptorInfo info = plat::posix::ParseHidDescriptor(data, size);
    const plat::posix::HidCollection* c = plat::posix::ScannerCollection(info);
    // The page is copied out while info is still alive. Without a match *usagePage keeps its old
    // value, so HidNodeInfo's default of 0 remains.
    if (c && usagePage) *usagePage = c->usagePage;
    return c != nullptr;
}

std::string PortPath(const HidNodeInfo& node) {
    const size_t colon = node.usbInterface.find(':');
    return colon == std::string::npos || colon == 0 ? std::string() : node.usbInterface.substr(0, colon);
}

namespace {

// The same node of the same device instance was there when the flash began.
bool PresentAtStart(const HidNodeInfo& n, const std::vector<HidNodeInfo>& atStart) {
    return std::any_of(atStart.begin(), atStart.end(), [&n](const HidNodeInfo& s) {
        return s.node == n.node && s.hidDevice == n.hidDevice && s.usbInterface == n.usbInterface;
    });
}

} // namespace

std::string NodeAfterReboot(const HidNodeInfo& before, const std::vector<HidNodeInfo>& atStart,
                            const std::vector<HidNodeInfo>& now) {
    if (before.identity.empty()) return {};
    const std::string port = PortPath(before);
    const HidNodeInfo* best = nullptr;
    int bestRank = 0;
    for (const auto& n : now) {
        if (!n.scanner || n.identity != before.identity) continue;
        // A device comes back on the port it left; a node whose port is not known is the
        // device's only if it is new since the flash began.
        const std::string at = PortPath(n);
        const bool own = !port.empty() && !at.empty() ? at == port : !PresentAtStart(n, atStart);
        if (!own) continue;
        const int rank = !before.usbInterface.empty() && n.usbInterface == before.usbInterface ? 3
                         : !before.interface.empty() && n.interface == before.interface        ? 2
                                                                                               : 1;
        if (rank > bestRank) best = &n, bestRank = rank;
    }
    return best ? best->node : std::string();
}

// Changes ASCII letters only, so the result does not depend on the locale that main sets.
std::string Lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace cli
