/*
 * Tests whether this user can read and write a device node and turns a refusal into advice. HID
 * nodes are tried with a real open, serial ports with access(), which leaves the line alone.
 * Errors other than missing permission are passed on in the system's words; for a serial port the
 * advice depends on the node's group.
 */
#include "node_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// A group without an entry is shown by its number.
std::string GroupName(gid_t gid) {
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

} // namespace

std::string AccessProblem(const std::string& node, NodeKind kind) {
    // A serial port is not opened here: opening one raises DTR, which resets some devices.
    if (kind == NodeKind::Hid) {
        const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return {};
        }
    } else if (access(node.c_str(), R_OK | W_OK) == 0) {
        return {};
    }
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    if (err != EACCES && err != EPERM) return std::string("it cannot be opened: ") + std::strerror(err);
    struct stat st {};
    // When stat fails the name stays empty and the serial advice falls back to the root wording.
    const std::string owner = stat(node.c_str(), &st) == 0 ? GroupName(st.st_gid) : "";
    if (kind == NodeKind::Serial) {
        if (!owner.empty() && owner != "root")
            return "no permission: the port belongs to the " + owner +
                   " group; join it with 'sudo usermod -aG " + owner + " $USER' and log in again";
        return "no permission: the port belongs to root; give it to a group you are in with a udev rule, or "
               "run as root";
    }
    return "no permission: hidraw nodes belong to root unless a udev rule grants access; copy "
           "70-plovant03.rules (installed in lib/udev/rules.d, in the sources tools/udev) to "
           "/etc/udev/rules.d, fill in your scanner's vendor id, run 'sudo udevadm control --reload' "
           "and 'sudo udevadm trigger', and plug the scanner in again (or run as root)";
}

} // namespace cli
