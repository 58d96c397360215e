// Device identification over a device's replies on a memory channel with the serial link's
// policy (a handshake before each piece of a reply): no platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialogue/identify.h"
#include "support/dialogue_bench.h"
#include "support/scripted_serial_platform.h"

using testsupport::Bytes;

namespace {

const std::string kPinfoFrame = Bytes({0x16, 'M', 0x0D}) + "P_INFO.";
const std::string kRptscnFrame = Bytes({0x16, 'M', 0x0D}) + "RPTSCN.";
const std::string kHandshake = Bytes({0x06, 0x11});
const std::string kEnd = Bytes({0x06}) + ".";
const std::string kRefusal = "P_INFO" + Bytes({0x05}) + ".";
const std::string kBaseLines = "fmt: 1\r\nflash: 5\r\napp-p_name: ABC\r\nhub-connections: 2\r\n";

// The response time-out a flash context starts with.
constexpr uint32_t kResponseTimeoutMs = 500;

class IdentifyTest : public ::testing::Test {
  protected:
    std::unique_ptr<testsupport::DialogueBench> bench = NewBench();
    // What was known before: the flash type a context starts with, a count to tell from any
    // the device may state.
    DeviceFacts known = [] {
        DeviceFacts f;
        f.m_deviceKind = 3;
        f.m_linkedCount = -7;
        return f;
    }();

    static std::unique_ptr<testsupport::DialogueBench> NewBench() {
        return std::make_unique<testsupport::DialogueBench>(testsupport::kStreamDialogue, kResponseTimeoutMs);
    }
    testsupport::AnsweringDevice& Device() { return bench->device; }
    const std::vector<std::string>& Writes() const { return bench->device.writes; }
    Identification Identify() { return IdentifyDevice(bench->channel, bench->env, known); }
    Identification Once() { return IdentifyOnce(bench->channel, bench->env, known); }
    bool Logged(const std::string& line) const { return bench->log.Has(line); }
};

TEST_F(IdentifyTest, SerialPinfoInPiecesWithAHandshakeBeforeEachRead) {
    Device().Reply(kHandshake, "P_INFO"
                               "fmt: 1\r\nflash: 5\r\n");
    Device().Reply(kHandshake, "app-p_name: ABC\r\nhub-connections: 2\r\n\r\n" + kEnd);
    const Identification id = Identify();
    EXPECT_EQ(id.shown, DeviceShown::Base);
    EXPECT_EQ(id.facts.m_deviceKind, 5);
    EXPECT_EQ(id.facts.m_linkedCount, 2);
    EXPECT_STREQ(id.facts.m_appProductName, "ABC");
    EXPECT_EQ(Writes(), (std::vector<std::string>{kPinfoFrame, kHandshake, kHandshake}));
}

TEST_F(IdentifyTest, SerialRefusalFallsBackToRptscn) {
    struct Case {
        std::string reply;
        DeviceShown result; // of one identification
        int32_t linked;
        size_t handshakes; // after the RPTSCN query
    } cases[] = {
        {"RPTSCN\r\nS1\r\nS2\r\n\r\n", DeviceShown::Base, 2, 1},
        {"RPTSCN\r\n\r\n", DeviceShown::Corded, 0, 1},
        // A list without its empty line is cut short: asked for the rest, then no answer.
        {"RPTSCN", DeviceShown::NoAnswer, -7, 2},
        {"\n\n\n\n\nno echo", DeviceShown::NoAnswer, -7, 2},
    };
    bool refusalLogged = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        bench = NewBench();
        Device().Reply(kHandshake, kRefusal);
        Device().Reply(kHandshake, c.reply);
        const Identification id = Once();
        EXPECT_EQ(id.shown, c.result);
        EXPECT_EQ(id.facts.m_linkedCount, c.linked);
        std::vector<std::string> want{kPinfoFrame, kHandshake, kRptscnFrame};
        want.insert(want.end(), c.handshakes, kHandshake);
        EXPECT_EQ(Writes(), want);
        refusalLogged = refusalLogged || Logged("PINFO not supported.  Attempting with RPTSCN command\n");
    }
    EXPECT_TRUE(refusalLogged);
}

