// Input reports of any content: report lengths from 5 to 300 bytes, count bytes over 59 and
// over the report, reports early, late or never. Read directly into exact-size buffers of the
// capacities callers use, and through the HID identification and the compatibility gate. A
// read must not copy past the caller's room nor report more data than it copied, and its data
// must be the report's; identification and gate must end within their bounded reads with an
// outcome the gate allows.
//
// Input: byte 0 options (bits 0-2 input report length, bit 3 log, bits 4-5 what to run), byte 1
// capacity or gate setup, then a HID script (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "models/mocf_builder.h"
#include "support/context_calls.h"
#include "support/fuzz_platform.h"

namespace {

using fuzzsupport::FuzzPlatform;

constexpr uint16_t kReportLengths[] = {64, 64, 32, 5, 6, 255, 256, 300};
constexpr size_t kCapacities[] = {64, 260, 256, 1, 59, 300, 64, 0};

void ReadReports(FuzzPlatform& platform, CFlashContext* ctx, uint8_t setup) {
    const size_t capacity = kCapacities[setup & 7];
    const uint32_t timeout = (setup & 8) ? 0 : 500;
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<uint8_t[]> room(capacity ? new uint8_t[capacity] : nullptr);
        const uint64_t before = platform.hidServed;
        const uint32_t n = ctx->flash.m_usb.ReadUSBPort(room.get(), ctx->flash.m_log, timeout, capacity);
        if (platform.hidServed == before) {
            FUZZ_CHECK(n == 0);
            if (platform.HidPending() == 0 && i > 0) break;
            continue;
        }
        const std::vector<uint8_t>& report = platform.hidReadSinceWrite.back();
        const size_t length = std::min<size_t>(platform.caps.InputReportByteLength, 256);
        FUZZ_CHECK(n <= capacity);
        FUZZ_CHECK(n <= report[1]);
        FUZZ_CHECK(n + 5 <= std::max<size_t>(length, 5));
        FUZZ_CHECK(n == 0 || std::memcmp(room.get(), report.data() + 5, n) == 0);
        FUZZ_CHECK(ctx->flash.m_usb.dwBytesRead == n);
    }
}

void Identify(FuzzPlatform& platform, CFlashContext* ctx) {
    int32_t linked = -1;
    const int32_t result = IdentifyOnce(ctx, IDENTIFY_LINK_HID, &ctx->device.m_deviceKind, &linked);
    FUZZ_CHECK(result == IDENTIFY_NO_ANSWER || result == IDENTIFY_CORDED || result == IDENTIFY_BASE);
    FUZZ_CHECK(std::memchr(ctx->device.m_appProductName, 0, sizeof ctx->device.m_appProductName) != nullptr);
    FUZZ_CHECK(platform.Elapsed() <= 130u * (2 * ctx->settings.m_responseTimeout + 210));
}

void Gate(FuzzPlatform& platform, CFlashContext* ctx, uint8_t setup, bool multi) {
    const sim::Bytes own = sim::MakeFirmwareFile(1, "FW-A", 96, 1);
    const sim::Bytes other = sim::MakeFirmwareFile(7, "FW-B", 64, 2);
    const GateImage images[] = {{own.data(), own.size()}, {other.data(), other.size()}};
    GateRequest request;
    request.link = IDENTIFY_LINK_HID;
    request.isCordlessBase = (setup & 1) != 0;
    request.nScannersLinked = (setup >> 1) & 3;
    request.images = images;
    request.imageCount = multi ? 2 : 1;
    request.multiImage = multi;
    request.wholeFileSize = (setup & 8) ? own.size() + 2 : own.size();
    platform.noticeAnswer = (setup & 16) ? plat::kIdCancel : plat::kIdOk;

    const GateOutcome out = RunCompatibilityGate(ctx, request);
    const int32_t r = out.result;
    FUZZ_CHECK(r == -1 || r == CUR_FAILURE || r == CUR_FILE_ERROR || r == CUR_NOT_SUPPORTED ||
               r == CUR_NO_DEVICE_FOUND || r == CUR_USER_CANCELLED);
    FUZZ_CHECK(out.bScannerLinked == (request.isCordlessBase && request.nScannersLinked >= 1));
    // Two replies, two drains of 64 reads and the link setting's reply.
    FUZZ_CHECK(platform.Elapsed() <= 140u * (ctx->settings.m_responseTimeout + 10));
    if (out.bLinkClosed)
        FUZZ_CHECK(r == CUR_NOT_SUPPORTED && ctx->flash.m_usb.Device() == plat::kInvalidHandle);
    if (r == CUR_USER_CANCELLED)
        FUZZ_CHECK(platform.noticeAnswer == plat::kIdCancel && out.nSelectedImage >= 0);
    if (r == CUR_NO_DEVICE_FOUND) FUZZ_CHECK(request.isCordlessBase && !out.bScannerLinked);
    if (out.nSelectedImage >= 0) FUZZ_CHECK(size_t(out.nSelectedImage) < request.imageCount);
    if (out.bDeviceMatched) FUZZ_CHECK(out.bDeviceAcked && out.nCompatMatch >= 10);
    if (out.bScannerMatched) FUZZ_CHECK(out.nCompatMatch == 20);
    if (r == -1 && out.bDeviceAcked) FUZZ_CHECK(out.bDeviceMatched || out.bScannerMatched);
    if (r == -1 && !out.bDeviceAcked) FUZZ_CHECK(out.nSelectedImage < 0 && out.nCompatMatch == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint8_t setup = data[1];
    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    platform.caps.InputReportByteLength = kReportLengths[options & 7];
    platform.LoadHidScript(data + 2, size - 2);

    fuzzsupport::FuzzTool host((options & 8) != 0);
    CFlashContext* ctx = host.ctx;
    FUZZ_CHECK(ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw0", ctx->flash.m_log));
    switch ((options >> 4) & 3) {
    case 0:
        ReadReports(platform, ctx, setup);
        break;
    case 1:
        Identify(platform, ctx);
        break;
    case 2:
        Gate(platform, ctx, setup, false);
        break;
    default:
        Gate(platform, ctx, setup, true);
        break;
    }
    return 0;
}
