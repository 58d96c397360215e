// Device identification (P_INFO, RPTSCN) over scripted serial bytes and HID reports, and the
// P_INFO reply parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "api/context.h"
#include "dialogue/identify.h"
#include "link/qorb.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "support/case_name.h"
#include "support/context_calls.h"
#include "support/scripted_serial_platform.h"

using testsupport::Bytes;

namespace {

const std::string kPinfoFrame = Bytes({0x16, 'M', 0x0D}) + "P_INFO.";
const std::string kRptscnFrame = Bytes({0x16, 'M', 0x0D}) + "RPTSCN.";
// What the library writes before a read in these tests. Reply keyed on it hands out one scripted
// piece per handshake, so the order of the Reply calls is the order of the reads.
const std::string kHandshake = Bytes({0x06, 0x11});
const std::string kEnd = Bytes({0x06}) + ".";
// The echo followed by 0x05 in place of the lines: P_INFO is not supported, and the library goes
// on to RPTSCN.
const std::string kRefusal = "P_INFO" + Bytes({0x05}) + ".";
// 55 bytes with no closing empty line, so a case can add lines of its own before ending the reply.
// The hub-connections line is what makes the device a base.
const std::string kBaseLines = "fmt: 1\r\nflash: 5\r\napp-p_name: ABC\r\nhub-connections: 2\r\n";

// --- the parser

struct ParseCase {
    const char* name;
    std::string text;
    // 1 for a base, 0 for everything else: a corded device and a reply that does not parse return
    // the same, and the log text tells them apart.
    int32_t result;
    int32_t flashType; // -1: unchanged
    int32_t linked;    // -1: unchanged
    // Empty means that the buffer must be left as it was.
    std::string product;
    std::string logged;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParsePinfoTest : public ::testing::TestWithParam<ParseCase> {
  protected:
    // Members are built in this order and destroyed in reverse: the platform has to be installed
    // before the tool exists and to stay until the tool is gone.
    testsupport::ScriptedSerialPlatform platform;
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "parse_pinfo_test.log"};
};

TEST_P(ParsePinfoTest, Parses) {
    const ParseCase& c = GetParam();
    int32_t flash = -1, linked = -1;
    char product[256];
    std::memset(product, 'Q', sizeof product);
    product[255] = 0;
    const std::string before(product);
    PinfoRecord record{};
    // The text is handed over without a terminator: the parser must keep to its length.
    std::vector<char> text(c.text.begin(), c.text.end());
    EXPECT_EQ(
        ParsePinfoReply(text.data(), text.size(), &record, tool.ctx->flash.m_log, &linked, &flash, product),
        c.result);
    EXPECT_EQ(flash, c.flashType);
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(std::string(product), c.product.empty() ? before : c.product);
    EXPECT_NE(tool.LogText().find(c.logged), std::string::npos) << c.logged;
}

const ParseCase kParseCases[] = {
    {.name = "CordlessBase",
     .text = kBaseLines + "flash: 9\r\n\r\n" + kEnd,
     .result = 1,
     .flashType = 5,
     .linked = 2,
     .product = "ABC",
     .logged = "No. of Scanners Linked = 2\n"},
    {.name = "Corded",
     .text = "fmt: 1\r\nflash: 5\r\napp-p_name: ABC\r\n\r\n" + kEnd,
     .result = 0,
     .flashType = 5,
     .linked = -1,
     .product = "ABC",
     .logged = "Corded Device Detected\n"},
    {.name = "LoneLfEndsTheReply",
     .text = "fmt: 1\nflash: 7\n\n",
     .result = 0,
     .flashType = 7,
     .linked = -1,
     .product = "",
     .logged = "flash type = 7\n"},
    // Whatever the line ends, the reply's lines end at its empty line or its end marker.
    {.name = "LoneCrLinesAndEndMarker",
     .text = "fmt: 1\rflash: 5\rapp-p_name: ABC\r\r" + kEnd,
     .result = 0,
     .flashType = 5,
     .linked = -1,
     .product = "ABC",
     .logged = "Corded Device Detected\n"},
    {.name = "LoneLfLinesAndEndMarker",
     .text = "fmt: 1\nflash: 5\napp-p_name: ABC\n\n" + kEnd,
     .result = 0,
     .flashType = 5,
     .linked = -1,
     .product = "ABC",
     .logged = "Corded Device Detected\n"},
    {.name = "MixedLineEndsAndEndMarker",
     .text = "fmt: 1\rflash: 5\r\napp-p_name: ABC\n\r" + kEnd,
     .result = 0,
     .flashType = 5,
     .linked = -1,
     .product = "ABC",
     .logged = "Corded Device Detected\n"},
    {.name = "LoneCrEmptyLineBeforeMoreText",
     .text = "fmt: 1\rflash: 5\r\rnot a line" + kEnd,
     .result = 0,
     .flashType = 5,
     .linked = -1,
     .product = "",
     .logged = "Corded Device Detected\n"},
    {.name = "LoneLfBaseAndEndMarker",
     .text = "fmt: 1\nflash: 5\nhub-connections: 2\n\n" + kEnd,
     .result = 1,
     .flashType = 5,
     .linked = 2,
     .product = "",
     .logged = "No. of Scanners Linked = 2\n"},
    {.name = "EmptyFlashValueIsType3",
     .text = "fmt: 1\r\nflash: \r\n\r\n",
     .result = 0,
     .flashType = 3,
     .linked = -1,
     .product = "",
     .logged = "flash type = 3\n"},
    {.name = "NoBlankAfterColon",
     .text = "fmt: 1\r\nflash:5\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO colon separator syntax error\n"},
    {.name = "NotFmtFirst",
     .text = "flash: 5\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO Invalid format\n"},
    {.name = "NoLineEnd",
     .text = "fmt: 1\r\nflash: 5",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO syntax error\n"},
    {.name = "NoColon",
     .text = "fmt: 1\r\nflash 5\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO colon separator missing\n"},
    {.name = "ColonFirst",
     .text = "fmt: 1\r\n: 5\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO colon separator invalid syntax\n"},
    {.name = "ColonOnALaterLine",
     .text = "fmt: 1\r\nflash\r\nx: 1\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO colon separator invalid syntax\n"},
    // Values already parsed are kept back when a later line is bad.
    {.name = "ErrorAfterFlashLine",
     .text = "fmt: 1\r\nflash: 5\r\nbad\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = "",
     .logged = "PINFO colon separator missing\n"},
    {.name = "LongNameAndValueAreCut",
     .text = "fmt: 1\r\n" + std::string(40, 'n') + ": " + std::string(150, 'v') + "\r\nflash: 4\r\n\r\n",
     .result = 0,
     .flashType = 4,
     .linked = -1,
     .product = "",
     .logged = std::string(31, 'n') + ": " + std::string(99, 'v') + "\n"},
    {.name = "ProductNameLongerThanTheValueBuffer",
     .text = "fmt: 1\r\napp-p_name: " + std::string(200, 'p') + "\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = std::string(200, 'p'),
     .logged = "Current device name is, app-p_name = " + std::string(200, 'p') + "\n"},
    {.name = "ProductNameCutAt255",
     .text = "fmt: 1\r\napp-p_name: " + std::string(300, 'p') + "\r\n\r\n",
     .result = 0,
     .flashType = -1,
     .linked = -1,
     .product = std::string(255, 'p'),
     .logged = "from plovant03, app-p_name = " + std::string(255, 'p') + "\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParsePinfoTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ParsePinfoLimitsTest, StopsAfterAHundredLines) {
    std::string text = "fmt: 1\r\n";
    // The flash and hub lines come after 121 others, beyond the limit of 100, so neither value may
    // be set. The log and the product buffer are null here, which the parser has to accept.
    for (int i = 0; i < 120; ++i)
        text += "x: 1\r\n";
    text += "flash: 5\r\nhub-connections: 3\r\n\r\n";
    PinfoRecord record{};
    int32_t flash = -1, linked = -1;
    EXPECT_EQ(ParsePinfoReply(text.c_str(), text.size(), &record, nullptr, &linked, &flash, nullptr), 0);
    EXPECT_EQ(record.lineCount, 100);
    EXPECT_EQ(flash, -1);
}

// --- the exchange

class IdentifyTest : public ::testing::Test {
  protected:
    testsupport::ScriptedSerialPlatform platform;
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "identify_test.log"};
    // A value no reply gives, so that an untouched count can be told from a count of 0.
    int32_t linked = -7;

    int32_t Identify(int32_t link) {
        return IdentifyDevice(tool.ctx, link, &tool.ctx->device.m_deviceKind, &linked);
    }
    bool Logged(const std::string& line) { return tool.LogText().find(line) != std::string::npos; }
};

// A QORB packet anywhere inside the P_INFO reply is cut out and every line on both sides of
// it is kept: a cordless base stays a base.
struct CutCase {
    const char* name;
    size_t at; // the packet's place in the reply, its echo included
};

class PinfoCutByAPacket : public IdentifyTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PinfoCutByAPacket, KeepsEveryLine) {
    const std::string reply = "P_INFO" + kBaseLines + "\r\n" + kEnd;
    const size_t at = std::min(GetParam().at, reply.size());
    ASSERT_TRUE(tool.OpenSerial());
    platform.Reply(kHandshake, reply.substr(0, at) + testsupport::QorbPacket("status") + reply.substr(at));
    EXPECT_EQ(Identify(IDENTIFY_LINK_SERIAL), 1);
    EXPECT_EQ(tool.ctx->device.m_deviceKind, 5);
    EXPECT_EQ(linked, 2);
    EXPECT_STREQ(tool.ctx->device.m_appProductName, "ABC");
}

INSTANTIATE_TEST_SUITE_P(Offsets, PinfoCutByAPacket,
                         ::testing::Values(CutCase{"AfterTheEcho", 6}, CutCase{"InsideTheFirstLine", 10},
                                           CutCase{"BetweenLines", 24}, CutCase{"InsideTheLastLine", 55},
                                           CutCase{"BeforeTheEndMarker", 63}),
                         testsupport::CaseName());

// A slow, silent, cut or spoilt identification is asked again until it answers: a cordless
// base is never taken for a corded device for want of a whole reply.
TEST_F(IdentifyTest, SerialBaseIsFoundThroughSlowSilentOrSpoiltReplies) {
    const std::string whole = "P_INFO" + kBaseLines + "\r\n" + kEnd;
    struct Case {
        const char* name;
        std::function<void(testsupport::ScriptedSerialPlatform&)> script;
    } cases[] = {
        {"AfterTheTimeOut", [&](auto& p) { p.Reply(kPinfoFrame, whole, 700); }},
        {"SilentPinfoRptscnLists",
         [](auto& p) { p.Reply(kRptscnFrame, "RPTSCN\r\nS1\r\nS2\r\n\r\n" + kEnd, 10); }},
        {"RptscnInPieces",
         [](auto& p) {
             p.Reply(kHandshake, kRefusal);
             p.Reply(kHandshake, "RPTSCN\r\nS1\r\n");
             p.Reply(kHandshake, "S2\r\n\r\n" + kEnd);
         }},
        {"CutShortThenWhole",
         [&](auto& p) {
             p.Reply(kPinfoFrame, "P_INFOfmt: 1\r\nflash: 5\r\n", 10);
             p.Reply(kPinfoFrame, whole, 10);
         }},
        {"SpoiltThenWhole",
         [&](auto& p) {
             p.Reply(kPinfoFrame, "P_INFOfmt: 1\r\nflsh: 5\r\nhub-connections: 2\r\n\r\n" + kEnd, 10);
             p.Reply(kPinfoFrame, whole, 10);
         }},
        // A byte of the hub line's name lost: read alone, a corded device. The name not known
        // has the answer asked for again, and the two answers that agree are taken.
        {"HubNameSpoiltThenWholeTwice",
         [&](auto& p) {
             p.Reply(kPinfoFrame, "P_INFOfmt: 1\r\nflash: 5\r\nhub-connectins: 2\r\n\r\n" + kEnd, 10);
             p.Reply(kPinfoFrame, whole, 10);
             p.Reply(kPinfoFrame, whole, 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.ctx->flash.m_serial.ClosePort();
        ASSERT_TRUE(tool.OpenSerial());
        linked = -7;
        c.script(platform);
        EXPECT_EQ(Identify(IDENTIFY_LINK_SERIAL), 1);
        EXPECT_EQ(linked, 2);
        tool.ctx->flash.m_serial.DrainInput();
    }
}

TEST_F(IdentifyTest, SerialFailures) {
    EXPECT_EQ(Identify(IDENTIFY_LINK_SERIAL), 0); // closed port: nothing written
    EXPECT_TRUE(platform.writes.empty());
    EXPECT_EQ(Identify(7), 0);

    ASSERT_TRUE(tool.OpenSerial());
    EXPECT_EQ(Identify(IDENTIFY_LINK_SERIAL), 0);
    EXPECT_TRUE(Logged("Error while Reading PINFO complete reply\n"));
    EXPECT_EQ(tool.ctx->device.m_deviceKind, 3);
    EXPECT_EQ(linked, -7);

    platform.Reply(kHandshake, kRefusal);
    EXPECT_EQ(Identify(IDENTIFY_LINK_SERIAL), 0);
    EXPECT_TRUE(Logged("RPTSCN read failure\n"));
}

TEST_F(IdentifyTest, SerialReplyThatNeverEndsIsRefusedBeforeTheAccumulatorFills) {
    ASSERT_TRUE(tool.OpenSerial());
    platform.Feed(0, "P_INFO");
    platform.Stream('x', 0, 0);
    EXPECT_EQ(IdentifyOnce(tool.ctx, IDENTIFY_LINK_SERIAL, &tool.ctx->device.m_deviceKind, &linked),
              IDENTIFY_NO_ANSWER);
    EXPECT_TRUE(Logged("PINFO response too large.  Start from beginning.\n"));
    // 15 reads of 260 bytes fill 3900 of the 4096 bytes; the 16th would not fit.
    EXPECT_EQ(platform.writes.size(), 1u + 15u);
}

TEST_F(IdentifyTest, HidPinfoOverReports) {
    ASSERT_TRUE(tool.OpenHid());
    platform.ReplyReports(kPinfoFrame, "P_INFO" + kBaseLines + "\r\n" + kEnd, 0, 10);
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 1);
    EXPECT_EQ(tool.ctx->device.m_deviceKind, 5);
    EXPECT_EQ(linked, 2);
    EXPECT_STREQ(tool.ctx->device.m_appProductName, "ABC");
    ASSERT_EQ(platform.hidReports.size(), 1u);
    const std::string report = platform.hidReports[0];
    EXPECT_EQ(report.size(), 64u);
    EXPECT_EQ(report.substr(0, 12), Bytes({0xFD, 12}) + kPinfoFrame);
    EXPECT_EQ(report.substr(12), std::string(52, '\0'));
}

// A report whose count byte claims more than it carries adds only its data bytes.
TEST_F(IdentifyTest, HidCountByteIsBoundedByTheReportData) {
    ASSERT_TRUE(tool.OpenHid());
    const std::string reply = "P_INFO" + kBaseLines + "\r\n" + kEnd;
    // The 65 bytes of the reply go out as 59 and 6, both with a count of 255. Taken at its word,
    // that count would reach past the report.
    for (size_t offset = 0, i = 0; offset < reply.size(); offset += 59, ++i)
        platform.FeedRawReport(static_cast<uint32_t>(i), 255, reply.substr(offset, 59));
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 1);
    EXPECT_EQ(linked, 2);
}

TEST_F(IdentifyTest, HidRptscnFallbackWaitsForTheEcho) {
    ASSERT_TRUE(tool.OpenHid());
    platform.ReplyReports(kPinfoFrame, kRefusal);
    // busy carries no echo and must not be taken for an empty list, which would read as a corded
    // device.
    platform.ReplyReports(kRptscnFrame, "busy", 0);
    platform.FeedReport(600, "RPTSCN\r\n1\r\n2\r\n3\r\n\r\n");
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 1);
    EXPECT_EQ(linked, 3);
    EXPECT_TRUE(Logged("PINFO not supported.  Attempting with RPTSCN command\n"));
}

TEST_F(IdentifyTest, HidBaseIsFoundThroughSlowSilentOrSpoiltReplies) {
    const std::string whole = "P_INFO" + kBaseLines + "\r\n" + kEnd;
    struct Case {
        const char* name;
        std::function<void(testsupport::ScriptedSerialPlatform&)> script;
    } cases[] = {
        {"AfterTheTimeOut", [&](auto& p) { p.ReplyReports(kPinfoFrame, whole, 700); }},
        {"SilentPinfoRptscnLists",
         [](auto& p) { p.ReplyReports(kRptscnFrame, "RPTSCN\r\nS1\r\nS2\r\n\r\n" + kEnd, 10); }},
        {"SpoiltThenWhole",
         [&](auto& p) {
             p.ReplyReports(kPinfoFrame, "P_INFOfmt: 1\r\nflsh: 5\r\nhub-connections: 2\r\n\r\n" + kEnd, 10);
             p.ReplyReports(kPinfoFrame, whole, 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.ctx->flash.m_usb.CloseUSBPort();
        ASSERT_TRUE(tool.OpenHid());
        linked = -7;
        c.script(platform);
        EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 1);
        EXPECT_EQ(linked, 2);
    }
}

TEST_F(IdentifyTest, HidFailures) {
    ASSERT_TRUE(tool.OpenHid());
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 0);
    EXPECT_TRUE(Logged("Error while Reading PINFO complete reply\n"));

    platform.ReplyReports(kPinfoFrame, kRefusal);
    platform.ReplyReports(kRptscnFrame, "busy");
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 0);
    EXPECT_TRUE(Logged("Error while Reading RPTSCN complete reply\n"));

    tool.ctx->flash.m_usb.CloseUSBPort();
    EXPECT_EQ(Identify(IDENTIFY_LINK_HID), 0);
}

} // namespace

