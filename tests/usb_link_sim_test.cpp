// The USB HID link on the sim platform: the open sequence, reports in and out, and the
// separation of the monitor's close from a read in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "link/channel.h"
#include "link/qorb.h"
#include "link/usb.h"
#include "log/log.h"
#include "support/hid_scenario.h"
#include "transfer/veltran.h"

namespace {

// The refusal rows below spell this path out again as literals, so a change here has to be made
// there too.
const std::wstring kPath = L"/dev/hidraw3";
using hid_scenario::CommandReport;

// Serves as the log's writer. SetUp puts the address of lines in m_sink, and the cast holds only
// while the two are set as a pair. Text is formatted wide and then narrowed so that tests can
// compare plain strings.
void Capture(void* sink, const wchar_t* format, va_list args) {
    static_cast<std::vector<std::string>*>(sink)->push_back(hid_scenario::Narrow(FormatWideV(format, args)));
}

class UsbLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log.m_sink = &lines;
        log.m_writer = &Capture;
        log.m_levelMask = 0xFF;
        usb.Use(plat::Services(world));
    }
    void Attach(uint16_t inputLength = 64, uint32_t reportData = 59) {
        options.caps.InputReportByteLength = inputLength;
        device = std::make_unique<sim::HidScanner>(sim::ScannerConfig{});
        device->inputReportLength = inputLength;
        device->reportData = reportData;
        world.AttachHid(kPath, *device, options);
        plat::SetCurrent(&world);
    }
    void TearDown() override {
        usb.CloseUSBPort();
        if (device) {
            EXPECT_EQ(world.OpenHandles(kPath), 0);
        }
        plat::SetCurrent(nullptr);
    }
    bool Open() { return usb.OpenUSBPort(kPath.c_str(), &log); }
    void Ask(const std::string& command) {
        const auto report = CommandReport(command);
        ASSERT_EQ(usb.WriteUSBPort(report.data(), static_cast<uint32_t>(command.size() + 5)), 64u);
    }
    std::vector<sim::HidCall::Kind> Kinds() {
        std::vector<sim::HidCall::Kind> out;
        for (const auto& c : world.HidHistory(kPath))
            out.push_back(c.kind);
        return out;
    }
    std::vector<std::pair<uint32_t, bool>> InputBufferCalls() {
        std::vector<std::pair<uint32_t, bool>> out;
        for (const auto& c : world.HidHistory(kPath))
            if (c.kind == sim::HidCall::SetNumInputBuffers) out.emplace_back(c.a, c.ok);
        return out;
    }
    size_t Count(const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Members are destroyed in reverse order: usb goes first, while the log, the world and the
    // device it worked with still exist.
    std::vector<std::string> lines;
    Log log;
    sim::HidOptions options;
    hid_scenario::HidWorld world;
    std::unique_ptr<sim::HidScanner> device;
    Usb usb;
};

TEST_F(UsbLinkTest, OpenProbesSharedThenOpensExclusively) {
    Attach();
    // With the mask narrowed to this level, the line about the shared handle must be the only one
    // a good open writes.
    log.m_levelMask = LOG_INFO;
    ASSERT_TRUE(Open());
    EXPECT_TRUE(usb.bOpen);
    EXPECT_NE(usb.Device(), plat::kInvalidHandle);
    EXPECT_EQ(usb.caps.Usage, 2);
    using K = sim::HidCall;
    EXPECT_EQ(Kinds(), (std::vector<K::Kind>{K::OpenProbe, K::Close, K::OpenExclusive, K::SetNumInputBuffers,
                                             K::SetNumInputBuffers}));
    EXPECT_EQ(InputBufferCalls(), (std::vector<std::pair<uint32_t, bool>>{{512, true}, {512, true}}));
    EXPECT_EQ(lines, std::vector<std::string>{"close share open handle after GetDeviceCapabilities.\n"});
}

// One way an open can fail. The lines are the complete log expected, in order, so an extra message
// fails the row as well.
struct Refusal {
    const char* name;
    void (*setup)(sim::HidOptions&);
    const wchar_t* path;
    std::vector<std::string> lines;
};

