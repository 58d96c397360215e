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
#include "dialogue/qorb.h"
#include "flash/multi_image.h"
#include "transfer/veltran.h"

// From serial_flash.cpp.
bool SerialOpenAndIdentify(CFlashContext* ctx, uint8_t* send, uint8_t* reply, bool* isCordlessBase,
                           int32_t* nScannersLinked, bool* bScannerLinked);
void SerialClosingSequence(CFlashContext* ctx);
int32_t SerialFinishAfterTransfer(CFlashContext* ctx, uint8_t* reply, uint8_t* send, int32_t nCompatMatch,
                                  bool bScannerLinked, int32_t nScannersLinked);

namespace {

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
// File sizes the transfer can count (it counts in 32 bits).
bool FitsIn32Bits(long size) {
    return size >= 0 && (static_cast<uint64_t>(size) >> 16 >> 16) == 0;
}

using FileBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

bool BuildTable(uint8_t* file, size_t size, std::vector<ImageEntry>* table) {
    try {
        return BuildImageTable(file, size, table);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

int32_t SerialMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    plat::Platform& os = plat::Current();
    std::FILE* file = firmwarePath ? os.OpenFile(firmwarePath, "rb") : nullptr;
    if (!file) {
        LogEvent(ctx, L"Unable to open the firmware file");
        return CUR_FILE_ERROR;
    }

    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
    std::rewind(file);
    if (!FitsIn32Bits(end)) {
        LogEvent(ctx, L"Failed to read from firmware file");
        std::fclose(file);
        return CUR_FAILURE;
    }
    const size_t size = static_cast<size_t>(end);
    FileBuffer buffer(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    if (!buffer) {
        LogEvent(ctx, L"Failed to malloc the memory");
        std::fclose(file);
        return CUR_FAILURE;
    }
    if (std::fread(buffer.get(), 1, size, file) != size) {
        LogEvent(ctx, L"Failed to read from firmware file");
        std::fclose(file);
        return CUR_FAILURE;
    }
    std::fclose(file);

    std::vector<ImageEntry> table;
    if (!BuildTable(buffer.get(), size, &table) || table.empty()) return CUR_FAILURE;
    std::vector<GateImage> images;
    try {
        images.reserve(table.size());
    } catch (const std::bad_alloc&) {
        return CUR_FAILURE;
    }
    for (const ImageEntry& entry : table) {
        // The table is built over this buffer; an entry outside it would be a fault of the table.
        if (entry.offset > size || entry.length > size - entry.offset) return CUR_FAILURE;
        images.push_back(GateImage{buffer.get() + entry.offset, entry.length});
    }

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
    if (gate.nSelectedImage < 0 || static_cast<size_t>(gate.nSelectedImage) >= images.size()) {
        // The device did not acknowledge the compatibility query, so it chose no image: nothing
        // is sent, and a flash that did not happen is not reported as done.
        SerialClosingSequence(ctx);
        return CUR_FAILURE;
    }
    const GateImage& selected = images[static_cast<size_t>(gate.nSelectedImage)];
    ctx->m_bytesTotal = static_cast<uint32_t>(selected.size);
    ctx->m_bytesSent = 0;
    const int32_t sent = TransmitProcessor(&ctx->m_veltranParams, ctx, selected.data,
                                           static_cast<uint32_t>(selected.size), ctx->m_deviceKind == 5);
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
