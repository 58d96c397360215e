// Product-information replies of any content: the parser on raw text, and the whole
// identification over the serial link and over HID with the device's bytes and reports from
// the input (report lengths and count bytes of any value). The parser must stay inside the text
// and its buffers, give 0 or 1, and change an out-value only for a line that names it; the
// identification must end within its bounded passes and agree with the parser on what it read.
//
// Input: byte 0 options (bit 6 clear: parse the rest as text; set: identify with the rest as a
// script, bit 0 HID, bits 3-5 the input report length), byte 1 failure point, then the text or
// the script (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

bool Has(const char* text, size_t n, const char* what) {
    const size_t w = std::strlen(what);
    return std::search(text, text + n, what, what + w) != text + n;
}

struct Outs {
    int32_t linked = kUnset;
    int32_t flash = kUnset;
    char name[256];
    Outs() {
        std::memset(name, 'n', sizeof name);
        name[255] = 0;
    }
};

// Parses text[0, n) and checks the properties that hold for any text.
int32_t ParseChecked(const char* text, size_t n, Log* log, Outs* outs) {
    PinfoRecord record;
    const int32_t result = ParsePinfoReply(text, n, &record, log, &outs->linked, &outs->flash, outs->name);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(std::memchr(outs->name, 0, sizeof outs->name) != nullptr);
    FUZZ_CHECK(std::memchr(record.name, 0, sizeof record.name) != nullptr);
    FUZZ_CHECK(std::memchr(record.value, 0, sizeof record.value) != nullptr);
    const size_t textLength = strnlen(text, n);
    if (!Has(text, textLength, "flash: ")) FUZZ_CHECK(outs->flash == kUnset);
    if (!Has(text, textLength, "hub-connections: ")) FUZZ_CHECK(outs->linked == kUnset);
    if (!Has(text, textLength, "app-p_name: ")) FUZZ_CHECK(outs->name[0] == 'n');
    if (result == 1) FUZZ_CHECK(outs->flash != kUnset && outs->linked != kUnset);
    return result;
}

void ParseText(const uint8_t* data, size_t size, bool logged) {
    // An exact-size copy, so a read past the text is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    fuzzsupport::FuzzTool host(logged);
    Outs outs;
    ParseChecked(text.get(), size, host.ctx->flash.m_log, &outs);
    // Null out-pointers switch their lines off.
    PinfoRecord record;
    const int32_t bare =
        ParsePinfoReply(text.get(), size, &record, host.ctx->flash.m_log, nullptr, nullptr, nullptr);
    FUZZ_CHECK(bare == 0 || bare == 1);
}

void Identify(const uint8_t* data, size_t size, uint8_t options, uint8_t failAt) {
    const bool hid = (options & 1) != 0;
    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    platform.caps.InputReportByteLength = kReportLengths[(options >> 3) & 7];
    if (options & 4) (hid ? platform.failHidReadsAfter : platform.failSerialReadsAfter) = failAt;
    std::vector<uint8_t> line;
    if (hid) {
        platform.LoadHidScript(data, size);
    } else {
        platform.LoadSerialScript(data, size);
        line = fuzzsupport::SerialScriptBytes(data, size);
    }

    fuzzsupport::FuzzTool host((options & 2) != 0);
    CFlashContext* ctx = host.ctx;
    if (hid) {
        FUZZ_CHECK(ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw0", ctx->flash.m_log));
    } else {
        Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
        FUZZ_CHECK(
            ctx->flash.m_serial.OpenPort(L"COM1", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
    }
    ctx->device.m_deviceKind = kUnset;
    std::memset(ctx->device.m_appProductName, 'n', sizeof ctx->device.m_appProductName);
    ctx->device.m_appProductName[255] = 0;
    int32_t linked = kUnset;
    const uint32_t timeout = ctx->settings.m_responseTimeout;
    const int32_t result =
        IdentifyOnce(ctx, hid ? IDENTIFY_LINK_HID : IDENTIFY_LINK_SERIAL, &ctx->device.m_deviceKind, &linked);
    const uint32_t spent = platform.Elapsed();

    FUZZ_CHECK(result == IDENTIFY_NO_ANSWER || result == IDENTIFY_CORDED || result == IDENTIFY_BASE);
    FUZZ_CHECK(std::memchr(ctx->device.m_appProductName, 0, sizeof ctx->device.m_appProductName) != nullptr);
    // 64 passes of a read and its late read, then at most the fallback's 65 with their pauses.
    const uint64_t serialRead = uint64_t(timeout) * kQorbCallTimeFactor + timeout + 10;
    const uint64_t bound = hid ? 130ull * (2 * timeout + 200 + 10) : 130ull * (serialRead + timeout);
    FUZZ_CHECK(spent <= bound);

    // Over serial, with no QORB packet possible, the identification read exactly the bytes the
    // line carried; a base it reports must be what the parser makes of them.
    const std::string written(platform.serialWritten.begin(), platform.serialWritten.end());
    if (!hid && result == IDENTIFY_BASE && written.find("RPTSCN.") == std::string::npos &&
        std::find(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(platform.serialServed),
                  protocol::kSyn) == line.begin() + static_cast<std::ptrdiff_t>(platform.serialServed)) {
        const size_t served = static_cast<size_t>(platform.serialServed);
        // The reply's text starts after its echo; what came before it belongs to no reply.
        const std::string seen(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(served));
        const size_t echo = seen.find("P_INFO");
        const size_t skip = echo == std::string::npos ? std::min<size_t>(6, served) : echo + 6;
        std::vector<char> text(line.begin() + static_cast<std::ptrdiff_t>(skip),
                               line.begin() + static_cast<std::ptrdiff_t>(served));
        text.push_back(0);
        Outs outs;
        FUZZ_CHECK(ParseChecked(text.data(), text.size() - 1, nullptr, &outs) == 1);
        FUZZ_CHECK(outs.linked == linked);
        FUZZ_CHECK(outs.flash == ctx->device.m_deviceKind);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    if (options & 0x40)
        Identify(data + 2, size - 2, options, data[1]);
    else
        ParseText(data + 2, size - 2, (options & 2) != 0);
    return 0;
}
