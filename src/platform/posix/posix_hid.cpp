// HID devices over hidraw. Reports keep the layout the logic expects: the report id byte
// first, also for a device without numbered reports (whose id byte is 0).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/hid_descriptor.h"
#include "platform/posix/posix_platform.h"

namespace plat {
namespace posix {

namespace {

struct HidObject : Object {
    bool exclusive = false;
    std::string path; // as opened
    std::atomic<bool> departed{false};
    bool numbered = true;
    // Input reports of other collections on the same node (a keyboard beside the scanner)
    // are dropped; empty: every report is taken.
    std::vector<uint8_t> inputIds;
};

// The collection the caps describe: the scanner's, or the first when there is none. That one's
// Usage must then tell the caller it is not a scanner: Usage 2 on another page (a mouse) is
// given as 0, so the library refuses what the command's list does not offer.
HidCollection CollectionForCaps(const HidDescriptorInfo& info) {
    if (const HidCollection* scanner = ScannerCollection(info)) return *scanner;
    HidCollection first = info.collections.front();
    if (first.usage == kScannerUsage) first.usage = 0;
    return first;
}

bool Wanted(const HidObject& d, uint8_t id) {
    return d.inputIds.empty() || std::find(d.inputIds.begin(), d.inputIds.end(), id) != d.inputIds.end();
}

bool ReadDescriptor(int fd, HidDescriptorInfo* info) {
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) {
        SetErrno(errno);
        return false;
    }
    hidraw_report_descriptor desc{};
    desc.size = static_cast<uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
    if (ioctl(fd, HIDIOCGRDESC, &desc) != 0) {
        SetErrno(errno);
        return false;
    }
    *info = ParseHidDescriptor(desc.value, std::min<size_t>(desc.size, sizeof desc.value));
    if (!info->ok) {
        SetLastError(kErrorInvalidData);
        return false;
    }
    return true;
}

// poll(2) until the deadline: the revents, 0 on time-out, -1 on error.
int WaitFor(int fd, short events, uint64_t deadline) {
    for (;;) {
        const uint64_t now = MonotonicMs();
        const int timeout =
            now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 1u << 30));
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        return p.revents;
    }
}

bool DeviceGone(int revents) {
    return revents & (POLLERR | POLLHUP | POLLNVAL);
}

} // namespace

Handle PosixPlatform::HidOpen(const wchar_t* path, bool exclusive) {
    if (!path || !*path) {
        SetLastError(kErrorFileNotFound);
        return kInvalidHandle;
    }
    const std::string p = ToUtf8(path);
    auto object = std::make_shared<HidObject>();
    object->exclusive = exclusive;
    object->path = p;
    if (exclusive) {
        object->fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (object->fd < 0) {
            SetErrnoOf(errno, "open", p);
            return kInvalidHandle;
        }
        if (flock(object->fd, LOCK_EX | LOCK_NB) != 0) {
            SetErrnoOf(errno, "flock", p, true);
            return kInvalidHandle;
        }
        HidDescriptorInfo info;
        if (ReadDescriptor(object->fd, &info)) {
            object->numbered = info.reportIds;
            if (const HidCollection* scanner = ScannerCollection(info))
                object->inputIds = scanner->inputReportIds;
        }
    } else {
        // The probe only asks questions; any access the node grants will do, and it takes no
        // lock, so it works beside an exclusive owner.
        static const int kModes[] = {O_RDWR, O_RDONLY, O_WRONLY};
        for (int mode : kModes) {
            object->fd = ::open(p.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (object->fd >= 0 || (errno != EACCES && errno != EPERM)) break;
        }
        if (object->fd < 0) {
            SetErrnoOf(errno, "open", p);
            return kInvalidHandle;
        }
    }
    return Handles().Add(std::move(object));
}

bool PosixPlatform::HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return false;
    // A node whose read failed as on a departed device is not asked again: the answer of a
    // node that lingers must not keep the device alive.
    if (d->departed) {
        SetLastError(kErrorDeviceNotConnected);
        return false;
    }
    hidraw_devinfo info{};
    if (ioctl(d->fd, HIDIOCGRAWINFO, &info) != 0) {
        SetErrno(errno);
        return false;
    }
    if (vendorId) *vendorId = static_cast<uint16_t>(info.vendor);
    if (productId) *productId = static_cast<uint16_t>(info.product);
    return true;
}

bool PosixPlatform::HidGetCaps(Handle h, HidCaps* caps) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return false;
    HidDescriptorInfo info;
    if (!ReadDescriptor(d->fd, &info)) return false;
    if (caps) {
        const HidCollection c = CollectionForCaps(info);
        caps->Usage = c.usage;
        caps->UsagePage = c.usagePage;
        caps->InputReportByteLength = c.inputLength;
        caps->OutputReportByteLength = c.outputLength;
        caps->FeatureReportByteLength = c.featureLength;
    }
    return true;
}

bool PosixPlatform::HidGetSerial(Handle h, std::wstring* serial) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return false;
    char uniq[256] = {};
    const int n = ioctl(d->fd, HIDIOCGRAWUNIQ(sizeof uniq - 1), uniq);
    if (n >= 0) {
        if (serial) *serial = FromUtf8(std::string(uniq, strnlen(uniq, sizeof uniq - 1)));
        return true;
    }
    // Kernels before the ioctl: what sysfs tells of the node's HID device.
    const size_t slash = d->path.rfind('/');
    const std::string name = slash == std::string::npos ? d->path : d->path.substr(slash + 1);
    std::FILE* f = std::fopen(("/sys/class/hidraw/" + name + "/device/uevent").c_str(), "rb");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "HID_UNIQ=", 9) != 0) continue;
        std::string value(line + 9);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        if (serial) *serial = FromUtf8(value);
        found = true;
    }
    std::fclose(f);
    return found;
}

