// HID removal notifications, with or without udevd. Sources, pumped together by the monitor
// thread that created them:
// - the uevent netlink socket: udevd's group when udevd runs (it re-broadcasts what it has
//   handled), the kernel's own group otherwise (containers, minimal and rescue systems);
// - inotify on /dev, where devtmpfs removes a departed device's node itself;
// - the hang-up of the open HID nodes, and a read or write on them that failed as on a
//   departed device.
// Any one of them is enough; each counts as a removal and the monitor probes its own handle.
#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace plat {
namespace posix {

namespace {

// nl_groups takes a bit mask of multicast groups, and this bit selects the group the kernel itself
// sends uevents to.
constexpr unsigned kKernelGroup = 1;
// Bounds how long one source can be drained in a call, so a steady stream of events cannot hold
// Pump. What is left stays queued and wakes the next poll at once.
constexpr size_t kMaxEventsPerPump = 1024;
// Limits only the hang-up polling: nodes beyond the limit are still checked for their departed
// flag.
constexpr size_t kMaxHidNodesPolled = 64;

// The length is compared first, so a message shorter than the prefix is refused without reading
// past its end. s needs no terminator.
bool StartsWith(const char* s, size_t n, const char* prefix) {
    const size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(s, prefix, k) == 0;
}

} // namespace

// Both header forms are reduced to one range of properties, from at up to n, which a single loop
// then scans. The two properties may come in either order, and both must be present.
bool IsHidrawRemoval(const char* msg, size_t n) {
    if (!msg || n == 0) return false;
    size_t at = 0;
    if (StartsWith(msg, n, "libudev")) {
        // prefix[8], magic, header size, properties offset, properties length (32-bit each).
        if (n < 24) return false;
        // Copied out byte by byte because msg may have any alignment.
        uint32_t offset = 0, length = 0;
        std::memcpy(&offset, msg + 16, 4);
        std::memcpy(&length, msg + 20, 4);
        // The offset is tested first so that n - offset cannot wrap. With n = 100 and offset 40, a
        // length of 60 passes and 61 is refused.
        if (offset > n || length > n - offset) return false;
        at = offset;
        n = offset + length;
    } else {
        // The kernel's header must end inside the message and hold an '@' before that end. For
        // "remove@/x" the terminator is at 9, so the properties start at 10.
        const void* end = std::memchr(msg, '\0', n);
        if (!end || !std::memchr(msg, '@', static_cast<size_t>(static_cast<const char*>(end) - msg)))
            return false;
        at = static_cast<size_t>(static_cast<const char*>(end) - msg) + 1;
    }
    bool remove = false, hidraw = false;
    while (at < n) {
        const char* p = msg + at;
        const void* end = std::memchr(p, '\0', n - at);
        // A last property without a terminator runs to the end of the range. The step of len + 1
        // then lands past n and ends the loop, while an empty string still moves on by one.
        const size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - p) : n - at;
        // The exact length is part of the match: "SUBSYSTEM=hidraw" has 16 characters, so a longer
        // value that merely starts the same way does not count.
        if (len == 13 && std::memcmp(p, "ACTION=remove", 13) == 0) remove = true;
        if (len == 16 && std::memcmp(p, "SUBSYSTEM=hidraw", 16) == 0) hidraw = true;
        at += len + 1;
    }
    return remove && hidraw;
}

namespace {

// Each source is optional, and a null pointer or -1 marks one that is not in use. The sources
// overlap, so one unplugged device may be counted more than once; a positive result from Pump
// means "go and check", not a number of devices. There is no locking here.
class RemovalWatcher final : public HidRemovalWatcher {
  public:
    ~RemovalWatcher() override { Release(); }

    // udevd's group through libudev, which checks the sender of each message.
    bool WatchUdevGroup() {
        udev_ = udev_new();
        if (!udev_) return false;
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        // The filter has to be in place before receiving starts. It also lets TakeNetlink look at
        // the action alone, without checking the subsystem again.
        if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            // Release drops all sources, so this method has to run before WatchDev, as it does in
            // MakeRemovalWatcher.
            Release();
            return false;
        }
        return true;
    }

