#include "os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace cli {

void PrepareProcess(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is a failed write, not the end of a flash
    std::signal(SIGXFSZ, SIG_IGN); // so is a file at its size limit: the log is reported short
}

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

int TerminalColumns(std::FILE* stream) {
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

std::tm UtcTime(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

const char kPathSeparators[] = "/";

std::string TempFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/plovant03-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    if (fd < 0) return {};
    close(fd);
    return name.data();
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

FileKind LookAtFile(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return FileKind::CannotOpen;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? FileKind::Regular : FileKind::Other;
}

std::FILE* OpenRegularFile(const std::string& path, std::string* error) {
    // Opened without blocking and looked at first: a FIFO would wait for a writer, and a
    // directory or a device is not a file to read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno) + ".";
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "'" + path + "' is not a regular file.";
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "rb");
    if (!f) {
        const int savedErrno = errno;
        ::close(fd);
        *error = "cannot open '" + path + "': " + std::strerror(savedErrno) + ".";
    }
    return f;
}

namespace {

// The kernel's name for the kind of a character device: "tty", "hidraw", ... or empty.
std::string DeviceSubsystem(const struct stat& st) {
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Pseudo-terminal slaves have no sysfs entry; their majors are fixed.
    if (n <= 0) return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143 ? "tty" : "";
    target[n] = 0;
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

} // namespace

PortNode InspectPort(const std::string& port) {
    PortNode node;
    struct stat st {};
    if (stat(port.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            node.kind = PortNode::Unreachable;
            node.error = std::strerror(errno);
        }
        return node;
    }
    if (!S_ISCHR(st.st_mode)) {
        node.kind = PortNode::NotDevice;
        return node;
    }
    node.kind = PortNode::Device;
    node.subsystem = DeviceSubsystem(st);
    return node;
}

bool PortPresent(const std::string& port) {
    return access(port.c_str(), F_OK) == 0;
}

} // namespace cli
