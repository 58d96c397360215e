// The serial reply reader on whatever a device sends: bytes with QORB packets anywhere, whole,
// cut short or lying about their length, arriving in pieces over time, and a port that may
// fail part way. Each call must stay inside its buffer (exact-size heap buffers, so ASan sees a
// byte past the end), return at most maxBytes, end within its time limits, and hand back bytes
// that came from the line in their order; without a SYN on the line the reply is exactly what
// was read. The first call's reply is the line as a sound framing leaves it, up to where it
// stopped: every whole packet cut out, the bytes on both sides of it kept, a SYN that starts
// no header kept as data.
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
#include "dialogue/qorb.h"
#include "link/serial.h"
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
        if (p[0] == QORB_SYN_VALUE && n - i >= 7 && p[1] == 0xFE && p[6] == 0x0D) {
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
    Serial::InitFlashPortSettings(&ctx->m_flashSerialSettings);
    FUZZ_CHECK(ctx->m_serial.OpenPort(L"COM1", ctx->m_flashSerialSettings, ctx->m_log));

    const uint32_t capacity = maxBytes > 1 ? std::max(maxBytes, kReplyBufferSize) : 1;
    const uint64_t callCap = std::max<uint64_t>(uint64_t(timeout) * kQorbCallTimeFactor, kQorbCallMinCapMs);
    // Whether every chunk of the script is there from the start (no delays).
    bool atOnce = true;
    for (size_t at = 2; at + 2 <= size; at += 2 + data[at + 1])
        atOnce = atOnce && data[at] == 0;
    bool synBefore = false; // a SYN came in an earlier call: it may have left bytes read ahead
    for (int i = 0; i < calls; ++i) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
        std::fill_n(buffer.get(), capacity, uint8_t(0xAA));
        const uint64_t servedBefore = platform.serialServed;
        const uint32_t start = platform.Elapsed();
        const uint32_t n = ReadResponse(buffer.get(), ctx->m_serial, ctx->m_log, maxBytes, timeout);
        const uint32_t spent = platform.Elapsed() - start;

        FUZZ_CHECK(n <= maxBytes);
        FUZZ_CHECK(spent <= callCap + timeout + 10);
        const uint64_t servedAfter = platform.serialServed;
        FUZZ_CHECK(servedAfter - servedBefore <= kQorbCallByteBudget);
        FUZZ_CHECK(servedAfter <= line.size());
        // Bytes an earlier call read ahead to tell a header from data come first.
        const uint64_t carried = synBefore ? std::min<uint64_t>(servedBefore, Serial::kUnreadCapacity) : 0;
        const auto from = line.begin() + static_cast<std::ptrdiff_t>(servedBefore - carried);
        const auto first = line.begin() + static_cast<std::ptrdiff_t>(servedBefore);
        const auto last = line.begin() + static_cast<std::ptrdiff_t>(servedAfter);
        const uint8_t* reply = buffer.get();
        const bool syn = std::find(from, last, QORB_SYN_VALUE) != last;
        if (!syn && carried == 0) {
            // No packet can have been cut out: the reply is what was read.
            FUZZ_CHECK(n == servedAfter - servedBefore);
            FUZZ_CHECK(std::equal(first, last, reply));
        } else if (!syn) {
            // What was read, after what was left from before.
            FUZZ_CHECK(n >= servedAfter - servedBefore && n <= servedAfter - servedBefore + carried);
            FUZZ_CHECK(std::equal(reply, reply + n, last - static_cast<std::ptrdiff_t>(n)));
        } else if (carried == 0 && atOnce) {
            // Nothing of a packet stays in the reply, and nothing of the reply around it is lost.
            // (Only where all the line's bytes are there at once: a packet whose rest comes
            // later than the time-out is given up, and what follows it is reply.)
            const std::vector<uint8_t> framed = Framed(first, last);
            FUZZ_CHECK(n <= framed.size());
            FUZZ_CHECK(std::equal(reply, reply + n, framed.begin()));
            // With the whole line read and room left, nothing of the reply stays behind.
            if (servedAfter == line.size() && n < maxBytes && !(options & 8)) FUZZ_CHECK(n == framed.size());
        } else if (n > 0) {
            // Packets are cut out whole: what is left are the line's bytes in their order.
            auto at = from;
            for (uint32_t k = 0; k < n && at != last; ++k) {
                at = std::find(at, last, reply[k]);
                FUZZ_CHECK(at != last);
                ++at;
            }
        }
        synBefore = synBefore || std::find(first, last, QORB_SYN_VALUE) != last;
    }
    return 0;
}
