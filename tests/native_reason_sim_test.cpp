// The native reason of a platform failure in the log: one line right after each message that
// gives a platform error code, at that message's level, when the platform knows a reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "link/hid_monitor.h"
#include "link/serial.h"
#include "link/usb.h"
#include "log/log.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "support/context_calls.h"
#include "support/hid_scenario.h"

namespace {

using Lines = std::vector<std::string>;

void Capture(void* sink, const wchar_t* format, va_list args) {
    const std::wstring line = FormatWideV(format, args);
    static_cast<Lines*>(sink)->push_back(NarrowUtf8(line));
}

class NativeReasonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log.m_sink = &lines;
        log.m_writer = &Capture;
        log.m_levelMask = 0xFF;
        plat::SetCurrent(&world);
        serial.Use(plat::Services(world));
        usb.Use(plat::Services(world));
    }
    void TearDown() override {
        serial.ClosePort();
        usb.CloseUSBPort();
        plat::SetCurrent(nullptr);
    }
    bool OpenSerial() {
        FlashSerialSettings s{};
        Serial::InitFlashPortSettings(&s);
        return serial.OpenPort(L"/dev/ttyUSB0", s, &log);
    }

    Lines lines;
    Log log;
    sim::SimPlatform world;
    sim::SerialScanner port{sim::ScannerConfig{}};
    sim::HidScanner hid{sim::ScannerConfig{}};
    Serial serial;
    Usb usb;
};

TEST_F(NativeReasonTest, FollowsEachFailedStepOfTheSerialOpen) {
    struct Case {
        bool sim::SerialOptions::*knob;
        uint32_t code;
        const char* reason;
        const char* message;
    } cases[] = {
        {&sim::SerialOptions::failOpen, 2, "open /dev/ttyUSB0: No such file or directory",
         "Serial -- OpenPort: CreateFile error, value = 2.\n"},
        {&sim::SerialOptions::failSetTimeouts, 5, "the port refused its time-outs",
         "Serial -- OpenPort: SetCommTimeouts error, value = 5.\n"},
        {&sim::SerialOptions::failSetupComm, 87, "queues of that size are not taken",
         "Serial -- OpenPort: SetupComm dwInQueue and dwOutQueue error, value = 87.\n"},
        {&sim::SerialOptions::failSetState, 31, "tcsetattr /dev/ttyUSB0: Input/output error",
         "Serial -- OpenPort: SetCommState, value = 31.\n"},
    };
    sim::SerialOptions options;
    world.AttachSerial(L"/dev/ttyUSB0", port, options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim::SerialOptions& o = world.SerialOptionsOf(L"/dev/ttyUSB0");
        o.*c.knob = true;
        o.errorCode = c.code;
        o.failReason = c.reason;
        lines.clear();
        EXPECT_FALSE(OpenSerial());
        o.*c.knob = false;
        EXPECT_EQ(lines, (Lines{c.message, std::string("  reason: ") + c.reason + "\n"}));
    }
}

TEST_F(NativeReasonTest, FollowsTheFailedLineChange) {
    world.AttachSerial(L"/dev/ttyUSB0", port);
    ASSERT_TRUE(OpenSerial());
    sim::SerialOptions& o = world.SerialOptionsOf(L"/dev/ttyUSB0");
    o.failSetState = true;
    o.failReason = "tcsetattr /dev/ttyUSB0: Input/output error";
    FlashDcb dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    EXPECT_FALSE(serial.ChangeDcbSettings(dcb, &log));
    EXPECT_EQ(lines, (Lines{"Serial -- ChangeDcbSettings: SetCommState DCB  settings error, value = 31. \n",
                            "  reason: tcsetattr /dev/ttyUSB0: Input/output error\n"}));
}

TEST_F(NativeReasonTest, FollowsTheFailedExclusiveHidOpen) {
    sim::HidOptions options;
    options.heldByOtherProgram = true;
    options.failReason = "flock /dev/hidraw3: Resource temporarily unavailable";
    world.AttachHid(L"/dev/hidraw3", hid, options);
    EXPECT_FALSE(usb.OpenUSBPort(L"/dev/hidraw3", &log));
    EXPECT_EQ(lines, (Lines{"close share open handle after GetDeviceCapabilities.\n",
                            "USB: Can not exclusive create device handle, error = 32\n",
                            "  reason: flock /dev/hidraw3: Resource temporarily unavailable\n",
                            "USB -- OpenUSBPort: PrepareForOverlappedTransfer failed.\n"}));
}

// Text that is not ASCII reaches the log as the same characters.
TEST_F(NativeReasonTest, KeepsTheTextOfAnyLanguage) {
    sim::SerialOptions options;
    options.failOpen = true;
    options.errorCode = 2;
    options.failReason = "open /dev/ttyUSB0: Fichier ou r\xC3\xA9pertoire inexistant";
    world.AttachSerial(L"/dev/ttyUSB0", port, options);
    EXPECT_FALSE(OpenSerial());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "  reason: open /dev/ttyUSB0: Fichier ou r\xC3\xA9pertoire inexistant\n");
}

