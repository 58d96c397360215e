// Reading serial replies with QORB packets cut out, against scripted bytes on a virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/context.h"
#include "link/qorb.h"
#include "support/scripted_serial_platform.h"

using testsupport::Bytes;
using testsupport::QorbHeader;
using testsupport::QorbPacket;

namespace {

// Checks ReadResponse, which returns a serial reply with QORB packets removed, and FindQorbHeader,
// which looks for a packet's header in a buffer. A test feeds bytes with their arrival times to
// the scripted platform, calls Read and then checks the count, the buffer, the log lines or how
// many scripted bytes are left. Time is the platform's own clock, so waits can be checked to
// within a few milliseconds. The value here fills buffers beforehand; a guard byte that no longer
// holds it was overwritten.
constexpr uint8_t kUntouched = 0xAA;

struct Feed {
    uint32_t at;
    std::string bytes;
};

// A packet is 0x16, 0xFE, a four-byte length with the low byte first, 0x0D and then that many
// payload bytes, so QorbPacket("abc") is 7 + 3 = 10 bytes. A pendingAfter of 4 means that the four
// bytes of NEXT, fed at 2000 ms, were left alone.
struct QorbCase {
    const char* name;
    std::vector<Feed> feeds;
    uint32_t maxBytes;
    std::string reply;                  // the bytes returned (the count is its size)
    std::vector<std::string> logged;    // lines that must appear
    std::vector<std::string> notLogged; // lines that must not
    size_t pendingAfter;                // scripted bytes left in the stream
};

class QorbTest : public ::testing::Test {
  protected:
    testsupport::ScriptedSerialPlatform platform;
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "qorb_test.log"};

    void SetUp() override { ASSERT_TRUE(tool.OpenSerial()); }
    uint32_t Read(uint8_t* buffer, uint32_t maxBytes, uint32_t timeout = 500) {
        return ReadResponse(buffer, tool.ctx->flash.m_serial, tool.ctx->flash.m_log, maxBytes, timeout);
    }
};

// gtest finds this by its name and argument type, so a failure shows the case's name instead of a
// dump of the struct.
void PrintTo(const QorbCase& c, std::ostream* os) {
    *os << c.name;
}

class QorbCaseTest : public QorbTest, public ::testing::WithParamInterface<QorbCase> {};

TEST_P(QorbCaseTest, ReplyAndStream) {
    const QorbCase& c = GetParam();
    for (const Feed& f : c.feeds)
        platform.Feed(f.at, f.bytes);
    // Guard bytes after the buffer's capacity catch writes outside it.
    const size_t capacity = c.maxBytes > 1 ? std::max<size_t>(c.maxBytes, 260) : c.maxBytes;
    // For one-byte reads the capacity is a single cell, so header bytes read ahead to recognise a
    // packet would hit the guard if they went to the caller's buffer.
    std::vector<uint8_t> buffer(capacity + 16, kUntouched);

    const uint32_t count = Read(buffer.data(), c.maxBytes);

    // A wrong count has to stop the test here, since the next line takes count bytes from the
    // buffer.
    ASSERT_EQ(count, c.reply.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), c.reply);
    for (size_t i = capacity; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], kUntouched) << "written at " << i;
    EXPECT_EQ(platform.Pending(), c.pendingAfter);
    const std::string log = tool.LogText();
    for (const auto& line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
    for (const auto& line : c.notLogged)
        EXPECT_EQ(log.find(line), std::string::npos) << "unexpected: " << line;
}

const std::string kAck = Bytes({0x06});

