// The HID flash of a multi-image file: the device (or the scanner linked to a base) picks the
// one image whose compatible-product list holds its id, and only that image is sent.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "flash/firmware_file.h"
#include "flash/usb_flash.h"
#include "transfer/veltran.h"

int32_t UsbMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    LogEvent(ctx, L"Enter USB_MultiFlashScannerV2!");
    Usb& usb = ctx->m_usb;
    if (!usb.OpenUSBPort(ctx->m_portName, ctx->m_log)) {
        LogEvent(ctx, L"Could not open the entered port");
        return CUR_FAILURE;
    }

    FirmwareFile firmware;
    if (const int32_t failed = ReadFirmwareForFlash(ctx, firmwarePath, &firmware, true); failed >= 0) {
        usb.CloseUSBPort();
        return failed;
    }
    const size_t size = firmware.size;
    std::vector<GateImage> images;
    if (!BuildGateImages(firmware.bytes.get(), size, &images)) {
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }

    int32_t nScannersLinked = 0;
    const bool isCordlessBase = UsbIdentify(ctx, &nScannersLinked);
    const bool bScannerLinked = isCordlessBase && nScannersLinked >= 1;
    if (isCordlessBase && !bScannerLinked)
        LogEvent(ctx, L"Cordless Device Detected. But Scanner is not Linked to Base");

    GateRequest request{};
    request.link = IDENTIFY_LINK_HID;
    request.isCordlessBase = isCordlessBase;
    request.nScannersLinked = nScannersLinked;
    request.images = images.data();
    request.imageCount = images.size();
    request.multiImage = true;
    request.wholeFileSize = size;
    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    if (gate.result != -1) {
        usb.CloseUSBPort();
        return gate.result;
    }

    ResetVeltranParams(&ctx->m_veltranParams);
    const int32_t chosen = GateImageToSend(request, gate);
    if (chosen < 0) {
        // The device did not acknowledge the compatibility query and chose no image.
        UsbSendClosingFeature(ctx);
        return CUR_FAILURE;
    }
    const GateImage& selected = images[static_cast<size_t>(chosen)];
    const int32_t sent = TransferImage(ctx, selected.data, selected.size);
    if (sent != VELTRAN_SUCCESS) {
        usb.CloseUSBPort();
        if (sent == VELTRAN_CANCELLED) {
            LogEvent(ctx, L"VELTRAN Transmission Error...TERMINATE_BY_US");
            return CUR_CANCELLED;
        }
        LogEvent(ctx, L"VELTRAN Transmission Error");
        return CUR_FAILURE;
    }
    LogEvent(ctx, L"VELTRAN Transmission Successfull");
    // The buffer and the table are released on return, after the reboot loop.
    return UsbFinishAfterTransfer(ctx, isCordlessBase, bScannerLinked, gate.bDeviceMatched, nScannersLinked);
}
