// A whole HID flash through the exported interface with the posix backend, against the HID
// scanner model behind hidraw nodes that umockdev presents. The test carries the reports
// between the node's stream and the model in real time, removes the node when the model
// reboots and adds a new one when it is back. Runs under umockdev-wrapper (see umockdev.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "plovant03/plovant03.h"
#include "umockdev_hid_fake.h"

namespace {

using umockdev_hid::Bytes;
using umockdev_hid::FakeHidraw;

constexpr uint32_t kCompatId = 1;
constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kReportSize = 64;
// Far beyond a healthy run; past it the test cancels the flash instead of hanging.
constexpr auto kFlashBound = std::chrono::seconds(60);

sim::ScannerConfig CordedScanner() {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordedScanner;
    c.flashType = 3;
    c.compatId = kCompatId;
    // Storing outlasts the start of the monitor, which must see the device leave.
    c.storeDelayMs = 500;
    c.rebootDelayMs = 300;
    return c;
}

Bytes Feature(uint8_t value) {
    Bytes r(kReportSize, 0);
    r[0] = 0xFE;
    r[1] = value;
    return r;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts appear in the log in this order (others may lie between).
testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
        const size_t found = log.find(t, at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing or out of order: \"" << t << "\" in\n" << log;
        at = found + t.size();
    }
    return testing::AssertionSuccess();
}

class UmockdevHidFlash : public testing::Test {
  protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
        device_.inputReportId = 0x02; // as the descriptor declares
        ASSERT_NO_FATAL_FAILURE(Plug());
    }

    void TearDown() override {
        if (tool_) DestroyFlashTool(tool_);
        for (UMockdevIoctlBase* h : handlers_)
            g_object_unref(h);
        if (testbed_) g_object_unref(testbed_);
        testbed_ = nullptr;
        for (const auto& path : files_)
            std::remove(path.c_str());
    }

    uint32_t Now() const {
        using namespace std::chrono;
        return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
    }

    // A new node for the device: hidraw0 at first, hidraw1 after its reboot, and so on.
    void Plug() {
        node_ = "hidraw" + std::to_string(nodes_++);
        fakes_.push_back(std::make_unique<FakeHidraw>(umockdev_hid::kScannerDescriptor, 0x0C2E, 0x0B61));
        fakes_.back()->onFeature = [this](const Bytes& report) {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            device_.SetFeature(report.data(), report.size(), Now());
        };
        UMockdevIoctlBase* handler = umockdev_hid::AddHidrawNode(testbed_, node_, fakes_.back().get());
        ASSERT_NE(handler, nullptr);
        handlers_.push_back(handler);
        far_ = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + node_).c_str());
        ASSERT_GE(far_, 0);
        fromHost_.clear();
        umockdev_testbed_uevent(testbed_, umockdev_hid::SysPath(node_).c_str(), "add");
        std::lock_guard<std::mutex> lock(pathMutex_);
        const std::string dev = "/dev/" + node_;
        devicePath_.assign(dev.begin(), dev.end());
    }

    // The device left the bus: its node answers no more ioctls, udev reports the removal,
    // and the node is gone.
    void Unplug() {
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            devicePath_.clear();
        }
        fakes_.back()->Unplug();
        const std::string sys = umockdev_hid::SysPath(node_);
        umockdev_testbed_uevent(testbed_, sys.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, sys.c_str());
        far_ = -1;
        fromHost_.clear();
    }

    // One step of the device side: output reports from the node to the model, the model's
    // input reports back over the node, and the model's departure and return on the bus.
    void Pump() {
        int waitMs = 5;
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            const uint32_t now = Now();
            if (auto next = device_.NextEventTime(now))
                waitMs = std::clamp(static_cast<int>(static_cast<int32_t>(*next - now)), 0, waitMs);
        }
        if (far_ >= 0) {
            pollfd p{far_, POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                const ssize_t r = read(far_, buf, sizeof buf);
                if (r > 0) fromHost_.insert(fromHost_.end(), buf, buf + r);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }

        std::vector<Bytes> toHost;
        bool online = false;
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            size_t used = 0;
            for (; fromHost_.size() - used >= kReportSize; used += kReportSize)
                device_.WriteOutputReport(fromHost_.data() + used, kReportSize, Now());
            fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<std::ptrdiff_t>(used));
            const uint32_t now = Now();
            Bytes report;
            while (device_.TakeInputReport(now, &report))
                toHost.push_back(report);
            online = device_.Online(now);
        }
        if (far_ >= 0 && online) {
            for (const Bytes& r : toHost) {
                ASSERT_EQ(write(far_, r.data(), r.size()), static_cast<ssize_t>(r.size()));
            }
        }
        if (online != online_) {
            online_ = online;
            if (online)
                Plug();
            else
                Unplug();
        }
    }

    // The host's assist callback: the node the device is on now; 1 while it is away.
    static int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
        auto* self = reinterpret_cast<UmockdevHidFlash*>(context);
        ++self->assistCalls_;
        std::lock_guard<std::mutex> lock(self->pathMutex_);
        const std::wstring& path = self->devicePath_;
        if (request != 1 || path.empty() || path.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return 0;
    }

    std::string TempFile(const std::string& suffix) {
        files_.push_back(testing::TempDir() + "umockdev_hid_flash_" + std::to_string(getpid()) + suffix);
        return files_.back();
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::unique_ptr<FakeHidraw>> fakes_;
    std::vector<std::string> files_;
    CFlashTool* tool_ = nullptr;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

    // The device side; the model is also reached from umockdev's thread (feature reports).
    std::mutex deviceMutex_;
    sim::HidScanner device_{CordedScanner()};
    // Touched by the pumping thread only.
    std::string node_;
    int nodes_ = 0;
    int far_ = -1;
    bool online_ = true;
    Bytes fromHost_;

    // What the assist callback reports, read on the flash thread.
    std::mutex pathMutex_;
    std::wstring devicePath_;
    std::atomic<int> assistCalls_{0};
};

