// The compatibility gate on both links, for single- and multi-image files, against scripted
// device replies.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "mocf_shared/MultiImage.h"
#include "models/mocf_builder.h"
#include "support/scripted_serial_platform.h"

using testsupport::Bytes;
using testsupport::CountOf;

namespace {

// The notice as the user must see it, word for word (it ends in a blank and a line feed).
const std::wstring kNoticeText =
    L"Zorvanic recommends that customers update/upgrade to the latest then-current release version of "
    L"the software offerings whenever they are made publicly available in order to receive the latest "
    L"security patches for known vulnerabilities. Any download of, installation of, or access to any "
    L"older versions of the software offerings or any downgrading from the then-current version of our "
    L"software offerings by you shall be at your own risk. \n";

std::string Frame(const std::string& text) {
    return Bytes({0x16, 'M', 0x0D}) + text;
}
const std::string kCompid = Frame("COMPID?.");
const std::string kScannerQuery = Frame(":*:COMPID?.");
const std::string kLinkSetting = Frame(":*:BT_ACM1.");
const std::string kAckEnd = Bytes({0x06}) + ".";
std::string Answer(uint32_t id) {
    return "COMPID" + std::to_string(id) + kAckEnd;
}

sim::Bytes FirmwareFor(const std::vector<uint32_t>& ids, uint32_t seed = 1) {
    sim::MocfFile f;
    f.compatIds = ids;
    f.AddFirmware(sim::kRecFirmware, "1.0", sim::PatternBytes(64, seed));
    return f.Build();
}

class GateTest : public ::testing::Test {
  protected:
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
                    size_t fileSize, void (*closeLink)(CFlashContext*) = nullptr) {
        GateRequest r;
        r.link = link;
        r.isCordlessBase = base;
        r.nScannersLinked = linked;
        r.images = images.data();
        r.imageCount = images.size();
        r.multiImage = multi;
        r.wholeFileSize = fileSize;
        r.closeLink = closeLink;
        return RunCompatibilityGate(tool.ctx, r);
    }
    bool LinkClosed() const {
        return link == IDENTIFY_LINK_HID ? tool.ctx->m_usb.Device() == plat::kInvalidHandle
                                         : tool.ctx->m_serial.hPort == plat::kInvalidHandle;
    }
};

// --- single image, both links

