// The HID flash procedure: open the device, read and check the file, identify the device,
// pass the gate over HID reports, send the image, follow the device through its reboot and
// see that a corded scanner answers again.
#include "flash/usb_flash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "flash/firmware_file.h"
#include "flash/reboot.h"
#include "link/hid_monitor.h"
#include "link/qorb.h"
#include "mocf_shared/MocfParser.h"
#include "transfer/veltran.h"

namespace {

constexpr uint32_t kFeatureReportSize = 64;
constexpr int kReadinessTries = 25;
constexpr uint32_t kReadinessPauseMs = 500;
// FD, count 13, SYN 'M' CR and the command text.
constexpr uint8_t kCompidStarReport[] = {0xFD, 0x0D, 0x16, 0x4D, 0x0D, 'C', 'O',
                                         'M',  'P',  'I',  'D',  '*',  '.'};
constexpr uint32_t kCompidStarTaken = 13;

bool Contains(const uint8_t* data, size_t n, const char* text) {
    const size_t k = std::strlen(text);
    for (size_t i = 0; i + k <= n; ++i)
        if (std::memcmp(data + i, text, k) == 0) return true;
    return false;
}

// The device answers "COMPID*." once it is ready after its reboot.
void WaitForCordedDevice(CFlashContext* ctx) {
    plat::Platform& os = plat::Current();
    uint8_t send[kReplyBufferSize] = {};
    uint8_t reply[kReplyBufferSize];
    std::memcpy(send, kCompidStarReport, sizeof kCompidStarReport);
    for (int attempt = 0; attempt < kReadinessTries && !CancelRequested(ctx); ++attempt) {
        os.Sleep(kReadinessPauseMs);
        std::memset(reply, 0, sizeof reply);
        ctx->m_usb.WriteUSBPort(send, kCompidStarTaken);
        const uint32_t n = ctx->m_usb.ReadUSBPort(reply, ctx->m_log, ctx->m_responseTimeout, sizeof reply);
        if (n != 0 && Contains(reply, n, "COMPID")) {
            LogEvent(ctx, L"Corded Device is Ready to Communicate");
            LogEventF(ctx, L"Device Port Name is %s", ctx->m_devicePortName);
            return;
        }
    }
}

} // namespace

bool UsbIdentify(CFlashContext* ctx, int32_t* nScannersLinked) {
    // Every report write and wait of the identification ends within a slice of the host's cancel.
    UsbCancelScope cancelScope(ctx->m_usb, &ctx->m_cancelIo);
    return IdentifyDevice(ctx, IDENTIFY_LINK_HID, &ctx->m_deviceKind, nScannersLinked) == 1;
}

bool UsbSendClosingFeature(CFlashContext* ctx) {
    const uint8_t feature[kFeatureReportSize] = {0xFE, 0x00};
    const bool sent = ctx->m_usb.SetFeature(feature, sizeof feature);
    ctx->m_usb.CloseUSBPort();
    return sent;
}

int32_t UsbFinishAfterTransfer(CFlashContext* ctx, bool isCordlessBase, bool bScannerLinked,
                               bool bDeviceMatched, int32_t nScannersLinked) {
    // Every report write of the loop gives way to a cancel within a slice.
    UsbCancelScope cancelScope(ctx->m_usb, &ctx->m_cancelIo);
    const int32_t back = UsbRebootLoop(ctx, isCordlessBase, bScannerLinked, bDeviceMatched, nScannersLinked);
    EndHidMonitor(ctx);
    // A cancel during the loop or the readiness check ends the flash with 2, as on serial.
    if (CancelRequested(ctx)) {
        UsbSendClosingFeature(ctx);
        return CUR_CANCELLED;
    }
    if (back == 0) {
        UsbSendClosingFeature(ctx);
        return CUR_FAILURE;
    }
    if (!bScannerLinked) WaitForCordedDevice(ctx);
    // A cancel during the readiness check is told as one during the loop is.
    if (CancelRequested(ctx)) LogEvent(ctx, L"Upgrade has been cancelled by the user");
    if (!UsbSendClosingFeature(ctx)) {
        // Gone again after it was seen back: nothing says it is still there with the image.
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        LogEvent(ctx, L"The device left before the closing report reached it");
        return CUR_FAILURE;
    }
    return CancelRequested(ctx) ? CUR_CANCELLED : CUR_SUCCESS;
}

int32_t UsbFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    Usb& usb = ctx->m_usb;
    if (!usb.OpenUSBPort(ctx->m_portName, ctx->m_log)) {
        LogEvent(ctx, L"Could not open the entered port");
        return CUR_FAILURE;
    }

    FirmwareFile firmware;
    if (const int32_t failed = ReadFirmwareForFlash(ctx, firmwarePath, &firmware, false); failed >= 0) {
        usb.CloseUSBPort();
        return failed;
    }
    auto& image = firmware.bytes;
    const size_t size = firmware.size;

    bool hasNestedImages = false;
    if (!ParsesAsGen6(image.get(), size, &hasNestedImages)) {
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }
    if (hasNestedImages) {
        image.reset();
        usb.CloseUSBPort();
        return UsbMultiFlashScanner(ctx, firmwarePath);
    }

    int32_t nScannersLinked = 0;
    const bool isCordlessBase = UsbIdentify(ctx, &nScannersLinked);
    const bool bScannerLinked = isCordlessBase && nScannersLinked >= 1;
    if (isCordlessBase && !bScannerLinked)
        LogEvent(ctx, L"Cordless Device Detected. But Scanner is not Linked to Base");

    const GateImage gateImage{image.get(), size};
    GateRequest request{};
    request.link = IDENTIFY_LINK_HID;
    request.isCordlessBase = isCordlessBase;
    request.nScannersLinked = nScannersLinked;
    request.images = &gateImage;
    request.imageCount = 1;
    request.multiImage = false;
    request.wholeFileSize = size;
    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    if (gate.result != -1) {
        image.reset();
        usb.CloseUSBPort();
        return gate.result;
    }

    const int32_t sent = TransferImage(ctx, image.get(), size);
    image.reset();
    if (sent != VELTRAN_SUCCESS) {
        LogEvent(ctx, L"VELTRAN Transmission Error");
        usb.CloseUSBPort();
        return sent == VELTRAN_CANCELLED ? CUR_CANCELLED : CUR_FAILURE;
    }
    LogEvent(ctx, L"VELTRAN Transmission Successfull");
    return UsbFinishAfterTransfer(ctx, isCordlessBase, bScannerLinked, gate.bDeviceMatched, nScannersLinked);
}
