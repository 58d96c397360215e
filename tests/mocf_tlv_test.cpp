// The TLV walk: steps, finds, and the bounds of the loaded data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mocf_shared/TlvContainerParser.h"
#include "models/mocf_builder.h"

namespace {

using sim::Bytes;

// Walks and searches containers of type-length-value records and checks that no walk leaves the
// loaded bytes. Each test builds a container in memory, puts a parser over it and compares the
// records it yields with offsets worked out by hand. A walk starts with FirstRecord and goes on
// with NextRecord until null; after that WalkOverran tells a clean end from a malformed one. A
// search keeps apart from that walk. The parser points into the test's buffer, so the buffer must
// outlive it.
constexpr uint32_t kContainerType = 0x11223344;

// A container record around the given records; lengthField overrides the computed length.
Bytes Container(const std::vector<Bytes>& records, int64_t lengthDelta = 0) {
    Bytes value;
    for (const Bytes& r : records)
        sim::Append(value, r);
    Bytes out;
    sim::PutLe32(out, kContainerType);
    // The sum is made in 64 signed bits so that a negative delta can shorten the length before it
    // is cut down to the 32-bit field.
    sim::PutLe32(out, static_cast<uint32_t>(static_cast<int64_t>(value.size()) + lengthDelta));
    sim::Append(out, value);
    return out;
}

// Exposes the walk state.
class Probe : public CTlvContainerParser {
  public:
    explicit Probe(const Bytes& b) : CTlvContainerParser(b.data(), b.size()) {}
    // Takes a smaller count of loaded bytes than the buffer really has, to act out a partly loaded
    // file.
    Probe(const Bytes& b, size_t available) : CTlvContainerParser(b.data(), available) {}
    const TlvObjectFind& State() const { return m_ObjectFind; }
};

size_t Offset(const Bytes& b, const TlvRecord* r) {
    return static_cast<size_t>(r->Bytes() - b.data());
}

struct StepCase {
    uint32_t length;
    // Distance from one record to the next: 8 for the header plus the length rounded up to a
    // multiple of 4. Length 5 gives 8 + 8 = 16.
    size_t step;
};

class TlvStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(TlvStepTest, NextRecordStartsAfterHeaderValueAndPadding) {
    const StepCase c = GetParam();
    Bytes b = Container({sim::Tlv(7, Bytes(c.length, 0xAB)), sim::Tlv(9, Bytes(4, 1))});
    Probe p(b);
    const TlvRecord* first = p.FirstRecord();
    ASSERT_NE(first, nullptr);
    // The container's own header takes the first 8 bytes.
    EXPECT_EQ(Offset(b, first), 8u);
    const TlvRecord* second = p.NextRecord();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Offset(b, second), 8u + c.step);
    EXPECT_EQ(second->Type(), 9u);
    EXPECT_EQ(p.NextRecord(), nullptr);
    // A null from NextRecord has two meanings, the end or a bad record. This tells them apart.
    EXPECT_FALSE(p.WalkOverran());
}

INSTANTIATE_TEST_SUITE_P(Lengths, TlvStepTest,
                         ::testing::Values(StepCase{5, 16}, StepCase{8, 16}, StepCase{0, 8}, StepCase{1, 12},
                                           StepCase{3, 12}, StepCase{4, 12}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                             return "Length" + std::to_string(info.param.length);
                         });

TEST(TlvWalk, ContainerHoldingExactlyOneRecordEndsOnIt) {
    Bytes b = Container({sim::Tlv(5, Bytes(6, 2))});
    Probe p(b);
    const TlvRecord* first = p.FirstRecord();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p.NextRecord(), nullptr);
    // Reaching the end does not clear the state. The walk stays on the last record, and the
    // remaining count still includes it: 8 + 6 + 2 = 16.
    EXPECT_EQ(p.State().pRecord, first);
    EXPECT_EQ(p.State().nRemaining, 16);
    EXPECT_TRUE(p.WalkInBounds());
}