// A row names the device and the file it differs in from a corded device that stays silent,
// and every outcome it expects.
struct GateCase {
    const char* name;
    bool base = false;
    int32_t linked = 0;
    std::vector<uint32_t> fileIds;
    // The replies to COMPID?, to the linked scanner's query and to the link setting
    // (nullopt: no reply).
    std::optional<std::string> device = std::nullopt, scanner = std::nullopt, linkSetting = std::nullopt;
    std::vector<int> noticeAnswers = {};
    size_t sizeExtra = 0; // added to the file size the alignment check sees
    int32_t result;
    int32_t nCompatMatch;
    size_t notices;
    size_t commands;
    std::vector<std::string> logged;
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

const GateCase kGateCases[] = {
    {.name = "CordedMatch",
     .fileIds = {123, 456},
     .device = Answer(123),
     .result = -1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"Checking compatability for device\n", "Device reported Compatible Id is: 123\n",
                "Found reported Compat Id in the given firmware file\n", "User selected OK\n"}},
    {.name = "NoAckFlashedUnchecked",
     .fileIds = {123},
     .device = std::string("COMPID999"),
     .sizeExtra = 1,
     .result = -1,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 1,
     .logged = {"No ACK for COMPID"}},
    {.name = "NothingRead",
     .fileIds = {123},
     .result = 1,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 1,
     .logged = {"Error in reading response for COMPID? command\n"}},
    {.name = "NotAligned",
     .fileIds = {123},
     .device = Answer(123),
     .sizeExtra = 2,
     .result = 4,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 1,
     .logged = {"Given Firmware File is Not Aligned\n"}},
    {.name = "CancelFirstNotice",
     .base = true,
     .linked = 1,
     .fileIds = {123, 456},
     .device = Answer(123),
     .scanner = Answer(456),
     .linkSetting = kAckEnd,
     .noticeAnswers = {plat::kIdCancel},
     .result = 14,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 1,
     .logged = {"User selected Cancel\n"}},
    {.name = "Incompatible",
     .fileIds = {123},
     .device = Answer(777),
     .scanner = Answer(778),
     .result = 4,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 2,
     .logged = {"Did not Found reported Compat Id in the given firmware file\n",
                "Given Firmware File is Incompatible with Product\n"}},
    {.name = "BaseBothMatch",
     .base = true,
     .linked = 1,
     .fileIds = {123, 456},
     .device = Answer(123),
     .scanner = Answer(456),
     .linkSetting = kAckEnd,
     .result = -1,
     .nCompatMatch = 20,
     .notices = 2,
     .commands = 3,
     .logged = {"Checking compatability for RF Scanner\n", "Device reported Compatible Id is: 456\n",
                "Set :*:BT_ACM1\n"}},
    {.name = "CancelSecondNotice",
     .base = true,
     .linked = 1,
     .fileIds = {123, 456},
     .device = Answer(123),
     .scanner = Answer(456),
     .linkSetting = kAckEnd,
     .noticeAnswers = {plat::kIdOk, plat::kIdCancel},
     .result = 14,
     .nCompatMatch = 20,
     .notices = 2,
     .commands = 2,
     .logged = {"User selected OK\n", "User selected Cancel\n"}},
    {.name = "BaseLinkSettingNotAcked",
     .base = true,
     .linked = 2,
     .fileIds = {123},
     .device = Answer(123),
     .linkSetting = std::string("nak"),
     .result = 1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 3,
     .logged = {"Error in reading response for setting :*:BT_ACM1\n"}},
    {.name = "BaseLinkSettingSilent",
     .base = true,
     .linked = 2,
     .fileIds = {123},
     .device = Answer(123),
     .result = 1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 3,
     .logged = {"Error in reading response for setting :*:BT_ACM1\n"}},
    {.name = "BaseWithoutScannerFileForScanners",
     .base = true,
     .fileIds = {123, 2},
     .device = Answer(123),
     .result = 9,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"Upgrading ROZEZO Wireless Scanner which is not Linked to Base\n",
                "Returning CUR_NO_DEVICE_FOUND\n"}},
    {.name = "BaseWithoutScannerOtherFile",
     .base = true,
     .fileIds = {123},
     .device = Answer(123),
     .result = -1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"User selected OK\n"}},
    // A linked scanner answers a device identified without one: that identification was
    // misread, and the device is not flashed as corded.
    {.name = "CordedOnlyScannerMatches",
     .fileIds = {456},
     .device = Answer(123),
     .scanner = Answer(456),
     .result = 1,
     .nCompatMatch = 20,
     .notices = 1,
     .commands = 2,
     .logged = {"Found reported Compat Id in the given firmware file\n",
                "A linked scanner answered although identification found none\n"}},
    {.name = "CordedMatchesAndAScannerAnswers",
     .fileIds = {123},
     .device = Answer(123),
     .scanner = Answer(456),
     .result = 1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"A linked scanner answered although identification found none\n"}},
    {.name = "BaseWithoutScannersAndAScannerAnswers",
     .base = true,
     .fileIds = {123},
     .device = Answer(123),
     .scanner = Answer(456),
     .result = 1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"A linked scanner answered although identification found none\n"}},
    {.name = "NoAckOnLinkedBaseStillSetsTheLink",
     .base = true,
     .linked = 1,
     .fileIds = {123},
     .device = std::string("COMPID"),
     .linkSetting = kAckEnd,
     .result = -1,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 2,
     .logged = {"Set :*:BT_ACM1\n"}},
    {.name = "NoWayToAskTakesOk",
     .fileIds = {123},
     .device = Answer(123),
     .noticeAnswers = {0},
     .result = -1,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"shall be at your own risk. \n", "User selected OK\n"}},
};

class GateCaseTest : public GateTest, public ::testing::WithParamInterface<std::tuple<int32_t, GateCase>> {};