// What one identification takes as an answer: a whole reply that parses. Anything else is no
// evidence of a corded device.
TEST_F(IdentifyTest, SerialOnlyAWholeReplyIsAnAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        DeviceShown result;
    } cases[] = {
        {"Base", "P_INFO" + kBaseLines + "\r\n" + kEnd, DeviceShown::Base},
        {"Corded", "P_INFOfmt: 1\r\nflash: 3\r\n\r\n" + kEnd, DeviceShown::Corded},
        {"LateBytesBeforeTheEcho", Bytes({0x06, 0xFE, 0x03}) + "P_INFO" + kBaseLines + "\r\n" + kEnd,
         DeviceShown::Base},
        {"CutShort", "P_INFOfmt: 1\r\nflash: 5\r\n", DeviceShown::NoAnswer},
        {"DoesNotParse", "P_INFOfmt: 1\r\nflash:5\r\n\r\n" + kEnd, DeviceShown::NoAnswer},
        {"HubLineWithoutFlashLine", "P_INFOfmt: 1\r\nflsh: 5\r\nhub-connections: 2\r\n\r\n" + kEnd,
         DeviceShown::NoAnswer},
        {"NeitherLine", "P_INFOfmt: 1\r\nflsh: 5\r\nhub-connectionss: 2\r\n\r\n" + kEnd,
         DeviceShown::NoAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench = NewBench();
        Device().Reply(kPinfoFrame, c.reply, 10);
        EXPECT_EQ(Once().shown, c.result);
    }
}

TEST_F(IdentifyTest, SerialDeviceThatNeverAnswersIsAskedThreeTimes) {
    const Identification id = Identify();
    EXPECT_EQ(id.shown, DeviceShown::NoAnswer);
    EXPECT_EQ(std::count(Writes().begin(), Writes().end(), kPinfoFrame), 3);
    EXPECT_EQ(std::count(Writes().begin(), Writes().end(), kRptscnFrame), 3);
    EXPECT_EQ(id.facts.m_linkedCount, -7);
}

