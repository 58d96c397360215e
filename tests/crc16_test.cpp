/*
 * Checks the library's Crc16 against a known value and against a slow bitwise reference with
 * polynomial 0x1021, start value 0 and the high bit first. Short lengths are run at eight
 * different starts, longer buffers once each. The fixed random seed makes a failure repeatable.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transfer/veltran.h"

namespace {

// Bit by bit, as the receivers compute it.
uint16_t ReferenceCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1);
    }
    return crc;
}

TEST(Crc16, CheckValueAndEmpty) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(check, sizeof check), 0x31C3);
    EXPECT_EQ(Crc16(check, 0), 0);
    EXPECT_EQ(Crc16(nullptr, 0), 0);
}

TEST(Crc16, MatchesBitwiseForEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1100);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; n + start <= 200; ++n)
            ASSERT_EQ(Crc16(data.data() + start, n), ReferenceCrc(data.data() + start, n))
                << "start " << start << " n " << n;
    EXPECT_EQ(Crc16(data.data(), data.size()), ReferenceCrc(data.data(), data.size()));
}

// With a start value of 0, zero bytes never set a bit, so the result stays 0 at any length, here
// 128 KiB.
TEST(Crc16, ZeroBlocksAndAllOnes) {
    std::vector<uint8_t> zeros(131072, 0);
    EXPECT_EQ(Crc16(zeros.data(), zeros.size()), 0);
    std::vector<uint8_t> ones(1024, 0xFF);
    EXPECT_EQ(Crc16(ones.data(), ones.size()), ReferenceCrc(ones.data(), ones.size()));
}

} // namespace
