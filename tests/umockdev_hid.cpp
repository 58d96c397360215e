// The posix HID backend against hidraw nodes that umockdev presents: the test answers the
// hidraw ioctls, carries reports over the node's stream and sends the udev events. Runs under
// umockdev-wrapper (see umockdev.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/hidraw.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"

namespace {

using plat::Handle;
using plat::kInvalidHandle;
using plat::Native;
using plat::WaitResult;
using Bytes = std::vector<uint8_t>;

// Numbered 64-byte reports: input id 2, output id FD, feature id FE, in collection usage 2.
const Bytes kScannerDescriptor = {
    0x06, 0x8C, 0x00, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x85, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x85, 0xFD, 0x95, 0x3F,
    0x09, 0x01, 0x91, 0x02, 0x85, 0xFE, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02, 0xC0,
};

// Unnumbered: 8 bytes in, 8 bytes out.
const Bytes kPlainDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08,
    0x09, 0x01, 0x81, 0x02, 0x95, 0x08, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

// Answers the hidraw ioctls of one node; after Unplug() every request fails as on a device
// that has left the bus.
class FakeHidraw {
  public:
    FakeHidraw(Bytes descriptor, uint16_t vendor, uint16_t product)
        : descriptor_(std::move(descriptor)), vendor_(vendor), product_(product) {}

    void Unplug() { present_ = false; }

    Bytes LastFeature() {
        std::lock_guard<std::mutex> lock(mutex_);
        return feature_;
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
            const int size = static_cast<int>(descriptor_.size());
            Fill(arg, &size, sizeof size);
        } else if (req == HIDIOCGRDESC) {
            hidraw_report_descriptor d{};
            d.size = static_cast<uint32_t>(descriptor_.size());
            std::memcpy(d.value, descriptor_.data(), descriptor_.size());
            Fill(arg, &d, sizeof d);
        } else if (req == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = 3;
            info.vendor = static_cast<__s16>(vendor_);
            info.product = static_cast<__s16>(product_);
            Fill(arg, &info, sizeof info);
        } else if (_IOC_TYPE(req) == 'H' && _IOC_NR(req) == 0x06 &&
                   _IOC_DIR(req) == (_IOC_READ | _IOC_WRITE)) {
            const size_t len = _IOC_SIZE(req);
            if (UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, len, nullptr)) {
                std::lock_guard<std::mutex> lock(mutex_);
                feature_.assign(d->data, d->data + len);
                g_object_unref(d);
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

    const Bytes descriptor_;
    const uint16_t vendor_, product_;
    std::atomic<bool> present_{true};
    std::mutex mutex_;
    Bytes feature_;
};

class UmockdevHid : public testing::Test {
  protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
        Add("hidraw0", &scanner_);
        Add("hidraw1", &plain_);
    }

    void TearDown() override {
        for (UMockdevIoctlBase* h : handlers_)
            g_object_unref(h);
        if (testbed_) g_object_unref(testbed_);
    }

