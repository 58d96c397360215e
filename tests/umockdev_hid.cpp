// The posix HID backend against hidraw nodes that umockdev presents: the test answers the
// hidraw ioctls, carries reports over the node's stream and sends the udev events. Runs under
// umockdev-wrapper (see umockdev.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "umockdev_hid_fake.h"

namespace {

using plat::Handle;
using plat::kInvalidHandle;
using plat::Native;
using plat::WaitResult;
using umockdev_hid::Bytes;
using umockdev_hid::FakeHidraw;
using umockdev_hid::kPlainDescriptor;
using umockdev_hid::kScannerDescriptor;

// A keyboard collection (report id 1) before the scanner's on one node.
Bytes KeyboardThenScanner() {
    Bytes d = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75,
               0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
    d.insert(d.end(), kScannerDescriptor.begin(), kScannerDescriptor.end());
    return d;
}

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
        UMockdevIoctlBase* handler = umockdev_hid::AddHidrawNode(testbed_, name, fake);
        ASSERT_NE(handler, nullptr);
        handlers_.push_back(handler);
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
    // Added by the tests that use them; they outlive the handlers, as the two above.
    FakeHidraw composite_{KeyboardThenScanner(), 0x0C2E, 0x0B61};
    FakeHidraw mouse_{
        {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0xC0},
        0x046D,
        0xC077};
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

// A removal watcher polls the open nodes from its own thread; a node closed meanwhile is
// free for the next exclusive open at once.
TEST_F(UmockdevHid, AClosedNodeIsFreeWhileAWatcherStillHoldsIt) {
    auto& p = Native();
    const Handle first = p.HidOpen(L"/dev/hidraw0", true);
    ASSERT_NE(first, kInvalidHandle) << p.LastError();
    const auto polled = plat::posix::OpenHidNodes(); // as a watcher holds them during its poll
    ASSERT_EQ(polled.size(), 1u);
    p.HidClose(first);
    const Handle again = p.HidOpen(L"/dev/hidraw0", true);
    EXPECT_NE(again, kInvalidHandle) << p.LastError();
    p.HidClose(again);
}

// The caps describe the scanner's collection wherever it stands on the node; a node without
// one answers a Usage that is not 2, also when its own collection has Usage 2 on another page.
TEST_F(UmockdevHid, CapsDescribeTheScannersCollection) {
    Add("hidraw2", &composite_);
    Add("hidraw3", &mouse_);
    struct Case {
        const wchar_t* node;
        uint16_t usage, page, input, output, feature;
    };
    for (const Case& c :
         {Case{L"/dev/hidraw2", 2, 0x8C, 64, 64, 64}, Case{L"/dev/hidraw3", 0, 0x01, 5, 0, 0}}) {
        auto& p = Native();
        const Handle h = p.HidOpen(c.node, false);
        ASSERT_NE(h, kInvalidHandle) << p.LastError();
        plat::HidCaps caps;
        ASSERT_TRUE(p.HidGetCaps(h, &caps));
        EXPECT_EQ(caps.Usage, c.usage);
        EXPECT_EQ(caps.UsagePage, c.page);
        EXPECT_EQ(caps.InputReportByteLength, c.input);
        EXPECT_EQ(caps.OutputReportByteLength, c.output);
        EXPECT_EQ(caps.FeatureReportByteLength, c.feature);
        p.HidClose(h);
    }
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

// Through udevd's group of the uevent socket and through the kernel's own, which works
// without udevd; the backend takes one by whether udevd runs.
class UmockdevHidRemovals : public UmockdevHid, public testing::WithParamInterface<bool> {};

TEST_P(UmockdevHidRemovals, RemovalReachesTheWatcher) {
    auto& p = Native();
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    auto watcher = plat::posix::MakeRemovalWatcher(GetParam(), &failed);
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

INSTANTIATE_TEST_SUITE_P(Groups, UmockdevHidRemovals, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "udevd" : "kernel"; });

// No uevent at all: devtmpfs drops the departed device's node, and that is seen; other
// names in /dev are not HID devices.
TEST_F(UmockdevHid, ANodeLeavingDevIsARemovalWithoutAnyUevent) {
    auto& p = Native();
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    auto watcher = p.WatchHidRemovals(L"/dev/hidraw0", &failed);
    ASSERT_NE(watcher, nullptr) << p.LastError();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string dev = std::string(root) + "/dev/";
    g_free(root);
    FILE* other = std::fopen((dev + "ttyS9").c_str(), "w");
    ASSERT_NE(other, nullptr);
    std::fclose(other);
    ASSERT_EQ(unlink((dev + "ttyS9").c_str()), 0);
    EXPECT_EQ(watcher->Pump(50), 0);

    ASSERT_EQ(unlink((dev + "hidraw1").c_str()), 0);
    int removals = 0;
    for (int i = 0; i < 100 && removals == 0; ++i)
        removals += watcher->Pump(20);
    EXPECT_EQ(removals, 1);
}

} // namespace
