#include "link/qorb.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "link/serial.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kHeaderSize = 7;
constexpr uint8_t kQorbMarker = 0xFE;
constexpr uint8_t kQorbEnd = protocol::kCr;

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
    return p[0] == protocol::kSyn && p[1] == kQorbMarker && p[6] == kQorbEnd;
}

int32_t Elapsed(plat::Clock& p, uint32_t since) {
    return static_cast<int32_t>(p.TickCount() - since);
}

// The timed phases of one call. A phase reads one byte per call and ends on an empty read once
// more than the time-out has passed since it began; bytes that keep coming keep it going, but
// never past the limits of the whole call.
class PhaseReader {
  public:
    PhaseReader(Serial& link, uint32_t timeoutMs, uint32_t idleMs)
        : m_link(link), m_clock(link.Clock()), m_timeout(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs),
          m_idle(std::min<uint32_t>(idleMs, INT32_MAX)) {
        uint64_t cap = uint64_t(m_timeout) * kQorbCallTimeFactor;
        cap = std::max<uint64_t>(cap, kQorbCallMinCapMs);
        m_callCap = static_cast<int32_t>(std::min<uint64_t>(cap, INT32_MAX));
        m_callStart = m_clock.TickCount();
    }

    // Reads up to n bytes into dest in a new phase. *timedOut tells whether it ended early
    // (on the time-out, or on a quiet line once bytes had come). With begun, the reply has had
    // bytes before this phase, so a quiet line ends it from its first byte on.
    uint32_t Fill(uint8_t* dest, uint32_t n, bool* timedOut, bool begun = false) {
        Start();
        uint32_t got = 0;
        *timedOut = false;
        while (got < n) {
            if (!Next(dest + got, m_idle != 0 && (begun || got > 0))) {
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

    bool Failed() const { return m_failed; }

  private:
    void Start() { m_phaseStart = m_clock.TickCount(); }

    // One byte of the phase; with idle, the phase also ends once the line has been quiet for
    // the idle time since the last byte.
    bool Next(uint8_t* cell, bool idle = false) {
        for (;;) {
            if (m_failed) return false;
            if (m_bytes >= kQorbCallByteBudget || Elapsed(m_clock, m_callStart) > m_callCap) return false;
            if (m_link.Cancelled()) return false; // an armed cancel ends every phase
            const int32_t spent = Elapsed(m_clock, m_phaseStart);
            // Let the platform wait for the first byte until just past the time-out.
            uint32_t waitMs = spent > static_cast<int32_t>(m_timeout) ? 0 : m_timeout - spent + 1;
            if (idle) {
                const int32_t quiet = Elapsed(m_clock, m_lastByte);
                waitMs = quiet > static_cast<int32_t>(m_idle) ? 0 : std::min(waitMs, m_idle - quiet + 1);
            }
            const bool ok = m_link.ReadDirect(cell, 1, waitMs);
            if (ok && m_link.dwBytesRead == 1) {
                ++m_bytes;
                m_lastByte = m_clock.TickCount();
                return true;
            }
            // A port that fails has gone with its device: nothing more comes, whatever the
            // time-out, so this call reads no further.
            if (!ok) {
                m_failed = true;
                return false;
            }
            if (Elapsed(m_clock, m_phaseStart) > static_cast<int32_t>(m_timeout)) return false;
            if (idle && Elapsed(m_clock, m_lastByte) > static_cast<int32_t>(m_idle)) return false;
        }
    }

    Serial& m_link;
    plat::Clock& m_clock;
    uint32_t m_timeout;
    uint32_t m_idle;
    int32_t m_callCap;
    uint32_t m_callStart = 0;
    uint32_t m_phaseStart = 0;
    uint32_t m_lastByte = 0;
    uint32_t m_bytes = 0;
    bool m_failed = false;
};

// Completes a header of which `have` bytes are in area, one byte at a time, and stops at the
// first byte that cannot belong to a header. Returns the bytes the area then holds.
uint32_t CompleteHeader(PhaseReader& reader, uint8_t* area, uint32_t have, bool* timedOut) {
    *timedOut = false;
    while (have < kHeaderSize) {
        if (have >= 2 && area[1] != kQorbMarker) break;
        if (reader.Fill(area + have, 1, timedOut) == 0) break;
        ++have;
    }
    return have;
}

} // namespace

bool FindQorbHeader(Log* log, const uint8_t* buffer, int32_t count, int32_t* iStartIdx, uint32_t* length) {
    *length = 0;
    if (!buffer || count < 1) return false;
    const auto* syn = static_cast<const uint8_t*>(std::memchr(buffer, protocol::kSyn, size_t(count)));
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

uint32_t ReadResponse(uint8_t* buffer, Serial& link, Log* log, uint32_t maxBytes, uint32_t timeoutMs,
                      uint32_t idleMs, bool* failed) {
    if (failed) *failed = false;
    link.dwBytesRead = 0;
    if (link.hPort == plat::kInvalidHandle || !buffer || maxBytes == 0) return 0;
    maxBytes = std::min<uint32_t>(maxBytes, INT32_MAX);
    const uint32_t capacity = maxBytes > 1 ? std::max(maxBytes, kReplyBufferSize) : maxBytes;
    // A fresh read never shows bytes of an earlier one.
    std::memset(buffer, 0, capacity);

    PhaseReader reader(link, timeoutMs, idleMs);
    bool timedOut = false;
    uint32_t count = reader.Fill(buffer, maxBytes, &timedOut);

    // Each packet is cut out where it stands; the reply bytes on both sides of it stay. A SYN
    // that does not start a header is reply data like any other byte.
    uint32_t pos = 0;
    while (pos < count) {
        const auto* syn = static_cast<const uint8_t*>(std::memchr(buffer + pos, protocol::kSyn, count - pos));
        if (!syn) break;
        Trace(log, L"Found QORB_SYN_VALUE\n");
        const uint32_t start = static_cast<uint32_t>(syn - buffer);
        const uint32_t have = count - start;
        uint64_t packet = 0;
        uint64_t unread = 0;
        bool skip = false;
        if (have < kHeaderSize) {
            Trace(log, L"Did not found complete length value bytes in parsing\n");
            uint8_t area[kHeaderSize];
            std::memcpy(area, buffer + start, have);
            const uint32_t got = CompleteHeader(reader, area, have, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during calculating header in QORB Parsing\n");
            if (got < kHeaderSize || !ValidHeader(area)) {
                Trace(log, L"QORB packet UNKNOWN format. Considering as true data\n");
                // The bytes read to tell belong to what follows.
                link.Unread(area + have, got - have);
                pos = start + 1;
                continue;
            }
            Trace(log, L"Found correct QORB packet format\n");
            packet = uint64_t(Le32(area + 2)) + kHeaderSize;
            unread = packet - got;
            skip = true;
            // The header's bytes in the buffer go; the rest of the packet is on its way.
            std::memset(buffer + start, 0, have);
            count = start;
            Trace(log, L"QORB packet length = %d\n", static_cast<int>(packet - kHeaderSize));
        } else {
            if (!ValidHeader(syn)) {
                Trace(log, L"QORB packet UNKNOWN format. Considering as true data\n");
                pos = start + 1;
                continue;
            }
            Trace(log, L"Found complete length bytes in parsing\n");
            packet = uint64_t(Le32(syn + 2)) + kHeaderSize;
            Trace(log, L"QORB packet length = %d\n", static_cast<int>(packet - kHeaderSize));
            Trace(log, start == 0 ? L"QORB packet is prior to desired command response\n"
                                  : L"Desired response is prior to QORB packet\n");
            // A packet at the start that ends with the bytes read is skipped like one still on
            // its way (with nothing left to skip).
            if (start == 0 ? packet < have : packet <= have) {
                Trace(log, L"Complete QORB data already read\n");
                const uint32_t after = have - static_cast<uint32_t>(packet);
                Trace(log, L"Copying required bytes of length = %d\n", static_cast<int>(after));
                std::memmove(buffer + start, buffer + start + packet, after);
                std::memset(buffer + start + after, 0, count - (start + after));
                count = start + after;
            } else {
                unread = packet - have;
                skip = true;
                std::memset(buffer + start, 0, have);
                count = start;
            }
        }
        if (skip) {
            if (start == 0) {
                Trace(log, L"remaining length of QORB, nTempLen = %d\n", static_cast<int>(unread));
            } else {
                Trace(log, L"QORB packet begins at: iStartIdx = %d\n", static_cast<int>(start));
                Trace(log, L"remaining length of QORB: nTempLen = %d\n", static_cast<int>(unread));
            }
            const uint64_t skipped = reader.Discard(unread, &timedOut);
            if (timedOut) Trace(log, L"Timeout Expired during QORB Parsing\n");
            Trace(log, L"Skipped %d number of bytes\n", static_cast<int>(skipped));
            timedOut = false; // the reply may go on after the packet
        }
        // The room the packet took is the reply's again, unless the line had gone quiet after
        // a part of the reply; a reply not begun yet is read afresh.
        if ((!timedOut || count == 0) && count < maxBytes) {
            // Once the reply has begun, the line going quiet after the packet ends it as it
            // would without the packet.
            count += reader.Fill(buffer + count, maxBytes - count, &timedOut, count > 0);
            if (timedOut) Trace(log, L"Timeout Expired during data reading after QORB Parsing\n");
        }
        pos = start;
    }
    if (failed) *failed = reader.Failed();
    return count;
}
