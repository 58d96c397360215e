// HID removal notifications from udev: a monitor on the hidraw subsystem, pumped by the
// monitor thread that created it.
#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <poll.h>

#include "platform/posix/posix_platform.h"

namespace plat {
namespace posix {

namespace {

class UdevRemovalWatcher final : public HidRemovalWatcher {
  public:
    UdevRemovalWatcher(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
    ~UdevRemovalWatcher() override { Release(); }

    int Pump(uint32_t timeoutMs) override {
        if (!monitor_) return 0;
        const int fd = udev_monitor_get_fd(monitor_);
        const uint64_t deadline = MonotonicMs() + timeoutMs;
        for (;;) {
            const uint64_t now = MonotonicMs();
            const int timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
            pollfd p{fd, POLLIN, 0};
            const int rc = poll(&p, 1, timeout);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return 0;
            break;
        }
        int removals = 0;
        // The socket is non-blocking: take every event already queued.
        for (int i = 0; i < 1024; ++i) {
            udev_device* dev = udev_monitor_receive_device(monitor_);
            if (!dev) break;
            const char* action = udev_device_get_action(dev);
            if (action && std::strcmp(action, "remove") == 0) ++removals;
            udev_device_unref(dev);
        }
        return removals;
    }

    MonitorStage Close(bool* destroyedWindow) override {
        Release();
        if (destroyedWindow) *destroyedWindow = true;
        return MonitorStage::Ok;
    }

  private:
    void Release() {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
    }

    udev* udev_;
    udev_monitor* monitor_;
};

} // namespace

std::unique_ptr<HidRemovalWatcher> PosixPlatform::WatchHidRemovals(const wchar_t* /*className*/,
                                                                   MonitorStage* failed) {
    auto fail = [failed](int err) -> std::unique_ptr<HidRemovalWatcher> {
        SetErrno(err ? err : ENOMEM);
        if (failed) *failed = MonitorStage::RegisterNotification;
        return nullptr;
    };
    errno = 0;
    udev* u = udev_new();
    if (!u) return fail(errno);
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (!m) {
        const int err = errno;
        udev_unref(u);
        return fail(err);
    }
    int rc = udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", nullptr);
    if (rc >= 0) rc = udev_monitor_enable_receiving(m);
    if (rc < 0) {
        const int err = rc < 0 ? -rc : errno;
        udev_monitor_unref(m);
        udev_unref(u);
        return fail(err);
    }
    try {
        return std::make_unique<UdevRemovalWatcher>(u, m);
    } catch (...) {
        udev_monitor_unref(m);
        udev_unref(u);
        return fail(ENOMEM);
    }
}

} // namespace posix
} // namespace plat
