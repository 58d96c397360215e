// plovant03 list: the serial ports and the HID devices a scanner may be on.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <map>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

#include "identify.h"
#include "list_hid.h"
#include "list_ports.h"
#include "node_access.h"
#include "util.h"

namespace cli {
namespace {

std::vector<std::string> DevNodes(const char* prefix) {
    std::vector<std::string> nodes;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/dev"), closedir);
    if (!dir) return nodes;
    const size_t n = std::strlen(prefix);
    while (dirent* e = readdir(dir.get()))
        if (std::strncmp(e->d_name, prefix, n) == 0 && e->d_name[n] >= '0' && e->d_name[n] <= '9')
            nodes.push_back(std::string("/dev/") + e->d_name);
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return nodes;
}

std::string ReadSmall(const std::string& path, size_t max = 4096) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string s(max, '\0');
    s.resize(std::fread(&s[0], 1, max, f));
    std::fclose(f);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// A /dev/ttyS* port backed by a real UART.
bool RealUart(const std::string& node) {
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        serial_struct info{};
        const bool ok = ioctl(fd, TIOCGSERIAL, &info) == 0;
        close(fd);
        return ok && info.type != PORT_UNKNOWN;
    }
    // No permission to open it: the serial core tells the UART type in sysfs too.
    const std::string type = ReadSmall("/sys/class/tty/" + node.substr(5) + "/type");
    return !type.empty() && std::atoi(type.c_str()) != PORT_UNKNOWN;
}

// The absolute, normalised target of a link (one level, as udev makes them), or "".
std::string ResolveLink(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string target(buffer, static_cast<size_t>(n));
    if (target[0] != '/') target = link.substr(0, link.rfind('/') + 1) + target;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out;
}

std::map<std::string, std::string> ByIdLinks() {
    std::map<std::string, std::string> links; // target -> link
    const std::string dirName = "/dev/serial/by-id";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dirName.c_str()), closedir);
    if (!dir) return links;
    while (dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string link = dirName + "/" + e->d_name;
        const std::string target = ResolveLink(link);
        if (!target.empty()) links[target] = link;
    }
    return links;
}

struct Udev {
    udev* u = udev_new();
    ~Udev() {
        if (u) udev_unref(u);
    }
};

std::string Attr(udev_device* d, const char* name) {
    const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
    return v ? v : "";
}
std::string Prop(udev_device* d, const char* name) {
    const char* v = d ? udev_device_get_property_value(d, name) : nullptr;
    return v ? v : "";
}

// Vendor and product ids, maker, product name and serial number of the USB device behind a node.
void Describe(Udev& udev, const char* subsystem, const std::string& node, PortEntry* e) {
    if (!udev.u) return;
    udev_device* dev = udev_device_new_from_subsystem_sysname(udev.u, subsystem, node.substr(5).c_str());
    if (!dev) return;
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    std::vector<std::string> parts;
    if (usb) {
        e->ids = Attr(usb, "idVendor") + ":" + Attr(usb, "idProduct");
        for (const char* name : {"manufacturer", "product"})
            if (!Attr(usb, name).empty()) parts.push_back(Attr(usb, name));
        if (!Attr(usb, "serial").empty()) parts.push_back("serial " + Attr(usb, "serial"));
    }
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
    if (hid) {
        if (parts.empty() && !Prop(hid, "HID_NAME").empty()) parts.push_back(Prop(hid, "HID_NAME"));
        if (!usb && !Prop(hid, "HID_UNIQ").empty()) parts.push_back("serial " + Prop(hid, "HID_UNIQ"));
        const std::string id = Prop(hid, "HID_ID"); // bus:vendor:product, 4 and 8 and 8 hex digits
        if (e->ids.empty() && id.size() == 22) e->ids = Lowercase(id.substr(9, 4) + ":" + id.substr(18, 4));
    }
    if (parts.empty() && !Prop(dev, "ID_MODEL").empty()) parts.push_back(Prop(dev, "ID_MODEL"));
    for (size_t i = 0; i < parts.size(); ++i)
        e->what += (i ? ", " : "") + parts[i];
    udev_device_unref(dev);
}

