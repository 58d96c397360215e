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
#include "flash/multi_image.h"
#include "flash/usb_flash.h"
#include "transfer/veltran.h"

namespace {

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using FileBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// File sizes the transfer can count (it counts in 32 bits).
bool FitsIn32Bits(long size) { return size >= 0 && (static_cast<uint64_t>(size) >> 16 >> 16) == 0; }

bool BuildImages(uint8_t* file, size_t size, std::vector<GateImage>* images) {
    try {
        std::vector<ImageEntry> table;
        if (!BuildImageTable(file, size, &table) || table.empty()) return false;
        images->reserve(table.size());
        for (const ImageEntry& entry : table) {
            if (entry.offset > size || entry.length > size - entry.offset) return false;
            images->push_back(GateImage{file + entry.offset, entry.length});
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

int32_t UsbMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    LogEvent(ctx, L"Enter USB_MultiFlashScannerV2!");
    Usb& usb = ctx->m_usb;
    if (!usb.OpenUSBPort(ctx->m_portName, ctx->m_log)) {
        LogEvent(ctx, L"Could not open the entered port");
        return CUR_FAILURE;
    }

    plat::Platform& os = plat::Current();
    std::FILE* file = firmwarePath ? os.OpenFile(firmwarePath, "rb") : nullptr;
    if (!file) {
        LogEvent(ctx, L"Unable to open the firmware file");
        usb.CloseUSBPort();
        return CUR_FILE_ERROR;
    }
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
    std::rewind(file);
    // The transfer counts bytes in 32 bits.
    if (!FitsIn32Bits(end)) {
        LogEvent(ctx, L"Failed to read from firmware file");
        std::fclose(file);
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }
    const size_t size = static_cast<size_t>(end);
    FileBuffer buffer(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    if (!buffer) {
        LogEvent(ctx, L"Failed to malloc the memory");
        std::fclose(file);
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }
    const size_t got = std::fread(buffer.get(), 1, size, file);
    std::fclose(file);
    if (got != size) {
        LogEvent(ctx, L"Failed to read from firmware file");
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }

    std::vector<GateImage> images;
    if (!BuildImages(buffer.get(), size, &images)) {
        usb.CloseUSBPort();
        return CUR_FAILURE;
    }

    int32_t nScannersLinked = 0;
    const bool isCordlessBase = IdentifyDevice(ctx, IDENTIFY_LINK_HID, &ctx->m_deviceKind, &nScannersLinked) == 1;
    const bool bScannerLinked = isCordlessBase && nScannersLinked >= 1;
    if (isCordlessBase && !bScannerLinked) LogEvent(ctx, L"Cordless Device Detected. But Scanner is not Linked to Base");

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
    if (gate.nSelectedImage < 0 || static_cast<size_t>(gate.nSelectedImage) >= images.size()) {
        // The device did not acknowledge the compatibility query and chose no image.
        UsbSendClosingFeature(ctx);
        return CUR_FAILURE;
    }
    const GateImage& selected = images[static_cast<size_t>(gate.nSelectedImage)];
    ctx->m_bytesTotal = static_cast<uint32_t>(selected.size);
    ctx->m_bytesSent = 0;
    const int32_t sent = TransmitProcessor(&ctx->m_veltranParams, ctx, selected.data,
                                           static_cast<uint32_t>(selected.size), ctx->m_deviceKind == 5);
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