TEST(TlvWalk, LastRecordWithoutItsPaddingIsStillTheLast) {
    // The container's length leaves out the 3 padding bytes of its last record.
    Bytes b = Container({sim::Tlv(1, Bytes(4, 0)), sim::Tlv(2, Bytes(5, 7))}, -3);
    // The file is cut as well, so a walk that insisted on the padding would look past the loaded
    // bytes.
    b.resize(b.size() - 3);
    Probe p(b);
    ASSERT_NE(p.FirstRecord(), nullptr);
    const TlvRecord* last = p.NextRecord();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Type(), 2u);
    EXPECT_EQ(p.NextRecord(), nullptr);
    EXPECT_TRUE(p.WalkInBounds());
}

TEST(TlvFind, FirstOfTwoWinsWithItsPosition) {
    Bytes b = Container({sim::Tlv(4, {1}), sim::Tlv(6, {2}), sim::Tlv(4, {3}), sim::Tlv(6, {4})});
    Probe p(b);
    const TlvRecord* r = nullptr;
    int32_t pos = 0;
    ASSERT_TRUE(p.FindRecord(4, &r, &pos));
    // Positions start at 1, and the earlier of two equal types is returned.
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(r->Value()[0], 1);
    ASSERT_TRUE(p.FindRecord(6, &r, &pos));
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(r->Value()[0], 2);
}

TEST(TlvFind, NullPositionAndFailedFindWriteNothingElse) {
    Bytes b = Container({sim::Tlv(4, {1}), sim::Tlv(6, {2})});
    Probe p(b);
    const TlvRecord* r = nullptr;
    ASSERT_TRUE(p.FindRecord(6, &r, nullptr));
    EXPECT_EQ(Offset(b, r), 20u);

    // An address at which no record starts. It is compared but not read through, and shows that a
    // failed search leaves the caller's pointer alone.
    const TlvRecord* sentinel = reinterpret_cast<const TlvRecord*>(b.data() + 1);
    r = sentinel;
    int32_t pos = -77;
    EXPECT_FALSE(p.FindRecord(99, &r, &pos));
    EXPECT_EQ(r, sentinel);
    EXPECT_EQ(pos, -77);
}

// A search for an earlier record must not move the walk. Otherwise the next step would start from
// the found record and yield the second one again.
TEST(TlvFind, FindInTheMiddleOfAWalkLeavesTheWalk) {
    Bytes b = Container({sim::Tlv(1, {1}), sim::Tlv(2, {2}), sim::Tlv(3, {3})});
    Probe p(b);
    ASSERT_NE(p.FirstRecord(), nullptr);
    const TlvRecord* second = p.NextRecord();
    ASSERT_NE(second, nullptr);
    const TlvRecord* r = nullptr;
    ASSERT_TRUE(p.FindRecord(1, &r, nullptr));
    EXPECT_EQ(p.State().pRecord, second);
    const TlvRecord* third = p.NextRecord();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Type(), 3u);
}

TEST(TlvAccessors, LengthTypeAndValue) {
    Bytes b = Container({sim::Tlv(1, {1, 2, 3})});
    CTlvContainerParser p(b.data(), b.size());
    EXPECT_EQ(p.GetTlvContainer()->Bytes(), b.data());
    // The length is that of the container's value with padding: 8 + 3 + 1 = 12, without the
    // container's header.
    EXPECT_EQ(p.GetLength(), 12u);
    EXPECT_EQ(p.GetValue(), b.data() + 8);
}

// Malformed containers: the walk must stop inside the buffer and report the overrun.
struct BoundsCase {
    const char* name;
    Bytes bytes;
    size_t available; // SIZE_MAX: the whole buffer
    size_t recordsYielded;
    bool overran;
};

// The first record is sound, so the walk yields it before it meets the bad length.
Bytes HugeLengthSecond() {
    Bytes second = sim::TlvWithLength(2, 0xFFFFFFF0u, Bytes(4, 0));
    return Container({sim::Tlv(1, {1}), second});
}

