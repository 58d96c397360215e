// The compatibility gate for single- and multi-image files, against a device's replies on a
// memory channel: the channel policies of both links, no platform.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "mocf_shared/MultiImage.h"
#include "support/dialogue_bench.h"
#include "support/gate_replies.h"

using testsupport::Answer;
using testsupport::Bytes;
using testsupport::CountOf;
using testsupport::FirmwareFor;
using testsupport::kAckEnd;
using testsupport::kCompid;
using testsupport::kLinkSetting;
using testsupport::kNoticeText;
using testsupport::kScannerQuery;
using testsupport::MemoryChannel;

namespace {

// The gate on a memory channel with the policy of one link or the other.
class GateTest : public ::testing::Test {
  protected:
    std::unique_ptr<testsupport::DialogueBench> bench =
        std::make_unique<testsupport::DialogueBench>(testsupport::kStreamDialogue);

    void Use(const ChannelPolicy& policy) { bench = std::make_unique<testsupport::DialogueBench>(policy); }
    // The device answers a command (nullopt: it stays silent).
    void Answers(const std::string& command, const std::optional<std::string>& reply, uint32_t delayMs = 0) {
        if (reply) bench->device.Reply(command, *reply, delayMs);
    }
    const std::vector<std::string>& Commands() const { return bench->channel.commands; }
    const testsupport::NoticeBox& Notices() const { return bench->notices; }
    std::string LogText() const { return bench->log.Text(); }
    GateResult Run(const std::vector<GateImage>& images, bool base, int32_t linked, bool multi,
                   size_t fileSize, std::function<void()> closeLink = nullptr) {
        GateInput r;
        r.isCordlessBase = base;
        r.nScannersLinked = linked;
        r.images = images.data();
        r.imageCount = images.size();
        r.multiImage = multi;
        r.wholeFileSize = fileSize;
        MemoryChannel& channel = bench->channel;
        if (!closeLink) closeLink = [&channel] { channel.Close(HostLine{}); };
        return RunCompatibilityGate(channel, bench->env, r, closeLink);
    }
    bool LinkClosed() const { return !bench->channel.open; }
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
    int32_t result;       // the code the flash ends with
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
     .result = CUR_SUCCESS,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"Checking compatability for device\n", "Device reported Compatible Id is: 123\n",
                "Found reported Compat Id in the given firmware file\n", "User selected OK\n"}},
    {.name = "NoAckFlashedUnchecked",
     .fileIds = {123},
     .device = std::string("COMPID999"),
     .sizeExtra = 1,
     .result = CUR_SUCCESS,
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
     .result = CUR_SUCCESS,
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
     .result = CUR_SUCCESS,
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
     .result = CUR_SUCCESS,
     .nCompatMatch = 0,
     .notices = 0,
     .commands = 2,
     .logged = {"Set :*:BT_ACM1\n"}},
    {.name = "NoWayToAskTakesOk",
     .fileIds = {123},
     .device = Answer(123),
     .noticeAnswers = {0},
     .result = CUR_SUCCESS,
     .nCompatMatch = 10,
     .notices = 1,
     .commands = 2,
     .logged = {"shall be at your own risk. \n", "User selected OK\n"}},
};

struct Link {
    const char* name;
    const ChannelPolicy* policy;
};
const Link kLinks[] = {{"Serial", &testsupport::kStreamDialogue}, {"Hid", &testsupport::kReportDialogue}};

class GateCaseTest : public GateTest, public ::testing::WithParamInterface<std::tuple<Link, GateCase>> {};

