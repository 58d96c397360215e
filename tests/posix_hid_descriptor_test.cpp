#include <gtest/gtest.h>

#include <vector>

#include "platform/posix/hid_descriptor.h"

namespace {

using plat::posix::HidCollection;
using plat::posix::HidDescriptorInfo;
using plat::posix::ParseHidDescriptor;
using plat::posix::ScannerCollection;
using Bytes = std::vector<uint8_t>;

// The expected values are those of the collection the library takes: the scanner's, or the
// first when there is none.
struct DescriptorCase {
    const char* name;
    Bytes descriptor;
    bool ok;
    bool reportIds;
    uint16_t usage, usagePage, input, output, feature;
    bool scanner = false;
    std::vector<uint8_t> inputIds = {};
};

// A vendor collection with numbered 64-byte reports in and out and a feature report, as the
// scanners present it.
const Bytes kScanner = {
    0x06, 0x8C, 0x00,                               // Usage Page (bar code scanner)
    0x09, 0x02,                                     // Usage (2)
    0xA1, 0x01,                                     // Collection (Application)
    0x85, 0x02,                                     //   Report ID 2
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,       // logical 0..255, 8 bits
    0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,             //   63 bytes Input
    0x85, 0xFD, 0x95, 0x3F, 0x09, 0x01, 0x91, 0x02, // Report ID FD: 63 bytes Output
    0x85, 0xFE, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02, // Report ID FE: 63 bytes Feature
    0xC0,
};

// A boot keyboard: no report ids, 8 bytes in, 1 byte (5 bits + padding) out.
const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, // Generic Desktop, Keyboard, Application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x81, 0x02,                                                 // 8 modifier bits
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                                     // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, // 5 LED bits
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                                     // 3 bits padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00,
    0x29, 0x65, 0x81, 0x00, // 6 key bytes
    0xC0,
};

// A keyboard of report id 1 (8 bytes in, 1 out), as it stands beside a scanner on one node.
const Bytes kNumberedKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
    0x08, 0x09, 0x01, 0x81, 0x02, 0x95, 0x01, 0x91, 0x02, 0xC0,
};
// A mouse (Generic Desktop, Usage 2) of report id 3, 4 bytes in.
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x03, 0x75,
                      0x08, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0xC0};
