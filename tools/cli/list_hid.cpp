#include "list_hid.h"

#include "platform/posix/hid_descriptor.h"

namespace cli {

bool HasScannerCollection(const uint8_t* data, size_t size, uint16_t* usagePage) {
    const plat::posix::HidDescriptorInfo info = plat::posix::ParseHidDescriptor(data, size);
    const plat::posix::HidCollection* c = plat::posix::ScannerCollection(info);
    if (c && usagePage) *usagePage = c->usagePage;
    return c != nullptr;
}

std::string NodeAfterReboot(const HidNodeInfo& before, const std::vector<HidNodeInfo>& now) {
    if (before.identity.empty()) return {};
    const HidNodeInfo* best = nullptr;
    int bestRank = 0;
    for (const auto& n : now) {
        if (!n.scanner || n.identity != before.identity) continue;
        const int rank = !before.usbInterface.empty() && n.usbInterface == before.usbInterface ? 3
                         : !before.interface.empty() && n.interface == before.interface        ? 2
                                                                                               : 1;
        if (rank > bestRank) best = &n, bestRank = rank;
    }
    return best ? best->node : std::string();
}

std::string Lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace cli
