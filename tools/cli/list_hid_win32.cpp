// HID devices as SetupAPI and the HID class driver tell them, read through the library's own
// backend. Windows gives every top-level
// collection a device path of its own; the scanner's is the one whose collection the library
// takes (Usage 2 on the bar code scanner page, else on a vendor page).
#include "list_hid.h"

#include "platform/win32/win32_hid_api.h"
#undef interface // a field name here, not the COM keyword

#include <algorithm>
#include <cwctype>

#include "platform/posix/hid_descriptor.h"
#include "util.h"

namespace cli {

namespace {

// "&mi_01" in the path: the USB interface the collection belongs to.
std::string UsbInterfaceOf(const std::wstring& path) {
    std::wstring lower = path;
    for (auto& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    const size_t at = lower.find(L"&mi_");
    return at == std::wstring::npos ? std::string() : Narrow(lower.substr(at + 4, 2));
}

} // namespace

HidNodeInfo ReadHidNode(const std::string& node) {
    HidNodeInfo info;
    info.node = node;
    const std::wstring path = Widen(node);
    plat::Platform& p = plat::Native();
    const plat::Handle h = p.HidOpen(path.c_str(), false);
    if (h == plat::kInvalidHandle) return info;
    uint16_t vendorId = 0, productId = 0;
    if (p.HidGetAttributes(h, &vendorId, &productId)) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", vendorId, productId);
        std::wstring serial;
        if (!p.HidGetSerial(h, &serial)) serial.clear();
        info.identity = std::string(id) + "/" + Narrow(serial);
    }
    plat::HidCaps caps;
    if (p.HidGetCaps(h, &caps)) {
        info.usagePage = caps.UsagePage;
        info.scanner =
            caps.Usage == plat::posix::kScannerUsage && (caps.UsagePage == plat::posix::kBarCodeScannerPage ||
                                                         caps.UsagePage >= plat::posix::kVendorPageFirst);
    }
    p.HidClose(h);
    info.interface = UsbInterfaceOf(path);
    return info;
}

std::vector<HidNodeInfo> PresentHidNodes() {
    std::vector<HidNodeInfo> nodes;
    for (const std::wstring& path : plat::win32::HidInterfacePaths())
        nodes.push_back(ReadHidNode(Narrow(path)));
    std::sort(nodes.begin(), nodes.end(),
              [](const HidNodeInfo& a, const HidNodeInfo& b) { return a.node < b.node; });
    return nodes;
}

} // namespace cli
