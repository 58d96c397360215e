// The COM ports and HID scanners of this machine as SetupAPI tells them: the ports class with
// each port's name, friendly name and USB ids; the ports serial drivers announce in
// HARDWARE\DEVICEMAP\SERIALCOMM, and the DOS device names of ports neither knows (a port
// another driver maps); HID devices by the library's collection rule.
#include "list_ports.h"

#include <windows.h>

#include <devguid.h>
#include <setupapi.h>
#undef interface // a field name here, not the COM keyword

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwctype>
#include <map>

#include "identify.h"
#include "list_hid.h"
#include "util.h"

namespace cli {

namespace {

// Reads one registry property of a device as text. The buffer starts zeroed and the call is told
// it is one wchar_t shorter, so the text ends in a null even when the stored value has none. A
// property that is absent or does not fit gives "", which callers take as "not known".
std::wstring Property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    wchar_t text[1024] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(wchar_t), nullptr))
        return {};
    return text; // the first string of a multi-string
}

// "USB\VID_0C2E&PID_0B61&..." -> "0c2e:0b61".
std::string UsbIds(const std::wstring& hardwareId) {
    std::wstring upper = hardwareId;
    for (auto& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    // Upper case first, so the marks are found however the driver spelled them. In the example
    // above VID_ is at 4 and PID_ at 13, so the four digits are taken from 8 and from 17. An id
    // without both marks gives "", which PortsClass reads as a port that is not USB.
    const size_t vid = upper.find(L"VID_");
    const size_t pid = upper.find(L"PID_");
    if (vid == std::wstring::npos || pid == std::wstring::npos) return {};
    return Lowercase(Narrow(upper.substr(vid + 4, 4)) + ":" + Narrow(upper.substr(pid + 4, 4)));
}

// COM3 before COM12.
bool PortOrder(const PortEntry& a, const PortEntry& b) {
    // The shorter name goes first and only names of equal length are compared as text: COM3 (4
    // characters) precedes COM12 (5), and COM10 precedes COM12. Plain text order would put COM12
    // before COM3.
    return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
}

// Walks the present devices of the ports class and keys each COM port by its name. With describe
// false the friendly name and driver service are not queried, which suits a caller that needs just
// the interface.
std::map<std::string, PortEntry> PortsClass(bool describe) {
    std::map<std::string, PortEntry> ports;
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA device{};
    // SetupAPI refuses the structure unless its size is filled in before the first call.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as null; such a device
        // is passed over and the walk goes on.
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t name[64] = {};
        // Registry strings may be stored without a terminator; holding back one wchar_t of the
        // zeroed array supplies it.
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                            &size) == ERROR_SUCCESS &&
                           type == REG_SZ;
        // Closed before the name is judged, so that the continue below cannot leak the key.
        RegCloseKey(key);
        if (!named || _wcsnicmp(name, L"COM", 3) != 0) continue; // printer ports (LPTn) too are in this class
        PortEntry e;
        e.node = Narrow(name);
        const std::wstring hardwareId = Property(set, &device, SPDRP_HARDWAREID);
        e.ids = UsbIds(hardwareId);
        // The USB ids alone decide the interface: "0c2e:0b61" makes usb-serial, "" makes rs232.
        // GuessInterface relies on this exact "rs232" text.
        e.interface = e.ids.empty() ? "rs232" : "usb-serial";
        if (describe) {
            e.what = Narrow(Property(set, &device, SPDRP_FRIENDLYNAME));
            const std::wstring service = Property(set, &device, SPDRP_SERVICE);
            if (!service.empty()) e.state = "driver " + Narrow(service);
        }
        ports[e.node] = e;
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// The ports serial drivers have announced: HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, a value per
// port, its name the driver's device (\Device\Serial0) and its data the port's (COM1).
std::vector<std::pair<std::string, std::string>> SerialCommPorts() {
    std::vector<std::pair<std::string, std::string>> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t device[256] = {}, port[64] = {};
        // The name's size counts characters and the data's size counts bytes. RegEnumValueW
        // overwrites both with the lengths it found, so they are set anew for each value.
        DWORD deviceSize = 255, portSize = sizeof port - sizeof(wchar_t), type = 0;
        const LONG status = RegEnumValueW(key, i, device, &deviceSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(port), &portSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ || _wcsnicmp(port, L"COM", 3) != 0) continue;
        std::wstring upper = port;
        // The prefix is put in capitals because SerialPortEntries looks the name up as a map key,
        // where com5 and COM5 would be two ports.
        for (size_t c = 0; c < 3; ++c)
            upper[c] = static_cast<wchar_t>(std::towupper(upper[c]));
        ports.emplace_back(Narrow(upper), Narrow(device));
    }
    RegCloseKey(key);
    return ports;
}

