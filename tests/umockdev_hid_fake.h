// A hidraw node as umockdev presents it to the posix HID backend: the test answers the hidraw
// ioctls and holds the far end of the node's stream, which carries the reports. Shared by the
// umockdev tests, which run under umockdev-wrapper (see umockdev.cmake).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/hidraw.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <vector>

namespace umockdev_hid {

using Bytes = std::vector<uint8_t>;

// Numbered 64-byte reports: input id 2, output id FD, feature id FE, in collection usage 2.
inline const Bytes kScannerDescriptor = {
    0x06, 0x8C, 0x00, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x85, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x85, 0xFD, 0x95, 0x3F,
    0x09, 0x01, 0x91, 0x02, 0x85, 0xFE, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02, 0xC0,
};

// Unnumbered: 8 bytes in, 8 bytes out.
inline const Bytes kPlainDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08,
    0x09, 0x01, 0x81, 0x02, 0x95, 0x08, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

// What a device tells of itself through its node.
struct Identity {
    uint16_t vendor = 0x0C2E;
    uint16_t product = 0x0B61;
    std::string serial; // its serial number string, "" for a device without one
    // The node answers HIDIOCGRAWUNIQ with the serial number (kernels since 5.6); otherwise
    // the request is refused and only the HID device's uevent in sysfs tells it.
    bool uniqIoctl = false;
};

// Answers the hidraw ioctls of one node; after Unplug() every request fails as on a device
// that has left the bus. umockdev calls it on its own worker thread.
class FakeHidraw {
  public:
    FakeHidraw(Bytes descriptor, uint16_t vendor, uint16_t product)
        : FakeHidraw(std::move(descriptor), Identity{vendor, product, "", false}) {}
    FakeHidraw(Bytes descriptor, Identity identity)
        : descriptor_(std::move(descriptor)), identity_(std::move(identity)) {}

    // Receives every feature report set on the node (on umockdev's thread). It may be set
    // while the node is attached: umockdev's thread takes a copy under the lock.
    void OnFeature(std::function<void(const Bytes&)> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        onFeature_ = std::move(handler);
    }

    void Unplug() { present_ = false; }
    // Another device takes the node (same name, same stream): it answers with its descriptor.
    void Replug(Bytes descriptor) {
        std::lock_guard<std::mutex> lock(mutex_);
        Identity same = identity_;
        ReplugLocked(std::move(descriptor), std::move(same));
    }
    // The same, for a device that tells another identity.
    void Replug(Bytes descriptor, Identity identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        ReplugLocked(std::move(descriptor), std::move(identity));
    }

    Bytes LastFeature() {
        std::lock_guard<std::mutex> lock(mutex_);
        return feature_;
    }

    // How often the device on the node was asked for its vendor and product ids (once an
    // open) since it came.
    int InfoRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return infoRequests_;
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<FakeHidraw*>(self)->Handle(client);
        return TRUE;
    }

