// CRC-16/XMODEM: polynomial 0x1021, initial value 0, MSB first, no reflection, no final XOR.
//
// Slicing by eight: kTable[k][b] is the CRC of the byte b followed by k zero bytes, so eight
// input bytes fold into the register with eight independent look-ups.
#include <array>

#include "transfer/veltran.h"

namespace {

using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (int b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
        t[0][b] = crc;
    }
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b) {
            uint16_t prev = t[k - 1][b];
            t[k][b] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    return t;
}

constexpr Tables kTable = MakeTables();

} // namespace

uint16_t Crc16(const uint8_t* bytes, size_t n) {
    uint16_t crc = 0;
    if (!bytes) return crc;
    while (n >= 8) {
        const uint8_t* p = bytes;
        crc = static_cast<uint16_t>(kTable[7][p[0] ^ (crc >> 8)] ^ kTable[6][p[1] ^ (crc & 0xFF)] ^
                                    kTable[5][p[2]] ^ kTable[4][p[3]] ^ kTable[3][p[4]] ^ kTable[2][p[5]] ^
                                    kTable[1][p[6]] ^ kTable[0][p[7]]);
        bytes += 8;
        n -= 8;
    }
    while (n--)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[0][(crc >> 8) ^ *bytes++]);
    return crc;
}
