// hidraw nodes as sysfs tells them.
#include "list_hid.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <unistd.h>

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

} // namespace cli