class UsbLinkRefusal : public UsbLinkTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UsbLinkRefusal, LeavesTheLinkClosed) {
    const Refusal& r = GetParam();
    // Must run before Attach, which is where the options are handed to the world.
    r.setup(options);
    Attach();
    EXPECT_FALSE(usb.OpenUSBPort(r.path, &log));
    EXPECT_FALSE(usb.bOpen);
    EXPECT_EQ(usb.Device(), plat::kInvalidHandle);
    EXPECT_EQ(world.OpenHandles(kPath), 0);
    EXPECT_EQ(lines, r.lines);
}

// The rows follow how far the open gets. An unknown path fails without a message, then come the
// attributes and the usage check. The last row passes both, so the shared handle is already closed
// and logged when the exclusive open is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbLinkRefusal,
    ::testing::Values(Refusal{"NoSuchDevice", [](sim::HidOptions&) {}, L"/dev/hidraw9", {}},
                      Refusal{"NoAttributes",
                              [](sim::HidOptions& o) { o.failAttributes = true; },
                              L"/dev/hidraw3",
                              {"USB -- OpenUSBPort: Could not get HID Attributes.\n"}},
                      Refusal{"UsageNot2",
                              [](sim::HidOptions& o) { o.caps.Usage = 3; },
                              L"/dev/hidraw3",
                              {"USB -- OpenUSBPort: USAAGEID does not match.\n"}},
                      Refusal{"HeldByAnotherProgram",
                              [](sim::HidOptions& o) { o.heldByOtherProgram = true; },
                              L"/dev/hidraw3",
                              {"close share open handle after GetDeviceCapabilities.\n",
                               "USB: Can not exclusive create device handle, error = 32\n",
                               "USB -- OpenUSBPort: PrepareForOverlappedTransfer failed.\n"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The count is set twice per open and each setting falls back on its own, which gives four calls:
// 512, 200, 512, 200. The message about the fallback is still expected only once.
TEST_F(UsbLinkTest, InputBufferCountsFallBackTo200ThenToTheDefault) {
    options.failNumInputBuffers512 = true;
    Attach();
    ASSERT_TRUE(Open());
    EXPECT_EQ(InputBufferCalls(),
              (std::vector<std::pair<uint32_t, bool>>{{512, false}, {200, true}, {512, false}, {200, true}}));
    EXPECT_EQ(Count("USB -- OpenUSBPort: Win2K Platform, SetBuf Count 512 failed, trying 200.\n"), 1u);
    EXPECT_EQ(Count("USB -- OpenUSBPort: SetBuf Count 200 failed assuming defaults work.\n"), 0u);
    usb.CloseUSBPort();

    // With 200 refused too, the open must still succeed on the default count. Clearing the lines
    // keeps the first open's message out of the counts.
    world.HidOptionsOf(kPath).failNumInputBuffers200 = true;
    lines.clear();
    ASSERT_TRUE(Open());
    EXPECT_EQ(Count("USB -- OpenUSBPort: Win2K Platform, SetBuf Count 512 failed, trying 200.\n"), 1u);
    EXPECT_EQ(Count("USB -- OpenUSBPort: SetBuf Count 200 failed assuming defaults work.\n"), 1u);
}

TEST_F(UsbLinkTest, ReadOnASilentDeviceTimesOutAndTheNextReadWorks) {
    Attach();
    ASSERT_TRUE(Open());
    uint8_t data[64];
    const uint32_t before = world.Elapsed();
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 0u);
    // This is the world's virtual clock, so the timeout can be checked to the exact millisecond.
    EXPECT_EQ(world.Elapsed() - before, 500u);
    Ask("COMPID?.");
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 9u);
    // Seven characters, the ACK byte 06 and the full stop make 9. The full stop is no hex digit,
    // so it ends the escape.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 9), "COMPID1\x06.");
    EXPECT_TRUE(lines.size() == 1u); // the open's own line only
}

// The data bytes from report offset 5 on, then five zeros; never more than the caller's room.
TEST_F(UsbLinkTest, CountByteThreeGivesThreeAndTheWholeReport) {
    Attach();
    // Overwrites the count byte at offset 1. The reply has 9 bytes, so a result of 3 shows that
    // the count comes from this byte while the copy does not depend on it.
    world.rewriteReport = [](uint8_t* report, uint32_t) { report[1] = 3; };
    ASSERT_TRUE(Open());
    Ask("COMPID?.");
    uint8_t data[80];
    // The AA filler shows which bytes were left alone: the read fills 64 and the last 16 must keep
    // it.
    std::memset(data, 0xAA, sizeof data);
    ASSERT_EQ(usb.ReadUSBPort(data, &log, 500), 3u);
    std::vector<uint8_t> expected(64, 0);
    const std::string reply = "COMPID1\x06.";
    std::copy(reply.begin(), reply.end(), expected.begin());
    EXPECT_EQ(std::vector<uint8_t>(data, data + 64), expected);
    EXPECT_EQ(std::vector<uint8_t>(data + 64, data + 80), std::vector<uint8_t>(16, 0xAA));
}

// The expected count is the smallest of the count byte, the data bytes and the capacity. The
// expected copy is limited by the report, the buffer's end and the capacity, and can exceed the
// count because of the zeros after the data.
struct Oversized {
    uint16_t inputLength;
    uint32_t reportData;
    uint8_t countByte;
    size_t capacity;
    uint32_t expectedCount;
    size_t expectedCopied;
};

class UsbLinkOversized : public UsbLinkTest, public ::testing::WithParamInterface<Oversized> {};

// A count over the data present, or a report longer than 256 bytes, sends no caller past
// what it was given.
TEST_P(UsbLinkOversized, CountAndCopyAreBoundedByTheData) {
    const Oversized& c = GetParam();
    Attach(c.inputLength, c.reportData);
    const uint8_t countByte = c.countByte;
    world.rewriteReport = [countByte](uint8_t* report, uint32_t) { report[1] = countByte; };
    ASSERT_TRUE(Open());
    Ask("COMPID?.");
    // The 16 bytes past the capacity are a guard area; they are compared below and must still hold
    // AA.
    std::vector<uint8_t> data(c.capacity + 16, 0xAA);
    EXPECT_EQ(usb.ReadUSBPort(data.data(), &log, 500, c.capacity), c.expectedCount);
    // The report's data (the 9-byte reply, zeros after it) up to the copy's end, nothing beyond.
    std::vector<uint8_t> expected(data.size(), 0xAA);
    // With nothing copied, even the bytes within the capacity must stay AA. Other rows copy at
    // least 64, so the 9-byte reply fits.
    if (c.expectedCopied) {
        std::fill_n(expected.begin(), c.expectedCopied, uint8_t(0));
        const std::string reply = "COMPID1\x06.";
        std::copy(reply.begin(), reply.end(), expected.begin());
    }
    EXPECT_EQ(data, expected);
}

const Oversized kOversized[] = {
    // 59 data bytes.
    {.inputLength = 64,
     .reportData = 59,
     .countByte = 200,
     .capacity = 64,
     .expectedCount = 59,
     .expectedCopied = 64},
    // Room beyond the report.
    {.inputLength = 64,
     .reportData = 59,
     .countByte = 200,
     .capacity = 260,
     .expectedCount = 59,
     .expectedCopied = 64},
    // 251 data, buffer's end.
    {.inputLength = 256,
     .reportData = 251,
     .countByte = 255,
     .capacity = 260,
     .expectedCount = 251,
     .expectedCopied = 251},
    // The caller's room.
    {.inputLength = 256,
     .reportData = 251,
     .countByte = 255,
     .capacity = 64,
     .expectedCount = 64,
     .expectedCopied = 64},
    // Longer than the buffer.
    {.inputLength = 300,
     .reportData = 251,
     .countByte = 255,
     .capacity = 260,
     .expectedCount = 0,
     .expectedCopied = 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsbLinkOversized, ::testing::ValuesIn(kOversized),
                         [](const ::testing::TestParamInfo<Oversized>& info) {
                             return "Report" + std::to_string(info.param.inputLength) + "_Count" +
                                    std::to_string(info.param.countByte) + "_Room" +
                                    std::to_string(info.param.capacity);
                         });

TEST_F(UsbLinkTest, ReportLongerThanTheBufferIsNotRead) {
    Attach(300, 251);
    ASSERT_TRUE(Open());
    // The request itself still goes out in full; only the read refuses, and it logs the default
    // case where a plain timeout logs nothing.
    Ask("COMPID?.");
    uint8_t data[64];
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 0u);
    EXPECT_EQ(Count("Default case.\n "), 1u);
}

TEST_F(UsbLinkTest, AFailedWaitIsTheDefaultCase) {
    Attach();
    ASSERT_TRUE(Open());
    Ask("RESET_.");
    uint8_t data[64] = {};
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 8u); // "RESET_" ACK "."
    world.AdvanceClock(1000);                        // and the device has left
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 0u);
    EXPECT_EQ(Count("Default case.\n "), 1u);
}