// Usage 2 on a vendor page, report id 9, 16 bytes in.
const Bytes kVendorUsage2 = {0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x09,
                             0x75, 0x08, 0x95, 0x10, 0x09, 0x01, 0x81, 0x02, 0xC0};

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Truncated(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

const DescriptorCase kCases[] = {
    {.name = "scanner",
     .descriptor = kScanner,
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0x8C,
     .input = 64,
     .output = 64,
     .feature = 64,
     .scanner = true,
     .inputIds = {2}},
    {.name = "keyboard_without_report_ids",
     .descriptor = kKeyboard,
     .ok = true,
     .reportIds = false,
     .usage = 6,
     .usagePage = 0x01,
     .input = 9,
     .output = 2,
     .feature = 0},
    // One node, several collections: the scanner's counts wherever it stands, with its own
    // lengths and report ids.
    {.name = "keyboard_then_scanner",
     .descriptor = Concat(kNumberedKeyboard, kScanner),
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0x8C,
     .input = 64,
     .output = 64,
     .feature = 64,
     .scanner = true,
     .inputIds = {2}},
    {.name = "scanner_then_keyboard",
     .descriptor = Concat(kScanner, kNumberedKeyboard),
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0x8C,
     .input = 64,
     .output = 64,
     .feature = 64,
     .scanner = true,
     .inputIds = {2}},
    // Usage 2 on Generic Desktop is a mouse; a vendor page's Usage 2 is taken after it.
    {.name = "mouse_then_vendor",
     .descriptor = Concat(kMouse, kVendorUsage2),
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0xFF00,
     .input = 17,
     .output = 0,
     .feature = 0,
     .scanner = true,
     .inputIds = {9}},
    {.name = "mouse_alone",
     .descriptor = kMouse,
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0x01,
     .input = 5,
     .output = 0,
     .feature = 0,
     .scanner = false,
     .inputIds = {3}},
    // The scanner page wins over a vendor page before it.
    {.name = "vendor_then_scanner",
     .descriptor = Concat(kVendorUsage2, kScanner),
     .ok = true,
     .reportIds = true,
     .usage = 2,
     .usagePage = 0x8C,
     .input = 64,
     .output = 64,
     .feature = 64,
     .scanner = true,
     .inputIds = {2}},
    // Several report ids: the longest one sets the length.
    {.name = "longest_report_id",
     .descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x85, 0x01, 0x95, 0x04, 0x81,
                    0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02, 0x85, 0x03, 0x95, 0x10, 0x81, 0x02, 0xC0},
     .ok = true,
     .reportIds = true,
     .usage = 1,
     .usagePage = 0xFF00,
     .input = 33,
     .output = 0,
     .feature = 0,
     .scanner = false,
     .inputIds = {1, 2, 3}},
    // Main items add up per report; bits round up to whole bytes.
    {.name = "bits_round_up",
     .descriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x04, 0x95,
                    0x01, 0x81, 0x02, 0xC0},
     .ok = true,
     .reportIds = false,
     .usage = 1,
     .usagePage = 0x0C,
     .input = 2,
     .output = 0,
     .feature = 0},
    // An extended (4-byte) usage carries its own page.
    {.name = "extended_usage",
     .descriptor = {0x05, 0x01, 0x0B, 0x02, 0x00, 0x8C, 0x00, 0xA1, 0x01, 0xC0},
     .ok = true,
     .reportIds = false,
     .usage = 2,
     .usagePage = 0x8C,
     .input = 0,
     .output = 0,
     .feature = 0,
     .scanner = true},
    // Push and Pop restore the report size and count.
    {.name = "push_pop",
     .descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02,
                    0xA4, 0x75, 0x10, 0x95, 0x04, 0x81, 0x02, 0xB4, 0x91, 0x02, 0xC0},
     .ok = true,
     .reportIds = false,
     .usage = 1,
     .usagePage = 0xFF00,
     .input = 9,
     .output = 3,
     .feature = 0},
    // A long item is skipped by its own size.
    {.name = "long_item",
     .descriptor = {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x03,
                    0x81, 0x02, 0xC0},
     .ok = true,
     .reportIds = false,
     .usage = 2,
     .usagePage = 0x01,
     .input = 4,
     .output = 0,
     .feature = 0},
    {.name = "empty",
     .descriptor = {},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "no_collection",
     .descriptor = {0x05, 0x01, 0x09, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "item_cut_short",
     .descriptor = Truncated(kScanner, 2),
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "long_item_past_end",
     .descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xFE, 0x40, 0x10, 0x00},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "report_id_zero",
     .descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x00, 0xC0},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "pop_without_push",
     .descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xB4, 0xC0},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
    {.name = "end_without_collection",
     .descriptor = {0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
     .ok = false,
     .reportIds = false,
     .usage = 0,
     .usagePage = 0,
     .input = 0,
     .output = 0,
     .feature = 0},
};

class HidDescriptorTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(HidDescriptorTest, Parses) {
    const DescriptorCase& c = GetParam();
    const HidDescriptorInfo info = ParseHidDescriptor(c.descriptor.data(), c.descriptor.size());
    ASSERT_EQ(info.ok, c.ok);
    if (!c.ok) {
        EXPECT_EQ(ScannerCollection(info), nullptr);
        return;
    }
    EXPECT_EQ(info.reportIds, c.reportIds);
    const HidCollection* scanner = ScannerCollection(info);
    EXPECT_EQ(scanner != nullptr, c.scanner);
    ASSERT_FALSE(info.collections.empty());
    const HidCollection& taken = scanner ? *scanner : info.collections.front();
    EXPECT_EQ(taken.usage, c.usage);
    EXPECT_EQ(taken.usagePage, c.usagePage);
    EXPECT_EQ(taken.inputLength, c.input);
    EXPECT_EQ(taken.outputLength, c.output);
    EXPECT_EQ(taken.featureLength, c.feature);
    EXPECT_EQ(taken.inputReportIds, c.inputIds);
}

INSTANTIATE_TEST_SUITE_P(Table, HidDescriptorTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DescriptorCase>& i) { return i.param.name; });

TEST(HidDescriptor, HugeCountsClampToTheFieldWidth) {
    // 0xFFFFFFFF reports of 0xFFFFFFFF bits must neither overflow nor wrap to a small length.
    const Bytes d = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF,
                     0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0xC0};
    const HidDescriptorInfo info = ParseHidDescriptor(d.data(), d.size());
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.collections.size(), 1u);
    EXPECT_EQ(info.collections[0].inputLength, 0xFFFF);
}

TEST(HidDescriptor, ReadsNothingPastTheGivenSize) {
    // The bytes after the size would complete the collection; the parser must not look at them.
    Bytes d = kScanner;
    const HidDescriptorInfo cut = ParseHidDescriptor(d.data(), 4);
    EXPECT_FALSE(cut.ok);
    EXPECT_FALSE(ParseHidDescriptor(nullptr, 10).ok);
}

} // namespace
