// The VELTRAN transmitter on whatever a device answers: the ready call, the acknowledgement
// waits, the recovery exchange, the EOT and the storage wait of flash type 5, over a serial
// line or HID reports, late, repeated, mixed with noise, or a link that fails part way. Each
// transfer must end within the bound its waits imply (and at once, with the cancelled status,
// on a cancel set before it); success only when the device gave one acknowledgement for every
// block, for the EOT and, for flash type 5, for the storage as well, after the host's last
// write an acknowledgement (two for flash type 5), and the last byte the host wrote the EOT.
//
// Input: byte 0 options, byte 1 image size, then a serial or HID script
// (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/context.h"
#include "flash/firmware_file.h"
#include "support/fuzz_platform.h"
#include "transfer/veltran.h"

namespace {

using fuzzsupport::FuzzPlatform;

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kEot = 0x04;

size_t CountAcks(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return static_cast<size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(to), kAck));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const bool hid = (options & 1) != 0;
    const bool type5 = (options & 2) != 0;
    const bool logged = (options & 4) != 0;
    const bool cancelFirst = (options & 0x38) == 0x38;
    const bool failing = (options & 0x38) == 0x30;
    const size_t imageSize = size_t(data[1]) * 23 + ((options >> 6) & 3) * 1024;

    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    std::vector<uint8_t> line;
    if (hid) {
        platform.LoadHidScript(data + 2, size - 2);
        if (failing) platform.failHidReadsAfter = data[1] & 15;
    } else {
        platform.LoadSerialScript(data + 2, size - 2);
        line = fuzzsupport::SerialScriptBytes(data + 2, size - 2);
        if (failing) platform.failSerialReadsAfter = data[1];
    }

    fuzzsupport::FuzzTool host(logged);
    CFlashContext* ctx = host.ctx;
    if (hid) {
        ctx->settings.m_interfaceType = FLASH_INTERFACE_USB_HID;
        FUZZ_CHECK(ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw0", ctx->flash.m_log));
    } else {
        ctx->settings.m_interfaceType = FLASH_INTERFACE_RS232;
        Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
        FUZZ_CHECK(
            ctx->flash.m_serial.OpenPort(L"COM1", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
    }
    ctx->device.m_deviceKind = type5 ? 5 : 3;
    if (cancelFirst) ctx->flash.m_cancelIo = 1;

    std::vector<uint8_t> image(std::max<size_t>(imageSize, 1)); // never a null buffer
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t start = platform.Elapsed();
    FlashState state = ctx->State();
    const TransferOutcome result = TransferImage(state, image.data(), imageSize);
    const uint64_t spent = platform.Elapsed() - start;

    FUZZ_CHECK(result == TransferOutcome::Success || result == TransferOutcome::NoImage ||
               result == TransferOutcome::Unresponsive || result == TransferOutcome::NotReady ||
               result == TransferOutcome::Terminated || result == TransferOutcome::Cancelled ||
               result == TransferOutcome::HeaderNotAcked || result == TransferOutcome::NakRetries ||
               result == TransferOutcome::WriteError || result == TransferOutcome::StorageNak);
    if (cancelFirst) {
        FUZZ_CHECK(result == TransferOutcome::Cancelled);
        FUZZ_CHECK(spent <= 1000);
    }
    // The ready wait, the header, every block and the EOT each at their longest (every try with
    // its recovery exchange, within the acknowledgement's 30 s, the quiet drains), the storage
    // wait of flash type 5: a finite bound, whatever the device sends.
    const uint64_t blocks = imageSize / 128 + 2;
    const uint64_t perAnswer = 4 * (30000 + 2 * 2010 + 30000 + 4000 + 2000);
    const uint64_t bound = 20000 + (blocks + 3) * perAnswer + (type5 ? 610000 + 10000 : 0);
    FUZZ_CHECK(spent <= bound);

    if (result == TransferOutcome::Success && imageSize > 0) {
        const size_t dataBlocks = (imageSize + 1023) / 1024; // at least this many, 128-byte blocks more
        const size_t needed = dataBlocks + 1 + (type5 ? 1 : 0);
        if (hid) {
            size_t afterWrite = 0;
            for (const auto& r : platform.hidReadSinceWrite)
                if (r.size() > 5 && r[1] > 0 && r[5] == kAck) ++afterWrite;
            FUZZ_CHECK(afterWrite >= (type5 ? 2u : 1u));
        } else {
            FUZZ_CHECK(!platform.serialWritten.empty() && platform.serialWritten.back() == kEot);
            const size_t served = static_cast<size_t>(std::min<uint64_t>(platform.serialServed, line.size()));
            const size_t atWrite =
                static_cast<size_t>(std::min<uint64_t>(platform.serialServedAtWrite, served));
            FUZZ_CHECK(CountAcks(line, 0, served) >= needed);
            FUZZ_CHECK(CountAcks(line, atWrite, served) >= (type5 ? 2u : 1u));
        }
    }
    return 0;
}