bool PosixPlatform::HidSetNumInputBuffers(Handle h, uint32_t /*count*/) {
    // hidraw keeps its own queue of input reports.
    return Handles().Find<HidObject>(h) != nullptr;
}

WaitResult PosixPlatform::HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return WaitResult::Failed;
    if (!buf || len == 0) {
        SetLastError(kErrorInvalidParameter);
        return WaitResult::Failed;
    }
    auto* out = static_cast<uint8_t*>(buf);
    // Without numbered reports hidraw hands over the data alone; put the id byte 0 in front.
    const uint32_t skip = d->numbered ? 0 : 1;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const int rc = WaitFor(d->fd, POLLIN, deadline);
        if (rc < 0) {
            SetErrno(errno);
            return WaitResult::Failed;
        }
        if (rc == 0) {
            SetLastError(kErrorTimeout);
            return WaitResult::Timeout;
        }
        if (DeviceGone(rc) && !(rc & POLLIN)) {
            d->departed = true;
            SetLastError(kErrorDeviceNotConnected);
            return WaitResult::Failed;
        }
        uint8_t scratch[1];
        uint8_t* dst = len > skip ? out + skip : scratch;
        const size_t room = len > skip ? len - skip : sizeof scratch;
        const ssize_t r = ::read(d->fd, dst, room);
        // Nothing to read on a node that hangs up: the device has left.
        if (r == 0 && DeviceGone(rc)) {
            d->departed = true;
            SetLastError(kErrorDeviceNotConnected);
            return WaitResult::Failed;
        }
        // A report of another collection on the node is not the scanner's; one that streams
        // cannot hold the read past its time.
        if (r > 0 && !skip && !Wanted(*d, out[0])) {
            std::fill(out, out + len, uint8_t{0});
            if (MonotonicMs() >= deadline) {
                SetLastError(kErrorTimeout);
                return WaitResult::Timeout;
            }
            continue;
        }
        if (r >= 0) {
            const uint32_t got = len > skip ? static_cast<uint32_t>(r) + skip : len;
            if (skip) out[0] = 0;
            std::fill(out + got, out + len, uint8_t{0});
            return WaitResult::Signalled;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (errno == EIO || errno == ENODEV) d->departed = true;
        SetErrno(errno == EIO ? ENODEV : errno);
        return WaitResult::Failed;
    }
}

WaitResult PosixPlatform::HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                   uint32_t* written) {
    if (written) *written = 0;
    auto d = Handles().Find<HidObject>(h);
    if (!d) return WaitResult::Failed;
    if (!buf || len == 0) {
        SetLastError(kErrorInvalidParameter);
        return WaitResult::Failed;
    }
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const int rc = WaitFor(d->fd, POLLOUT, deadline);
        if (rc < 0) {
            SetErrno(errno);
            return WaitResult::Failed;
        }
        if (rc == 0) {
            SetLastError(kErrorTimeout);
            return WaitResult::Timeout;
        }
        if (DeviceGone(rc)) {
            d->departed = true;
            SetLastError(kErrorDeviceNotConnected);
            return WaitResult::Failed;
        }
        const ssize_t r = ::write(d->fd, buf, len);
        if (r >= 0) {
            if (written) *written = static_cast<uint32_t>(r);
            return WaitResult::Signalled;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (errno == ETIMEDOUT) {
            SetLastError(kErrorTimeout);
            return WaitResult::Timeout;
        }
        if (errno == EIO || errno == ENODEV) d->departed = true;
        SetErrno(errno == EIO ? ENODEV : errno);
        return WaitResult::Failed;
    }
}

bool PosixPlatform::HidSetFeature(Handle h, const void* buf, uint32_t len) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return false;
    if (!buf || len == 0 || len > 0x3FFF) { // the size field of the request
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::vector<uint8_t> report(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    if (ioctl(d->fd, HIDIOCSFEATURE(len), report.data()) < 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

bool PosixPlatform::HidPurge(Handle h, uint32_t /*flags*/) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return false;
    // Drop the reports already queued, without waiting; bounded in case the device streams.
    uint8_t scratch[4096];
    for (int i = 0; i < 4096; ++i) {
        const ssize_t r = ::read(d->fd, scratch, sizeof scratch);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
    }
    return true;
}

bool PosixPlatform::HidFlush(Handle h) {
    // Writes complete before they return; nothing is left to flush.
    return Handles().Find<HidObject>(h) != nullptr;
}

std::vector<OpenHidNode> OpenHidNodes() {
    std::vector<OpenHidNode> nodes;
    for (auto& entry : Handles().Snapshot()) {
        auto d = std::dynamic_pointer_cast<HidObject>(entry.second);
        if (!d || !d->exclusive || d->fd < 0) continue;
        const bool departed = d->departed;
        nodes.push_back({entry.first, std::move(entry.second), departed});
    }
    return nodes;
}

void PosixPlatform::HidClose(Handle h) {
    auto d = Handles().Find<HidObject>(h);
    if (!d) return;
    // The lock goes with the handle, even while a removal watcher still polls the descriptor,
    // so the node can be opened exclusively again at once.
    if (d->exclusive && d->fd >= 0) flock(d->fd, LOCK_UN);
    Handles().Remove(h);
}

} // namespace posix
} // namespace plat