  private:
    void Handle(UMockdevIoctlClient* client) {
        const gulong req = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (!present_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        long result = 0;
        int err = 0;
        if (req == HIDIOCGRDESCSIZE) {
            std::lock_guard<std::mutex> lock(mutex_);
            const int size = static_cast<int>(descriptor_.size());
            Fill(arg, &size, sizeof size);
        } else if (req == HIDIOCGRDESC) {
            std::lock_guard<std::mutex> lock(mutex_);
            hidraw_report_descriptor d{};
            d.size = static_cast<uint32_t>(descriptor_.size());
            std::memcpy(d.value, descriptor_.data(), descriptor_.size());
            Fill(arg, &d, sizeof d);
        } else if (req == HIDIOCGRAWINFO) {
            std::lock_guard<std::mutex> lock(mutex_);
            hidraw_devinfo info{};
            info.bustype = 3;
            info.vendor = static_cast<__s16>(identity_.vendor);
            info.product = static_cast<__s16>(identity_.product);
            Fill(arg, &info, sizeof info);
            ++infoRequests_;
        } else if (_IOC_TYPE(req) == 'H' && _IOC_NR(req) == 0x08 && _IOC_DIR(req) == _IOC_READ) {
            // HIDIOCGRAWUNIQ(len): the string and its terminator, cut to len, as the kernel
            // copies it; the result is the count copied.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!identity_.uniqIoctl) {
                result = -1, err = ENOTTY;
            } else {
                const size_t len = std::min<size_t>(_IOC_SIZE(req), identity_.serial.size() + 1);
                Fill(arg, identity_.serial.c_str(), len);
                result = static_cast<long>(len);
            }
        } else if (_IOC_TYPE(req) == 'H' && _IOC_NR(req) == 0x06 &&
                   _IOC_DIR(req) == (_IOC_READ | _IOC_WRITE)) {
            const size_t len = _IOC_SIZE(req);
            if (UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, len, nullptr)) {
                Bytes report(d->data, d->data + len);
                g_object_unref(d);
                std::function<void(const Bytes&)> onFeature;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    feature_ = report;
                    onFeature = onFeature_;
                }
                if (onFeature) onFeature(report);
                result = static_cast<long>(len);
            } else {
                result = -1, err = EFAULT;
            }
        } else {
            result = -1, err = ENOTTY;
        }
        umockdev_ioctl_client_complete(client, result, err);
    }

    static void Fill(UMockdevIoctlData* arg, const void* value, size_t size) {
        if (UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr)) {
            std::memcpy(d->data, value, size);
            g_object_unref(d);
        }
    }

    void ReplugLocked(Bytes descriptor, Identity identity) {
        descriptor_ = std::move(descriptor);
        identity_ = std::move(identity);
        feature_.clear();
        infoRequests_ = 0;
        present_ = true;
    }

    Bytes descriptor_;     // under mutex_
    Identity identity_;    // under mutex_
    int infoRequests_ = 0; // under mutex_
    std::atomic<bool> present_{true};
    std::mutex mutex_;
    Bytes feature_;                               // under mutex_
    std::function<void(const Bytes&)> onFeature_; // under mutex_
};

inline std::string SysPath(const std::string& name) {
    return "/sys/devices/virtual/hidraw/" + name;
}

// The device record of a hidraw node in sysfs; with node, umockdev also makes /dev/<name>.
inline std::string HidrawRecord(const std::string& name, const std::string& devicePath,
                                const std::string& number, bool node) {
    const std::string path = devicePath.empty() ? "/devices/virtual/hidraw/" + name : devicePath;
    return "P: " + path + (node ? "\nN: " + name : std::string()) +
           "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name + (number.empty() ? "" : "\nA: dev=" + number) +
           "\n\n";
}

// Adds the node /dev/<name> to the testbed with its ioctls answered by the fake, and returns
// the handler (the caller unrefs it after the testbed is gone). The node is a stream whose far
// end the test holds; it is made raw so that reports keep their bytes.
// devicePath places the node in sysfs (without /sys; a virtual device by default); number is
// its major:minor, for callers that stat the node.
inline UMockdevIoctlBase* AddHidrawNode(UMockdevTestbed* testbed, const std::string& name, FakeHidraw* fake,
                                        const std::string& devicePath = "", const std::string& number = "") {
    const std::string record = HidrawRecord(name, devicePath, number, true);
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), nullptr)) {
        ADD_FAILURE() << "cannot add " << name;
        return nullptr;
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&FakeHidraw::OnIoctl), fake);
    const std::string dev = "/dev/" + name;
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed, dev.c_str(), handler, nullptr)) << dev;
    const int fd = umockdev_testbed_get_dev_fd(testbed, dev.c_str());
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        ADD_FAILURE() << dev << " is not a stream";
        return handler;
    }
    cfmakeraw(&t);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    return handler;
}

} // namespace umockdev_hid
