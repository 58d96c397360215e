#include "ports.h"

#include <cctype>
#include <vector>

namespace cli {

std::string DuplicateDevice(const std::vector<std::string>& ports, const std::vector<std::string>& devices) {
    for (size_t i = 0; i < devices.size(); ++i)
        for (size_t j = i + 1; j < devices.size(); ++j) {
            if (devices[i] != devices[j] && !SameNode(devices[i], devices[j])) continue;
            if (ports[i] == ports[j]) return "the port '" + ports[i] + "' is given twice";
            return "'" + ports[i] + "' and '" + ports[j] + "' are the same device (" + devices[i] + ")";
        }
    return {};
}

namespace {

std::string ShellWord(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                          std::string("/._-:+,=@%").find(c) != std::string::npos);
    if (plain) return s;
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

std::string PortArguments(const std::vector<std::string>& ports) {
    std::string s;
    for (const std::string& p : ports)
        s += (s.empty() ? "" : " ") + std::string("--port ") + ShellWord(p);
    return s;
}

} // namespace cli