TEST_P(GateCaseTest, Outcome) {
    const auto& [link, c] = GetParam();
    Use(*link.policy);
    Answers(kCompid, c.device);
    Answers(kScannerQuery, c.scanner);
    Answers(kLinkSetting, c.linkSetting);
    for (int a : c.noticeAnswers)
        bench->notices.answers.push_back(a);
    const sim::Bytes file = FirmwareFor(c.fileIds);
    const std::vector<GateImage> images{{file.data(), file.size()}};

    const GateResult out = Run(images, c.base, c.linked, false, file.size() + c.sizeExtra);

    EXPECT_EQ(GateResultCode(out.verdict), c.result);
    EXPECT_EQ(out.verdict == GateVerdict::Passed, c.result == CUR_SUCCESS);
    EXPECT_EQ(out.nCompatMatch, c.nCompatMatch);
    EXPECT_EQ(out.bScannerLinked, c.base && c.linked >= 1);
    EXPECT_EQ(Notices().texts.size(), c.notices);
    EXPECT_EQ(Commands().size(), c.commands);
    EXPECT_EQ(out.bLinkClosed, c.result == 4 && c.sizeExtra == 0);
    EXPECT_EQ(LinkClosed(), out.bLinkClosed);
    if (out.verdict == GateVerdict::Passed) {
        EXPECT_EQ(out.nSelectedImage, c.nCompatMatch ? 0 : -1);
    }
    const std::string log = LogText();
    for (const auto& line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
    for (const auto& title : Notices().titles)
        EXPECT_EQ(title, L"Warning");
    for (uint32_t type : Notices().types)
        EXPECT_EQ(type, 49u);
    for (const auto& text : Notices().texts)
        EXPECT_EQ(text, kNoticeText);
}

INSTANTIATE_TEST_SUITE_P(Cases, GateCaseTest,
                         ::testing::Combine(::testing::ValuesIn(kLinks), ::testing::ValuesIn(kGateCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Link, GateCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST_F(GateTest, NoAckTextsDifferByLink) {
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    Use(testsupport::kStreamDialogue);
    Answers(kCompid, std::string("COMPID"));
    EXPECT_EQ(Run(images, false, 0, false, file.size()).verdict, GateVerdict::Passed);
    EXPECT_NE(LogText().find("No ACK for COMPID querying command\n"), std::string::npos);

    Use(testsupport::kReportDialogue);
    Answers(kCompid, std::string("COMPID"));
    EXPECT_EQ(Run(images, false, 0, false, file.size()).verdict, GateVerdict::Passed);
    EXPECT_NE(LogText().find("No ACK for COMPID command\n"), std::string::npos);
}

// What a device sends after its reply is read away only where replies come in reports; on a
// byte stream it stays for whoever reads next.
TEST_F(GateTest, WhatFollowsAReplyIsDrainedOnlyWhereRepliesComeInReports) {
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    for (const Link& link : kLinks) {
        SCOPED_TRACE(link.name);
        Use(*link.policy);
        Answers(kCompid, Answer(123));
        Answers(kScannerQuery, Answer(5));
        Answers(kLinkSetting, kAckEnd);
        bench->device.Feed("late", 10);
        EXPECT_EQ(Run(images, true, 1, false, file.size()).verdict, GateVerdict::Passed);
        const bool drained = bench->device.NextReady() == testsupport::kNeverMs;
        EXPECT_EQ(drained, link.policy->drainAfterExchange);
    }
}

TEST_F(GateTest, IncompatibleClosesTheLinkBeforeItsMessage) {
    Answers(kCompid, Answer(9));
    const sim::Bytes file = FirmwareFor({123});
    const std::vector<GateImage> images{{file.data(), file.size()}};
    int closings = 0;
    bool incompatibleLoggedBeforeClosing = true;
    const GateResult out = Run(images, false, 0, false, file.size(), [&] {
        ++closings;
        incompatibleLoggedBeforeClosing = LogText().find("Incompatible") != std::string::npos;
        bench->channel.Close(HostLine{});
    });
    EXPECT_EQ(GateResultCode(out.verdict), 4);
    EXPECT_EQ(out.verdict, GateVerdict::Incompatible);
    EXPECT_TRUE(out.bLinkClosed);
    EXPECT_EQ(closings, 1);
    EXPECT_FALSE(incompatibleLoggedBeforeClosing);
    EXPECT_NE(LogText().find("Given Firmware File is Incompatible with Product"), std::string::npos);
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
    GateResult RunMulti(bool base, int32_t linked) { return Run(images, base, linked, true, file.size()); }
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
        Use(testsupport::kStreamDialogue);
        Build(c.outer, c.first, c.second);
        const std::string before = LogText();
        Answers(kCompid, Answer(123));
        const GateResult out = RunMulti(false, 0);
        const std::string log = LogText().substr(before.size());
        EXPECT_EQ(out.verdict, GateVerdict::Passed);
        EXPECT_EQ(out.nSelectedImage, c.selected);
        EXPECT_EQ(out.nCompatMatch, 10);
        EXPECT_EQ(Notices().texts.size(), 1u);
        EXPECT_EQ(CountOf(log, "Checking compatability for device\n"), 1u);
        EXPECT_EQ(CountOf(log, "Device reported Compatible Id is: 123\n"), c.checks);
    }
}

TEST_F(MultiGateTest, ScannerMatchReplacesTheSelectionWithoutANotice) {
    Use(testsupport::kReportDialogue);
    Build({10}, {123}, {456});
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(456));
    Answers(kLinkSetting, kAckEnd);
    const GateResult out = RunMulti(true, 1);
    EXPECT_EQ(out.verdict, GateVerdict::Passed);
    EXPECT_EQ(out.nSelectedImage, 2);
    EXPECT_EQ(out.nCompatMatch, 20);
    EXPECT_TRUE(out.bDeviceMatched);
    EXPECT_EQ(Notices().texts.size(), 1u);
    EXPECT_EQ(CountOf(LogText(), "Checking compatability for RF Scanner\n"), 1u);
}

TEST_F(MultiGateTest, OnlyTheScannerMatchesNoNoticeAtAll) {
    Use(testsupport::kStreamDialogue);
    Build({10}, {20}, {456});
    Answers(kCompid, Answer(123));
    Answers(kScannerQuery, Answer(456));
    Answers(kLinkSetting, kAckEnd);
    const GateResult out = RunMulti(true, 1);
    EXPECT_EQ(out.verdict, GateVerdict::Passed);
    EXPECT_EQ(out.nSelectedImage, 2);
    EXPECT_FALSE(out.bDeviceMatched);
    EXPECT_TRUE(Notices().texts.empty());
}

// For a base without linked scanners, the last image with a compatible-product record decides.
TEST_F(MultiGateTest, BaseWithoutScannerLastImageDecides) {
    struct Case {
        std::vector<uint32_t> outer, first, second;
        int32_t result; // the code the flash ends with
    } cases[] = {
        {{2, 10}, {20}, {123}, CUR_SUCCESS},
        {{10}, {20}, {123, 2}, 9},
    };
    for (const Case& c : cases) {
        Use(testsupport::kStreamDialogue);
        Build(c.outer, c.first, c.second);
        Answers(kCompid, Answer(123));
        EXPECT_EQ(GateResultCode(RunMulti(true, 0).verdict), c.result);
    }
}

TEST_F(MultiGateTest, BaseWithoutScannerAndAnImageThatDoesNotParse) {
    Use(testsupport::kStreamDialogue);
    Build({10}, {20}, {123}, true);
    Answers(kCompid, Answer(123));
    EXPECT_EQ(GateResultCode(RunMulti(true, 0).verdict), 3);
    EXPECT_NE(LogText().find("Invalid file!\n"), std::string::npos);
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
