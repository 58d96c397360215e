#include "ports.h"

#include <climits>
#include <cctype>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

// "/dev/serial/by-id/../../ttyUSB0" -> "/dev/ttyUSB0".
std::string Normalise(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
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
    return out.empty() ? "/" : out;
}

} // namespace

// The links are followed by hand (udev's by-id names are relative links): no realpath(3), which
// not every interposed /dev (a test bed) serves.
std::string RealDevice(const std::string& port) {
    std::string path = port;
    if (path.empty()) return port;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return port;
        path = std::string(cwd) + "/" + path;
    }
    path = Normalise(path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        const std::string t(target, static_cast<size_t>(n));
        path = Normalise(t[0] == '/' ? t : path.substr(0, path.rfind('/') + 1) + t);
    }
    return path;
}

std::string DuplicateDevice(const std::vector<std::string>& ports, const std::vector<std::string>& devices) {
    for (size_t i = 0; i < devices.size(); ++i)
        for (size_t j = i + 1; j < devices.size(); ++j) {
            struct stat a {}, b {};
            const bool sameNode = stat(devices[i].c_str(), &a) == 0 && stat(devices[j].c_str(), &b) == 0 &&
                                  S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
            if (devices[i] != devices[j] && !sameNode) continue;
            if (ports[i] == ports[j]) return "the port '" + ports[i] + "' is given twice";
            return "'" + ports[i] + "' and '" + ports[j] + "' are the same device (" + devices[i] + ")";
        }
    return {};
}

namespace {

std::string ShellWord(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string("/._-:+,=@%").find(c) != std::string::npos);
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