TEST_P(GateCaseTest, Outcome) {
    const auto& [which, c] = GetParam();
    Open(which);
    Answers(kCompid, c.device);
    Answers(kScannerQuery, c.scanner);
    Answers(kLinkSetting, c.linkSetting);
    for (int a : c.noticeAnswers)
        platform.noticeAnswers.push_back(a);
    const sim::Bytes file = FirmwareFor(c.fileIds);
    const std::vector<GateImage> images{{file.data(), file.size()}};

    const GateOutcome out = Run(images, c.base, c.linked, false, file.size() + c.sizeExtra);

    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.nCompatMatch, c.nCompatMatch);
    EXPECT_EQ(out.bScannerLinked, c.base && c.linked >= 1);
    EXPECT_EQ(platform.noticeTexts.size(), c.notices);
    EXPECT_EQ(Commands().size(), c.commands);
    EXPECT_EQ(out.bLinkClosed, c.result == 4 && c.sizeExtra == 0);
    EXPECT_EQ(LinkClosed(), out.bLinkClosed);
    if (out.result == -1) {
        EXPECT_EQ(out.nSelectedImage, c.nCompatMatch ? 0 : -1);
    }
    const std::string log = tool.LogText();
    for (const auto& line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
    for (const auto& title : platform.noticeTitles)
        EXPECT_EQ(title, L"Warning");
    for (uint32_t type : platform.noticeTypes)
        EXPECT_EQ(type, 49u);
    for (const auto& text : platform.noticeTexts)
        EXPECT_EQ(text, kNoticeText);
}

INSTANTIATE_TEST_SUITE_P(Cases, GateCaseTest,
                         ::testing::Combine(::testing::Values(IDENTIFY_LINK_SERIAL, IDENTIFY_LINK_HID),
                                            ::testing::ValuesIn(kGateCases)),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, GateCase>>& info) {
                             return std::string(std::get<0>(info.param) == IDENTIFY_LINK_HID ? "Hid"
                                                                                             : "Serial") +
                                    std::get<1>(info.param).name;
                         });

TEST_F(GateTest, NoAckTextsDifferByLink) {
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    Open(IDENTIFY_LINK_SERIAL);
    Answers(kCompid, std::string("COMPID"));
    EXPECT_EQ(Run(images, false, 0, false, file.size()).result, -1);
    EXPECT_NE(tool.LogText().find("No ACK for COMPID querying command\n"), std::string::npos);
    tool.ctx->m_serial.ClosePort();

    Open(IDENTIFY_LINK_HID);
    Answers(kCompid, std::string("COMPID"));
    EXPECT_EQ(Run(images, false, 0, false, file.size()).result, -1);
    EXPECT_NE(tool.LogText().find("No ACK for COMPID command\n"), std::string::npos);
}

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
        tool.ctx->m_serial.ClosePort();
        tool.ctx->m_usb.CloseUSBPort();
        Open(c.link);
        Answers(kCompid, Answer(123));
        platform.writeCount = 0;
        platform.failWriteAt = c.failAt;
        EXPECT_EQ(Run(images, true, 1, false, file.size()).result, 1);
        EXPECT_NE(tool.LogText().find(c.message), std::string::npos);
    }
}

TEST_F(GateTest, HidCommandReports) {
    Open(IDENTIFY_LINK_HID);
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(123));
    Answers(kLinkSetting, kAckEnd);
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    ASSERT_EQ(Run(images, true, 1, false, file.size()).result, -1);
    ASSERT_EQ(platform.hidReports.size(), 3u);
    EXPECT_EQ(platform.hidReports[0], Bytes({0xFD, 0x0D}) + kCompid + std::string(51, '\0'));
    EXPECT_EQ(platform.hidReports[1], Bytes({0xFD, 0x10}) + kScannerQuery + std::string(48, '\0'));
    EXPECT_EQ(platform.hidReports[2], Bytes({0xFD, 0x10}) + kLinkSetting + std::string(48, '\0'));
}

