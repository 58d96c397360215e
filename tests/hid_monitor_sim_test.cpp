// The HID device monitor on the sim platform: a context with an open link, the monitor thread
// started and ended as the reboot loop does it, removals delivered by the sim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "link/hid_monitor.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "support/context_calls.h"
#include "support/hid_scenario.h"

namespace {

const std::wstring kPath = L"/dev/hidraw3";
// The error number the sim gives for a failed watcher step; the expected failure lines are built
// with it.
constexpr uint32_t kSimError = 1400;

// calloc clears one element more than the text needs, so the copy is terminated although only the
// text itself is copied.
wchar_t* HeapCopy(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(copy, text.c_str(), text.size());
    return copy;
}

// Waits, in real time and briefly, for the monitor thread to get somewhere.
template <typename F> bool Eventually(F done) {
    // Polls once per millisecond, up to 5000 times, so a monitor that never gets there fails the
    // test after about five seconds or a little more instead of hanging it.
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more after the last wait. The condition therefore runs repeatedly and must not
    // change anything.
    return done();
}

class HidMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world.AttachHid(kPath, device);
        plat::SetCurrent(&world);
        ctx = std::make_unique<CFlashContext>();
        ctx->Use(plat::Services(world));
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 3), 0);
        ctx->settings.m_portName = HeapCopy(kPath);
        ASSERT_TRUE(ctx->flash.m_usb.OpenUSBPort(kPath.c_str(), ctx->flash.m_log));
    }
    void TearDown() override {
        EndHidMonitor(ctx.get());
        ctx->flash.m_usb.CloseUSBPort();
        EXPECT_EQ(world.WatchersOpen(), 0);
        ctx.reset();
        plat::SetCurrent(nullptr);
    }

    // The scanner leaves the bus: a reset, then the clock moved past it. The sim hands the
    // removal to the monitor and waits until it has been dealt with.
    void ScannerLeaves() {
        const std::vector<uint8_t> reset = hid_scenario::CommandReport("RESET_.");
        ASSERT_EQ(ctx->flash.m_usb.WriteUSBPort(reset.data(), 13), 64u);
        world.AdvanceClock(device.Model().Config().reportGapMs + 10);
    }

    // Returns a copy of all debug lines so far, narrowed so they can be compared with plain
    // strings.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& l : world.DebugLines())
            out.push_back(hid_scenario::Narrow(l));
        return out;
    }
    bool Logged(const std::string& text) {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Event messages (after the thread id and time) in order.
    std::vector<std::string> Events() {
        // Takes what follows the second double blank and drops the line feed: "7  12  ABC\n" has
        // that blank at 5 and length 11, so 3 characters from position 7 give "ABC". Plain lines
        // without two such separators are skipped. A double blank inside a message does no harm,
        // as only the first two count.
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            const size_t a = l.find("  ");
            // When the first separator is missing, npos is passed on; adding 2 to it would wrap
            // round and start a search near the beginning.
            const size_t b = a == std::string::npos ? a : l.find("  ", a + 2);
            if (b != std::string::npos && !l.empty() && l.back() == '\n')
                out.push_back(l.substr(b + 2, l.size() - b - 3));
        }
        return out;
    }

    sim::SimPlatform world;
    sim::HidScanner device{sim::ScannerConfig{}};
    std::unique_ptr<CFlashContext> ctx;
};

TEST_F(HidMonitorTest, AnotherDeviceLeavingIsProbedAndIgnored) {
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    world.PostHidRemoval();
    world.PostHidRemoval();
    EXPECT_FALSE(Logged("Our Device Disconnected"));
    EXPECT_EQ(world.WatchersOpen(), 1);
    EXPECT_NE(ctx->flash.m_usb.Device(), plat::kInvalidHandle);

    // Ended from outside: no exit steps, the link untouched, the class kept.
    EndHidMonitor(ctx.get());
    EXPECT_EQ(ctx->m_hidMonitor.Thread(), plat::kInvalidHandle);
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"HidThreadProc: ENTER", "WinProcCallback Retrieved MyPrivateParams",
                                        "HID Monitor Thread Terminated"}));
    EXPECT_NE(ctx->flash.m_usb.Device(), plat::kInvalidHandle);
    EXPECT_TRUE(world.ClassRegistered(kPath));
}

TEST_F(HidMonitorTest, ScannerLeavingEndsTheMonitorAndClosesTheLink) {
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    ScannerLeaves();
    ASSERT_TRUE(Eventually([&] { return ctx->flash.m_usb.Device() == plat::kInvalidHandle; }));
    EndHidMonitor(ctx.get());
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"HidThreadProc: ENTER", "WinProcCallback Retrieved MyPrivateParams",
                                        "Our Device Disconnected", "Destroyed HID Monitor Window",
                                        "HidThreadProc: EXIT", "HID Monitor Thread Terminated"}));
    EXPECT_EQ(world.OpenHandles(kPath), 0);
    EXPECT_FALSE(world.ClassRegistered(kPath));
}

TEST_F(HidMonitorTest, AClosedLinkFailsTheProbeAtTheNextRemoval) {
    ctx->flash.m_usb.CloseUSBPort();
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    world.PostHidRemoval();
    ASSERT_TRUE(Eventually([&] { return Logged("HidThreadProc: EXIT"); }));
    EndHidMonitor(ctx.get());
    EXPECT_TRUE(Logged("Our Device Disconnected"));
}

