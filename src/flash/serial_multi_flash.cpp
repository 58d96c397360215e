// The serial flash of a multi-image file: the device (or the scanner linked to a base) picks
// the one image whose compatible-product list holds its id, and only that image is sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "flash/firmware_file.h"
#include "flash/serial_flash.h"
#include "link/qorb.h"
#include "transfer/veltran.h"

int32_t SerialMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    FirmwareFile firmware;
    if (const int32_t failed = ReadFirmwareForFlash(ctx, firmwarePath, &firmware, true); failed >= 0) {
        return failed;
    }
    const size_t size = firmware.size;
    std::vector<GateImage> images;
    if (!BuildGateImages(firmware.bytes.get(), size, &images)) return CUR_FAILURE;

    uint8_t send[kReplyBufferSize];
    uint8_t reply[kReplyBufferSize];
    bool isCordlessBase = false;
    bool bScannerLinked = false;
    int32_t nScannersLinked = 0;
    if (!SerialOpenAndIdentify(ctx, send, reply, &isCordlessBase, &nScannersLinked, &bScannerLinked))
        return CUR_FAILURE;

    GateRequest request{};
    request.link = IDENTIFY_LINK_SERIAL;
    request.isCordlessBase = isCordlessBase;
    request.nScannersLinked = nScannersLinked;
    request.images = images.data();
    request.imageCount = images.size();
    request.multiImage = true;
    request.wholeFileSize = size;
    request.closeLink = SerialClosingSequence;
    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    if (gate.result != -1) {
        if (!gate.bLinkClosed) SerialClosingSequence(ctx);
        return gate.result;
    }

    ResetVeltranParams(&ctx->m_veltranParams);
    const int32_t chosen = GateImageToSend(request, gate);
    if (chosen < 0) {
        // The device did not acknowledge the compatibility query, so it chose no image: nothing
        // is sent, and a flash that did not happen is not reported as done.
        LogEvent(ctx, L"No image selected: the device did not acknowledge the compatibility query");
        SerialClosingSequence(ctx);
        return CUR_FAILURE;
    }
    const GateImage& selected = images[static_cast<size_t>(chosen)];
    const int32_t sent = TransferImage(ctx, selected.data, selected.size);
    if (sent != VELTRAN_SUCCESS) {
        SerialClosingSequence(ctx);
        if (sent == VELTRAN_CANCELLED) {
            LogEvent(ctx, L"VELTRAN Transmission Error...TERMINATE_BY_US");
            return CUR_CANCELLED;
        }
        LogEvent(ctx, L"VELTRAN Transmission Error");
        return CUR_FAILURE;
    }
    LogEvent(ctx, L"VELTRAN Transmission Successfull");
    // The buffer is released after the reboot loop, on return.
    return SerialFinishAfterTransfer(ctx, reply, send, gate.nCompatMatch, bScannerLinked, nScannersLinked);
}