    bool WatchKernelGroup() {
        kernel_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (kernel_ < 0) return false;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = kKernelGroup;
        if (bind(kernel_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(kernel_);
            kernel_ = -1;
            return false;
        }
        return true;
    }

    bool WatchDev() {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return false;
        // The watch covers entries directly in /dev, not those in its subdirectories.
        if (inotify_add_watch(inotify_, "/dev", IN_DELETE) < 0) {
            close(inotify_);
            inotify_ = -1;
            return false;
        }
        return true;
    }

    bool Watching() const { return monitor_ || kernel_ >= 0 || inotify_ >= 0; }

    int Pump(uint32_t timeoutMs) override {
        if (!Watching()) return 0;
        const uint64_t deadline = MonotonicMs() + timeoutMs;
        for (;;) {
            // Taken afresh on each round. The list also holds a reference to each object, which
            // keeps the descriptors open while poll uses them.
            std::vector<OpenHidNode> nodes = OpenHidNodes();
            int removals = 0;
            std::vector<pollfd> fds;
            // Slots 0 and 1 are fixed even when a source is absent, because poll ignores a
            // negative descriptor. HID nodes follow, so polled[i] belongs to fds[2 + i].
            fds.push_back({monitor_ ? udev_monitor_get_fd(monitor_) : kernel_, POLLIN, 0});
            fds.push_back({inotify_, POLLIN, 0});
            std::vector<Handle> polled;
            for (const OpenHidNode& node : nodes) {
                // A hang-up stays set on the descriptor, so without this each later call would
                // return at once for the same node. Handles are not reused, so an old entry cannot
                // hide a new device.
                if (reported_.count(node.handle)) continue;
                if (node.departed) {
                    reported_.insert(node.handle);
                    ++removals;
                } else if (polled.size() < kMaxHidNodesPolled) {
                    fds.push_back({node.object->fd, 0, 0}); // hang-up and error need no events
                    polled.push_back(node.handle);
                }
            }
            if (removals) return removals;
            const uint64_t now = MonotonicMs();
            const int timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
            const int rc = poll(fds.data(), fds.size(), timeout);
            // The round starts over with the time that remains: a 500 ms wait interrupted after
            // 200 ms goes on for 300.
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return 0;
            if (fds[0].revents & POLLIN) removals += TakeNetlink();
            if (fds[1].revents & POLLIN) removals += TakeInotify();
            for (size_t i = 0; i < polled.size(); ++i)
                if (fds[2 + i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    reported_.insert(polled[i]);
                    ++removals;
                }
            // This can be 0 before the time-out, for example when some other node was deleted from
            // /dev.
            return removals;
        }
    }

    // Pump returns 0 after this, and the destructor may still run because Release can be repeated.
    // There is no window here, so it is reported as destroyed.
    MonitorStage Close(bool* destroyedWindow) override {
        Release();
        if (destroyedWindow) *destroyedWindow = true;
        return MonitorStage::Ok;
    }

  private:
    int TakeNetlink() {
        int removals = 0;
        // The sockets are non-blocking: take every event already queued.
        for (size_t i = 0; i < kMaxEventsPerPump; ++i) {
            if (monitor_) {
                udev_device* dev = udev_monitor_receive_device(monitor_);
                if (!dev) break;
                const char* action = udev_device_get_action(dev);
                if (action && std::strcmp(action, "remove") == 0) ++removals;
                // The action string belongs to the device, so the reference is dropped only after
                // the comparison.
                udev_device_unref(dev);
                continue;
            }
            char msg[8192];
            const ssize_t n = recv(kernel_, msg, sizeof msg, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (IsHidrawRemoval(msg, static_cast<size_t>(n))) ++removals;
        }
        return removals;
    }

    int TakeInotify() {
        int removals = 0;
        alignas(inotify_event) char buffer[4096];
        for (size_t i = 0; i < kMaxEventsPerPump; ++i) {
            const ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // One read can return several events, each a header followed by event.len bytes of
            // padded name. For "hidraw0" that is 16 + 16 bytes, so the next event starts 32
            // further on.
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const size_t size = sizeof(inotify_event) + event.len;
                if (size > static_cast<size_t>(n) - at) break;
                const char* name = buffer + at + sizeof(inotify_event);
                if ((event.mask & IN_DELETE) && event.len > 0 && std::strncmp(name, "hidraw", 6) == 0)
                    ++removals;
                at += size;
            }
        }
        return removals;
    }

    // The fields are reset after release, which makes a second call do nothing.
    void Release() {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
        for (int* fd : {&kernel_, &inotify_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int kernel_ = -1;
    int inotify_ = -1;
    std::set<Handle> reported_; // handles whose hang-up was already counted
};

} // namespace

bool UdevdRunning() {
    return access("/run/udev/control", F_OK) == 0;
}

std::unique_ptr<HidRemovalWatcher> MakeRemovalWatcher(bool udevGroup, MonitorStage* failed) {
    std::unique_ptr<RemovalWatcher> watcher;
    try {
        watcher = std::make_unique<RemovalWatcher>();
    } catch (...) {
        SetErrno(ENOMEM);
        if (failed) *failed = MonitorStage::RegisterNotification;
        return nullptr;
    }
    // Cleared because a failing libudev call may leave errno alone; a zero then falls back to
    // ENOMEM below.
    errno = 0;
    int netlinkError = 0;
    // Without udevd nothing comes on its group; the kernel's group needs no daemon.
    if (!(udevGroup ? watcher->WatchUdevGroup() : watcher->WatchKernelGroup())) netlinkError = errno;
    // The result is ignored since either source is enough. errno was saved first, as this call may
    // overwrite it.
    watcher->WatchDev();
    if (!watcher->Watching()) {
        SetErrno(netlinkError ? netlinkError : ENOMEM);
        if (failed) *failed = MonitorStage::RegisterNotification;
        return nullptr;
    }
    return watcher;
}

// The class name has no use here. Whether udevd runs is decided once, when the watcher is made.
std::unique_ptr<HidRemovalWatcher> PosixPlatform::WatchHidRemovals(const wchar_t* /*className*/,
                                                                   MonitorStage* failed) {
    return MakeRemovalWatcher(UdevdRunning(), failed);
}

} // namespace posix
} // namespace plat
