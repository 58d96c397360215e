// The serial reply reader on whatever a device sends: bytes with QORB packets anywhere, whole,
// cut short or lying about their length, arriving in pieces over time, and a port that may
// fail part way. Each call must stay inside its buffer (exact-size heap buffers, so ASan sees a
// byte past the end), return at most maxBytes, end within its time limits, and hand back bytes
// that came from the line in that order; without a SYN on the line the reply is exactly what
// was read. Where the line's bytes are all there at once, the reply is the line as a sound
// framing leaves it: every whole packet cut out, the bytes on both sides of it kept, a SYN
// that starts no header kept as data, and nothing of it left behind while there is room.
//
// Input: byte 0 options, byte 1 time-out and failure point, then a serial script
// (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/context.h"
#include "link/qorb.h"
#include "support/fuzz_platform.h"

namespace {

using fuzzsupport::FuzzPlatform;

constexpr uint32_t kMaxBytes[] = {1, 260, 4096, 260};
constexpr uint32_t kTimeouts[] = {500, 50, 2000, 10};

// The line's bytes with every whole valid packet cut out (SYN 0xFE, 32-bit length, CR, the
// payload); a SYN that starts no valid header is data; a header whose payload the line does
// not hold whole ends the reply there.
std::vector<uint8_t> Framed(std::vector<uint8_t>::const_iterator first,
                            std::vector<uint8_t>::const_iterator last) {
    std::vector<uint8_t> out;
    const size_t n = static_cast<size_t>(last - first);
    for (size_t i = 0; i < n;) {
        const uint8_t* p = &first[static_cast<std::ptrdiff_t>(i)];
        if (p[0] == protocol::kSyn && n - i >= 7 && p[1] == 0xFE && p[6] == 0x0D) {
            const uint64_t len =
                uint64_t(p[2]) | uint64_t(p[3]) << 8 | uint64_t(p[4]) << 16 | uint64_t(p[5]) << 24;
            if (7 + len > n - i) break;
            i += static_cast<size_t>(7 + len);
            continue;
        }
        out.push_back(p[0]);
        ++i;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint32_t maxBytes = kMaxBytes[options & 3];
    const bool logged = (options & 4) != 0;
    const int calls = 1 + ((options >> 4) & 3);
    const uint32_t timeout = kTimeouts[data[1] & 3];

    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    if (options & 8) platform.failSerialReadsAfter = int64_t(data[1] >> 2) * 16;
    const std::vector<uint8_t> line = fuzzsupport::SerialScriptBytes(data + 2, size - 2);
    platform.LoadSerialScript(data + 2, size - 2);

    fuzzsupport::FuzzTool host(logged);
    CFlashContext* ctx = host.ctx;
    Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
    FUZZ_CHECK(ctx->flash.m_serial.OpenPort(L"COM1", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));

    const uint32_t capacity = maxBytes > 1 ? std::max(maxBytes, kReplyBufferSize) : 1;
    const uint64_t callCap = std::max<uint64_t>(uint64_t(timeout) * kQorbCallTimeFactor, kQorbCallMinCapMs);
    // Whether every chunk of the script is there from the start (no delays): a packet whose
    // rest comes later than the time-out is given up, and what follows it is reply.
    bool atOnce = true;
    for (size_t at = 2; at + 2 <= size; at += 2 + data[at + 1])
        atOnce = atOnce && data[at] == 0;
    for (int i = 0; i < calls; ++i) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
        std::fill_n(buffer.get(), capacity, uint8_t(0xAA));
        // The bytes a call takes from the line: what it read, less what it handed back to the
        // link for the next call (the bytes read to tell that a SYN starts no header).
        const uint64_t servedBefore = platform.serialServed - ctx->flash.m_serial.UnreadCount();
        const uint32_t start = platform.Elapsed();
        const uint32_t n =
            ReadResponse(buffer.get(), ctx->flash.m_serial, ctx->flash.m_log, maxBytes, timeout);
        const uint32_t spent = platform.Elapsed() - start;

        FUZZ_CHECK(n <= maxBytes);
        FUZZ_CHECK(spent <= callCap + timeout + 10);
        FUZZ_CHECK(platform.serialServed <= line.size());
        const uint64_t servedAfter = platform.serialServed - ctx->flash.m_serial.UnreadCount();
        FUZZ_CHECK(servedAfter >= servedBefore);
        FUZZ_CHECK(servedAfter - servedBefore <= kQorbCallByteBudget + Serial::kUnreadCapacity);
        const auto first = line.begin() + static_cast<std::ptrdiff_t>(servedBefore);
        const auto last = line.begin() + static_cast<std::ptrdiff_t>(servedAfter);
        const uint8_t* reply = buffer.get();
        if (std::find(first, last, protocol::kSyn) == last) {
            // No packet can have been cut out: the reply is what was taken.
            FUZZ_CHECK(n == servedAfter - servedBefore);
            FUZZ_CHECK(std::equal(first, last, reply));
        } else {
            // Packets are cut out whole and the bytes on both sides kept: the reply is the
            // line's bytes in their order, with nothing added.
            auto at = first;
            for (uint32_t i = 0; i < n; ++i) {
                at = std::find(at, last, reply[i]);
                FUZZ_CHECK(at != last);
                ++at;
            }
        }
        if (atOnce && std::find(first, last, protocol::kSyn) != last) {
            // Nothing of a packet stays in the reply, and nothing of the reply around it is lost.
            const std::vector<uint8_t> framed = Framed(first, last);
            FUZZ_CHECK(n <= framed.size());
            FUZZ_CHECK(std::equal(reply, reply + n, framed.begin()));
            if (servedAfter == line.size() && n < maxBytes && !(options & 8)) FUZZ_CHECK(n == framed.size());
        }
        // Nothing of an earlier read is left past the reply.
        for (uint32_t i = n; i < capacity; ++i)
            FUZZ_CHECK(reply[i] == 0);
    }
    return 0;
}