// Every COMn the DOS device namespace holds.
std::vector<std::string> DosComNames() {
    std::vector<std::string> names;
    std::vector<wchar_t> buffer(65536);
    const DWORD n = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The names lie one after another, each ended by a null, with an empty name closing the list.
    // A failed query returns 0, so the loop does not run and no names are added.
    for (DWORD at = 0; at < n && buffer[at];) {
        const std::wstring name = buffer.data() + at;
        at += static_cast<DWORD>(name.size() + 1);
        // At least one digit must follow COM and nothing but digits may: COM12 stays, while COM
        // alone or COM1x is dropped.
        if (name.size() < 4 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) continue;
        if (name.find_first_not_of(L"0123456789", 3) != std::wstring::npos) continue;
        std::wstring upper = name;
        for (size_t i = 0; i < 3; ++i)
            upper[i] = static_cast<wchar_t>(std::towupper(upper[i]));
        names.push_back(Narrow(upper));
    }
    return names;
}

} // namespace

// Picks the interface when given nothing but a port name. A HID path is told by its prefix; a COM
// name is brought to the form of the list's nodes, so \\.\com12 becomes COM12, and looked up
// there. Each such call enumerates the ports again. A name not found counts as usb-serial.
int32_t GuessInterface(const std::string& port) {
    if (Lowercase(port).rfind("\\\\?\\hid#", 0) == 0) return FLASH_INTERFACE_USB_HID;
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    for (size_t c = 0; c < 3 && c < name.size(); ++c)
        name[c] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[c])));
    for (const PortEntry& e : SerialPortEntries(false))
        if (e.node == name)
            return e.interface == "rs232" ? FLASH_INTERFACE_RS232 : FLASH_INTERFACE_USB_SERIAL;
    return FLASH_INTERFACE_USB_SERIAL;
}

// The initialisers go by position, so they must keep the order of ExamplePorts' fields. The object
// is built on the first call and lives to the end of the program, so the reference stays valid.
const ExamplePorts& Examples() {
    static const ExamplePorts examples{
        "COM3",
        "COM4",
        "COM1",
        "\\\\?\\hid#vid_0c2e&pid_0b61&mi_01#7&1f2e3d4c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "Serial port (COM3, com3, COM12, \\\\.\\COM12, ...) or HID device path (plovant03 list shows them)",
        "hid for a HID device path, rs232 for a COM port without USB ids, else usb-serial",
        "COM3"};
    return examples;
}

// This text repeats in words the rules of PortsClass and SerialPortEntries; a change to either
// belongs here too.
const char* ListFooter() {
    return "Serial ports: the COM ports of the Ports class with their friendly names and USB ids (a port\n"
           "with USB ids is a USB virtual COM port, usb-serial; one without is rs232), those the serial\n"
           "drivers announce (HARDWARE\\DEVICEMAP\\SERIALCOMM), and any other COMn name the system maps.\n"
           "The other commands take a port as COM3, com3, COM12 or \\\\.\\COM12 alike. HID devices:\n"
           "top-level collections of Usage 2 on the bar code scanner page or a vendor page, as the\n"
           "library requires, named by their device path.\n\n";
}

// Merges three sources, the best informed first: a later source adds only names that are still
// absent, so an entry with USB ids is not replaced by a bare rs232 one.
std::vector<PortEntry> SerialPortEntries(bool describe) {
    std::map<std::string, PortEntry> ports = PortsClass(describe);
    for (const auto& announced : SerialCommPorts())
        if (!ports.count(announced.first))
            ports[announced.first] =
                PortEntry{announced.first, "rs232", "", "", "", describe ? "device " + announced.second : ""};
    for (const std::string& name : DosComNames())
        if (!ports.count(name)) ports[name] = PortEntry{name, "rs232", "", "", "", ""};
    std::vector<PortEntry> out;
    for (auto& p : ports)
        out.push_back(p.second);
    // The map hands its entries over in text order, COM12 before COM3, hence this sort.
    std::sort(out.begin(), out.end(), PortOrder);
    return out;
}

std::vector<PortEntry> HidScannerEntries(bool describe) {
    std::vector<PortEntry> out;
    for (const HidNodeInfo& info : PresentHidNodes()) {
        if (!info.scanner) continue;
        PortEntry e{info.node, "hid", "", "", "", ""};
        // The identity is split at its first slash: "0c2e:0b61/A17" gives the ids "0c2e:0b61" and,
        // below, the serial "A17".
        e.ids = info.identity.substr(0, info.identity.find('/'));
        if (describe) {
            char page[48];
            std::snprintf(page, sizeof page, "usage page 0x%04x", info.usagePage);
            e.what = page;
            const std::string serial = info.identity.substr(info.identity.find('/') + 1);
            if (!serial.empty()) e.what += ", serial " + serial;
        }
        out.push_back(e);
    }
    return out;
}

} // namespace cli
