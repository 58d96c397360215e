// SHA-1: the standard's vectors, piecewise input, the context's result codes and invariants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mocf_shared/sha1.h"
#include "models/mocf_builder.h"

namespace {

// Writes the high nibble of each byte first, so 0xA9 becomes "a9". The argument must point to 20
// readable bytes, since the length is fixed and not checked.
std::string Hex(const uint8_t* d) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

std::string Digest(const std::string& message) {
    CSha1 sha;
    uint8_t d[20];
    // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion can only be used in a function
    // returning void. Compute runs on a fresh context here, with no Reset by the caller.
    EXPECT_EQ(sha.Compute(reinterpret_cast<const uint8_t*>(message.data()),
                          static_cast<uint32_t>(message.size()), d),
              shaSuccess);
    return Hex(d);
}

TEST(Sha1, StandardVectors) {
    struct Vector {
        std::string message;
        const char* digest;
    };
    const Vector vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // RFC 3174 fourth test: 10 times a 64-byte block
        {[] {
             std::string s;
             for (int i = 0; i < 10; ++i)
                 s += "0123456701234567012345670123456701234567012345670123456701234567";
             return s;
         }(),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    // Only the first 20 characters go into the failure text, or the million-character message
    // would be printed whole.
    for (const Vector& v : vectors)
        EXPECT_EQ(Digest(v.message), v.digest) << v.message.substr(0, 20);
}

TEST(Sha1, PiecewiseInputGivesTheSameDigest) {
    const std::vector<uint8_t> message = sim::PatternBytes(10007, 42);
    uint8_t whole[20];
    CSha1 sha;
    sha.Compute(message.data(), static_cast<uint32_t>(message.size()), whole);
    // 64 is exactly one SHA-1 block, while 63 and 65 shift the block boundary by one byte at each
    // call. The last piece is usually short: 10007 bytes in pieces of 1000 leave 7.
    for (size_t piece : {1u, 7u, 64u, 1000u, 63u, 65u}) {
        SCOPED_TRACE(piece);
        // The context has already delivered a digest, from Compute or from the previous round, so
        // it must be cleared before it takes input again.
        sha.Reset();
        for (size_t at = 0; at < message.size(); at += piece) {
            uint32_t n = static_cast<uint32_t>(std::min(piece, message.size() - at));
            ASSERT_EQ(sha.Update(message.data() + at, n), shaSuccess);
        }
        uint8_t d[20];
        ASSERT_EQ(sha.Final(d), shaSuccess);
        EXPECT_EQ(Hex(d), Hex(whole));
    }
}

// Every length around the padding boundaries and every alignment of the input against a
// plain byte-by-byte implementation.
TEST(Sha1, MatchesIndependentImplementation) {
    // The 8 spare bytes keep reads in range when the input starts at an offset of up to 3.
    const std::vector<uint8_t> data = sim::PatternBytes(4096 + 8, 5);
    CSha1 sha;
    // Padding needs at least 9 bytes, so 55 message bytes still fit in one block and 56 need a
    // second. Going up to 300 crosses that edge again at 119/120, 183/184 and 247/248.
    for (size_t length = 0; length <= 300; ++length) {
        for (size_t offset = 0; offset < 4; ++offset) {
            uint8_t d[20];
            sha.Compute(data.data() + offset, static_cast<uint32_t>(length), d);
            auto expected = sim::Sha1Digest(data.data() + offset, length);
            ASSERT_EQ(Hex(d), Hex(expected.data())) << length << " at " << offset;
        }
    }
    uint8_t d[20];
    sha.Compute(data.data() + 1, 4096, d);
    EXPECT_EQ(Hex(d), Hex(sim::Sha1Digest(data.data() + 1, 4096).data()));
}

TEST(Sha1, FinalTwiceAndNullDigest) {
    CSha1 sha;
    sha.Reset();
    ASSERT_EQ(sha.Update(reinterpret_cast<const uint8_t*>("abc"), 3), shaSuccess);
    SHA1Context before;
    // A byte copy of the context, to show below that a Final refused for its null digest has
    // changed nothing and can be repeated with a real buffer.
    std::memcpy(&before, &sha.m_Sha1Context, sizeof before);
    EXPECT_EQ(sha.Final(nullptr), shaNull);
    EXPECT_EQ(0, std::memcmp(&before, &sha.m_Sha1Context, sizeof before));
    uint8_t first[20], second[20];
    EXPECT_EQ(sha.Final(first), shaSuccess);
    EXPECT_EQ(sha.Final(second), shaSuccess);
    EXPECT_EQ(Hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Hex(second), Hex(first));
    EXPECT_EQ(sha.m_Sha1Context.Computed, 1);
    // Reset accepts input again.
    sha.Reset();
    EXPECT_EQ(sha.Update(reinterpret_cast<const uint8_t*>("abc"), 3), shaSuccess);
    EXPECT_EQ(sha.Final(second), shaSuccess);
    EXPECT_EQ(Hex(second), Hex(first));
}

TEST(Sha1, BitLengthOverflowPoisonsTheContext) {
    CSha1 sha;
    sha.Reset();
    sha.m_Sha1Context.Length_High = 0xFFFFFFFFu;
    // The counter holds bits: one byte takes the low word from 0xFFFFFFF0 to 0xFFFFFFF8, and the
    // second would carry out of both words.
    sha.m_Sha1Context.Length_Low = 0xFFFFFFF0u; // room for 1 more byte
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // The overflowing call itself still returns success and only sets the flag. The error comes
    // back from the next Final or Update, until Reset clears it.
    EXPECT_EQ(sha.Update(bytes, 4), shaSuccess);
    EXPECT_EQ(sha.m_Sha1Context.Corrupted, 1);
    uint8_t d[20];
    EXPECT_EQ(sha.Final(d), 1);
    EXPECT_EQ(sha.Update(bytes, 1), 1);
    sha.Reset();
    EXPECT_EQ(sha.m_Sha1Context.Corrupted, 0);
}

TEST(Sha1InvariantDeathTest, NullBufferAndInputAfterFinal) {
    EXPECT_DEATH(
        {
            CSha1 sha;
            sha.Reset();
            sha.Update(nullptr, 4);
        },
        "pBuffer.*mocf_shared/sha1");
    // Compute leaves the context finished, so an Update without a Reset in between ends in the
    // assertion. The block runs in a child process, and the pattern is matched against its error
    // output.
    EXPECT_DEATH(
        {
            CSha1 sha;
            uint8_t d[20];
            sha.Compute(reinterpret_cast<const uint8_t*>("x"), 1, d);
            sha.Update(reinterpret_cast<const uint8_t*>("y"), 1);
        },
        "! m_Sha1Context\\.Computed.*mocf_shared/sha1.*line [0-9]+");
}

} // namespace