// After a match, and again after the link setting, the reports still pending are read away.
TEST_F(GateTest, HidDrainsPendingReports) {
    Open(IDENTIFY_LINK_HID);
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, std::string("busy"));
    for (uint32_t t = 10; t <= 50; t += 10)
        platform.FeedReport(t, "late");
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    EXPECT_EQ(Run(images, false, 0, false, file.size()).result, -1);
    EXPECT_EQ(platform.hidReportsPending(), 0);

    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(5));
    Answers(kLinkSetting, kAckEnd);
    const uint32_t later = platform.Elapsed() + 2000;
    for (uint32_t t = 0; t < 3; ++t)
        platform.FeedReport(later + t, "after link setting");
    platform.Sleep(1000); // the first drain is done before these arrive
    EXPECT_EQ(Run(images, true, 1, false, file.size()).result, -1);
    EXPECT_EQ(platform.hidReportsPending(), 0);
}

CFlashContext* g_closingContext = nullptr;
bool g_incompatibleLoggedBeforeClosing = true;
std::string g_logPath;

void RecordingClose(CFlashContext* ctx) {
    g_closingContext = ctx;
    g_incompatibleLoggedBeforeClosing =
        testsupport::ReadTextFile(g_logPath).find("Incompatible") != std::string::npos;
    ctx->m_serial.ClosePort();
}

TEST_F(GateTest, IncompatibleClosesTheLinkBeforeItsMessage) {
    Open(IDENTIFY_LINK_SERIAL);
    Answers(kCompid, Answer(9));
    g_logPath = tool.logPath;
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    const GateOutcome out = Run(images, false, 0, false, file.size(), RecordingClose);
    EXPECT_EQ(out.result, 4);
    EXPECT_TRUE(out.bLinkClosed);
    EXPECT_EQ(g_closingContext, tool.ctx);
    EXPECT_FALSE(g_incompatibleLoggedBeforeClosing);
    EXPECT_NE(tool.LogText().find("Given Firmware File is Incompatible with Product"), std::string::npos);
}

TEST_F(GateTest, DefaultSerialClosingRestoresTheHostLine) {
    Open(IDENTIFY_LINK_SERIAL);
    tool.ctx->m_hostSerialSettings.dcb.BaudRate = 9600;
    tool.ctx->m_hostSerialSettings.dcb.DCBlength = 28;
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

// --- multi-image files

class MultiGateTest : public GateTest {
  protected:
    sim::Bytes file;
    std::vector<ImageEntry> table;
    std::vector<GateImage> images;

    // The outer part and two nested images, each listing its own ids.
    void Build(const std::vector<uint32_t>& outer, const std::vector<uint32_t>& first,
               const std::vector<uint32_t>& second, bool corruptFirst = false) {
        sim::MocfFile o;
        o.compatIds = outer;
        o.AddFirmware(sim::kRecFirmware, "outer", sim::PatternBytes(64, 7));
        sim::Bytes one = FirmwareFor(first, 8);
        if (corruptFirst) one[one.size() - 1] ^= 0x01;
        file = sim::BuildMultiImage(o, {one, FirmwareFor(second, 9)}, 2);
        ASSERT_TRUE(BuildImageTable(file.data(), file.size(), &table));
        ASSERT_EQ(table.size(), 3u);
        images.clear();
        for (const ImageEntry& e : table)
            images.push_back({file.data() + e.offset, e.length});
    }
    GateOutcome RunMulti(bool base, int32_t linked) { return Run(images, base, linked, true, file.size()); }
};

TEST_F(MultiGateTest, DeviceChoosesTheFirstImageListingIt) {
    struct Case {
        std::vector<uint32_t> outer, first, second;
        int32_t selected;
        size_t checks;
    } cases[] = {
        {{10}, {20}, {123}, 2, 3},
        {{123}, {20}, {123}, 0, 1},
        {{10}, {123}, {123}, 1, 2},
    };
    for (const Case& c : cases) {
        tool.ctx->m_serial.ClosePort();
        Open(IDENTIFY_LINK_SERIAL);
        Build(c.outer, c.first, c.second);
        const std::string before = tool.LogText();
        platform.noticeTexts.clear();
        Answers(kCompid, Answer(123));
        const GateOutcome out = RunMulti(false, 0);
        const std::string log = tool.LogText().substr(before.size());
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.nSelectedImage, c.selected);
        EXPECT_EQ(out.nCompatMatch, 10);
        EXPECT_EQ(platform.noticeTexts.size(), 1u);
        EXPECT_EQ(CountOf(log, "Checking compatability for device\n"), 1u);
        EXPECT_EQ(CountOf(log, "Device reported Compatible Id is: 123\n"), c.checks);
    }
}