// --- what identification costs, on the device models' virtual clock

namespace {

// Lines a real device adds, and a reply long enough to come in many handshake pieces.
const std::vector<std::string> kRealDeviceLines = {"serial: 17062B0042",
                                                   "fw-rev: BF000123BAA",
                                                   "boot-p_name: BT-100",
                                                   "hw-id: 0x1A2B3C4D",
                                                   "cfg-a: 0123456789012345678901234567890123456789",
                                                   "cfg-b: 0123456789012345678901234567890123456789",
                                                   "cfg-c: 0123456789012345678901234567890123456789",
                                                   "cfg-d: 0123456789012345678901234567890123456789",
                                                   "cfg-e: 0123456789012345678901234567890123456789",
                                                   "cfg-f: 0123456789012345678901234567890123456789"};

struct CostCase {
    const char* name;
    bool hid;
    uint32_t chunk;     // serial: bytes released per handshake (0: all at once)
    bool spoiltHubName; // the base's hub line arrives with a byte of its name lost
};

} // namespace

// Lines of other names cost no second answer, and a reply released piece by piece costs each
// piece's line time and a short quiet, not the whole response time-out. Where the answer is
// asked for again (a base whose hub line was spoilt), the second answer costs as much as the
// first and a short drain.
TEST(IdentifyCostTest, ASecondAnswerOnlyWhereItGuardsAndEachPieceCostsItsOwnTime) {
    const CostCase cases[] = {
        {"SerialWhole", false, 0, false},
        {"SerialInPieces", false, 64, false},
        {"HidReports", true, 0, false},
        {"SerialWholeSpoiltHub", false, 0, true},
        {"SerialInPiecesSpoiltHub", false, 64, true},
        {"HidReportsSpoiltHub", true, 0, true},
    };
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ScannerConfig config;
        config.kind = sim::DeviceKind::CordlessBase;
        config.linked.push_back({});
        config.extraPinfoLines = kRealDeviceLines;
        config.pinfoChunk = c.chunk;
        if (c.spoiltHubName) {
            // The first answer as the base says it, its hub line's name spoilt on the line: read
            // alone, a corded device. The answers after it come whole.
            config.pinfoReply = "P_INFOfmt: 1\r\nflash: 3\r\napp-p_name: 1950g\r\nhub-connectins: 1\r\n";
            for (const auto& line : kRealDeviceLines)
                config.pinfoReply += line + "\r\n";
            config.pinfoReply += "\r\n\x06.";
            config.pinfoReplyTimes = 1;
        }
        sim::SimPlatform world;
        sim::SerialScanner serial(config);
        sim::HidScanner hid(config);
        if (c.hid)
            world.AttachHid(L"/dev/hidraw7", hid);
        else
            world.AttachSerial(L"COM7", serial);
        sim::ScopedPlatform use(world);
        testsupport::ToolWithLog t{::testing::TempDir() + "identify_cost_test.log"};
        ASSERT_TRUE(c.hid ? t.OpenHid() : t.OpenSerial());
        sim::ScannerModel& model = c.hid ? hid.Model() : serial.Model();

        int32_t linked = -7;
        const uint32_t start = world.Elapsed();
        const int32_t result = IdentifyDevice(t.ctx, c.hid ? IDENTIFY_LINK_HID : IDENTIFY_LINK_SERIAL,
                                              &t.ctx->device.m_deviceKind, &linked);
        const uint32_t spent = world.Elapsed() - start;
        const uint32_t asked = model.CountCommand("P_INFO.");
        // The spoilt answer read with its hub line agrees with the whole one after it.
        EXPECT_EQ(asked, c.spoiltHubName ? 2u : 1u);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(linked, 1);

        // A piece costs the reply delay, its bytes on the line and the quiet that ends its read
        // (0.1 s); a drain before an answer asked for again, one such quiet.
        const uint32_t pieceBytes = c.chunk ? c.chunk : kReplyBufferSize;
        const uint32_t pieceMs =
            config.replyDelayMs + pieceBytes * sim::ByteTimeUs(config.flashLine) / 1000 + 102;
        const uint32_t pieces = c.hid ? asked : model.Handshakes();
        EXPECT_LE(spent, pieces * pieceMs + (asked - 1) * 102) << pieces << " pieces";
    }
}
