#include "dialogue/qorb.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "link/serial.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kHeaderSize = 7;
constexpr uint8_t kQorbMarker = 0xFE;
constexpr uint8_t kQorbEnd = 0x0D;

// Every message of the framing is written whatever the level mask.
void Trace(Log* log, const wchar_t* format, ...) {
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->VPrintf(LOG_ALWAYS, format, args);
    va_end(args);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool ValidHeader(const uint8_t* p) {
    return p[0] == QORB_SYN_VALUE && p[1] == kQorbMarker && p[6] == kQorbEnd;
}

int32_t Elapsed(plat::Platform& p, uint32_t since) {
    return static_cast<int32_t>(p.TickCount() - since);
}

// The timed phases of one call. A phase reads one byte per call and ends on an empty read once
// more than the time-out has passed since it began; bytes that keep coming keep it going, but
// never past the limits of the whole call.
class PhaseReader {
  public:
    PhaseReader(Serial& link, uint32_t timeoutMs)
        : m_link(link), m_platform(plat::Current()),
          m_timeout(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs) {
        uint64_t cap = uint64_t(m_timeout) * kQorbCallTimeFactor;
        cap = std::max<uint64_t>(cap, kQorbCallMinCapMs);
        m_callCap = static_cast<int32_t>(std::min<uint64_t>(cap, INT32_MAX));
        m_callStart = m_platform.TickCount();
    }

    // Reads up to n bytes into dest in a new phase. *timedOut tells whether it ended early.
    uint32_t Fill(uint8_t* dest, uint32_t n, bool* timedOut) {
        Start();
        uint32_t got = 0;
        *timedOut = false;
        while (got < n) {
            if (!Next(dest + got)) {
                *timedOut = true;
                break;
            }
            ++got;
        }
        return got;
    }

    // Reads and drops up to n bytes in a new phase; returns how many were dropped.
    uint64_t Discard(uint64_t n, bool* timedOut) {
        Start();
        uint64_t dropped = 0;
        uint8_t cell;
        *timedOut = false;
        while (dropped < n) {
            if (!Next(&cell)) {
                *timedOut = true;
                break;
            }
            ++dropped;
        }
        return dropped;
    }

  private:
    void Start() { m_phaseStart = m_platform.TickCount(); }

    bool Next(uint8_t* cell) {
        for (;;) {
            if (m_bytes >= kQorbCallByteBudget || Elapsed(m_platform, m_callStart) > m_callCap) return false;
            const int32_t spent = Elapsed(m_platform, m_phaseStart);
            // Let the platform wait for the first byte until just past the time-out.
            const uint32_t waitMs = spent > static_cast<int32_t>(m_timeout) ? 0 : m_timeout - spent + 1;
            const bool ok = m_link.ReadDirect(cell, 1, waitMs);
            if (ok && m_link.dwBytesRead == 1) {
                ++m_bytes;
                return true;
            }
            // A failing port returns at once; do not spin on it.
            if (!ok) m_platform.Sleep(1);
            if (Elapsed(m_platform, m_phaseStart) > static_cast<int32_t>(m_timeout)) return false;
        }
    }

    Serial& m_link;
    plat::Platform& m_platform;
    uint32_t m_timeout;
    int32_t m_callCap;
    uint32_t m_callStart = 0;
    uint32_t m_phaseStart = 0;
    uint32_t m_bytes = 0;
};

// Completes a header of which `have` bytes are in area; returns the bytes it then holds.
uint32_t CompleteHeader(PhaseReader& reader, uint8_t* area, uint32_t have, bool* timedOut) {
    return have + reader.Fill(area + have, kHeaderSize - have, timedOut);
}

// Drops the packets that follow a complete packet behind the reply. What of them is still on
// its way is read from the port and dropped, so the stream is clean when the reply returns.
void SkipNestedPackets(PhaseReader& reader, Log* log, const uint8_t* buffer, uint32_t count, uint32_t pos) {
    bool timedOut = false;
    while (pos < count) {
        if (buffer[pos] != QORB_SYN_VALUE) {
            ++pos;
            continue;
        }
        const uint32_t avail = count - pos;
        uint8_t area[kHeaderSize];
        uint32_t have = std::min(avail, kHeaderSize);
        std::memcpy(area, buffer + pos, have);
        if (have < kHeaderSize) {
            // A header cut off by the end of what was read.
            if (have >= 2 && area[1] != kQorbMarker) {
                ++pos;
                continue;
            }
            have = CompleteHeader(reader, area, have, &timedOut);
            if (have < kHeaderSize) return;
        }
        if (!ValidHeader(area)) {
            if (avail < kHeaderSize) return; // the completed bytes were not a header
            ++pos;
            continue;
        }
        const uint32_t length = Le32(area + 2);
        Trace(log, L"Found nested QORB packet of length %d\n", static_cast<int>(length));
        const uint64_t total = uint64_t(length) + kHeaderSize;
        const uint64_t inBuffer = std::min<uint64_t>(avail, total);
        // Bytes of a completed header were read from the port already.
        const uint64_t consumed = std::max<uint64_t>(inBuffer, have);
        const uint64_t remainder = total > consumed ? total - consumed : 0;
        const uint64_t skipped = reader.Discard(remainder, &timedOut);
        if (timedOut) Trace(log, L"Timeout Expired during QORB Parsing\n");
        Trace(log, L"Skipped %d number of bytes for last QORB packet\n", static_cast<int>(skipped));
        if (total >= avail) return;
        pos += static_cast<uint32_t>(total);
    }
}

} // namespace