TEST_F(HidMonitorTest, TheWindowClassIsKeptAfterAnOutsideEndAndRegisteredAnewAfterAnExit) {
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    EndHidMonitor(ctx.get());
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    EXPECT_EQ(world.ClassRegistrations(), 1); // found registered
    ScannerLeaves();
    ASSERT_TRUE(Eventually([&] { return ctx->flash.m_usb.Device() == plat::kInvalidHandle; }));
    EndHidMonitor(ctx.get());
    EXPECT_FALSE(world.ClassRegistered(kPath));

    world.AdvanceClock(device.Model().Config().rebootDelayMs + 10);
    ASSERT_TRUE(ctx->flash.m_usb.OpenUSBPort(kPath.c_str(), ctx->flash.m_log));
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    EXPECT_EQ(world.ClassRegistrations(), 2);
}

TEST_F(HidMonitorTest, ThreadThatCannotBeStarted) {
    world.failStartThread = true;
    EXPECT_FALSE(StartHidMonitor(ctx.get()));
    EXPECT_EQ(ctx->m_hidMonitor.Thread(), plat::kInvalidHandle);
    EndHidMonitor(ctx.get());
    EXPECT_TRUE(Events().empty());
}

// One failing step of the watcher and what it leaves in the log. An empty line means that no plain
// line is checked.
struct StageCase {
    plat::MonitorStage stage;
    std::vector<std::string> events; // after "HidThreadProc: ENTER"
    std::string line;                // a plain level-4 line
};

// The stage that fails names the case.
std::string StageCaseName(const ::testing::TestParamInfo<StageCase>& info) {
    switch (info.param.stage) {
    case plat::MonitorStage::Ok:
        return "Ok";
    case plat::MonitorStage::RegisterClass:
        return "RegisterClass";
    case plat::MonitorStage::ClassInstance:
        return "ClassInstance";
    case plat::MonitorStage::CreateWindow:
        return "CreateWindow";
    case plat::MonitorStage::RegisterNotification:
        return "RegisterNotification";
    case plat::MonitorStage::UnregisterNotification:
        return "UnregisterNotification";
    case plat::MonitorStage::DestroyWindow:
        return "DestroyWindow";
    case plat::MonitorStage::UnregisterClass:
        return "UnregisterClass";
    }
    return "Stage" + std::to_string(static_cast<int>(info.param.stage));
}

class HidMonitorSetupFailure : public HidMonitorTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(HidMonitorSetupFailure, EndsTheThreadWithItsMessage) {
    const StageCase& c = GetParam();
    world.watcherFaults.failOpen = c.stage;
    ASSERT_TRUE(StartHidMonitor(ctx.get())); // returns once the thread has given up
    EndHidMonitor(ctx.get());
    std::vector<std::string> expected{"HidThreadProc: ENTER"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back("HID Monitor Thread Terminated");
    EXPECT_EQ(Events(), expected);
    if (!c.line.empty()) {
        const auto lines = Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
    EXPECT_NE(ctx->flash.m_usb.Device(), plat::kInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HidMonitorSetupFailure,
    ::testing::Values(StageCase{plat::MonitorStage::RegisterClass, {"RegisterClassEx Failed with err"}, ""},
                      StageCase{plat::MonitorStage::ClassInstance,
                                {"wndClass.hInstance is invalid.  CreateWindowEx was not invoked"},
                                ""},
                      StageCase{plat::MonitorStage::CreateWindow, {"CreateWindowEx Failed with err"}, ""},
                      StageCase{plat::MonitorStage::RegisterNotification,
                                {"WinProcCallback Retrieved MyPrivateParams"},
                                "RegisterDeviceNotification Failed with err = " + std::to_string(kSimError) +
                                    "\n"}),
    StageCaseName);

class HidMonitorTeardownFailure : public HidMonitorTest, public ::testing::WithParamInterface<StageCase> {};

// A teardown step that fails ends the thread there: no exit line, the link left open.
TEST_P(HidMonitorTeardownFailure, LeavesTheLinkOpen) {
    const StageCase& c = GetParam();
    world.watcherFaults.failClose = c.stage;
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    ScannerLeaves();
    ASSERT_TRUE(Eventually([&] { return Logged(c.line); })) << c.line;
    EndHidMonitor(ctx.get());
    std::vector<std::string> expected{"HidThreadProc: ENTER", "WinProcCallback Retrieved MyPrivateParams",
                                      "Our Device Disconnected"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back("HID Monitor Thread Terminated");
    EXPECT_EQ(Events(), expected);
    EXPECT_NE(ctx->flash.m_usb.Device(), plat::kInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HidMonitorTeardownFailure,
    ::testing::Values(StageCase{plat::MonitorStage::UnregisterNotification,
                                {},
                                "UnregisterDeviceNotification Failed with err = " +
                                    std::to_string(kSimError) + "\n"},
                      StageCase{plat::MonitorStage::DestroyWindow,
                                {},
                                "UnregisterClass Failed with err = " + std::to_string(kSimError) + "\n"},
                      StageCase{plat::MonitorStage::UnregisterClass,
                                {"Destroyed HID Monitor Window"},
                                "UnregisterClass Failed with err = " + std::to_string(kSimError) + "\n"}),
    StageCaseName);

} // namespace
