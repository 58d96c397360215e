// The compatibility gate on the links, as only the links show it: the bytes of its HID command
// reports, the HID drains, write failures and the serial closing, against scripted device replies.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "support/context_calls.h"
#include "support/gate_replies.h"
#include "support/scripted_serial_platform.h"

using testsupport::Answer;
using testsupport::Bytes;
using testsupport::FirmwareFor;
using testsupport::kAckEnd;
using testsupport::kCompid;
using testsupport::kLinkSetting;
using testsupport::kScannerQuery;

namespace {

class GateTest : public ::testing::Test {
  protected:
    // The order of these members matters: the tool is destroyed first, while the platform it works
    // on still exists and is still installed.
    testsupport::ScriptedSerialPlatform platform;
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "gate_test.log"};
    int32_t link = IDENTIFY_LINK_SERIAL;

    void Open(int32_t which) {
        link = which;
        ASSERT_TRUE(which == IDENTIFY_LINK_HID ? tool.OpenHid() : tool.OpenSerial());
    }
    // The device answers a command (nullopt: it stays silent).
    void Answers(const std::string& command, const std::optional<std::string>& reply, uint32_t delayMs = 0) {
        if (!reply) return;
        if (link == IDENTIFY_LINK_HID)
            platform.ReplyReports(command, *reply, delayMs);
        else
            platform.Reply(command, *reply, delayMs);
    }
    std::vector<std::string> Commands() const {
        return link == IDENTIFY_LINK_HID ? platform.hidCommands : platform.writes;
    }
    GateOutcome Run(const std::vector<GateImage>& images, bool base, int32_t linked, bool multi,
                    size_t fileSize) {
        GateRequest r;
        r.link = link;
        r.isCordlessBase = base;
        r.nScannersLinked = linked;
        r.images = images.data();
        r.imageCount = images.size();
        r.multiImage = multi;
        r.wholeFileSize = fileSize;
        return RunCompatibilityGate(tool.ctx, r);
    }
    bool LinkClosed() const {
        return link == IDENTIFY_LINK_HID ? tool.ctx->flash.m_usb.Device() == plat::kInvalidHandle
                                         : tool.ctx->flash.m_serial.hPort == plat::kInvalidHandle;
    }
};

TEST_F(GateTest, WriteFailures) {
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    struct Case {
        int32_t link;
        int failAt;
        const char* message;
    } cases[] = {
        {IDENTIFY_LINK_SERIAL, 0, "Error in writing COMPID? command\n"},
        {IDENTIFY_LINK_SERIAL, 1, "Error in writing :*:COMPID? command\n"},
        {IDENTIFY_LINK_SERIAL, 2, "Error in setting :*:BT_ACM1\n"},
        {IDENTIFY_LINK_HID, 0, "Error in writing COMPID? command\n"},
        {IDENTIFY_LINK_HID, 1, "Error in writing :*:COMPID? command\n"},
        {IDENTIFY_LINK_HID, 2, "Error in Setting :*:BT_ACM1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        tool.ctx->flash.m_serial.ClosePort();
        tool.ctx->flash.m_usb.CloseUSBPort();
        Open(c.link);
        Answers(kCompid, Answer(123));
        platform.writeCount = 0;
        platform.failWriteAt = c.failAt;
        EXPECT_EQ(Run(images, true, 1, false, file.size()).result, 1);
        EXPECT_NE(tool.LogText().find(c.message), std::string::npos);
    }
}

// Pins the exact bytes of the three HID reports for a base with a linked scanner.
TEST_F(GateTest, HidCommandReports) {
    Open(IDENTIFY_LINK_HID);
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(123));
    Answers(kLinkSetting, kAckEnd);
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    ASSERT_EQ(Run(images, true, 1, false, file.size()).result, -1);
    ASSERT_EQ(platform.hidReports.size(), 3u);
    // Each report is 64 bytes, padded with zeros. The second byte counts the command plus the two
    // bytes before it: the framed device query has 11 bytes, so it is 13 (0x0D), and 2 + 11 + 51 =
    // 64.
    EXPECT_EQ(platform.hidReports[0], Bytes({0xFD, 0x0D}) + kCompid + std::string(51, '\0'));
    // The framed command has 14 bytes here, which gives 16 (0x10) and 48 bytes of padding.
    EXPECT_EQ(platform.hidReports[1], Bytes({0xFD, 0x10}) + kScannerQuery + std::string(48, '\0'));
    EXPECT_EQ(platform.hidReports[2], Bytes({0xFD, 0x10}) + kLinkSetting + std::string(48, '\0'));
}

// After a match, and again after the link setting, the reports still pending are read away.
TEST_F(GateTest, HidDrainsPendingReports) {
    Open(IDENTIFY_LINK_HID);
    Answers(kCompid, Answer(123));
    // A reply that is not an id answer does not count as a linked scanner. With Answer(456) in its
    // place the same run would end with result 1.
    Answers(kScannerQuery, std::string("busy"));
    for (uint32_t t = 10; t <= 50; t += 10)
        platform.FeedReport(t, "late");
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    EXPECT_EQ(Run(images, false, 0, false, file.size()).result, -1);
    EXPECT_EQ(platform.hidReportsPending(), 0);

    // The second run needs its own replies, this time including one for the link setting.
    Answers(kCompid, Answer(123));
    // Id 5 is not in the file. For a base whose device has matched, that does not stop the gate:
    // it goes on to the link setting and passes.
    Answers(kScannerQuery, Answer(5));
    Answers(kLinkSetting, kAckEnd);
    // The three late reports fall due 2000, 2001 and 2002 ms from now. The sleep below uses up
    // 1000 of that, so they are still about a second away when the second run starts.
    const uint32_t later = platform.Elapsed() + 2000;
    for (uint32_t t = 0; t < 3; ++t)
        platform.FeedReport(later + t, "after link setting");
    platform.Sleep(1000); // the first drain is done before these arrive
    EXPECT_EQ(Run(images, true, 1, false, file.size()).result, -1);
    EXPECT_EQ(platform.hidReportsPending(), 0);
}

TEST_F(GateTest, DefaultSerialClosingRestoresTheHostLine) {
    Open(IDENTIFY_LINK_SERIAL);
    tool.ctx->settings.m_hostSerialSettings.dcb.BaudRate = 9600;
    tool.ctx->settings.m_hostSerialSettings.dcb.DCBlength = 28;
    Answers(kCompid, Answer(9));
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    platform.calls.clear();
    EXPECT_EQ(Run(images, false, 0, false, file.size()).result, 4);
    EXPECT_EQ(platform.lastDcb.BaudRate, 9600u);
    const std::vector<std::string> closing{"getstate",  "state",    "sleep:200", "purge:15",
                                           "sleep:500", "purge:15", "close"};
    ASSERT_GE(platform.calls.size(), closing.size());
    EXPECT_EQ(std::vector<std::string>(platform.calls.end() - closing.size(), platform.calls.end()), closing);
}

} // namespace
