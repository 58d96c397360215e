// The reboot phase on whatever a device sends after the transfer: the serial port monitor and
// reboot loop (with its flash-type-5 shortcut) and the USB reboot loop, fed replies to their
// probes, identifications, ACKs and NAKs, noise, silence, or a link that fails part way. Each
// must end within the phase's one deadline and a last pass (within a second on a cancel set
// before it, with result 2 on serial); the serial phase closes the port, at the host's line
// settings at every close; serial success only when the device answered the probe (corded) or
// an identification (base); HID success for a corded device only on an ACK report that no NAK
// report came before.
//
// Input: byte 0 options, byte 1 failure point, then a serial or HID script
// (support/fuzz_platform.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.h"
#include "flash/reboot.h"
#include "flash/serial_flash.h"
#include "link/protocol.h"
#include "link/qorb.h"
#include "support/fuzz_platform.h"

namespace {

using fuzzsupport::FuzzPlatform;

using protocol::kAck;
using protocol::kNak;
const FlashDcb kHost{28, 19200, 0x1, 0, 0, 0, 7, 2, 0, 0, 0, 0, 0, 0, 0};

bool Holds(const std::vector<uint8_t>& line, size_t served, const std::string& text) {
    const auto end = line.begin() + static_cast<std::ptrdiff_t>(std::min(served, line.size()));
    return std::search(line.begin(), end, text.begin(), text.end()) != end;
}

// The first data byte of each report of a HID script (0 when it carries none), in order.
std::vector<uint8_t> FirstBytes(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 3 <= size;) {
        const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
        out.push_back(data[at + 1] > 0 && n > 0 ? data[at + 3] : 0);
        at += 3 + n;
    }
    return out;
}

// The result code a flash ends with after the serial phase, as the flash gives it.
int32_t ResultCodeOf(RebootOutcome outcome) {
    switch (outcome) {
    case RebootOutcome::Back:
        return CUR_SUCCESS;
    case RebootOutcome::Cancelled:
        return CUR_CANCELLED;
    case RebootOutcome::Refused:
    case RebootOutcome::NotBack:
    case RebootOutcome::NotRelinked:
        break;
    }
    return CUR_FAILURE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const bool hid = (options & 1) != 0;
    const bool usbSerial = (options & 2) != 0;
    const int32_t nCompatMatch = ((options >> 2) & 3) == 1 ? 10 : ((options >> 2) & 3) == 2 ? 20 : 0;
    const bool base = (options & 0x10) != 0;
    const int32_t nScannersLinked = base ? 1 + ((options >> 5) & 1) : 0;
    const bool bScannerLinked = base && (options & 0x40) != 0;
    const bool cancelFirst = (options & 0x80) != 0 && (data[1] & 7) == 0;
    const bool type5 = (data[1] & 8) != 0;

    FuzzPlatform platform;
    fuzzsupport::ScopedPlatform use(platform);
    std::vector<uint8_t> line;
    std::vector<uint8_t> firstBytes;
    if (hid) {
        platform.LoadHidScript(data + 2, size - 2);
        firstBytes = FirstBytes(data + 2, size - 2);
        if (data[1] & 0x10) platform.failHidReadsAfter = data[1] >> 5;
    } else {
        platform.LoadSerialScript(data + 2, size - 2);
        line = fuzzsupport::SerialScriptBytes(data + 2, size - 2);
        if (data[1] & 0x10) platform.failSerialReadsAfter = int64_t(data[1] >> 5) * 8;
    }

    fuzzsupport::FuzzTool host(false);
    CFlashContext* ctx = host.ctx;
    const std::wstring port = hid ? L"/dev/hidraw0" : L"COM1";
    host.tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                          static_cast<int32_t>(port.size()));
    ctx->device.m_deviceKind = type5 ? 5 : 3;
    const uint64_t reply = uint64_t(ctx->settings.m_responseTimeout) * kQorbCallTimeFactor +
                           ctx->settings.m_responseTimeout + 10;
    uint64_t spent = 0;
    int32_t result = 0;
    if (hid) {
        ctx->settings.m_interfaceType = FLASH_INTERFACE_USB_HID;
        FUZZ_CHECK(ctx->flash.m_usb.OpenUSBPort(port.c_str(), ctx->flash.m_log));
        if (cancelFirst) ctx->flash.m_cancelIo = 1;
        RebootInput input;
        input.bScannerLinked = bScannerLinked;
        input.nScannersLinked = nScannersLinked;
        input.bCordlessBase = base;
        input.bDeviceMatched = nCompatMatch == 10;
        FlashState state = ctx->State();
        result = UsbRebootLoop(state, input) == RebootOutcome::Back ? 1 : 0;
        spent = platform.Elapsed();
        FUZZ_CHECK(result == 0 || result == 1);
        const uint64_t identify =
            64 * (ctx->settings.m_responseTimeout + 10) + 65 * (200 + ctx->settings.m_responseTimeout + 10);
        FUZZ_CHECK(spent <= 300000 + 64 * (ctx->settings.m_responseTimeout + 10) + identify + 15000 + 500 +
                                60000 + 60000 + 3000 + 1000);
        if (cancelFirst) FUZZ_CHECK(result == 0 && spent <= 1000);
        if (result == 1 && !bScannerLinked) {
            const size_t served =
                std::min<size_t>(static_cast<size_t>(platform.hidServed), firstBytes.size());
            const auto end = firstBytes.begin() + static_cast<std::ptrdiff_t>(served);
            const auto answer =
                std::find_if(firstBytes.begin(), end, [](uint8_t b) { return b == kAck || b == kNak; });
            FUZZ_CHECK(answer != end && *answer == kAck);
        }
        return 0;
    }

    ctx->settings.m_interfaceType = usbSerial ? FLASH_INTERFACE_USB_SERIAL : FLASH_INTERFACE_RS232;
    FlashSerialSettings hostSettings{};
    hostSettings.dcb = kHost;
    hostSettings.dwInQueue = hostSettings.dwOutQueue = 4096;
    host.tool->SetSetting(CFS_WIN32_232_SETTINGS, &hostSettings, sizeof hostSettings);
    Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
    FUZZ_CHECK(
        ctx->flash.m_serial.OpenPort(port.c_str(), ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
    if (cancelFirst) ctx->flash.m_cancelIo = 1;
    FlashState state = ctx->State();
    result = ResultCodeOf(SerialFinishAfterTransfer(state, nCompatMatch, bScannerLinked, nScannersLinked));
    spent = platform.Elapsed();
    const size_t served = static_cast<size_t>(platform.serialServed);

    FUZZ_CHECK(result == CUR_SUCCESS || result == CUR_FAILURE || result == CUR_CANCELLED);
    const uint64_t identify = 66 * reply;
    const uint64_t pass = 15000 + 5000 + 500 + 4 * reply + 3000 + identify + 1000;
    FUZZ_CHECK(spent <= 300000 + pass);
    if (cancelFirst) FUZZ_CHECK(result == CUR_CANCELLED && spent <= 1000);
    FUZZ_CHECK(platform.openSerial == 0);
    for (const FlashDcb& d : platform.dcbsAtClose)
        FUZZ_CHECK(d.BaudRate == kHost.BaudRate && d.ByteSize == kHost.ByteSize && d.Parity == kHost.Parity &&
                   d.StopBits == kHost.StopBits);
    if (result == CUR_SUCCESS) {
        if (!bScannerLinked)
            FUZZ_CHECK(Holds(line, served, "COMPID"));
        else
            FUZZ_CHECK(Holds(line, served, "P_INFO") || Holds(line, served, "RPTSCN"));
    }
    return 0;
}