TEST_F(UsbLinkTest, WritesTakeNBytesAndAlwaysSendTheFullReport) {
    Attach();
    // Large enough for the 265-byte write below to stay inside the array. The 55 filler would show
    // up in the report if more than the 13 bytes were taken.
    uint8_t buffer[300];
    std::memset(buffer, 0x55, sizeof buffer);
    const auto command = CommandReport("COMPID?.");
    std::copy(command.begin(), command.begin() + 13, buffer);

    EXPECT_EQ(usb.WriteUSBPort(buffer, 13), 0u); // closed: nothing written
    EXPECT_TRUE(device->OutputReports().empty());

    ASSERT_TRUE(Open());
    EXPECT_EQ(usb.WriteUSBPort(buffer, 13), 64u);
    EXPECT_EQ(usb.WriteUSBPort(buffer, 265), 64u);
    const auto& reports = device->OutputReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].raw, command);                  // bytes after the 13 taken are zero
    EXPECT_EQ(reports[1].raw, std::vector<uint8_t>(64)); // 265 bytes or more: a zero report
}

TEST_F(UsbLinkTest, AWriteThatTimesOutCountsNothing) {
    options.writeTimeout = true;
    Attach();
    ASSERT_TRUE(Open());
    const auto command = CommandReport("COMPID?.");
    const uint32_t before = world.Elapsed();
    EXPECT_EQ(usb.WriteUSBPort(command.data(), 13), 0u);
    // The write gives up after 5 seconds of virtual time.
    EXPECT_EQ(world.Elapsed() - before, 5000u);
}