TEST_F(UmockdevHidFlash, WholeFlashFollowsTheScannerToItsNewNode) {
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    const std::string firmwarePath = TempFile(".moc");
    ASSERT_TRUE(sim::WriteBytesToFile(firmwarePath, file));
    const std::string logPath = TempFile(".log");
    const std::wstring logName(logPath.begin(), logPath.end());
    std::wstring portName;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        portName = devicePath_;
    }
    ASSERT_EQ(portName, L"/dev/hidraw0");

    tool_ = CreateFlashTool();
    ASSERT_NE(tool_, nullptr);
    FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
    ASSERT_EQ(tool_->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
    int32_t type = FLASH_INTERFACE_USB_HID;
    ASSERT_EQ(tool_->SetSetting(CFS_INTERFACE, &type, sizeof type), CUR_SUCCESS);
    ASSERT_EQ(tool_->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(portName.c_str()),
                                static_cast<int32_t>(portName.size())),
              CUR_SUCCESS);
    // Kept by the tool while it lives.
    FlashDllAssistSettings assist{&OnAssist, reinterpret_cast<intptr_t>(this), 1};
    ASSERT_EQ(tool_->SetSetting(CFS_DLLASSIST_SETTINGS, &assist, sizeof assist), CUR_SUCCESS);

    const std::wstring firmware(firmwarePath.begin(), firmwarePath.end());
    std::atomic<bool> finished{false};
    int32_t result = -1;
    std::thread flash([&] {
        result = tool_->FlashScanner(0, firmware.c_str());
        finished = true;
    });
    const auto bound = std::chrono::steady_clock::now() + kFlashBound;
    bool cancelled = false;
    while (!finished) {
        Pump();
        if (HasFatalFailure() || (!cancelled && std::chrono::steady_clock::now() > bound)) {
            int32_t cancel = 1;
            tool_->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
            cancelled = true;
        }
    }
    flash.join();
    DestroyFlashTool(tool_);
    tool_ = nullptr;
    ASSERT_FALSE(cancelled) << "the flash did not end in time";

    EXPECT_EQ(result, CUR_SUCCESS);
    const std::string text = ReadFile(logPath);
    std::lock_guard<std::mutex> lock(deviceMutex_);
    const sim::ScannerModel& model = device_.Model();
    ASSERT_EQ(model.Images().size(), 1u) << model.TraceText();
    EXPECT_EQ(model.Images()[0].target, -1);
    EXPECT_TRUE(model.Images()[0].bytes == file) << "the stored image differs from the file";
    EXPECT_TRUE(model.Errors().empty()) << model.TraceText();
    EXPECT_EQ(model.Reboots(), 1u);
    EXPECT_EQ(model.Generation(), 1u);

    // FE 01 on the new node right after the reopen, FE 00 as the flash's last act.
    std::vector<Bytes> features;
    for (const auto& f : device_.FeatureReports())
        features.push_back(f.raw);
    EXPECT_EQ(features, (std::vector<Bytes>{Feature(1), Feature(0)}));
    ASSERT_EQ(fakes_.size(), 2u);
    EXPECT_TRUE(fakes_.front()->LastFeature().empty()); // none reached the old node
    EXPECT_EQ(fakes_.back()->LastFeature(), Feature(0));
    const auto commands = device_.CommandReports();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "COMPID*.");
    EXPECT_GE(assistCalls_.load(), 1);

    EXPECT_TRUE(InOrder(text, {"VELTRAN Transmission Successfull", "Entering USB Reboot Loop",
                               "HidThreadProc: ENTER", "Our Device Disconnected", "HidThreadProc: EXIT",
                               "Scanner Dettached", "Corded Scanner. Reboot Loop Done",
                               "HID Monitor Thread Terminated", "Corded Device is Ready to Communicate",
                               "Device Port Name is /dev/hidraw1", "FlashScanner result: 0."}));
}

} // namespace