    void Add(const std::string& name, FakeHidraw* fake) {
        const std::string record = "P: /devices/virtual/hidraw/" + name + "\nN: " + name +
                                   "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name + "\n\n";
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), nullptr));
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        handlers_.push_back(handler);
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&FakeHidraw::OnIoctl), fake);
        const std::string dev = "/dev/" + name;
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, dev.c_str(), handler, nullptr));
        // The node is a stream whose far end the test holds; keep bytes as they are.
        const int fd = umockdev_testbed_get_dev_fd(testbed_, dev.c_str());
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }

    int Far(const char* dev) { return umockdev_testbed_get_dev_fd(testbed_, dev); }

    Bytes FarRead(const char* dev, size_t n) {
        Bytes out;
        const int fd = Far(dev);
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            uint8_t buf[256];
            const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    void FarWrite(const char* dev, const Bytes& b) {
        ASSERT_EQ(write(Far(dev), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    static Bytes Report(uint8_t id, size_t len) {
        Bytes r(len);
        r[0] = id;
        for (size_t i = 1; i < len; ++i)
            r[i] = static_cast<uint8_t>(i * 13); // 0x0D, 0x03 ...
        return r;
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<UMockdevIoctlBase*> handlers_;
    FakeHidraw scanner_{kScannerDescriptor, 0x0C2E, 0x0B61};
    FakeHidraw plain_{kPlainDescriptor, 0x1234, 0x0001};
};

TEST_F(UmockdevHid, ProbeThenExclusiveExchange) {
    auto& p = Native();
    const Handle probe = p.HidOpen(L"/dev/hidraw0", false);
    ASSERT_NE(probe, kInvalidHandle) << p.LastError();
    uint16_t vid = 0, pid = 0;
    ASSERT_TRUE(p.HidGetAttributes(probe, &vid, &pid));
    EXPECT_EQ(vid, 0x0C2E);
    EXPECT_EQ(pid, 0x0B61);
    plat::HidCaps caps;
    ASSERT_TRUE(p.HidGetCaps(probe, &caps));
    EXPECT_EQ(caps.Usage, 2);
    EXPECT_EQ(caps.UsagePage, 0x8C);
    EXPECT_EQ(caps.InputReportByteLength, 64);
    EXPECT_EQ(caps.OutputReportByteLength, 64);
    EXPECT_EQ(caps.FeatureReportByteLength, 64);
    p.HidClose(probe);

    const Handle dev = p.HidOpen(L"/dev/hidraw0", true);
    ASSERT_NE(dev, kInvalidHandle) << p.LastError();
    EXPECT_EQ(p.HidOpen(L"/dev/hidraw0", true), kInvalidHandle); // no sharing
    EXPECT_EQ(p.LastError(), 32u);
    const Handle beside = p.HidOpen(L"/dev/hidraw0", false); // probing still works
    EXPECT_NE(beside, kInvalidHandle);
    p.HidClose(beside);
    EXPECT_TRUE(p.HidSetNumInputBuffers(dev, 512));

    // Output report: the command frame, CR included, arrives byte for byte.
    Bytes out(64, 0);
    const char cmd[] = "\xFD\x0D\x16M\rCOMPID?.";
    std::memcpy(out.data(), cmd, sizeof cmd - 1);
    uint32_t written = 0;
    EXPECT_EQ(p.HidWrite(dev, out.data(), 64, 5000, &written), WaitResult::Signalled);
    EXPECT_EQ(written, 64u);
    EXPECT_EQ(FarRead("/dev/hidraw0", 64), out);
    EXPECT_TRUE(p.HidFlush(dev));

    uint8_t in[64];
    EXPECT_EQ(p.HidRead(dev, in, sizeof in, 30), WaitResult::Timeout);
    const Bytes report = Report(0x02, 64);
    FarWrite("/dev/hidraw0", report);
    ASSERT_EQ(p.HidRead(dev, in, sizeof in, 2000), WaitResult::Signalled);
    EXPECT_EQ(Bytes(in, in + 64), report);

    // Purge drops what is queued.
    FarWrite("/dev/hidraw0", report);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p.HidPurge(dev, plat::kPurgeAll));
    EXPECT_EQ(p.HidRead(dev, in, sizeof in, 30), WaitResult::Timeout);

    Bytes feature(64, 0);
    feature[0] = 0xFE;
    feature[1] = 0x01;
    EXPECT_TRUE(p.HidSetFeature(dev, feature.data(), 64));
    EXPECT_EQ(scanner_.LastFeature(), feature);

    p.HidClose(dev);
    EXPECT_EQ(p.HidRead(dev, in, sizeof in, 0), WaitResult::Failed);
    EXPECT_EQ(p.LastError(), 6u);
    const Handle again = p.HidOpen(L"/dev/hidraw0", true); // released with the close
    EXPECT_NE(again, kInvalidHandle);
    p.HidClose(again);
}

TEST_F(UmockdevHid, UnnumberedReportsGetAZeroIdByte) {
    auto& p = Native();
    const Handle dev = p.HidOpen(L"/dev/hidraw1", true);
    ASSERT_NE(dev, kInvalidHandle) << p.LastError();
    plat::HidCaps caps;
    ASSERT_TRUE(p.HidGetCaps(dev, &caps));
    EXPECT_EQ(caps.InputReportByteLength, 9);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    FarWrite("/dev/hidraw1", data);
    uint8_t in[9] = {0xAA};
    ASSERT_EQ(p.HidRead(dev, in, sizeof in, 2000), WaitResult::Signalled);
    EXPECT_EQ(Bytes(in, in + 9), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    p.HidClose(dev);
}

TEST_F(UmockdevHid, RemovalReachesTheWatcher) {
    auto& p = Native();
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    auto watcher = p.WatchHidRemovals(L"/dev/hidraw0", &failed);
    ASSERT_NE(watcher, nullptr) << p.LastError();
    const Handle dev = p.HidOpen(L"/dev/hidraw0", true);
    ASSERT_NE(dev, kInvalidHandle);
    EXPECT_EQ(watcher->Pump(20), 0);

    // Another device comes and goes: one removal, and our device still answers.
    umockdev_testbed_uevent(testbed_, "/sys/devices/virtual/hidraw/hidraw1", "add");
    umockdev_testbed_uevent(testbed_, "/sys/devices/virtual/hidraw/hidraw1", "remove");
    int removals = 0;
    for (int i = 0; i < 100 && removals == 0; ++i)
        removals += watcher->Pump(20);
    EXPECT_EQ(removals, 1);
    uint16_t vid = 0, pid = 0;
    EXPECT_TRUE(p.HidGetAttributes(dev, &vid, &pid));

    scanner_.Unplug();
    umockdev_testbed_uevent(testbed_, "/sys/devices/virtual/hidraw/hidraw0", "remove");
    removals = 0;
    for (int i = 0; i < 100 && removals == 0; ++i)
        removals += watcher->Pump(20);
    EXPECT_EQ(removals, 1);
    EXPECT_FALSE(p.HidGetAttributes(dev, &vid, &pid));
    EXPECT_EQ(p.LastError(), 1167u);

    bool destroyed = false;
    EXPECT_EQ(watcher->Close(&destroyed), plat::MonitorStage::Ok);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(watcher->Pump(0), 0);
    p.HidClose(dev);
}

} // namespace
