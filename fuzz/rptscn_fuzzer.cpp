// The report-scanners fallback: the device refuses P_INFO, then answers RPTSCN with whatever
// the input holds, over the serial link or HID (reports of any length and count byte). A list
// that is not whole (the echo, then an empty line) is no answer; from a whole one the
// linked-scanner count is the line feeds from the echo on, less two, and the device a base
// exactly when that is above 0; the accumulation stays inside its 4096 bytes and the exchange
// ends within its bounded reads.
//
// Input: byte 0 options (bit 0 HID, bit 1 log, bit 2 reads fail, bits 3-5 the input report
// length), byte 1 failure point, then the script that follows the refusal
// (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "dialogue/identify.h"
#include "link/qorb.h"
#include "support/context_calls.h"
#include "support/fuzz_platform.h"

namespace {

using fuzzsupport::FuzzPlatform;

constexpr uint16_t kReportLengths[] = {64, 64, 32, 5, 6, 255, 256, 300};
constexpr int32_t kUnset = -12345;
const std::string kRefusal = "P_INFO\x05.";
const std::string kEcho = "RPTSCN";

// What the host must conclude from the reply it accumulated: a count only from a whole list
// (the echo and, after it, an empty line), counted from the echo on.
void ExpectCount(const std::string& reply, int32_t result, int32_t linked) {
    const size_t echo = reply.find(kEcho);
    const size_t from = echo == std::string::npos ? echo : echo + kEcho.size();
    const bool whole = from != std::string::npos && (reply.find("\n\r\n", from) != std::string::npos ||
                                                     reply.find("\n\n", from) != std::string::npos);
    if (!whole) {
        FUZZ_CHECK(result == IDENTIFY_NO_ANSWER && linked == kUnset);
        return;
    }
    const int32_t expected = static_cast<int32_t>(std::count(
                                 reply.begin() + static_cast<std::ptrdiff_t>(from), reply.end(), '\n')) -
                             2;
    FUZZ_CHECK(linked == expected);
    FUZZ_CHECK(result == (expected > 0 ? IDENTIFY_BASE : IDENTIFY_CORDED));
}

// The data bytes a report gives the accumulator, as the link hands them over.
size_t ReportData(const std::vector<uint8_t>& report, uint16_t inputLength) {
    const size_t length = std::min<size_t>(inputLength, 256);
    const size_t data = length > 5 ? length - 5 : 0;
    return std::min<size_t>({report.size() > 1 ? report[1] : 0u, data, 59});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const bool hid = (options & 1) != 0;
    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    const uint16_t inputLength = kReportLengths[(options >> 3) & 7];
    platform.caps.InputReportByteLength = inputLength;
    if (options & 4) (hid ? platform.failHidReadsAfter : platform.failSerialReadsAfter) = data[1];
    const std::vector<uint8_t> refusal(kRefusal.begin(), kRefusal.end());
    std::vector<uint8_t> line;
    if (hid) {
        std::vector<uint8_t> report(std::max<size_t>(inputLength, 13), 0);
        report[0] = 0x01;
        report[1] = static_cast<uint8_t>(refusal.size());
        std::copy(refusal.begin(), refusal.end(), report.begin() + 5);
        platform.AddHidReport(true, 0, report);
        platform.LoadHidScript(data + 2, size - 2);
    } else {
        platform.AddSerialChunk(true, 0, refusal);
        platform.LoadSerialScript(data + 2, size - 2);
        line = refusal;
        const std::vector<uint8_t> rest = fuzzsupport::SerialScriptBytes(data + 2, size - 2);
        line.insert(line.end(), rest.begin(), rest.end());
    }

    fuzzsupport::FuzzTool host((options & 2) != 0);
    CFlashContext* ctx = host.ctx;
    platform.serialHeld = [ctx] { return ctx->flash.m_serial.UnreadCount(); };
    if (hid) {
        FUZZ_CHECK(ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw0", ctx->flash.m_log));
    } else {
        Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
        FUZZ_CHECK(
            ctx->flash.m_serial.OpenPort(L"COM1", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
    }
    int32_t linked = kUnset;
    const uint32_t timeout = ctx->settings.m_responseTimeout;
    const int32_t result =
        IdentifyOnce(ctx, hid ? IDENTIFY_LINK_HID : IDENTIFY_LINK_SERIAL, &ctx->device.m_deviceKind, &linked);
    const uint32_t spent = platform.Elapsed();
    FUZZ_CHECK(result == IDENTIFY_NO_ANSWER || result == IDENTIFY_CORDED || result == IDENTIFY_BASE);
    const uint64_t serialRead = uint64_t(timeout) * kQorbCallTimeFactor + timeout + 10;
    FUZZ_CHECK(spent <= (hid ? 130ull * (2 * timeout + 200 + 10) : 130ull * (serialRead + timeout)));

    if (hid) {
        // The last command report was RPTSCN only when the refusal was seen before an end marker.
        if (platform.hidWrites != 2) return 0;
        std::string reply;
        for (const auto& report : platform.hidReadSinceWrite) {
            // A report without data is as none: read past, it adds nothing.
            const size_t n = ReportData(report, inputLength);
            const size_t room = 4095 - reply.size();
            reply.append(reinterpret_cast<const char*>(report.data()) + 5, std::min(n, room));
        }
        FUZZ_CHECK(platform.hidReadSinceWrite.size() <= 130);
        ExpectCount(reply, result, linked);
        return 0;
    }

    const std::string written(platform.serialWritten.begin(), platform.serialWritten.end());
    const std::string fallback = std::string("\x16M\rRPTSCN.") + "\x06\x11";
    if (written.size() < fallback.size() ||
        written.compare(written.size() - fallback.size(), fallback.size(), fallback))
        return 0;
    // The reply is one read after the handshake; with no QORB packet in it, exactly the bytes
    // the link held read ahead from the refusal's read and those the line carried meanwhile,
    // less any it holds again for a later read.
    FUZZ_CHECK(platform.serialHeldAtWrite <= platform.serialServedAtWrite);
    FUZZ_CHECK(ctx->flash.m_serial.UnreadCount() <= platform.serialServed);
    const auto first =
        line.begin() + static_cast<std::ptrdiff_t>(platform.serialServedAtWrite - platform.serialHeldAtWrite);
    const auto last =
        line.begin() + static_cast<std::ptrdiff_t>(platform.serialServed - ctx->flash.m_serial.UnreadCount());
    FUZZ_CHECK(first <= last);
    // A QORB packet's bytes are read and dropped besides the reply, so only a line without
    // one bounds the bytes read by the reply's room.
    if (std::find(first, last, protocol::kSyn) != last) return 0;
    FUZZ_CHECK(last - first <= 4095);
    if (first == last) {
        FUZZ_CHECK(result == IDENTIFY_NO_ANSWER && linked == kUnset);
        return 0;
    }
    ExpectCount(std::string(first, last), result, linked);
    return 0;
}
