// Cutting a multi-image file into its images and making the outer part stand alone.
#include <gtest/gtest.h>

#include "mocf_shared/MocfParser.h"
#include "mocf_shared/MultiImage.h"
#include "models/mocf_builder.h"

namespace {

// Cuts a multi-image file into a table of its images and checks that each part can be used alone.
// The file is built with an outer part and nested files, then BuildImageTable fills the table and
// rewrites the outer header and digest in the same buffer. The outer part is then parsed in place.
// Files with a wrong layout must be refused and leave the table empty.
sim::Bytes Image(uint32_t id, uint32_t seed) {
    sim::MocfFile f;
    f.compatIds = {id};
    f.AddFirmware(sim::kRecFirmware, "nested", sim::PatternBytes(100, seed));
    return f.Build();
}

sim::MocfFile Outer(bool withDigest = true) {
    sim::MocfFile o;
    o.compatIds = {10};
    o.withDigest = withDigest;
    o.AddFirmware(sim::kRecFirmware, "outer", sim::PatternBytes(64, 3));
    return o;
}

// Parses in place and shows the parser just the given size, so the nested images further on in the
// buffer are out of its reach.
bool ParsesAlone(const uint8_t* data, size_t size) {
    CGen6MocfParser parser(data, size);
    return parser.Parse();
}

TEST(BuildImageTableTest, CutsTheFileAndRewritesTheOuterPart) {
    for (int trailing = 0; trailing <= 2; ++trailing) {
        SCOPED_TRACE(trailing);
        const std::vector<sim::Bytes> nested{Image(20, 1), Image(30, 2)};
        sim::MultiImageLayout layout;
        sim::Bytes file = sim::BuildMultiImage(Outer(), nested, trailing, &layout);
        std::vector<ImageEntry> table;
        // The buffer is changed by this call, so the checks below see the rewritten header and not
        // the one the builder made.
        ASSERT_TRUE(BuildImageTable(file.data(), file.size(), &table));

        // Entry 0 is the outer part, and the nested images follow in file order, which is why they
        // are compared at i + 1.
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(table[0].offset, 0u);
        EXPECT_EQ(table[0].length, layout.outerSize);
        for (size_t i = 0; i < nested.size(); ++i) {
            // The layout gives the offset of the record header. The table skips those 8 bytes and
            // points at the nested file itself.
            EXPECT_EQ(table[i + 1].offset, layout.nestedImages[i].first + 8);
            EXPECT_EQ(table[i + 1].length, nested[i].size());
            EXPECT_EQ(sim::Bytes(file.begin() + table[i + 1].offset,
                                 file.begin() + table[i + 1].offset + table[i + 1].length),
                      nested[i]);
        }
        // The outer container ends before its trailing records, and its digest fits again.
        EXPECT_EQ(sim::GetLe32(file.data() + 4), layout.outerSize - 8 - 264u * trailing);
        EXPECT_TRUE(ParsesAlone(file.data(), table[0].length));
    }
}

// There is no digest to renew here, but the shorter container length must still be written for the
// outer part to parse.
TEST(BuildImageTableTest, OuterPartWithoutDigestRecord) {
    sim::Bytes file = sim::BuildMultiImage(Outer(false), {Image(20, 1)}, 1);
    std::vector<ImageEntry> table;
    ASSERT_TRUE(BuildImageTable(file.data(), file.size(), &table));
    EXPECT_TRUE(ParsesAlone(file.data(), table[0].length));
}

TEST(BuildImageTableTest, RefusesFilesItCannotCut) {
    const sim::Bytes good = sim::BuildMultiImage(Outer(), {Image(20, 1)}, 2);

    sim::MocfFile misplaced = Outer();
    // Nested images must be the last records, so the valid text record added after this one is
    // what spoils the file.
    misplaced.AddRecord(sim::kRecNestedImage, Image(20, 1));
    misplaced.AddRecord(0x60000007, sim::TextValue("X.")); // a record after the nested image

    // A nested value of 5 bytes, which is not a multiple of 4.
    sim::Bytes oddLength = sim::BuildMultiImage(Outer(), {sim::Bytes{1, 2, 3, 4, 5}}, 0);

    sim::MocfFile formatSecond = Outer();
    formatSecond.faults.formatAfterDigest = true;

    sim::MocfFile digestThird = Outer();
    digestThird.faults.digestAfterCompatList = true;

    sim::Bytes formatByte = good;
    // The value begins after two headers, the container's and the record's: 8 + 8 = 16.
    formatByte[16] = 1; // first value byte of the format record

    struct Case {
        const char* name;
        sim::Bytes file;
    } cases[] = {
        {"NoNestedImage", Outer().Build()},
        {"NestedImageNotAtTheEnd", misplaced.Build()},
        {"NestedLengthNotAMultipleOf4", oddLength},
        {"FormatRecordNotFirst", sim::BuildMultiImage(formatSecond, {Image(20, 1)}, 0)},
        {"DigestRecordNotSecond", sim::BuildMultiImage(digestThird, {Image(20, 1)}, 0)},
        {"FormatRecordStartsWith1", formatByte},
        {"Truncated", sim::Bytes(good.begin(), good.end() - 40)},
        {"TooShort", sim::Bytes(good.begin(), good.begin() + 6)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a made-up entry, so an empty table afterwards shows that a refusal clears
        // what was there before.
        std::vector<ImageEntry> table{{1, 2}};
        EXPECT_FALSE(BuildImageTable(c.file.data(), c.file.size(), &table));
        EXPECT_TRUE(table.empty());
    }
}

} // namespace