INSTANTIATE_TEST_SUITE_P(
    Cases, QorbCaseTest,
    ::testing::Values(
        QorbCase{"NoPacket", {{0, "OK" + kAck}}, 260, "OK" + kAck, {}, {"QORB"}, 0},
        QorbCase{"SynWithoutHeaderIsData",
                 {{0, Bytes({0x16, 0x41}) + "BCDEFG"}},
                 260,
                 Bytes({0x16, 0x41}) + "BCDEFG",
                 {"Found QORB_SYN_VALUE\n", "QORB packet UNKNOWN format. Considering as true data\n"},
                 {},
                 0},
        QorbCase{"PacketBeforeReply",
                 {{0, QorbPacket("abc") + "OK"}},
                 260,
                 "OK",
                 {"QORB packet length = 3\n", "QORB packet is prior to desired command response\n",
                  "Complete QORB data already read\n", "Copying required bytes of length = 2\n"},
                 {},
                 0},
        QorbCase{"TwoPacketsBeforeReply",
                 {{0, QorbPacket("abc") + QorbPacket("de") + "OK"}},
                 260,
                 "OK",
                 {"Copying required bytes of length = 11\n", "Copying required bytes of length = 2\n"},
                 {},
                 0},
        QorbCase{"EmptyPacketBeforeReply",
                 {{0, QorbPacket("") + "OK"}},
                 260,
                 "OK",
                 {"QORB packet length = 0\n"},
                 {},
                 0},
        QorbCase{"ReplyBeforePacket",
                 {{0, "REPLY" + QorbPacket("xyz")}},
                 260,
                 "REPLY",
                 {"Desired response is prior to QORB packet\n", "Complete QORB data already read\n"},
                 {},
                 0},
        QorbCase{"ReplyOnBothSidesOfAPacket",
                 {{0, "RE" + QorbPacket("xyz") + "PLY"}},
                 260,
                 "REPLY",
                 {"Copying required bytes of length = 3\n"},
                 {},
                 0},
        QorbCase{"ReplyGoesOnAfterAPacketStillOnItsWay",
                 {{0, "RE" + QorbHeader(5) + "ab"}, {600, "cdePLY"}},
                 260,
                 "REPLY",
                 {"remaining length of QORB: nTempLen = 3\n", "Skipped 3 number of bytes\n"},
                 {},
                 0},
        QorbCase{"SynInsideTextAndAPacketAfterIt",
                 {{0, "A" + Bytes({0x16}) + "B" + QorbPacket("z") + "C"}},
                 260,
                 "A" + Bytes({0x16}) + "BC",
                 {"QORB packet UNKNOWN format. Considering as true data\n", "QORB packet length = 1\n"},
                 {},
                 0},
        QorbCase{"RemainderStillOnItsWay",
                 {{0, QorbHeader(10) + "0123"}, {600, "456789"}, {700, "OK"}},
                 260,
                 "OK",
                 {"remaining length of QORB, nTempLen = 6\n", "Skipped 6 number of bytes\n"},
                 {"Timeout Expired during QORB Parsing\n"},
                 0},
        QorbCase{"PacketEndsAtLastByteRead",
                 {{0, QorbPacket("abc")}, {800, "OK"}},
                 260,
                 "OK",
                 {"remaining length of QORB, nTempLen = 0\n", "Skipped 0 number of bytes\n"},
                 {},
                 0},
        QorbCase{"ReplyThenUnfinishedPacket",
                 {{0, "RE" + QorbHeader(5) + "ab"}, {600, "cde"}, {2000, "NEXT"}},
                 260,
                 "RE",
                 {"QORB packet begins at: iStartIdx = 2\n", "remaining length of QORB: nTempLen = 3\n",
                  "Skipped 3 number of bytes\n"},
                 {},
                 4},
        QorbCase{"NestedPacketStillOnItsWay",
                 {{0, "OK" + QorbPacket("a") + QorbHeader(5) + "xy"}, {600, "zzz"}, {2000, "NEXT"}},
                 260,
                 "OK",
                 {"QORB packet length = 5\n", "Skipped 3 number of bytes\n"},
                 {},
                 4},
        QorbCase{
            "NestedHeaderCutOffAtTheEnd",
            {{0, "OK" + QorbPacket("a") + Bytes({0x16, 0xFE})},
             {600, Bytes({2, 0, 0, 0, 0x0D}) + "pp"},
             {2000, "NEXT"}},
            260,
            "OK",
            {"Found correct QORB packet format\n", "QORB packet length = 2\n", "Skipped 2 number of bytes\n"},
            {},
            4},
        QorbCase{"SplitHeaderOnOneByteRead",
                 {{0, Bytes({0x16})}, {100, Bytes({0xFE, 3, 0, 0, 0, 0x0D}) + "abc"}, {2000, "NEXT"}},
                 1,
                 "",
                 {"Did not found complete length value bytes in parsing\n",
                  "Found correct QORB packet format\n", "QORB packet length = 3\n",
                  "Skipped 3 number of bytes\n"},
                 {},
                 4},
        QorbCase{"LoneSynOnOneByteRead",
                 {{0, Bytes({0x16})}},
                 1,
                 Bytes({0x16}),
                 {"Timeout Expired during calculating header in QORB Parsing\n",
                  "QORB packet UNKNOWN format. Considering as true data\n"},
                 {},
                 0},
        QorbCase{"SixHeaderBytesReadSoFar",
                 {{0, "AB" + QorbHeader(2).substr(0, 6)}, {600, Bytes({0x0D}) + "zz"}, {2000, "NEXT"}},
                 260,
                 std::string("AB"),
                 {"Did not found complete length value bytes in parsing\n",
                  "Found correct QORB packet format\n", "Skipped 2 number of bytes\n"},
                 {},
                 4},
        QorbCase{"LongReplyAfterPacketIn4096Buffer",
                 {{0, QorbPacket("abc") + std::string(300, 'x')}},
                 4096,
                 std::string(300, 'x'),
                 {"Copying required bytes of length = 300\n"},
                 {},
                 0}),
    [](const ::testing::TestParamInfo<QorbCase>& info) { return std::string(info.param.name); });

