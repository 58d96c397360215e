// HID devices as SetupAPI and the HID class driver tell them. Windows gives every top-level
// collection a device path of its own; the scanner's is the one whose collection the library
// takes (Usage 2 on the bar code scanner page, else on a vendor page).
#include "list_hid.h"

#include <windows.h>

extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>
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
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return info;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (HidD_GetAttributes(h, &attributes)) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", attributes.VendorID, attributes.ProductID);
        wchar_t serial[128] = {};
        if (!HidD_GetSerialNumberString(h, serial, sizeof serial)) serial[0] = 0;
        info.identity = std::string(id) + "/" + Narrow(serial);
    }
    PHIDP_PREPARSED_DATA data = nullptr;
    if (HidD_GetPreparsedData(h, &data)) {
        HIDP_CAPS caps{};
        if (HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS) {
            info.usagePage = caps.UsagePage;
            info.scanner = caps.Usage == plat::posix::kScannerUsage &&
                           (caps.UsagePage == plat::posix::kBarCodeScannerPage ||
                            caps.UsagePage >= plat::posix::kVendorPageFirst);
        }
        HidD_FreePreparsedData(data);
    }
    CloseHandle(h);
    info.interface = UsbInterfaceOf(path);
    return info;
}

std::vector<HidNodeInfo> PresentHidNodes() {
    std::vector<HidNodeInfo> nodes;
    GUID guid;
    HidD_GetHidGuid(&guid);
    const HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nodes;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) continue;
        nodes.push_back(ReadHidNode(Narrow(detail->DevicePath)));
    }
    SetupDiDestroyDeviceInfoList(set);
    std::sort(nodes.begin(), nodes.end(), [](const HidNodeInfo& a, const HidNodeInfo& b) { return a.node < b.node; });
    return nodes;
}

} // namespace cli
