// The serial compatibility gate on whatever a device answers to COMPID?, :*:COMPID? and
// :*:BT_ACM1: replies with any id, with or without the acknowledgement, late, cut, with QORB
// packets, or none. The gate must end within its replies' time limits; match the device or the
// linked scanner only on an acknowledged reply (a device that never acknowledges goes
// unchecked, with no match and no image chosen); refuse with one of its documented results otherwise; and a
// link it closed itself is closed at the host's line settings.
//
// Input: byte 0 options, byte 1 the ids the file lists, then a serial script
// (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "link/qorb.h"
#include "models/mocf_builder.h"
#include "support/context_calls.h"
#include "support/fuzz_platform.h"

namespace {

using fuzzsupport::FuzzPlatform;

constexpr uint32_t kIds[] = {1, 7, 31, 255, 4096, 65535, 123456, 2};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const bool base = (options & 1) != 0;
    const int32_t linked = base ? (options >> 1) & 3 : 0;
    const bool logged = (options & 8) != 0;
    const bool cancelNotice = (options & 0x30) == 0x30;
    std::vector<uint32_t> listed;
    for (int i = 0; i < 8; ++i)
        if (data[1] & (1u << i)) listed.push_back(kIds[i]);

    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    platform.LoadSerialScript(data + 2, size - 2);
    const std::vector<uint8_t> line = fuzzsupport::SerialScriptBytes(data + 2, size - 2);
    platform.noticeAnswer = cancelNotice ? plat::kIdCancel : plat::kIdOk;

    fuzzsupport::FuzzTool host(logged);
    CFlashContext* ctx = host.ctx;
    ctx->settings.m_interfaceType = FLASH_INTERFACE_RS232;
    ctx->settings.m_hostSerialSettings.dcb = FlashDcb{28, 19200, 0x1, 0, 0, 0, 7, 2, 0, 0, 0, 0, 0, 0, 0};
    Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
    FUZZ_CHECK(ctx->flash.m_serial.OpenPort(L"COM1", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));

    sim::MocfFile file;
    file.compatIds = listed;
    file.withCompatList = !listed.empty();
    file.AddFirmware(sim::kRecFirmware, "FUZZ-1", sim::PatternBytes(64 + (options >> 6) * 3));
    const sim::Bytes image = file.Build();
    const GateImage gateImage{image.data(), image.size()};
    GateRequest request{};
    request.link = IDENTIFY_LINK_SERIAL;
    request.isCordlessBase = base;
    request.nScannersLinked = linked;
    request.images = &gateImage;
    request.imageCount = 1;
    request.wholeFileSize = image.size();

    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    const uint64_t spent = platform.Elapsed();
    const size_t served = static_cast<size_t>(platform.serialServed);

    FUZZ_CHECK(gate.result == -1 || gate.result == CUR_FAILURE || gate.result == CUR_FILE_ERROR ||
               gate.result == CUR_NOT_SUPPORTED || gate.result == CUR_NO_DEVICE_FOUND ||
               gate.result == CUR_USER_CANCELLED);
    FUZZ_CHECK(gate.nCompatMatch == 0 || gate.nCompatMatch == 10 || gate.nCompatMatch == 20);
    // Three queries at four reply waits each at their longest, the link setting's pause.
    const uint64_t reply = uint64_t(ctx->settings.m_responseTimeout) * kQorbCallTimeFactor +
                           ctx->settings.m_responseTimeout + 10;
    FUZZ_CHECK(spent <= 4 * 4 * reply + 3000 + 1000);

    // A match needs an acknowledged reply: an ACK among the device's bytes. (The id itself is
    // read at its fixed place in the reply, after the echo, which is not checked.)
    const bool acked =
        std::find(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(std::min(served, line.size())),
                  uint8_t(0x06)) != line.begin() + static_cast<std::ptrdiff_t>(std::min(served, line.size()));
    if (gate.bDeviceAcked) FUZZ_CHECK(acked);
    if (gate.bDeviceMatched || gate.bScannerMatched) FUZZ_CHECK(gate.bDeviceAcked);
    if (gate.result == -1) {
        FUZZ_CHECK(!cancelNotice || (!gate.bDeviceMatched && !gate.bScannerMatched));
        FUZZ_CHECK(gate.nSelectedImage == (gate.bDeviceMatched || gate.bScannerMatched ? 0 : -1));
        FUZZ_CHECK(!gate.bLinkClosed && platform.openSerial == 1);
        // Matched, or sent unchecked to a device that never acknowledged its id.
        FUZZ_CHECK(gate.bDeviceMatched || gate.bScannerMatched || !gate.bDeviceAcked);
    }
    if (gate.bLinkClosed) {
        FUZZ_CHECK(platform.openSerial == 0);
        const FlashDcb& d = platform.dcbAtClose;
        FUZZ_CHECK(d.BaudRate == 19200 && d.ByteSize == 7 && d.Parity == 2 && d.StopBits == 0);
    }
    return 0;
}
