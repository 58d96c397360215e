#include <gtest/gtest.h>

#include <string>

#include "link/protocol.h"

namespace {

std::string Text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The frames the reboot loop keeps as constants are built at compile time.
constexpr auto kProbe = protocol::CommandFrame("COMPID?.");
static_assert(kProbe.size() == 11 && kProbe[0] == 0x16 && kProbe[1] == 'M' && kProbe[2] == 0x0D &&
              kProbe[3] == 'C' && kProbe[10] == '.');
constexpr auto kStarReport = protocol::HidCommandReport("COMPID*.");
static_assert(kStarReport.size() == 13 && kStarReport[0] == 0xFD && kStarReport[1] == 13 &&
              kStarReport[2] == 0x16 && kStarReport[12] == '.');

TEST(CommandFrame, LiteralAndRuntimeBuildersAgree) {
    const std::string expected = std::string("\x16M\r") + ":*:BT_ACM1.";
    constexpr auto literal = protocol::CommandFrame(":*:BT_ACM1.");
    EXPECT_EQ(Text(literal.data(), literal.size()), expected);
    uint8_t out[32] = {};
    const size_t n = protocol::WriteCommandFrame(out, ":*:BT_ACM1.", 11);
    EXPECT_EQ(Text(out, n), expected);
    EXPECT_EQ(out[n], 0) << "nothing written past the frame";
}

TEST(CommandFrame, HidReportCountsItsWholeLength) {
    // The scanner query of the gate is a 16-byte report, the device query a 13-byte one.
    for (const std::string text : {"COMPID?.", ":*:COMPID?."}) {
        uint8_t out[64] = {};
        const size_t n = protocol::WriteHidCommandReport(out, text.data(), text.size());
        EXPECT_EQ(n, text.size() + 5);
        EXPECT_EQ(Text(out, n), std::string("\xFD") + char(n) + "\x16M\r" + text);
    }
    EXPECT_EQ(Text(kStarReport.data(), kStarReport.size()), std::string("\xFD\x0D\x16M\rCOMPID*."));
}

} // namespace
