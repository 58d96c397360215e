// The serial link against a scripted port on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "api/context.h"
#include "dialogue/handshake.h"
#include "link/channel.h"
#include "link/qorb.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "support/context_calls.h"
#include "support/scripted_serial_platform.h"

namespace {

using Calls = std::vector<std::string>;

class SerialLinkTest : public ::testing::Test {
  protected:
    testsupport::ScriptedSerialPlatform platform;
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "serial_link_test.log"};
    Serial& link() { return tool.ctx->flash.m_serial; }

    FlashSerialSettings FlashSettings() {
        FlashSerialSettings s{};
        Serial::InitFlashPortSettings(&s);
        return s;
    }
    bool Open() { return link().OpenPort(L"COM7", FlashSettings(), tool.ctx->flash.m_log); }
    bool Logged(const std::string& line) { return tool.LogText().find(line) != std::string::npos; }
};

TEST(InitFlashPortSettingsTest, WritesTheFlashTimeValuesAndKeepsTheRest) {
    FlashSerialSettings zero{};
    Serial::InitFlashPortSettings(&zero);
    EXPECT_EQ(zero.dcb.DCBlength, 28u);
    EXPECT_EQ(zero.dcb.BaudRate, 115200u);
    // In the Win32 DCB these bits are binary mode (0x1), DTR enabled (0x10) and RTS enabled
    // (0x1000).
    EXPECT_EQ(zero.dcb.flags, 0x00001011u);
    EXPECT_EQ(zero.dcb.ByteSize, 8);
    EXPECT_EQ(zero.dcb.Parity, 0);
    EXPECT_EQ(zero.dcb.StopBits, 0);
    // With this interval and zero total timeouts, a Win32 read returns at once with whatever has
    // arrived. Waiting for input is therefore up to the link and not to the driver.
    EXPECT_EQ(zero.timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(zero.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(zero.dwInQueue, 25600u);
    EXPECT_EQ(zero.dwOutQueue, 8192u);

    // A host-like record: only the listed fields change; the DTR/RTS upper bits are cleared.
    FlashSerialSettings host{};
    host.dcb.BaudRate = 9600;
    host.dcb.flags = 0xFFFFFFFFu;
    host.dcb.XonLim = 77;
    host.dcb.EofChar = 0x1A;
    host.timeouts.ReadTotalTimeoutConstant = 900;
    host.timeouts.WriteTotalTimeoutConstant = 800;
    Serial::InitFlashPortSettings(&host);
    EXPECT_EQ(host.dcb.BaudRate, 115200u);
    // DTR control is the two-bit field at bits 4 and 5, RTS control the one at bits 12 and 13.
    // Both go from 3 to 1, which clears 0x20 and 0x2000: 0xFFFFFFFF becomes 0xFFFFDFDF, with the
    // other flags untouched.
    EXPECT_EQ(host.dcb.flags, 0xFFFFDFDFu);
    EXPECT_EQ(host.dcb.XonLim, 77);
    EXPECT_EQ(host.dcb.EofChar, 0x1A);
    EXPECT_EQ(host.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(host.timeouts.WriteTotalTimeoutConstant, 0u);
}

TEST_F(SerialLinkTest, OpenConfiguresInTheFixedOrder) {
    ASSERT_TRUE(Open());
    EXPECT_TRUE(link().bOpen);
    // The whole list is compared, so an extra, missing or moved platform call fails the test. The
    // line settings go in last, after the timeouts and the queues.
    EXPECT_EQ(platform.calls, (Calls{"open", "timeouts", "sleep:0", "setup", "sleep:0", "state"}));
    EXPECT_EQ(platform.lastDcb.BaudRate, 115200u);
    EXPECT_EQ(platform.lastDcb.flags, 0x1011u);
    EXPECT_EQ(platform.lastTimeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(platform.inQueue, 25600u);
    EXPECT_EQ(platform.outQueue, 8192u);
}

TEST_F(SerialLinkTest, OpenFailuresLeaveTheLinkClosed) {
    struct Case {
        // A pointer to the platform's switch that makes one step fail, so that one loop can serve
        // the four steps.
        bool testsupport::ScriptedSerialPlatform::*knob;
        const char* message;
        // A failed open has no handle to release. From the timeouts on, each failure must also
        // purge and close. 15 is the four Win32 purge flags 1, 2, 4 and 8 together: both
        // directions aborted and cleared.
        Calls calls;
    } cases[] = {
        {&testsupport::ScriptedSerialPlatform::failOpen,
         "Serial -- OpenPort: CreateFile error, value = 31.\n",
         {"open"}},
        {&testsupport::ScriptedSerialPlatform::failTimeouts,
         "Serial -- OpenPort: SetCommTimeouts error, value = 31.\n",
         {"open", "timeouts", "purge:15", "close"}},
        {&testsupport::ScriptedSerialPlatform::failSetup,
         "Serial -- OpenPort: SetupComm dwInQueue and dwOutQueue error, value = 31.\n",
         {"open", "timeouts", "sleep:0", "setup", "purge:15", "close"}},
        {&testsupport::ScriptedSerialPlatform::failSetState,
         "Serial -- OpenPort: SetCommState, value = 31.\n",
         {"open", "timeouts", "sleep:0", "setup", "sleep:0", "state", "purge:15", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        platform.calls.clear();
        platform.*c.knob = true;
        EXPECT_FALSE(Open());
        // Switched off again so that the next case gets as far as its own step.
        platform.*c.knob = false;
        EXPECT_FALSE(link().bOpen);
        // The cases share one link, and a handle left here would make the next Open() fail as
        // already initialized instead of at its own step.
        EXPECT_EQ(link().hPort, plat::kInvalidHandle);
        EXPECT_EQ(platform.openHandles, 0);
        EXPECT_EQ(platform.calls, c.calls);
        EXPECT_TRUE(Logged(c.message));
    }
}

TEST_F(SerialLinkTest, OpenWhileOpenIsRefusedAndTheHandleKeepsWorking) {
    ASSERT_TRUE(Open());
    const plat::Handle first = link().hPort;
    EXPECT_FALSE(Open());
    EXPECT_TRUE(Logged("Serial -- OpenPort: the handle has already been initialized.\n"));
    // The refusal must not run the cleanup of a failed open, which would close the handle in use.
    // The write below proves that it still works.
    EXPECT_EQ(link().hPort, first);
    EXPECT_EQ(link().WritePort("ab", 2), 2u);
    EXPECT_EQ(platform.Written(), "ab");
}

TEST_F(SerialLinkTest, CloseTwiceIsHarmless) {
    ASSERT_TRUE(Open());
    platform.calls.clear();
    link().ClosePort();
    link().ClosePort();
    // One purge and one close for two calls: the second finds the link closed and does not reach
    // the platform.
    EXPECT_EQ(platform.calls, (Calls{"purge:15", "close"}));
    EXPECT_FALSE(link().bOpen);
    EXPECT_EQ(platform.openHandles, 0);
}

TEST_F(SerialLinkTest, ChangeDcbSettings) {
    FlashDcb host{};
    host.DCBlength = 28;
    host.BaudRate = 9600;
    host.ByteSize = 7;
    EXPECT_FALSE(link().ChangeDcbSettings(host, tool.ctx->flash.m_log)); // closed: no message
    EXPECT_FALSE(Logged("ChangeDcbSettings"));

    ASSERT_TRUE(Open());
    const uint32_t before = platform.Elapsed();
    EXPECT_TRUE(link().ChangeDcbSettings(host, tool.ctx->flash.m_log));
    EXPECT_EQ(platform.Elapsed() - before, 200u);
    EXPECT_EQ(std::memcmp(&platform.lastDcb, &host, sizeof host), 0); // the whole record, zeros too

    platform.failGetState = true;
    EXPECT_FALSE(link().ChangeDcbSettings(host, tool.ctx->flash.m_log));
    EXPECT_TRUE(Logged("Serial -- ChangeDcbSettings: GetCommState error.\n"));
    platform.failGetState = false;
    platform.failSetState = true;
    EXPECT_FALSE(link().ChangeDcbSettings(host, tool.ctx->flash.m_log));
    EXPECT_TRUE(Logged("Serial -- ChangeDcbSettings: SetCommState DCB  settings error, value = 31. \n"));
}

TEST_F(SerialLinkTest, Writes) {
    EXPECT_EQ(link().WritePort("ab", 2), 0u); // closed
    ASSERT_TRUE(Open());
    // The platform now takes at most 3 bytes per call, so 6 bytes need a second call for the rest.
    platform.writeLimit = 3;
    EXPECT_EQ(link().WritePort("abcdef", 6), 6u); // a short write goes on with the rest
    EXPECT_EQ(platform.Written(), "abcdef");
    // Zero lifts the limit; it does not mean that no bytes are taken.
    platform.writeLimit = 0;

    platform.writes.clear();
    // The paced write has a signed length, and zero or less writes nothing and returns 0.
    EXPECT_EQ(link().WritePortPaced("x", 0), 0);
    EXPECT_EQ(link().WritePortPaced("x", -1), 0);
    EXPECT_TRUE(platform.writes.empty());

    const uint32_t before = platform.Elapsed();
    EXPECT_EQ(link().WritePortPaced("0123456789", 10), 10);
    EXPECT_EQ(platform.writes.size(), 10u);
    EXPECT_EQ(platform.Written(), "0123456789");
    // Ten bytes go out in ten separate writes at 10 ms each, which makes 100 ms.
    EXPECT_EQ(platform.Elapsed() - before, 100u);

    platform.failWrites = true;
    // A failed paced write returns 0, not the number of bytes that got through.
    EXPECT_EQ(link().WritePortPaced("ab", 2), 0);
}

TEST_F(SerialLinkTest, DrainOnSilentAndClosedPorts) {
    platform.pollStepMs = 0; // only the drain's own pauses move the clock
    link().DrainInput();     // closed: at once
    EXPECT_EQ(platform.Elapsed(), 0u);
    ASSERT_TRUE(Open());
    const uint32_t before = platform.Elapsed();
    link().DrainInput();
    // An open but silent port is drained for 600 ms, the length of silence that ends a drain.
    EXPECT_EQ(platform.Elapsed() - before, 600u);
}

TEST_F(SerialLinkTest, DrainRestartsTheCountOnEveryByte) {
    platform.pollStepMs = 0;
    ASSERT_TRUE(Open());
    platform.Feed(0, "abc");
    platform.Feed(300, "d");
    link().DrainInput();
    EXPECT_EQ(platform.Pending(), 0u);
    EXPECT_EQ(platform.bytesTaken, 4u);
    // The "d" at 300 ms arrives before the first 600 ms of silence are over and restarts the
    // count, so the drain ends at 900 and not at 600.
    EXPECT_EQ(platform.Elapsed(), 300u + 600u);
}

// A device that never falls silent: the drain gives up after its time limit, or after its
// byte budget when the bytes outrun the clock.
TEST_F(SerialLinkTest, DrainIsBounded) {
    ASSERT_TRUE(Open());
    platform.Stream('z', 0, 0);
    // Each read now costs 1 ms, so the clock reaches the 10 second limit while bytes keep coming.
    // The upper check leaves 2 ms for the read under way at that moment.
    platform.readCostMs = 1;
    link().DrainInput();
    EXPECT_GE(platform.Elapsed(), 10000u);
    EXPECT_LE(platform.Elapsed(), 10002u);

    // With reads that cost no time the clock cannot end the drain, so the byte budget must: 256 *
    // 1024 = 262144 bytes. The count restarts from zero because the first drain also added to it.
    platform.readCostMs = 0;
    platform.bytesTaken = 0;
    link().DrainInput();
    EXPECT_EQ(platform.bytesTaken, 256u * 1024u);
}

// The handshake byte and the ping, whose answer is read for 50 ms and dropped.
TEST_F(SerialLinkTest, HandshakeAndPing) {
    // On a closed port neither call writes anything, and the failure shows only in the log.
    SendHandshakeAck(tool.ctx);
    PingDevice(tool.ctx);
    EXPECT_TRUE(platform.writes.empty());
    EXPECT_TRUE(Logged("send handshaking to device failure\n"));
    EXPECT_TRUE(Logged("ping device failure\n"));

    ASSERT_TRUE(Open());
    // The log already holds the two failure lines from above, so the search for "failure" at the
    // end covers only the text added after this point.
    const std::string before = tool.LogText();
    platform.Reply(std::string(1, '\x16') + "C\r", "pong");
    SendHandshakeAck(tool.ctx);
    const uint32_t start = platform.Elapsed();
    PingDevice(tool.ctx);
    // The literal is split because C is a hex digit: written in one piece, the escape would take
    // it in and no longer mean the byte 0x16.
    EXPECT_EQ(platform.writes, (Calls{"\x06", "\x16"
                                              "C\r"}));
    EXPECT_EQ(platform.Pending(), 0u);
    // The answer is there early, yet the ping listens for its full 50 ms and takes "pong" out of
    // the input, so that no later read mistakes it for its own answer.
    EXPECT_GT(platform.Elapsed() - start, 50u);
    EXPECT_LE(platform.Elapsed() - start, 52u);
    const std::string added = tool.LogText().substr(before.size());
    EXPECT_NE(added.find("Send prepare handshaking with ACK.\n"), std::string::npos);
    EXPECT_EQ(added.find("failure"), std::string::npos);
}

// The serial channel: command frames, the handshake signal, replies through the QORB reader
// (the buffer cleared after the count), and the drain that purges first.
TEST_F(SerialLinkTest, ChannelCommandsRepliesAndDrains) {
    SerialChannel channel(link(), tool.ctx->flash.m_log);
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_FALSE(channel.SendCommand("COMPID?."));
    ASSERT_TRUE(Open());
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_TRUE(channel.Policy().handshakeBeforeRead);
    EXPECT_FALSE(channel.Policy().drainAfterExchange);

    platform.Reply(std::string("\x16M\r") + "COMPID?.", "ID\x06.");
    EXPECT_TRUE(channel.SendCommand("COMPID?."));
    EXPECT_TRUE(channel.Handshake());
    EXPECT_EQ(platform.writes, (Calls{std::string("\x16M\r") + "COMPID?.", "\x06\x11"}));
    uint8_t reply[kReplyBufferSize];
    std::memset(reply, 0xEE, sizeof reply);
    ASSERT_EQ(channel.ReadReply(reply, sizeof reply, 500), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), "ID\x06.");
    EXPECT_TRUE(std::all_of(reply + 4, reply + sizeof reply, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(channel.ReplyRoom(), kReplyBufferSize);
    EXPECT_EQ(channel.ReplyData(200), 200u);

    // A partial write is no command sent.
    platform.writeLimit = 4;
    platform.failWriteAt = platform.writeCount + 1;
    EXPECT_FALSE(channel.SendCommand("RESET_."));
    platform.writeLimit = 0;

    // What has arrived is purged before the quiet reads; a byte that comes later is read.
    platform.calls.clear();
    platform.Feed(platform.Elapsed(), "old");
    platform.Feed(platform.Elapsed() + 50, "new");
    channel.DrainReads(100, 64);
    EXPECT_EQ(platform.calls.front(), "purge:8"); // the input only
    EXPECT_EQ(platform.Pending(), 0u);
}

// A device that stops reading holds a write only as long as the write's bound, and an armed
// cancel ends the write or the wait within a second; reads serve bytes handed back first.
class StalledLine : public ::testing::Test {
  protected:
    StalledLine() : device(Config()) {
        world.AttachSerial(L"COM3", device);
        Serial::InitFlashPortSettings(&settings);
        link.Use(plat::Services(world));
    }
    static sim::ScannerConfig Config() {
        sim::ScannerConfig cfg;
        cfg.faults.stopReadingAfter = 100;
        return cfg;
    }
    sim::SimPlatform world;
    sim::SerialScanner device;
    sim::ScopedPlatform use{world};
    FlashSerialSettings settings{};
    Serial link;
    volatile int32_t cancel = 0;
};

TEST_F(StalledLine, WriteEndsAtItsBoundWithTheCountTaken) {
    ASSERT_TRUE(link.OpenPort(L"COM3", settings, nullptr));
    // The first write uses up the 100 bytes. The write of a single byte must then return 0, since
    // the count taken has to be below the length.
    for (uint32_t length : {1029u, 1u, 131077u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes(length, 0x5A);
        const uint32_t before = world.Elapsed();
        const uint32_t taken = link.WritePort(bytes.data(), length);
        const uint32_t spent = world.Elapsed() - before;
        EXPECT_LT(taken, length);
        EXPECT_GE(spent, Serial::WriteBoundMs(length));
        // The write looks at the clock in slices, so it may pass its bound by one slice at most.
        EXPECT_LE(spent, Serial::WriteBoundMs(length) + Serial::kCancelSliceMs);
    }
    EXPECT_EQ(device.HostBytes().size(), 100u);
    // The bound allows the line time at 115200 baud four times over, plus two seconds.
    EXPECT_EQ(Serial::WriteBoundMs(0), 2000u);
    // A byte takes 10 bits on the line with its start and stop bit, so 131077 bytes need 11378.2
    // ms at 115200 baud, counted as 11379. Four times that plus 2000 gives 47516 ms.
    EXPECT_EQ(Serial::WriteBoundMs(131077), 2000u + 4 * 11379);
}

TEST_F(StalledLine, ArmedCancelEndsWritesWaitsAndSleepsWithinASecond) {
    ASSERT_TRUE(link.OpenPort(L"COM3", settings, nullptr));
    SerialCancelScope armed(link, &cancel);
    // A block this long has a write bound of 47516 ms, so a return about 3 seconds in can only
    // come from the cancel.
    std::vector<uint8_t> block(131077, 0x5A);
    uint8_t cell = 0;
    const struct {
        const char* name;
        std::function<void()> run;
    } steps[] = {
        {"write", [&] { link.WritePort(block.data(), uint32_t(block.size())); }},
        {"read", [&] { link.ReadDirect(&cell, 1, 60000); }},
        {"sleep", [&] { EXPECT_FALSE(link.SleepCancellable(60000)); }},
        {"paced write", [&] { EXPECT_EQ(link.WritePortPaced(block.data(), 1000), 0); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The flag stays raised after a step, and the next one would otherwise end before its wait
        // began.
        cancel = 0;
        const uint32_t at = world.Elapsed() + 3000;
        world.RaiseAt(at, &cancel);
        step.run();
        EXPECT_TRUE(link.Cancelled());
        // A step that gave up before the flag was raised would have ended for another reason, so
        // the lower limit matters as much as the upper one.
        EXPECT_GE(world.Elapsed(), at);
        EXPECT_LE(world.Elapsed(), at + 1000);
    }
    link.DisarmCancel();
    EXPECT_FALSE(link.Cancelled()); // the flag counts only while armed
}

TEST_F(StalledLine, BytesHandedBackAreReadFirstAndPurgedWithTheInput) {
    ASSERT_TRUE(link.OpenPort(L"COM3", settings, nullptr));
    const uint8_t back[] = {1, 2, 3};
    link.Unread(back, 3);
    uint8_t got[2] = {};
    ASSERT_TRUE(link.ReadDirect(got, 2));
    EXPECT_EQ(link.dwBytesRead, 2u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
    // One handed-back byte, the 3, is still waiting here. The purge has to drop it along with the
    // port's own input.
    link.PurgeInput();
    // A read without data still returns true; dwBytesRead is what tells an empty read from a full
    // one.
    ASSERT_TRUE(link.ReadDirect(got, 1));
    EXPECT_EQ(link.dwBytesRead, 0u);
}

} // namespace