TEST_F(UsbLinkTest, ByteStreamsGoOutIn62ByteDataReports) {
    Attach();
    CFlashContext ctx;
    ctx.Use(plat::Services(world));
    ctx.settings.m_interfaceType = FLASH_INTERFACE_USB_HID;
    ASSERT_TRUE(ctx.flash.m_usb.OpenUSBPort(kPath.c_str(), &log));
    std::vector<uint8_t> stream(124);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>(0x80 + i);
    for (uint32_t n : {124u, 63u, 0u})
        ASSERT_TRUE(ctx.LinkChannel().Write(stream.data(), n));
    std::vector<uint8_t> counts;
    for (const auto& r : device->OutputReports()) {
        ASSERT_EQ(r.raw.size(), 64u);
        EXPECT_EQ(r.raw[0], 0xFD);
        counts.push_back(r.raw[1]);
    }
    EXPECT_EQ(counts, (std::vector<uint8_t>{62, 62, 62, 1, 0}));
    const auto& second = device->OutputReports()[1].raw;
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 2, second.end()),
              std::vector<uint8_t>(stream.begin() + 62, stream.end()));
    ctx.flash.m_usb.CloseUSBPort();
}

// The HID channel: a command is one report whose count is its length (13 bytes for the device
// query, 16 for the scanner's), counted only when the device took all 64; a reply is one report's
// data with zeros after the count.
TEST_F(UsbLinkTest, ChannelCommandsAndReplies) {
    Attach();
    Log* const logPointer = &log;
    HidChannel channel(usb, logPointer);
    EXPECT_FALSE(channel.IsOpen());
    ASSERT_TRUE(Open());
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_FALSE(channel.Policy().handshakeBeforeRead);
    EXPECT_TRUE(channel.Policy().drainAfterExchange);
    EXPECT_TRUE(channel.Handshake());
    EXPECT_TRUE(channel.SendCommand("COMPID?."));
    EXPECT_TRUE(channel.SendCommand(":*:COMPID?."));
    const auto& reports = device->OutputReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].raw, CommandReport("COMPID?."));
    EXPECT_EQ(reports[1].raw, CommandReport(":*:COMPID?."));
    EXPECT_EQ(reports[1].raw[1], 16);

    uint8_t reply[kReplyBufferSize];
    std::memset(reply, 0xEE, sizeof reply);
    const uint32_t count = channel.ReadReply(reply, sizeof reply, 500);
    ASSERT_GT(count, 0u);
    EXPECT_TRUE(std::all_of(reply + count, reply + sizeof reply, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(channel.ReplyRoom(), 64u);
    EXPECT_EQ(channel.ReplyData(200), 59u);
    channel.DrainPending(100);
    EXPECT_EQ(channel.ReadReply(reply, sizeof reply, 100), 0u);
}

TEST_F(UsbLinkTest, CloseTwiceIsHarmlessAndTheLinkReopens) {
    Attach();
    ASSERT_TRUE(Open());
    usb.CloseUSBPort();
    usb.CloseUSBPort();
    EXPECT_FALSE(usb.bOpen);
    EXPECT_FALSE(usb.ProbeDevice());
    // On a closed link the call must fail before it reaches the platform; the history below holds
    // no feature report.
    const uint8_t feature[64] = {0xFE};
    EXPECT_FALSE(usb.SetFeature(feature, sizeof feature));
    ASSERT_TRUE(Open());
    EXPECT_TRUE(usb.ProbeDevice());
    std::vector<plat::Handle> closed;
    size_t features = 0;
    for (const auto& c : world.HidHistory(kPath)) {
        if (c.kind == sim::HidCall::Close) closed.push_back(c.handle);
        features += c.kind == sim::HidCall::SetFeature;
    }
    // Both probing handles and the first exclusive one, each once.
    EXPECT_EQ(closed.size(), 3u);
    // A handle closed twice would make the set smaller than the list.
    EXPECT_EQ(std::set<plat::Handle>(closed.begin(), closed.end()).size(), closed.size());
    EXPECT_EQ(features, 0u);
}

// The monitor closes the link while the flash thread waits in a read: the handle stays
// valid for that read and is closed when it returns.
TEST_F(UsbLinkTest, ACloseDuringAReadClosesTheHandleWhenTheReadReturns) {
    Attach();
    ASSERT_TRUE(Open());
    const plat::Handle handle = usb.Device();
    // Makes the hook act once, so that a later read does not start another close.
    bool closeNow = true;
    world.duringRead = [&] {
        if (!closeNow) return;
        closeNow = false;
        std::thread monitor([&] { usb.CloseUSBPort(); });
        // The read cannot go on until this hook returns, so a close that waited for the read to
        // finish would hang the test here.
        monitor.join();
        EXPECT_EQ(usb.Device(), plat::kInvalidHandle); // closed for everyone else at once
    };
    const uint32_t before = world.Elapsed();
    uint8_t data[64];
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 0u);
    EXPECT_EQ(Count("Default case.\n "), 0u); // the read ran on a live handle
    const auto history = world.HidHistory(kPath);
    ASSERT_EQ(history.back().kind, sim::HidCall::Close);
    EXPECT_EQ(history.back().handle, handle);
    // The history holds absolute ticks, so the start tick is taken off first. The close falls 500
    // ms after the read began, when its wait ran out, and not at the moment the monitor asked for
    // it.
    EXPECT_EQ(history.back().at - world.StartTick() - before, 500u);
    EXPECT_EQ(usb.ReadUSBPort(data, &log, 500), 0u); // and nothing more goes to the platform
    EXPECT_EQ(world.HidHistory(kPath).size(), history.size());
}

} // namespace