std::vector<BoundsCase> BoundsCases() {
    Bytes good = Container({sim::Tlv(1, {1}), sim::Tlv(2, {2})});
    std::vector<BoundsCase> cases;
    cases.push_back({"well formed", good, SIZE_MAX, 2, false});
    cases.push_back({"length zero is empty", Container({}), SIZE_MAX, 0, false});
    Bytes four = Container({});
    // Sets the stated length to 4 and supplies the 4 bytes. The container fits in the buffer, but
    // what it holds is too short for a record header.
    four[4] = 4;
    four.resize(12, 0);
    cases.push_back({"length four is empty and malformed", four, SIZE_MAX, 0, true});
    // The buffer is 32 bytes and 31 are loaded. Nothing is yielded, although the first record is
    // there in full, because the container must be loaded whole.
    cases.push_back({"container past the loaded bytes", good, good.size() - 1, 0, true});
    cases.push_back({"header not loaded", good, 7, 0, true});
    cases.push_back({"first record length 0xFFFFFFF0",
                     Container({sim::TlvWithLength(1, 0xFFFFFFF0u, Bytes(8, 0))}), SIZE_MAX, 0, true});
    cases.push_back({"second record length 0xFFFFFFF0", HugeLengthSecond(), SIZE_MAX, 1, true});
    // The second record claims 12 value bytes and so needs 20 in all, but 12 remain in the
    // container.
    cases.push_back({"value past the container",
                     Container({sim::Tlv(1, {1}), sim::TlvWithLength(2, 12, Bytes(4, 0))}), SIZE_MAX, 1,
                     true});
    Bytes stray = Container({sim::Tlv(1, {1}), Bytes(4, 0)}); // 4 bytes cannot hold a header
    cases.push_back({"stray bytes after the last record", stray, SIZE_MAX, 1, true});
    Bytes huge = Container({sim::Tlv(1, {1})});
    // Little-endian, so the low byte comes first. Adding the header in 32 bits would wrap the end
    // round to 0xFFFFFFF8.
    huge[4] = 0xF0;
    huge[5] = huge[6] = huge[7] = 0xFF;
    cases.push_back({"container length 0xFFFFFFF0", huge, SIZE_MAX, 0, true});
    return cases;
}

TEST(TlvBounds, WalksStopInsideTheLoadedBytes) {
    for (const BoundsCase& c : BoundsCases()) {
        SCOPED_TRACE(c.name);
        size_t available = c.available == SIZE_MAX ? c.bytes.size() : c.available;
        Probe p(c.bytes, available);
        size_t n = 0;
        for (const TlvRecord* r = p.FirstRecord(); r; r = p.NextRecord()) {
            ++n;
            // Padding is left out of this bound, since the last record may lack it.
            ASSERT_LE(Offset(c.bytes, r) + 8 + r->Length(), available);
        }
        EXPECT_EQ(n, c.recordsYielded);
        EXPECT_EQ(p.WalkOverran(), c.overran);
        // A fresh parser, so that the answer cannot rest on the walk just made.
        Probe q(c.bytes, available);
        EXPECT_EQ(q.WalkInBounds(), !c.overran);
        const TlvRecord* r = nullptr;
        // A type that is not there makes the search run through the whole container, bad records
        // included, and it must still end with false.
        EXPECT_FALSE(q.FindRecord(0x77777777, &r, nullptr));
    }
}

TEST(TlvInvariantDeathTest, NullContainerAndStepBeforeWalk) {
    EXPECT_DEATH(CTlvContainerParser(nullptr, 0).FirstRecord(),
                 "m_pTlvContainer.*mocf_shared/TlvContainerParser");
    EXPECT_DEATH(CTlvContainerParser(nullptr, 0).GetLength(),
                 "m_pTlvContainer.*mocf_shared/TlvContainerParser");
    EXPECT_DEATH(CTlvContainerParser(nullptr, 0).GetTlvContainer(), "m_pTlvContainer");
    EXPECT_DEATH(CTlvContainerParser(nullptr, 0).FindRecord(1, nullptr, nullptr), "m_pTlvContainer");
    Bytes b = Container({sim::Tlv(1, {1})});
    // Stepping needs a current record, so NextRecord before FirstRecord aborts even on a sound
    // container.
    EXPECT_DEATH(CTlvContainerParser(b.data(), b.size()).NextRecord(),
                 "m_ObjectFind\\.pRecord.*mocf_shared/TlvContainerParser.*line [0-9]+");
}

} // namespace