// "driver ftdi_sio, can be opened", or what keeps this user from opening it and the fix.
std::string State(const std::string& node, const std::string& driverLink, NodeKind kind) {
    std::string state;
    const std::string driver = ResolveLink(driverLink);
    if (!driver.empty()) state = "driver " + driver.substr(driver.rfind('/') + 1) + ", ";
    const std::string problem = AccessProblem(node, kind);
    return state + (problem.empty() ? "can be opened" : "present but not accessible: " + problem);
}

} // namespace

int32_t GuessInterface(const std::string& port) {
    const std::string base = port.substr(port.rfind('/') + 1);
    if (base.rfind("hidraw", 0) == 0) return FLASH_INTERFACE_USB_HID;
    if (base.rfind("ttyS", 0) == 0) return FLASH_INTERFACE_RS232;
    return FLASH_INTERFACE_USB_SERIAL;
}

const ExamplePorts& Examples() {
    static const ExamplePorts examples{
        "/dev/ttyUSB0",
        "/dev/ttyUSB1",
        "/dev/ttyS0",
        "/dev/hidraw3",
        "Serial port (/dev/ttyUSB0, /dev/ttyS0, ...) or HID device (/dev/hidraw3)",
        "hid for /dev/hidraw*, rs232 for /dev/ttyS*, else usb-serial",
        "ttyUSB0"};
    return examples;
}

const char* ListFooter() {
    return "Serial ports: /dev/ttyS* backed by a real UART, /dev/ttyUSB*, /dev/ttyACM*, with their\n"
           "/dev/serial/by-id names. HID devices: hidraw nodes whose report descriptor has a top-level\n"
           "collection of Usage 2 on the bar code scanner page or a vendor page, wherever it stands\n"
           "among the node's collections, as the library requires. Vendor, product and serial number\n"
           "come from udev where it knows them. Under each port: its driver, and whether you can open\n"
           "it (and if not, how to get access).\n\n";
}

std::vector<PortEntry> SerialPortEntries(bool describe) {
    std::vector<PortEntry> serial;
    for (const auto& node : DevNodes("ttyS"))
        if (RealUart(node)) serial.push_back({node, "rs232", "", "", "", ""});
    for (const char* prefix : {"ttyUSB", "ttyACM"})
        for (const auto& node : DevNodes(prefix))
            serial.push_back({node, "usb-serial", "", "", "", ""});
    if (!describe) return serial;
    Udev udev;
    const auto byId = ByIdLinks();
    for (auto& e : serial) {
        Describe(udev, "tty", e.node, &e);
        auto it = byId.find(e.node);
        if (it != byId.end()) e.alias = it->second;
        e.state = State(e.node, "/sys/class/tty/" + e.node.substr(5) + "/device/driver", NodeKind::Serial);
    }
    return serial;
}

std::vector<PortEntry> HidScannerEntries(bool describe) {
    std::vector<PortEntry> hid;
    Udev udev;
    for (const auto& node : DevNodes("hidraw")) {
        // The library's own rule: the node is offered only if a flash would take it.
        const HidNodeInfo info = ReadHidNode(node);
        if (!info.scanner) continue;
        PortEntry e{node, "hid", "", "", "", ""};
        if (describe) {
            Describe(udev, "hidraw", node, &e);
            char page[48];
            std::snprintf(page, sizeof page, "usage page 0x%04x", info.usagePage);
            e.what += (e.what.empty() ? "" : ", ") + std::string(page);
            // The HID driver that serves the node (hid-generic or a specific one).
            e.state = State(node, "/sys/class/hidraw/" + node.substr(5) + "/device/driver", NodeKind::Hid);
        }
        hid.push_back(e);
    }
    return hid;
}

} // namespace cli