// What a doubtful answer (a line whose name may be a spoilt form of a line the answer lacks) is
// weighed against: two answers that agree settle it, doubtful names and all, or once each
// doubtful line is read as the line it may stand for; a reply that is no answer costs an asking
// but no answer; when none agree, an answer without a doubtful line outweighs the doubtful
// ones, and only when every answer was doubtful does the first stand.
TEST_F(IdentifyTest, SerialDoubtfulAnswersAreWeighedByWhatTheyShow) {
    const std::string head = "P_INFOfmt: 1\r\nflash: 5\r\napp-p_name: 1950g\r\n";
    const std::string tail = "\r\n" + kEnd;
    const std::string base = head + "hub-connections: 1\r\n" + tail;
    const struct {
        const char* name;
        std::vector<std::string> replies;
        DeviceShown result;
        int32_t flashType;
        int32_t linked;
        long asked;
    } cases[] = {
        {"EveryAnswerDoubtfulAndNoneAgree",
         {"P_INFOfmt: 1\r\nflash: 3\r\nhub-connectins: 1\r\n" + tail,
          "P_INFOfmt: 1\r\nflash: 5\r\nhub-conections: 2\r\n" + tail,
          "P_INFOfmt: 1\r\nflash: 7\r\nhub-connectios: 4\r\n" + tail},
         DeviceShown::Corded,
         3,
         -7,
         3},
        // The whole one of three answers that never agree: its hub line is no line spoilt.
        {"OneWholeAmongDoubtfulOnes",
         {"P_INFOfmt: 1\r\nflash: 3\r\nhub-connectins: 1\r\n" + tail,
          "P_INFOfmt: 1\r\nflash: 5\r\nhub-conections: 2\r\n" + tail,
          "P_INFOfmt: 1\r\nflash: 7\r\nhub-connections: 4\r\n" + tail},
         DeviceShown::Base,
         7,
         4,
         3},
        // A base's hub line spoilt, then a reply without its flash line, then the base whole.
        {"SpoiltHubLineThenNoAnswerThenTheBaseWhole",
         {head + "hub-co.nections: 1\r\n" + tail,
          "P_INFOfmt: 1\r\nfflash: 5\r\nhub-connections: 1\r\n" + tail, base},
         DeviceShown::Base,
         5,
         1,
         3},
        // Spoilt one way, then another: alike only in lacking the hub line.
        {"HubLineSpoiltTwoWays",
         {head + "hub-coonnections: 1\r\n" + tail, "P_INFOfmt 1\r\n" + tail,
          head + "huub-connections: 1\r\n" + tail},
         DeviceShown::Base,
         5,
         1,
         3},
        {"NoAnswersDoNotUseUpTheConfirmation",
         {head + "hub-connectins: 1\r\n" + tail, "P_INFOfmt 1\r\n" + tail, "P_INFOfmt 1\r\n" + tail, base},
         DeviceShown::Base,
         5,
         1,
         4},
        // A device's own line near the hub line's name comes alike each time.
        {"TheDevicesOwnLineTwice",
         {head + "usb-connections: 1\r\n" + tail, head + "usb-connections: 1\r\n" + tail},
         DeviceShown::Corded,
         5,
         -7,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench = NewBench();
        for (const auto& reply : c.replies)
            Device().Reply(kPinfoFrame, reply, 10);
        const Identification id = Identify();
        EXPECT_EQ(id.shown, c.result);
        EXPECT_EQ(id.facts.m_deviceKind, c.flashType);
        EXPECT_EQ(id.facts.m_linkedCount, c.linked);
        EXPECT_EQ(std::count(Writes().begin(), Writes().end(), kPinfoFrame), c.asked);
    }
}

// A line not known is asked for again only where its name may be a spoilt form of a line the
// answer lacks (the hub line of a base read as corded, the product name line); the lines real
// devices add cost nothing. Two answers that agree settle it.
TEST_F(IdentifyTest, OnlyALineThatMayStandForAMissingOneIsAskedForAgain) {
    const std::string flash = "P_INFOfmt: 1\r\nflash: 5\r\n";
    const std::string name = "app-p_name: ABC\r\n";
    const std::string tail = "\r\n" + kEnd;
    const struct {
        const char* name;
        std::string reply;
        DeviceShown result;
        long asked;
    } cases[] = {
        {"BaseWithASerialLine", flash + "serial: 77\r\n" + name + "hub-connections: 2\r\n" + tail,
         DeviceShown::Base, 1},
        {"CordedWithLinesOfOtherNames",
         flash + name + "serial: 77\r\nfw-rev: 1.2\r\nboot-p_name: BT\r\n" + tail, DeviceShown::Corded, 1},
        {"CordedWithAHubNameLosingAByte", flash + name + "hub-connectins: 2\r\n" + tail, DeviceShown::Corded,
         2},
        {"CordedWithAHubNameTwoBytesOff", flash + name + "usb-connections: 1\r\n" + tail, DeviceShown::Corded,
         2},
        {"NoProductNameAndANameLikeIt", flash + "app-p_nme: ABC\r\n" + tail, DeviceShown::Corded, 2},
        {"ProductNameAndANameLikeIt", flash + name + "app-p_nme: ABC\r\n" + tail, DeviceShown::Corded, 1},
        {"BaseWithoutProductNameAndANameLikeIt", flash + "ap-p_name: ABC\r\nhub-connections: 2\r\n" + tail,
         DeviceShown::Base, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench = NewBench();
        Device().Reply(kPinfoFrame, c.reply, 10);
        Device().Reply(kPinfoFrame, c.reply, 10);
        const Identification id = Identify();
        EXPECT_EQ(id.shown, c.result);
        EXPECT_EQ(id.facts.m_deviceKind, 5);
        EXPECT_EQ(std::count(Writes().begin(), Writes().end(), kPinfoFrame), c.asked);
        EXPECT_EQ(Logged("Identification has lines not known.  Asking again to confirm"), c.asked > 1);
    }
}

} // namespace
