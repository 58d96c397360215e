/*
 * Computes SHA-1 digests over input given in one call or in pieces. Update counts the message
 * bits, tops up a partly filled block and compresses each full 64-byte block into the five hash
 * words; Final pads what is left and writes the words out big-endian. All state sits in
 * m_Sha1Context, so one object handles one message at a time. After Final, Reset must come before
 * the next Update; Compute does the whole sequence itself.
 */
#include "mocf_shared/sha1.h"

#include <cstring>

#include "mocf_shared/invariant.h"

namespace {

constexpr const char kSource[] = "mocf_shared/sha1";

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
// The callers here use 1, 5 and 30.
inline uint32_t Rol(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The 80 steps unrolled; the schedule lives in a 16-word ring.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Indices are taken modulo 16, so + 13, + 8 and + 2 reach the words 3, 8 and 14 steps back, and
// w[t & 15] still holds the one 16 back. For t = 16 this mixes w[13], w[8], w[2] and w[0] and
// overwrites w[0]. It must be evaluated once per step, in order of t.
#define SHA1_W(t) (w[(t)&15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Each step changes only e and b. The variables are not shifted along; the caller passes them in
// rotated order instead.
#define SHA1_R0(a, b, c, d, e, t)                                                                            \
    e += Rol(a, 5) + SHA1_F1(b, c, d) + 0x5A827999u + w[t];                                                  \
    b = Rol(b, 30)
#define SHA1_R1(a, b, c, d, e, t)                                                                            \
    e += Rol(a, 5) + SHA1_F1(b, c, d) + 0x5A827999u + SHA1_W(t);                                             \
    b = Rol(b, 30)
#define SHA1_R2(a, b, c, d, e, t)                                                                            \
    e += Rol(a, 5) + SHA1_F2(b, c, d) + 0x6ED9EBA1u + SHA1_W(t);                                             \
    b = Rol(b, 30)
#define SHA1_R3(a, b, c, d, e, t)                                                                            \
    e += Rol(a, 5) + SHA1_F3(b, c, d) + 0x8F1BBCDCu + SHA1_W(t);                                             \
    b = Rol(b, 30)
#define SHA1_R4(a, b, c, d, e, t)                                                                            \
    e += Rol(a, 5) + SHA1_F2(b, c, d) + 0xCA62C1D6u + SHA1_W(t);                                             \
    b = Rol(b, 30)
// Five steps bring the rotation full circle, so the next group can start again with a, b, c, d, e.
#define SHA1_FIVE(R, t)                                                                                      \
    R(a, b, c, d, e, (t));                                                                                   \
    R(e, a, b, c, d, (t) + 1);                                                                               \
    R(d, e, a, b, c, (t) + 2);                                                                               \
    R(c, d, e, a, b, (t) + 3);                                                                               \
    R(b, c, d, e, a, (t) + 4)

void Compress(uint32_t h[5], const uint8_t* block) {
    uint32_t w[16];
    for (int t = 0; t < 16; ++t)
        w[t] = LoadBe32(block + 4 * t);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    SHA1_FIVE(SHA1_R0, 0);
    SHA1_FIVE(SHA1_R0, 5);
    SHA1_FIVE(SHA1_R0, 10);
    // Step 15 is the last to use a block word directly; from 16 on the schedule computes them. The
    // group is written out because that switch falls inside the five-step rotation.
    SHA1_R0(a, b, c, d, e, 15);
    SHA1_R1(e, a, b, c, d, 16);
    SHA1_R1(d, e, a, b, c, 17);
    SHA1_R1(c, d, e, a, b, 18);
    SHA1_R1(b, c, d, e, a, 19);
    SHA1_FIVE(SHA1_R2, 20);
    SHA1_FIVE(SHA1_R2, 25);
    SHA1_FIVE(SHA1_R2, 30);
    SHA1_FIVE(SHA1_R2, 35);
    SHA1_FIVE(SHA1_R3, 40);
    SHA1_FIVE(SHA1_R3, 45);
    SHA1_FIVE(SHA1_R3, 50);
    SHA1_FIVE(SHA1_R3, 55);
    SHA1_FIVE(SHA1_R4, 60);
    SHA1_FIVE(SHA1_R4, 65);
    SHA1_FIVE(SHA1_R4, 70);
    SHA1_FIVE(SHA1_R4, 75);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

int CSha1::Compute(const uint8_t* pBuffer, uint32_t length, uint8_t* pDigest) {
    Reset();
    Update(pBuffer, length);
    return Final(pDigest);
}

void CSha1::Reset() {
    SHA1Context& c = m_Sha1Context;
    c.Length_Low = 0;
    c.Length_High = 0;
    c.Message_Block_Index = 0;
    c.Intermediate_Hash[0] = 0x67452301u;
    c.Intermediate_Hash[1] = 0xEFCDAB89u;
    c.Intermediate_Hash[2] = 0x98BADCFEu;
    c.Intermediate_Hash[3] = 0x10325476u;
    c.Intermediate_Hash[4] = 0xC3D2E1F0u;
    std::memset(c.Message_Block, 0, sizeof c.Message_Block);
    c.Computed = 0;
    c.Corrupted = 0;
}

int CSha1::Update(const uint8_t* pBuffer, uint32_t length) {
    // The buffer must be non-null even for length 0, as this check runs before the length is
    // looked at.
    MOCF_INVARIANT(pBuffer, kSource);
    // The check reports its text as written.
    // clang-format off
    MOCF_INVARIANT(! m_Sha1Context.Computed, kSource);
    // clang-format on
    SHA1Context& c = m_Sha1Context;
    if (!length) return shaSuccess;
    if (!pBuffer) return shaNull;
    if (c.Computed) {
        c.Corrupted = shaStateError;
        return shaStateError;
    }
    if (c.Corrupted) return c.Corrupted;

    // The bit length; input that would overflow 64 bits poisons the context, the bytes that
    // still fit are taken first, as a byte-wise feed would.
    uint64_t bits = (uint64_t(c.Length_High) << 32) | c.Length_Low;
    // The count is always a multiple of 8, so its largest value is 2^64 - 8; there ~bits is 7 and
    // room becomes 0.
    uint64_t room = (~bits) >> 3; // whole bytes that still fit
    uint32_t take = length;
    bool overflow = false;
    if (uint64_t(length) > room) {
        take = static_cast<uint32_t>(room);
        overflow = true;
    }
    bits += uint64_t(take) << 3;
    c.Length_Low = static_cast<uint32_t>(bits);
    c.Length_High = static_cast<uint32_t>(bits >> 32);

    const uint8_t* p = pBuffer;
    uint32_t left = take;
    // Bytes held over from an earlier call must go first to keep the message in order. With 60
    // held and 10 new, 4 complete the block and 6 are left for the code below.
    if (c.Message_Block_Index) {
        uint32_t fill = 64u - static_cast<uint32_t>(c.Message_Block_Index);
        if (fill > left) fill = left;
        std::memcpy(c.Message_Block + c.Message_Block_Index, p, fill);
        c.Message_Block_Index = static_cast<int16_t>(c.Message_Block_Index + fill);
        p += fill;
        left -= fill;
        if (c.Message_Block_Index == 64) {
            Compress(c.Intermediate_Hash, c.Message_Block);
            c.Message_Block_Index = 0;
        }
    }
    // Whole blocks straight from the caller's buffer.
    while (left >= 64) {
        Compress(c.Intermediate_Hash, p);
        p += 64;
        left -= 64;
    }
    // Anything left here means the block buffer is empty: either it was so on entry or it was just
    // compressed. Copying to its start therefore loses nothing.
    if (left) {
        std::memcpy(c.Message_Block, p, left);
        c.Message_Block_Index = static_cast<int16_t>(left);
    }
    // This call still reports success; the overflow shows in the result of later non-empty Update
    // calls and of Final.
    if (overflow) c.Corrupted = 1;
    return shaSuccess;
}

void CSha1::PadMessage() {
    SHA1Context& c = m_Sha1Context;
    // Update compresses a block as soon as it is full, so the index is at most 63 and the marker
    // byte fits.
    int i = c.Message_Block_Index;
    c.Message_Block[i++] = 0x80;
    // The last 8 bytes are reserved for the bit length. With 55 bytes held, the marker makes i 56
    // and one block is enough; with 56 held, i is 57, so this block is zero-filled and compressed
    // and the length goes into a second one.
    if (i > 56) {
        std::memset(c.Message_Block + i, 0, 64 - i);
        Compress(c.Intermediate_Hash, c.Message_Block);
        i = 0;
    }
    std::memset(c.Message_Block + i, 0, 56 - i);
    for (int k = 0; k < 4; ++k) {
        c.Message_Block[56 + k] = static_cast<uint8_t>(c.Length_High >> (24 - 8 * k));
        c.Message_Block[60 + k] = static_cast<uint8_t>(c.Length_Low >> (24 - 8 * k));
    }
    Compress(c.Intermediate_Hash, c.Message_Block);
    c.Message_Block_Index = 0;
}

int CSha1::Final(uint8_t* pDigest) {
    SHA1Context& c = m_Sha1Context;
    if (!pDigest) return shaNull;
    if (c.Corrupted) return c.Corrupted;
    // Padding runs once. A repeated Final skips it and writes the same digest again from the kept
    // hash words.
    if (!c.Computed) {
        PadMessage();
        std::memset(c.Message_Block, 0, sizeof c.Message_Block);
        c.Length_Low = 0;
        c.Length_High = 0;
        c.Computed = 1;
    }
    // Most significant byte first: i = 5 takes word 1 shifted right by 16, its second byte.
    for (int i = 0; i < SHA1HashSize; ++i)
        pDigest[i] = static_cast<uint8_t>(c.Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    return shaSuccess;
}