TEST_F(QorbTest, ZeroFillAfterMovedReplyStaysInsideTheBuffer) {
    // The packet is 10 bytes, so OK moves from offset 10 to 0 and bytes 2 to 259 must read zero. A
    // fill of 260 bytes started at offset 2 would end at 262 and show up in the guard.
    platform.Feed(0, QorbPacket("abc") + "OK");
    std::vector<uint8_t> buffer(260 + 16, kUntouched);
    ASSERT_EQ(Read(buffer.data(), 260), 2u);
    for (size_t i = 2; i < 260; ++i)
        ASSERT_EQ(buffer[i], 0) << i;
    for (size_t i = 260; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], kUntouched) << i;
}

// Bytes of an earlier read (here an acknowledged reply cut by a packet) never show in the next
// one: a reply without ACK is not taken for acknowledged.
TEST_F(QorbTest, FreshReadShowsNothingOfAnEarlierOne) {
    platform.Feed(0, "COMPID" + kAck + "." + QorbPacket("abcdef"));
    uint8_t buffer[260];
    ASSERT_EQ(Read(buffer, 260), 8u);
    // The first read has already moved the clock on, hence Elapsed() + 10. The new reply is also 8
    // bytes long, with 0x05 where the ACK was.
    platform.Feed(platform.Elapsed() + 10, "COMPID" + Bytes({0x05}) + ".");
    ASSERT_EQ(Read(buffer, 260), 8u);
    EXPECT_EQ(std::memchr(buffer, 0x06, sizeof buffer), nullptr);
    for (size_t i = 8; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 0) << i;
}

