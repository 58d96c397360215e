// The serial flash procedure (RS-232 and USB serial): read and check the file, wake and
// identify the device, pass the gate, send the image, follow the device through its reboot.
#include "flash/serial_flash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/handshake.h"
#include "dialogue/identify.h"
#include "flash/firmware_file.h"
#include "flash/reboot.h"
#include "link/qorb.h"
#include "mocf_shared/MocfParser.h"
#include "transfer/veltran.h"

namespace {} // namespace

// Without an assist callback the configured name is copied into m_devicePortName to reopen the
// port after the reboot; a name that does not fit is refused before anything is sent.
bool SerialPortNameFits(const CFlashContext* ctx) {
    if (ctx->m_dllAssistCallback) return true;
    return ctx->m_portName && std::wcslen(ctx->m_portName) <= static_cast<size_t>(kDevicePortNameChars - 1);
}

// Opens the port at the flash-time line settings, clears what the device sent earlier, wakes it
// and identifies it. False only when the port cannot be opened.
bool SerialOpenAndIdentify(CFlashContext* ctx, uint8_t* send, uint8_t* reply, bool* isCordlessBase,
                           int32_t* nScannersLinked, bool* bScannerLinked) {
    Serial& serial = ctx->m_serial;
    // Every wait of the opening and the identification ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(serial, &ctx->m_cancelIo);
    Serial::InitFlashPortSettings(&ctx->m_flashSerialSettings);
    if (!SerialPortNameFits(ctx) ||
        !serial.OpenPort(ctx->m_portName, ctx->m_flashSerialSettings, ctx->m_log)) {
        LogEvent(ctx, L"Could not open the entered serial port");
        return false;
    }
    serial.PurgePort();
    serial.DrainInput();

    std::memset(send, 0, kReplyBufferSize);
    std::memset(reply, 0, kReplyBufferSize);
    SendHandshakeAck(ctx);
    PingDevice(ctx);

    *nScannersLinked = 0;
    *isCordlessBase = IdentifyDevice(ctx, IDENTIFY_LINK_SERIAL, &ctx->m_deviceKind, nScannersLinked) == 1;
    *bScannerLinked = *isCordlessBase && *nScannersLinked >= 1;
    if (*isCordlessBase && !*bScannerLinked)
        LogEvent(ctx, L"Cordless Device Detected. But Scanner is not Linked to Base");
    return true;
}

// The port goes back to the host's line settings before it is let go.
void SerialClosingSequence(CFlashContext* ctx) {
    ctx->m_serial.CloseWithHostLine(ctx->m_hostSerialSettings.dcb, ctx->m_closeDelay, &ctx->m_cancelIo,
                                    ctx->m_log);
}

int32_t SerialFinishAfterTransfer(CFlashContext* ctx, uint8_t* reply, uint8_t* send, int32_t nCompatMatch,
                                  bool bScannerLinked, int32_t nScannersLinked) {
    // One deadline for the monitor and the loop together.
    SerialRebootPhase phase = BeginSerialRebootPhase();
    // Every read, write and pause on the link ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(ctx->m_serial, &ctx->m_cancelIo);
    int32_t nRebootState = 0;
    // The device of flash type 5 has reported storage already.
    const int32_t ended =
        ctx->m_deviceKind == 5
            ? SerialCloseAfterStorage(ctx, &nRebootState, nCompatMatch, bScannerLinked, &phase)
            : SerialPortMonitor(ctx, &nRebootState, nCompatMatch, bScannerLinked, &phase);
    if (ended != 0) return ended;
    const int32_t result = SerialRebootLoop(reply, &nRebootState, ctx, send, nCompatMatch, bScannerLinked,
                                            nScannersLinked, &phase);
    ctx->m_serial.ClosePort();
    return result;
}

int32_t SerialFlashScanner(const wchar_t* firmwarePath, CFlashContext* ctx) {
    FirmwareFile firmware;
    if (const int32_t failed = ReadFirmwareForFlash(ctx, firmwarePath, &firmware, false); failed >= 0) {
        return failed;
    }
    auto& image = firmware.bytes;
    const size_t size = firmware.size;

    bool hasNestedImages = false;
    if (!ParsesAsGen6(image.get(), size, &hasNestedImages)) return CUR_FAILURE;
    if (hasNestedImages) {
        image.reset();
        return SerialMultiFlashScanner(ctx, firmwarePath);
    }

    uint8_t send[kReplyBufferSize];
    uint8_t reply[kReplyBufferSize];
    bool isCordlessBase = false;
    bool bScannerLinked = false;
    int32_t nScannersLinked = 0;
    if (!SerialOpenAndIdentify(ctx, send, reply, &isCordlessBase, &nScannersLinked, &bScannerLinked))
        return CUR_FAILURE;

    const GateImage gateImage{image.get(), size};
    GateRequest request{};
    request.link = IDENTIFY_LINK_SERIAL;
    request.isCordlessBase = isCordlessBase;
    request.nScannersLinked = nScannersLinked;
    request.images = &gateImage;
    request.imageCount = 1;
    request.multiImage = false;
    request.wholeFileSize = size;
    request.closeLink = SerialClosingSequence;
    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    if (gate.result != -1) {
        image.reset();
        if (!gate.bLinkClosed) SerialClosingSequence(ctx);
        return gate.result;
    }

    const int32_t sent = TransferImage(ctx, image.get(), size);
    image.reset();
    if (sent != VELTRAN_SUCCESS) {
        LogEvent(ctx, L"VELTRAN Transmission Error");
        SerialClosingSequence(ctx);
        return sent == VELTRAN_CANCELLED ? CUR_CANCELLED : CUR_FAILURE;
    }
    LogEvent(ctx, L"VELTRAN Transmission Successfull");
    return SerialFinishAfterTransfer(ctx, reply, send, gate.nCompatMatch, bScannerLinked, nScannersLinked);
}
