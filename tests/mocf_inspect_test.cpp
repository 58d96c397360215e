// The inspection a tool shows of a firmware file: the parser's failed check, capped listings,
// and a multi-image file as the flash procedures cut it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "mocf_shared/MocfInspect.h"
#include "models/mocf_builder.h"

namespace {

using sim::Bytes;
using sim::MocfFile;

// Inspects a copy in an allocation of exactly the file's size, so a read past it is a fault
// under the sanitizers.
MocfInspection InspectCopy(const Bytes& b, const MocfInspectLimits& limits = {}) {
    // An empty input still gets one byte of storage, but the length passed on stays b.size(), so
    // the inspector is told there are zero bytes.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    // The copy is freed on return, so whatever the callers read from the result, such as version
    // strings and file names, must be held by the result itself and not point into the file.
    return InspectMocf(copy.get(), b.size(), limits);
}

// The starting point of each table case: one compatible id and one image of 200 bytes. It has to
// verify unchanged, which the Valid case confirms; otherwise a failure could not be put down to
// the case's own change.
MocfFile ValidFile() {
    MocfFile f;
    f.compatIds = {1};
    f.AddFirmware(sim::kRecFirmware, "APP-1", sim::PatternBytes(200, 1));
    return f;
}

struct CheckCase {
    // Also used as the test's name suffix, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Runs on a fresh ValidFile() before Build(), so it can alter both the contents and the faults
    // Build() applies.
    std::function<void(MocfFile&)> change;
    MocfCheck check;
    uint32_t recordType; // of the record the check failed on; UINT32_MAX: none
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase; without it a failing case would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class MocfFailedCheck : public testing::TestWithParam<CheckCase> {};

// The parser names the check that failed, and the record, as the reason a tool gives.
TEST_P(MocfFailedCheck, IsTheParsersOwn) {
    const CheckCase& c = GetParam();
    MocfFile f = ValidFile();
    c.change(f);
    // Named rather than passed as a temporary, so the bytes outlive the parser and the record
    // pointer it hands out.
    const Bytes b = f.Build();
    CGen6MocfParser parser(b.data(), b.size());
    EXPECT_EQ(parser.Parse(), c.check == MocfCheck::None);
    EXPECT_EQ(parser.FailedCheck(), c.check);
    if (c.recordType == UINT32_MAX) {
        EXPECT_EQ(parser.FailedRecord(), nullptr);
    } else {
        // An assertion that ends the test, because the next line dereferences the pointer.
        ASSERT_NE(parser.FailedRecord(), nullptr);
        EXPECT_EQ(parser.FailedRecord()->Type(), c.recordType);
    }
    const MocfInspection inspection = InspectCopy(b);
    EXPECT_EQ(inspection.verifies, c.check == MocfCheck::None);
    EXPECT_EQ(inspection.failedCheck, c.check);
    // A valid file has no failure text to search, and for ObjectRecord only the check value is
    // compared, not the wording.
    if (c.check != MocfCheck::None && c.check != MocfCheck::ObjectRecord) {
        EXPECT_NE(inspection.failure.find(MocfCheckText(c.check)), std::string::npos) << inspection.failure;
    }
}

constexpr uint32_t kNone = UINT32_MAX;

// The same check can come with or without a record: NoFormat has none to point at and expects
// kNone, while FormatByte fails on a record that is present and expects kRecFormat.
INSTANTIATE_TEST_SUITE_P(
    Table, MocfFailedCheck,
    testing::Values(
        CheckCase{"Valid", [](MocfFile&) {}, MocfCheck::None, kNone},
        CheckCase{"Empty", [](MocfFile& f) { f.faults.truncateTo = 4; }, MocfCheck::Header, kNone},
        CheckCase{"Magic", [](MocfFile& f) { f.faults.magic = 0x12345678; }, MocfCheck::Magic, kNone},
        CheckCase{"Truncated", [](MocfFile& f) { f.faults.truncateTo = 100; }, MocfCheck::Bounds, kNone},
        CheckCase{"LengthTooLarge", [](MocfFile& f) { f.faults.containerLengthDelta = 4; }, MocfCheck::Bounds,
                  kNone},
        CheckCase{"NoFormat", [](MocfFile& f) { f.faults.noFormat = true; }, MocfCheck::Format, kNone},
        CheckCase{"FormatByte", [](MocfFile& f) { f.faults.formatFirstByte = 1; }, MocfCheck::Format,
                  sim::kRecFormat},
        CheckCase{"ShortDigest", [](MocfFile& f) { f.faults.digestLength = 16; }, MocfCheck::DigestRecord,
                  sim::kRecDigest},
        CheckCase{"DigestThird", [](MocfFile& f) { f.faults.digestAfterCompatList = true; },
                  MocfCheck::DigestRecord, sim::kRecDigest},
        CheckCase{"CorruptDigest", [](MocfFile& f) { f.faults.corruptDigest = true; },
                  MocfCheck::DigestMismatch, sim::kRecDigest},
        CheckCase{"CompatCount", [](MocfFile& f) { f.faults.compatCountDelta = 1; }, MocfCheck::CompatList,
                  sim::kRecCompatProducts},
        CheckCase{"NoCompatList", [](MocfFile& f) { f.withCompatList = false; }, MocfCheck::NoCompatList,
                  kNone},
        CheckCase{"Ids2And3WithoutTheFirstImage",
                  [](MocfFile& f) {
                      // Drops the APP-1 image that ValidFile() added; ids 2 and 3 are then listed
                      // with only a kRecFirmwareAlt image beside them.
                      f.records.clear();
                      f.compatIds = {2, 3};
                      f.AddFirmware(sim::kRecFirmwareAlt, "AB1", sim::PatternBytes(8));
                  },
                  MocfCheck::CompatMix, sim::kRecCompatProducts},
        CheckCase{"BadUserFileName", [](MocfFile& f) { f.AddUserFile("no/slash", sim::PatternBytes(8)); },
                  MocfCheck::ObjectRecord, sim::kRecUserFile},
        CheckCase{"TwoFirstImages",
                  [](MocfFile& f) { f.AddFirmware(sim::kRecFirmware, "APP-2", sim::PatternBytes(8)); },
                  MocfCheck::Repeated, sim::kRecFirmware}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(MocfInspect, EveryPrefixOfAMultiImageFileIsReadWithinItsBytes) {
    MocfFile outer;
    outer.compatIds = {7};
    const Bytes file = sim::BuildMultiImage(
        outer, {sim::MakeFirmwareFile(2, "A-1", 300, 1), sim::MakeFirmwareFile(3, "B-2", 500, 2)});
    const MocfInspection whole = InspectCopy(file);
    ASSERT_TRUE(whole.verifies) << whole.failure;
    ASSERT_TRUE(whole.split);
    // The outer part plus the two files built into it. Ending the test here on a mismatch keeps
    // the indexing below in range.
    ASSERT_EQ(whole.images.size(), 3u);
    EXPECT_TRUE(whole.images[0].contents.verifies) << "the outer part stands alone after the cut";
    EXPECT_EQ(whole.images[2].contents.firmware.at(0).version, "B-2");
    EXPECT_EQ(whole.images[2].contents.firmware.at(0).imageBytes, 500u);
    // Starts at 0, the empty file, and stops one byte short of the full size, since the whole file
    // is the one length that verifies.
    for (size_t n = 0; n < file.size(); ++n) {
        const MocfInspection cut =
            InspectCopy(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_FALSE(cut.verifies) << "a cut file does not verify, at " << n;
        EXPECT_FALSE(cut.failure.empty()) << n;
    }
}

TEST(MocfInspect, ListingsAreCappedAndCounted) {
    MocfFile f;
    f.compatIds.resize(100);
    // Ids run from 100 to 199 in order, so a cap of 5 must keep exactly 100 to 104.
    for (uint32_t i = 0; i < 100; ++i)
        f.compatIds[i] = 100 + i;
    for (int i = 0; i < 40; ++i)
        f.AddUserFile("f" + std::to_string(i), sim::PatternBytes(4));
    // The three caps differ from one another, so applying one in place of another changes a size
    // checked below.
    MocfInspectLimits limits;
    limits.maxRecords = 10;
    limits.maxIds = 5;
    limits.maxEntries = 3;
    const MocfInspection m = InspectCopy(f.Build(), limits);
    // The caps shorten only what is listed; the file must still verify as a whole.
    EXPECT_TRUE(m.verifies) << m.failure;
    EXPECT_EQ(m.records.size(), 10u);
    // The full count, not the capped one: 40 user files and three other records.
    EXPECT_EQ(m.recordCount, 43u);
    EXPECT_EQ(m.compatIds.ids, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(m.compatIds.count, 100u);
    ASSERT_EQ(m.userFiles.size(), 3u);
    EXPECT_EQ(m.userFiles[2].name, "f2");
    EXPECT_EQ(m.userFileCount, 40u);
}

} // namespace