TEST_F(MultiGateTest, ScannerMatchReplacesTheSelectionWithoutANotice) {
    Open(IDENTIFY_LINK_HID);
    Build({10}, {123}, {456});
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(456));
    Answers(kLinkSetting, kAckEnd);
    const GateOutcome out = RunMulti(true, 1);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.nSelectedImage, 2);
    EXPECT_EQ(out.nCompatMatch, 20);
    EXPECT_TRUE(out.bDeviceMatched);
    EXPECT_EQ(platform.noticeTexts.size(), 1u);
    EXPECT_EQ(CountOf(tool.LogText(), "Checking compatability for RF Scanner\n"), 1u);
}

TEST_F(MultiGateTest, OnlyTheScannerMatchesNoNoticeAtAll) {
    Open(IDENTIFY_LINK_SERIAL);
    Build({10}, {20}, {456});
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(456));
    Answers(kLinkSetting, kAckEnd);
    const GateOutcome out = RunMulti(true, 1);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.nSelectedImage, 2);
    EXPECT_FALSE(out.bDeviceMatched);
    EXPECT_TRUE(platform.noticeTexts.empty());
}

// For a base without linked scanners, the last image with a compatible-product record decides.
TEST_F(MultiGateTest, BaseWithoutScannerLastImageDecides) {
    struct Case {
        std::vector<uint32_t> outer, first, second;
        int32_t result;
    } cases[] = {
        {{2, 10}, {20}, {123}, -1},
        {{10}, {20}, {123, 2}, 9},
    };
    for (const Case& c : cases) {
        tool.ctx->m_serial.ClosePort();
        Open(IDENTIFY_LINK_SERIAL);
        Build(c.outer, c.first, c.second);
        Answers(kCompid, Answer(123));
        EXPECT_EQ(RunMulti(true, 0).result, c.result);
    }
}

TEST_F(MultiGateTest, BaseWithoutScannerAndAnImageThatDoesNotParse) {
    Open(IDENTIFY_LINK_SERIAL);
    Build({10}, {20}, {123}, true);
    Answers(kCompid, Answer(123));
    EXPECT_EQ(RunMulti(true, 0).result, 3);
    EXPECT_NE(tool.LogText().find("Invalid file!\n"), std::string::npos);
}

// --- reading the id

TEST(FindCompatIdTest, ReadsTheIdBetweenTheEchoAndTheLastTwoCharacters) {
    const sim::Bytes file = FirmwareFor({123, 0, 7, 42, static_cast<uint32_t>(-5)});
    struct Case {
        std::string reply;
        bool found;
        size_t cutAt; // where the reply is cut (0: not cut)
    } cases[] = {
        {"COMPID123" + kAckEnd, true, 9},
        {"COMPID124" + kAckEnd, false, 9},
        {Bytes({0x06}), true, 0},        // no id: 0
        {"COMPID7", true, 5},            // a single character from offset 6
        {"COMPID 42xx", true, 9},        // leading blank
        {"COMPID-5" + kAckEnd, true, 8}, // a sign
        {"COMPID99999999999999" + kAckEnd, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        uint8_t reply[260] = {};
        std::memcpy(reply, c.reply.data(), c.reply.size());
        EXPECT_EQ(FindCompatId(reply, sizeof reply, file.data(), file.size(), nullptr), c.found);
        if (c.cutAt) {
            EXPECT_EQ(reply[c.cutAt], 0);
        }
    }
    // A reply filling the whole buffer without a zero byte is read within it.
    uint8_t full[260];
    std::memset(full, 'A', sizeof full);
    EXPECT_TRUE(FindCompatId(full, sizeof full, file.data(), file.size(), nullptr)); // id 0
    EXPECT_EQ(full[258], 0);
    // A file that does not parse lists nothing.
    sim::Bytes broken = file;
    broken[0] = 'X';
    uint8_t reply[260] = "COMPID123\x06.";
    EXPECT_FALSE(FindCompatId(reply, sizeof reply, broken.data(), broken.size(), nullptr));
}

} // namespace