TEST_F(NativeReasonTest, IsLeftOutWhenThePlatformKnowsNone) {
    sim::SerialOptions options;
    options.failOpen = true;
    options.errorCode = 2;
    world.AttachSerial(L"/dev/ttyUSB0", port, options);
    EXPECT_FALSE(OpenSerial());
    EXPECT_EQ(lines, (Lines{"Serial -- OpenPort: CreateFile error, value = 2.\n"}));
}

TEST_F(NativeReasonTest, IsWrittenAtTheLevelOfItsMessageOnly) {
    sim::SerialOptions options;
    options.failOpen = true;
    options.failReason = "open /dev/ttyUSB0: No such file or directory";
    world.AttachSerial(L"/dev/ttyUSB0", port, options);
    log.m_levelMask = LOG_INFO | LOG_DETAIL;
    EXPECT_FALSE(OpenSerial());
    EXPECT_EQ(lines, Lines{});
}

// After a message that leaves its line open, the reason still stands on a line of its own.
TEST(LogNativeReasonTest, EndsAnOpenLineFirst) {
    Lines lines;
    Log log;
    log.m_sink = &lines;
    log.m_writer = &Capture;
    log.m_levelMask = 0xFF;
    const plat::NativeError reason{EIO, "poll /dev/ttyUSB0: Input/output error"};
    LogNativeReason(&log, LOG_ALWAYS, reason, ReasonAfter::OpenLine);
    LogNativeReason(&log, LOG_ALWAYS, reason);
    EXPECT_EQ(lines, (Lines{"\n  reason: poll /dev/ttyUSB0: Input/output error\n",
                            "  reason: poll /dev/ttyUSB0: Input/output error\n"}));
}

// The monitor thread takes the reason with the code, before anything else it does could set
// another; its lines go to the debugger output.
class MonitorReasonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world.AttachHid(L"/dev/hidraw3", hid);
        plat::SetCurrent(&world);
        ctx = std::make_unique<CFlashContext>();
        ctx->Use(plat::Services(world));
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 3), 0);
        ctx->settings.m_portName = static_cast<wchar_t*>(std::calloc(16, sizeof(wchar_t)));
        std::wcscpy(ctx->settings.m_portName, L"/dev/hidraw3");
        ASSERT_TRUE(ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw3", ctx->flash.m_log));
    }
    void TearDown() override {
        EndHidMonitor(ctx.get());
        ctx->flash.m_usb.CloseUSBPort();
        ctx.reset();
        plat::SetCurrent(nullptr);
    }
    // The debugger lines from the first that contains `text` on.
    Lines From(const std::string& text) {
        Lines out;
        for (const auto& l : world.DebugLines()) {
            const std::string line = NarrowUtf8(l);
            if (out.empty() && line.find(text) == std::string::npos) continue;
            out.push_back(line);
        }
        return out;
    }

    sim::SimPlatform world;
    sim::HidScanner hid{sim::ScannerConfig{}};
    std::unique_ptr<CFlashContext> ctx;
};

TEST_F(MonitorReasonTest, FollowsTheFailedRegistration) {
    world.watcherFaults.failOpen = plat::MonitorStage::RegisterNotification;
    world.watcherFaults.failReason = "bind NETLINK_KOBJECT_UEVENT: Operation not permitted";
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    EndHidMonitor(ctx.get());
    const Lines lines = From("RegisterDeviceNotification Failed");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RegisterDeviceNotification Failed with err = 1400\n");
    EXPECT_EQ(lines[1], "  reason: bind NETLINK_KOBJECT_UEVENT: Operation not permitted\n");
}

TEST_F(MonitorReasonTest, FollowsTheFailedTeardown) {
    world.watcherFaults.failClose = plat::MonitorStage::UnregisterClass;
    world.watcherFaults.failReason = "the class still has a window";
    ASSERT_TRUE(StartHidMonitor(ctx.get()));
    // The scanner leaves the bus: the monitor sees it and takes its window down.
    const std::vector<uint8_t> reset = hid_scenario::CommandReport("RESET_.");
    ASSERT_EQ(ctx->flash.m_usb.WriteUSBPort(reset.data(), 13), 64u);
    world.AdvanceClock(hid.Model().Config().reportGapMs + 10);
    for (int i = 0; i < 5000 && From("UnregisterClass Failed").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Lines lines = From("UnregisterClass Failed");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "UnregisterClass Failed with err = 1400\n");
    EXPECT_EQ(lines[1], "  reason: the class still has a window\n");
}

} // namespace