// One-byte control reads: what successive reads give for a stream. A SYN that does not start a
// header is a byte like any other and the bytes read to tell are not lost.
TEST_F(QorbTest, OneByteReadsKeepEveryByteThatIsNotAPacket) {
    struct Case {
        const char* name;
        std::string stream;
        std::string reads; // one byte a read; the last read gives nothing
    } cases[] = {
        {"LoneSynThenAck", Bytes({0x16, 0x06}), Bytes({0x16, 0x06})},
        {"SynMarkerThenAck", Bytes({0x16, 0xFE, 0x06}), Bytes({0x16, 0xFE, 0x06})},
        {"SynLikeHeaderWithoutCr", Bytes({0x16, 0xFE, 1, 0, 0, 0, 0x06, 0x15}),
         Bytes({0x16, 0xFE, 1, 0, 0, 0, 0x06, 0x15})},
        {"PacketThenAck", QorbPacket("xy") + kAck, kAck},
        {"AckSynAck", kAck + Bytes({0x16}) + kAck, kAck + Bytes({0x16}) + kAck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.ctx->flash.m_serial.PurgeInput();
        platform.Feed(platform.Elapsed(), c.stream);
        std::string got;
        for (size_t i = 0; i <= c.reads.size(); ++i) {
            uint8_t cell = 0xAA;
            if (Read(&cell, 1) == 1) got += char(cell);
        }
        EXPECT_EQ(got, c.reads);
        EXPECT_EQ(platform.Pending(), 0u);
    }
}

TEST_F(QorbTest, WaitsTheWholeTimeOutForMoreThanOneByte) {
    platform.Feed(0, "OK");
    uint8_t buffer[260];
    const uint32_t before = platform.Elapsed();
    ASSERT_EQ(Read(buffer, 260, 500), 2u);
    // OK is there at once, yet a read for more than one byte goes on waiting, as more could
    // follow. It ends once more than 500 ms have passed, at most 2 ms over.
    EXPECT_GT(platform.Elapsed() - before, 500u);
    EXPECT_LE(platform.Elapsed() - before, 502u);
}

TEST_F(QorbTest, SingleAckReturnsAtOnce) {
    platform.Feed(0, kAck + "more");
    uint8_t cell = 0;
    const uint32_t before = platform.Elapsed();
    ASSERT_EQ(Read(&cell, 1), 1u);
    EXPECT_EQ(cell, 0x06);
    EXPECT_EQ(platform.Elapsed(), before);
}

TEST_F(QorbTest, SilentDeviceGivesNothingAfterTheTimeOut) {
    uint8_t buffer[260];
    const uint32_t before = platform.Elapsed();
    EXPECT_EQ(Read(buffer, 260, 500), 0u);
    EXPECT_GT(platform.Elapsed() - before, 500u);
}

TEST_F(QorbTest, ClosedPortGivesNothingAtOnce) {
    tool.ctx->flash.m_serial.ClosePort();
    platform.Feed(0, "OK");
    uint8_t buffer[260];
    const uint32_t before = platform.Elapsed();
    EXPECT_EQ(Read(buffer, 260), 0u);
    EXPECT_EQ(platform.Elapsed(), before);
}

// A port that has gone (its reads fail) ends the read at once, in every phase: the reply bytes
// read before it are kept, and the time-out is not waited out.
TEST_F(QorbTest, PortGoneEndsTheReadAtOnce) {
    constexpr uint32_t kGoneAt = 100, kTimeout = 10000;
    const struct {
        const char* name;
        std::string bytes;
        uint32_t maxBytes;
        std::string reply;
    } cases[] = {
        {"NothingCame", "", 260, ""},
        {"PartOfAReply", "par", 260, "par"},
        // Never completed, the header's bytes are reply data.
        {"HeaderCutShort", "ab" + Bytes({0x16, 0xFE, 0x03}), 260, "ab" + Bytes({0x16, 0xFE, 0x03})},
        {"PacketBodyCutShort", "ab" + QorbHeader(100) + "xyz", 260, "ab"},
        {"PacketAtTheStartThenNothing", QorbPacket("st"), 260, ""},
        {"OneByteAwaited", "", 1, ""},
        {"OneByteBehindAPacketCutShort", QorbHeader(5) + "ab", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedSerialPlatform world;
        testsupport::ScopedCurrentPlatform use{world};
        testsupport::ToolWithLog t{::testing::TempDir() + "qorb_gone_test.log"};
        ASSERT_TRUE(t.OpenSerial());
        const uint32_t start = world.Elapsed();
        if (!c.bytes.empty()) world.Feed(start, c.bytes);
        world.readsFailFromMs = start + kGoneAt;
        uint8_t buffer[260];
        std::memset(buffer, kUntouched, sizeof buffer);
        const uint32_t n =
            ReadResponse(buffer, t.ctx->flash.m_serial, t.ctx->flash.m_log, c.maxBytes, kTimeout);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.reply);
        EXPECT_LE(world.Elapsed() - start, kGoneAt + 1);
    }
}

// With a quiet time, a read that has had bytes ends once the line has been quiet that long;
// the first byte is still awaited the whole time-out, and a packet cut in two is still whole
// before the reply goes on.
TEST_F(QorbTest, QuietLineEndsAReadThatHadBytes) {
    constexpr uint32_t kQuiet = 100;
    const std::string kLong(300, 'q'); // a packet longer than the reader's buffer
    const struct {
        const char* name;
        std::vector<Feed> feeds;
        std::string reply;
        uint32_t endsBy; // virtual ms from the start of the read
    } cases[] = {
        {"PieceThenSilence", {{0, "OK"}}, "OK", kQuiet + 2},
        {"NextPieceAfterTheQuiet", {{0, "OK"}, {300, "more"}}, "OK", kQuiet + 2},
        {"PiecesCloserThanTheQuiet", {{0, "OK"}, {60, "more"}}, "OKmore", 60 + kQuiet + 2},
        {"FirstByteLate", {{300, "OK"}}, "OK", 300 + kQuiet + 2},
        {"PacketCutInTwo",
         {{0, "ab" + QorbHeader(3).substr(0, 3)}, {250, QorbHeader(3).substr(3) + "xyzcd"}},
         "abcd",
         250 + kQuiet + 2},
        // A packet inside a piece that runs past the buffer is skipped on the line; the line
        // going quiet after it still ends the piece, without waiting the time-out for more.
        {"LongPacketInsideThePieceThenSilence", {{0, "ab" + QorbPacket(kLong)}}, "ab", kQuiet + 2},
        {"LongPacketInsideThenSilenceThenMore",
         {{0, "ab" + QorbPacket(kLong)}, {300, "more"}},
         "ab",
         kQuiet + 2},
        // Packets that go on coming closer than the time-out but further apart than the quiet
        // time: the read must not run on through them into whatever follows.
        {"PacketsKeepComingAfterThePiece",
         {{0, "ab" + QorbPacket(kLong)}, {300, QorbPacket(kLong)}, {600, QorbPacket(kLong)}, {900, "late"}},
         "ab",
         kQuiet + 2},
        // Before the reply has begun, a packet leaves the first byte awaited the whole time-out.
        {"PacketBeforeALateReply", {{0, QorbPacket("xyz")}, {300, "OK"}}, "OK", 300 + kQuiet + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedSerialPlatform world;
        testsupport::ScopedCurrentPlatform use{world};
        testsupport::ToolWithLog t{::testing::TempDir() + "qorb_quiet_test.log"};
        ASSERT_TRUE(t.OpenSerial());
        const uint32_t start = world.Elapsed();
        for (const Feed& f : c.feeds)
            world.Feed(start + f.at, f.bytes);
        uint8_t buffer[260];
        const uint32_t n = ReadResponse(buffer, t.ctx->flash.m_serial, t.ctx->flash.m_log, 260, 500, kQuiet);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.reply);
        EXPECT_LE(world.Elapsed() - start, c.endsBy);
    }
}

// A stated length near 4 GB must not make the reader discard for ever: the discard ends on
// its time-out, the fresh read too, and nothing of the packet is a reply.
TEST_F(QorbTest, HugeStatedLengthEndsOnTimeOut) {
    platform.Feed(0, QorbHeader(0xFFFFFFF0u) + "abc");
    uint8_t buffer[260];
    EXPECT_EQ(Read(buffer, 260, 500), 0u);
    const std::string log = tool.LogText();
    EXPECT_NE(log.find("Timeout Expired during QORB Parsing\n"), std::string::npos);
    EXPECT_NE(log.find("Skipped 0 number of bytes\n"), std::string::npos);
    // Three waits of about 500 ms, for the first read, the discard and the fresh read, come to
    // about 1500, which leaves no room for a fourth.
    EXPECT_LT(platform.Elapsed(), 2000u);
}

// Bytes that keep coming keep a phase going, but not past the call's limits.
TEST_F(QorbTest, FloodEndsAtTheByteBudget) {
    platform.Feed(0, QorbHeader(0xFFFFFFFFu));
    platform.Stream(0x55, 0, 0);
    uint8_t buffer[260];
    EXPECT_EQ(Read(buffer, 260, 500), 0u);
    EXPECT_LE(platform.bytesTaken, uint64_t(kQorbCallByteBudget));
    // Ending within 8 bytes of the budget shows that the budget stopped the read, not a time-out
    // that came earlier.
    EXPECT_GE(platform.bytesTaken, uint64_t(kQorbCallByteBudget) - 8);
}

// A device that never leaves the reader an empty read, at a pace the clock follows.
TEST_F(QorbTest, EndlessStreamEndsAtTheTimeCap) {
    platform.Feed(0, QorbHeader(0xFFFFFFFFu));
    platform.Stream(0x55, 0, 0);
    // Each read now takes 1 ms of the platform's clock, so the time cap is reached before the byte
    // budget.
    platform.readCostMs = 1;
    uint8_t buffer[260];
    const uint32_t before = platform.Elapsed();
    EXPECT_EQ(Read(buffer, 260, 500), 0u);
    const uint32_t spent = platform.Elapsed() - before;
    // The cap grows with the caller's time-out: here it is 500 ms times the factor, and the read
    // may overrun it by 10 ms at most.
    EXPECT_GE(spent, 500u * kQorbCallTimeFactor);
    EXPECT_LE(spent, 500u * kQorbCallTimeFactor + 10);
}

TEST(FindQorbHeaderTest, Cases) {
    // A header cut off after six bytes is reported as found with length 0, the same length an
    // empty packet gives, so the length alone does not tell the two apart. In the last case the
    // search gives up at the first 0x16 that starts no header although a real packet follows, so a
    // caller that wants later packets must search again behind that byte. The start value is
    // compared only when a header is found.
    struct Case {
        std::string bytes;
        bool found;
        int32_t start;
        uint32_t length;
    } cases[] = {
        {"", false, -1, 0},
        {"plain", false, -1, 0},
        {"ab" + QorbPacket("xyz"), true, 2, 3},
        {"ab" + QorbHeader(0x01020304u), true, 2, 0x01020304u},
        {"ab" + QorbHeader(9).substr(0, 6), true, 2, 0},
        {Bytes({0x16, 0xFE, 1, 0, 0, 0, 0x0A}), false, 0, 0},
        {Bytes({0x16, 0x41, 1, 0, 0, 0, 0x0D}) + QorbPacket("x"), false, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t start = -1;
        // Preset to a value no case expects: a search that finds nothing must set the length to 0,
        // not leave it alone.
        uint32_t length = 77;
        const bool found = FindQorbHeader(nullptr, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                          static_cast<int32_t>(c.bytes.size()), &start, &length);
        EXPECT_EQ(found, c.found) << c.bytes;
        if (found) {
            EXPECT_EQ(start, c.start);
        }
        EXPECT_EQ(length, c.length);
    }
}

} // namespace
