// Port names resolved on Linux: symlinks followed, a device node known by its number.
#include "ports.h"

#include <climits>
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

bool SameNode(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

} // namespace cli