bool FindQorbHeader(Log* log, const uint8_t* buffer, int32_t count, int32_t* iStartIdx, uint32_t* length) {
    *length = 0;
    if (!buffer || count < 1) return false;
    const auto* syn = static_cast<const uint8_t*>(std::memchr(buffer, QORB_SYN_VALUE, size_t(count)));
    if (!syn) return false;
    Trace(log, L"Found QORB_SYN_VALUE\n");
    const int32_t start = static_cast<int32_t>(syn - buffer);
    *iStartIdx = start;
    if (count - start < static_cast<int32_t>(kHeaderSize)) {
        Trace(log, L"Did not found complete length value bytes in parsing\n");
        return true;
    }
    if (!ValidHeader(syn)) {
        Trace(log, L"QORB packet UNKNOWN format. Considering as true data\n");
        return false;
    }
    Trace(log, L"Found complete length bytes in parsing\n");
    *length = Le32(syn + 2);
    Trace(log, L"QORB packet length = %d\n", static_cast<int>(*length));
    return true;
}

uint32_t ReadResponse(uint8_t* buffer, Serial& link, Log* log, uint32_t maxBytes, uint32_t timeoutMs) {
    link.dwBytesRead = 0;
    if (link.hPort == plat::kInvalidHandle || !buffer || maxBytes == 0) return 0;
    maxBytes = std::min<uint32_t>(maxBytes, INT32_MAX);
    const uint32_t capacity = maxBytes > 1 ? std::max(maxBytes, kReplyBufferSize) : maxBytes;

    PhaseReader reader(link, timeoutMs);
    bool timedOut = false;
    uint32_t count = reader.Fill(buffer, maxBytes, &timedOut);

    for (;;) {
        int32_t startIdx = 0;
        uint32_t length = 0;
        if (!FindQorbHeader(log, buffer, static_cast<int32_t>(count), &startIdx, &length)) return count;
        const uint32_t start = static_cast<uint32_t>(startIdx);

        if (count - start < kHeaderSize) {
            // The header arrives in pieces: complete it from the port.
            uint8_t area[kHeaderSize];
            uint32_t have = count - start;
            std::memcpy(area, buffer + start, have);
            have = CompleteHeader(reader, area, have, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during calculating header in QORB Parsing\n");
            if (have < kHeaderSize || !ValidHeader(area)) {
                Trace(log, L"QORB packet UNKNOWN format. Considering as true data\n");
                return count;
            }
            Trace(log, L"Found correct QORB packet format\n");
            const uint32_t stated = Le32(area + 2);
            Trace(log, L"QORB packet length = %d\n", static_cast<int>(stated));
            const uint64_t skipped = reader.Discard(stated, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during skipping data in QORB Parsing\n");
            Trace(log, L"Skipped %d number of bytes\n", static_cast<int>(skipped));
            buffer[start] = 0;
            return start;
        }

        const uint64_t packet = uint64_t(length) + kHeaderSize;
        if (start == 0) {
            Trace(log, L"QORB packet is prior to desired command response\n");
            if (packet < count) {
                Trace(log, L"Complete QORB data already read\n");
                const uint32_t n = count - static_cast<uint32_t>(packet);
                Trace(log, L"Copying required bytes of length = %d\n", static_cast<int>(n));
                std::memmove(buffer, buffer + packet, n);
                const uint32_t zeroEnd = std::min(capacity, std::max(count, kReplyBufferSize));
                std::memset(buffer + n, 0, zeroEnd - n);
                count = n;
                continue; // the rest may hold another packet
            }
            const uint64_t nTempLen = packet - count;
            Trace(log, L"remaining length of QORB, nTempLen = %d\n", static_cast<int>(nTempLen));
            const uint64_t skipped = reader.Discard(nTempLen, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during QORB Parsing\n");
            Trace(log, L"Skipped %d number of bytes\n", static_cast<int>(skipped));
            count = reader.Fill(buffer, maxBytes, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during data reading after QORB Parsing\n");
            continue;
        }

        Trace(log, L"Desired response is prior to QORB packet\n");
        if (packet <= count - start) {
            Trace(log, L"Complete QORB data already read\n");
            Trace(log, L"Parsing for QORB nested formats\n");
            SkipNestedPackets(reader, log, buffer, count, start + static_cast<uint32_t>(packet));
        } else {
            const uint64_t nTempLen = packet - (count - start);
            Trace(log, L"QORB packet begins at: iStartIdx = %d\n", startIdx);
            Trace(log, L"remaining length of QORB: nTempLen = %d\n", static_cast<int>(nTempLen));
            const uint64_t skipped = reader.Discard(nTempLen, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during QORB Parsing\n");
            Trace(log, L"Skipped %d number of bytes\n", static_cast<int>(skipped));
        }
        buffer[start] = 0;
        return start;
    }
}
