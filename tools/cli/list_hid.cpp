#include "list_hid.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include "platform/posix/hid_descriptor.h"

namespace cli {

namespace {

// A sysfs attribute, whole up to max bytes.
std::string ReadAttribute(const std::string& path, size_t max = 4096) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string s(max, '\0');
    s.resize(std::fread(&s[0], 1, max, f));
    std::fclose(f);
    return s;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string BaseName(const std::string& node) {
    const size_t slash = node.rfind('/');
    return slash == std::string::npos ? node : node.substr(slash + 1);
}

} // namespace

bool HasScannerCollection(const uint8_t* data, size_t size, uint16_t* usagePage) {
    const plat::posix::HidDescriptorInfo info = plat::posix::ParseHidDescriptor(data, size);
    const plat::posix::HidCollection* c = plat::posix::ScannerCollection(info);
    if (c && usagePage) *usagePage = c->usagePage;
    return c != nullptr;
}

HidNodeInfo ReadHidNode(const std::string& node) {
    HidNodeInfo info;
    info.node = node;
    const std::string device = "/sys/class/hidraw/" + BaseName(node) + "/device";
    // The kernel caps a report descriptor at 4096 bytes.
    const std::string descriptor = ReadAttribute(device + "/report_descriptor", 4096);
    info.scanner = HasScannerCollection(reinterpret_cast<const uint8_t*>(descriptor.data()),
                                        descriptor.size(), &info.usagePage);
    const std::string uevent = ReadAttribute(device + "/uevent");
    std::string id, uniq;
    size_t at = 0;
    while (at < uevent.size()) {
        size_t end = uevent.find('\n', at);
        if (end == std::string::npos) end = uevent.size();
        const std::string line = uevent.substr(at, end - at);
        if (line.rfind("HID_ID=", 0) == 0) id = line.substr(7);
        if (line.rfind("HID_UNIQ=", 0) == 0) uniq = line.substr(9);
        at = end + 1;
    }
    if (!id.empty()) info.identity = id + "/" + uniq;
    // A USB HID device's parent is its interface.
    info.interface = Trimmed(ReadAttribute(device + "/../bInterfaceNumber", 16));
    if (!info.interface.empty()) {
        char resolved[PATH_MAX];
        if (realpath((device + "/..").c_str(), resolved)) info.usbInterface = BaseName(resolved);
    }
    if (!info.identity.empty()) {
        char resolved[PATH_MAX];
        if (realpath(device.c_str(), resolved)) info.hidDevice = BaseName(resolved);
    }
    return info;
}

std::vector<HidNodeInfo> PresentHidNodes() {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/sys/class/hidraw"), closedir);
    if (dir)
        while (dirent* e = readdir(dir.get()))
            if (std::strncmp(e->d_name, "hidraw", 6) == 0) names.push_back(e->d_name);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<HidNodeInfo> nodes;
    for (const auto& name : names) {
        const std::string node = "/dev/" + name;
        if (access(node.c_str(), F_OK) == 0) nodes.push_back(ReadHidNode(node));
    }
    return nodes;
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

std::string Lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace cli
