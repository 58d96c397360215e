// Links, channels, the HID device monitor and the log run on the services they are given: an
// unbound link refuses to open whatever platform is in force, a bound one reaches only its own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "api/context.h"
#include "link/channel.h"
#include "link/hid_monitor.h"
#include "link/serial.h"
#include "link/unbound_clock.h"
#include "link/usb.h"
#include "log/log.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"

namespace {

const std::wstring kPort = L"COM3";
const std::wstring kHidPath = L"/dev/hidraw3";

void Capture(void* sink, const wchar_t* format, va_list args) {
    static_cast<std::vector<std::string>*>(sink)->push_back(NarrowUtf8(FormatWideV(format, args)));
}

FlashSerialSettings FlashSettings() {
    FlashSerialSettings s{};
    Serial::InitFlashPortSettings(&s);
    return s;
}

// A world with a serial and a HID scanner, installed as the platform in force, so that a link
// that fetched the platform in force instead of its own services would find the devices.
class LinkBinding : public ::testing::Test {
  protected:
    LinkBinding() {
        world.AttachSerial(kPort, serialDevice);
        world.AttachHid(kHidPath, hidDevice);
        log.m_sink = &lines;
        log.m_writer = &Capture;
        log.m_levelMask = 0xFF;
    }
    sim::SimPlatform world;
    sim::SerialScanner serialDevice{sim::ScannerConfig{}};
    sim::HidScanner hidDevice{sim::ScannerConfig{}};
    sim::ScopedPlatform installed{world};
    std::vector<std::string> lines;
    Log log;
};

TEST_F(LinkBinding, AnUnboundLinkRefusesToOpenAndAsksNothingOfThePlatform) {
    Serial serial;
    EXPECT_FALSE(serial.Bound());
    EXPECT_FALSE(serial.OpenPort(kPort.c_str(), FlashSettings(), &log));
    EXPECT_EQ(serial.hPort, plat::kInvalidHandle);
    EXPECT_FALSE(serial.bOpen);

    Usb usb;
    EXPECT_FALSE(usb.Bound());
    EXPECT_FALSE(usb.OpenUSBPort(kHidPath.c_str(), &log));
    EXPECT_EQ(usb.Device(), plat::kInvalidHandle);
    EXPECT_FALSE(usb.ProbeDevice());

    EXPECT_EQ(lines,
              (std::vector<std::string>{"Serial -- OpenPort: the link has no serial ports to open.\n",
                                        "USB -- OpenUSBPort: the link has no HID devices to open.\n"}));
    EXPECT_TRUE(world.SerialHistory(kPort).empty());
    EXPECT_TRUE(world.HidHistory(kHidPath).empty());
}

// The channels of an unbound session: closed, sending nothing, their waits on the unbound clock,
// which moves only by its own sleeps (a wait ends without blocking and without the platform).
TEST_F(LinkBinding, TheChannelsOfAnUnboundSessionSendNothingAndWaitOnTheUnboundClock) {
    FlashSession session;
    EXPECT_FALSE(session.Bound());
    for (Channel* channel :
         {static_cast<Channel*>(&session.m_serialChannel), static_cast<Channel*>(&session.m_hidChannel)}) {
        EXPECT_EQ(&channel->Clock(), &UnboundClock());
        EXPECT_FALSE(channel->IsOpen());
        EXPECT_FALSE(channel->SendCommand("COMPID?."));
        const uint32_t before = channel->Clock().TickCount();
        EXPECT_TRUE(channel->SleepCancellable(300000));
        EXPECT_GE(channel->Clock().TickCount() - before, 300000u);
    }
    EXPECT_EQ(world.Elapsed(), 0u);
    EXPECT_TRUE(world.SerialHistory(kPort).empty());
    EXPECT_TRUE(world.HidHistory(kHidPath).empty());
}

// Bound, a session's links and channels reach the world they were given, not the platform in
// force.
TEST(SessionBinding, TheLinksReachTheServicesTheSessionWasGiven) {
    sim::SimPlatform world;
    sim::SerialScanner serialDevice{sim::ScannerConfig{}};
    sim::HidScanner hidDevice{sim::ScannerConfig{}};
    world.AttachSerial(kPort, serialDevice);
    world.AttachHid(kHidPath, hidDevice);
    sim::SimPlatform elsewhere; // in force, and without the devices
    sim::ScopedPlatform installed{elsewhere};

    FlashSession session;
    session.Use(plat::Services(world));
    ASSERT_TRUE(session.Bound());
    EXPECT_EQ(&session.Services().clock, static_cast<plat::Clock*>(&world));
    EXPECT_EQ(&session.m_serialChannel.Clock(), static_cast<plat::Clock*>(&world));
    EXPECT_EQ(&session.m_hidChannel.Clock(), static_cast<plat::Clock*>(&world));

    ASSERT_TRUE(session.m_serial.OpenPort(kPort.c_str(), FlashSettings(), nullptr));
    EXPECT_TRUE(session.m_serialChannel.IsOpen());
    EXPECT_EQ(world.OpenHandles(kPort), 1);
    ASSERT_TRUE(session.m_usb.OpenUSBPort(kHidPath.c_str(), nullptr));
    EXPECT_TRUE(session.m_hidChannel.IsOpen());
    EXPECT_EQ(world.OpenHandles(kHidPath), 1);

    const uint32_t before = world.Elapsed();
    EXPECT_TRUE(session.m_serialChannel.SleepCancellable(1000));
    EXPECT_EQ(world.Elapsed() - before, 1000u);
    EXPECT_EQ(elsewhere.Elapsed(), 0u);

    session.m_serial.ClosePort();
    session.m_usb.CloseUSBPort();
    EXPECT_EQ(world.OpenHandles(kPort), 0);
    EXPECT_EQ(world.OpenHandles(kHidPath), 0);
}

// The monitor starts no thread until it is bound; bound, its thread is the world's.
TEST_F(LinkBinding, TheMonitorStartsOnlyOnceBound) {
    CFlashContext ctx;
    EXPECT_FALSE(ctx.m_hidMonitor.Start(kHidPath.c_str()));
    EXPECT_FALSE(ctx.m_hidMonitor.Watching());
    EXPECT_EQ(ctx.m_hidMonitor.Thread(), plat::kInvalidHandle);
    EXPECT_EQ(ctx.m_hidMonitor.Run(kHidPath.c_str()), 0u);

    ctx.Use(plat::Services(world));
    ASSERT_TRUE(ctx.flash.m_usb.OpenUSBPort(kHidPath.c_str(), nullptr));
    ASSERT_TRUE(ctx.m_hidMonitor.Start(kHidPath.c_str()));
    EXPECT_TRUE(ctx.m_hidMonitor.Watching());
    ctx.m_hidMonitor.End();
    ctx.flash.m_usb.CloseUSBPort();
}

// The log takes its clock and host UI from the services it is opened on; before that it has no
// clock and writes no event line.
TEST(LogBinding, EventLinesAndTheDebuggerAreThoseOfTheServicesTheLogWasOpenedOn) {
    sim::SimPlatform world;
    sim::SimPlatform elsewhere; // in force
    sim::ScopedPlatform installed{elsewhere};

    Log log;
    std::vector<std::string> captured;
    log.m_sink = &captured;
    log.m_writer = &Capture;
    log.m_levelMask = 0xFF;
    EXPECT_EQ(log.m_clock, nullptr);
    LogEvent(&log, L"not yet");
    EXPECT_TRUE(captured.empty());

    Log opened;
    const LogLevelMasks masks{LOG_ERROR, LOG_ERROR | LOG_INFO, 0xFF};
    ASSERT_EQ(LogOpen(opened, plat::Services(world), FLASH_LOG_DEBUGGER, nullptr, 1, masks), LogOpened::Open);
    EXPECT_EQ(opened.m_clock, static_cast<plat::Clock*>(&world));
    world.Sleep(3723042); // 01:02:03.042 after the world's start time
    LogEvent(&opened, L"Device Port Name is COM3");
    const plat::LocalTime t = world.Now();
    const std::wstring expected =
        std::to_wstring(world.ThreadId()) + L"  " +
        FormatWide(L"%02d:%02d:%02d:%03d", t.hour, t.minute, t.second, t.millisecond) +
        L"  Device Port Name is COM3\n";
    EXPECT_EQ(world.DebugLines(), std::vector<std::wstring>{expected});
    EXPECT_TRUE(elsewhere.DebugLines().empty());
}

} // namespace
