// Port names resolved on Windows: COM12, com12 and \\.\COM12 are one port; a HID device path
// is one whatever its case.
#include "ports.h"

#include <cctype>

namespace cli {

std::string RealDevice(const std::string& port) {
    std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool com = upper.size() > 3 && upper.compare(0, 3, "COM") == 0 &&
                     upper.find_first_not_of("0123456789", 3) == std::string::npos;
    if (com) return upper;
    if (port.rfind("\\\\?\\", 0) == 0) return upper;
    return port;
}

bool SameNode(const std::string&, const std::string&) {
    return false; // the names are the devices' own
}

} // namespace cli
