// The Linux-only entry points beyond the six operations: identifying a scanner without
// flashing it, checking a firmware file before any port is opened, and telling whether the log
// was written whole. They reuse the flash's own steps, so that what they report is what a flash
// would meet.
#if !defined(_WIN32) || defined(PLOVANT03_STATIC)

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/context.h"
#include "api/flash_tool_internal.h"
#include "dialogue/gate.h"
#include "dialogue/identify.h"
#include "flash/firmware_file.h"
#include "flash/flash_procedure.h"
#include "link/qorb.h"
#include "log/log.h"
#include "mocf_shared/MocfParser.h"
#include "plovant03/plovant03_linux.h"

namespace {

void CopyReason(char* reason, int32_t capacity, const std::string& text) {
    if (!reason || capacity <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(reason, text.data(), n);
    reason[n] = 0;
}

// Why the bytes are not a firmware file a flash would take, in the parser's words; empty when
// they are. A container longer than the file is told as the truncation it is.
std::string FirmwareProblem(const uint8_t* data, size_t size) {
    CGen6MocfParser parser(data, size);
    if (parser.Parse()) return {};
    const MocfCheck check = parser.FailedCheck();
    std::string text = MocfCheckText(check);
    if (check == MocfCheck::Bounds && size >= 8 && TlvReadU32(data + 4) > size - 8)
        text = "the file is truncated: its container holds " + std::to_string(TlvReadU32(data + 4)) +
               " bytes, the file has " + std::to_string(size - 8) + " after the header (" + text + ")";
    return text;
}

struct ImageSet {
    FirmwareFile file;
    std::vector<GateImage> images;
};

// The file read and cut as the flash would: one image, or the image table of a multi-image
// file. CUR_FILE_ERROR when it cannot be read or is not firmware.
int32_t LoadImages(CFlashContext* ctx, const wchar_t* path, ImageSet* set) {
    // A copy of its own: cutting a multi-image file rewrites it.
    if (ReadFirmwareForFlash(ctx->flash.Services().files, ctx->flash.m_log, path, &set->file, true) !=
        FirmwareRead::Ok)
        return CUR_FILE_ERROR;
    bool nested = false;
    if (!ParsesAsGen6(set->file.bytes.get(), set->file.size, &nested)) {
        LogEvent(ctx, L"Invalid file!");
        return CUR_FILE_ERROR;
    }
    if (!nested) {
        set->images.push_back(GateImage{set->file.bytes.get(), set->file.size});
        return CUR_SUCCESS;
    }
    if (!BuildGateImages(set->file.bytes.get(), set->file.size, &set->images)) {
        LogEvent(ctx, L"Invalid file!");
        return CUR_FILE_ERROR;
    }
    return CUR_SUCCESS;
}

// What the flash's gate decides over the replies identification recorded, and the image it
// would send.
void JudgeFile(const ImageSet& set, bool isCordlessBase, int32_t nScannersLinked, const GateReplies& replies,
               Plovant03ScannerIdentity* id) {
    id->imageCount = static_cast<int32_t>(set.images.size());
    GateInput request{};
    request.isCordlessBase = isCordlessBase;
    request.nScannersLinked = nScannersLinked;
    request.images = set.images.data();
    request.imageCount = set.images.size();
    request.multiImage = set.images.size() > 1;
    request.wholeFileSize = set.file.size;
    const GateResult gate = JudgeCompatibility(request, replies);
    const int32_t image = GateImageToSend(request, gate);
    if (gate.verdict != GateVerdict::Passed) {
        id->fileResult = GateResultCode(gate.verdict);
    } else if (image < 0) {
        id->fileResult = CUR_FAILURE;
    } else {
        id->fileResult = CUR_SUCCESS;
        id->selectedImage = image;
        id->selectedFor = gate.nCompatMatch;
    }
}

int32_t Identify(CFlashContext* ctx, const wchar_t* firmwarePath, Plovant03ScannerIdentity* id) {
    std::memset(id, 0, sizeof *id);
    id->compatId = id->scannerCompatId = -1;
    id->fileResult = -1;
    id->selectedImage = -1;
    if (!ctx->settings.m_portName) {
        LogPrintf(ctx, LOG_INFO, L"No portname specified\n");
        return CUR_FAILURE;
    }
    LogPrintf(ctx, LOG_INFO, L"IdentifyScanner: interface type: %d, port %s\n", ctx->settings.m_interfaceType,
              ctx->settings.m_portName);

    // The file first, as a flash reads it before it speaks to the device.
    ImageSet set;
    const int32_t loaded = firmwarePath ? LoadImages(ctx, firmwarePath, &set) : -1;

    // The link, its opening and the identification are the flash's own.
    FlashState state = ctx->State();
    const std::unique_ptr<TransportPolicy> link = TransportFor(state);
    if (!link) {
        LogPrintf(ctx, LOG_INFO, L"Invalid interface type\n");
        return CUR_FAILURE;
    }
    if (ctx->settings.m_interfaceType != FLASH_INTERFACE_USB_HID &&
        ctx->settings.m_hostSerialSettings.dcb.BaudRate == 0) {
        LogPrintf(ctx, LOG_INFO, L"ZERO is an invalid baudrate\n");
        return CUR_FAILURE;
    }
    ctx->device.m_deviceKind = 0;
    ctx->device.m_appProductName[0] = 0;
    if (!link->Open()) return CUR_FAILURE;
    const DeviceIdentity device = link->Identify();
    const bool isCordlessBase = device.isCordlessBase;
    const int32_t nScannersLinked = device.nScannersLinked;
    const bool bScannerLinked = device.bScannerLinked;
    id->answered = ctx->device.m_appProductName[0] != 0 || ctx->device.m_deviceKind != 0 || isCordlessBase;
    id->flashType = ctx->device.m_deviceKind;
    id->cordlessBase = isCordlessBase;
    id->linkedScanners = nScannersLinked;
    std::memcpy(id->productName, ctx->device.m_appProductName, sizeof id->productName);
    id->productName[sizeof id->productName - 1] = 0;

    GateReplies replies;
    if (!CancelRequested(ctx)) {
        const CompatIds ids = QueryCompatIds(link->LinkChannel(), state.Env(), bScannerLinked, &replies);
        id->compatId = ids.deviceId;
        id->scannerCompatId = ids.scannerId;
        if (ids.deviceId >= 0) id->answered = 1;
    }
    link->Close(LinkEnd::Flash);

    if (firmwarePath) {
        if (loaded == CUR_FILE_ERROR)
            id->fileResult = CUR_FILE_ERROR;
        else if (id->answered)
            JudgeFile(set, isCordlessBase, nScannersLinked, replies, id);
    }
    if (CancelRequested(ctx)) return CUR_CANCELLED;
    LogPrintf(ctx, LOG_INFO, L"IdentifyScanner: answered %d, compatible id %d, linked scanner's %d\n",
              id->answered, id->compatId, id->scannerCompatId);
    return id->answered ? CUR_SUCCESS : CUR_FAILURE;
}

} // namespace

extern "C" PLOVANT03_API int32_t Plovant03IdentifyScanner(CFlashTool* tool, const wchar_t* firmwarePath,
                                                          Plovant03ScannerIdentity* identity) {
    CFlashContext* ctx = FlashToolContext(tool);
    if (!ctx || !identity) return CUR_FAILURE;
    UseCurrentPlatform(ctx);
    try {
        return Identify(ctx, firmwarePath, identity);
    } catch (...) {
        return CUR_FAILURE;
    }
}

extern "C" PLOVANT03_API int32_t Plovant03CheckFirmwareFile(const wchar_t* path, char* reason,
                                                            int32_t capacity) {
    CopyReason(reason, capacity, "");
    try {
        FirmwareFile file;
        switch (ReadFirmwareFile(plat::Current(), path, &file)) {
        case FirmwareRead::Ok:
            break;
        case FirmwareRead::CannotOpen:
            CopyReason(reason, capacity, "the file cannot be opened");
            return CUR_FILE_ERROR;
        case FirmwareRead::NoMemory:
            CopyReason(reason, capacity, "no memory to read the file");
            return CUR_FILE_ERROR;
        case FirmwareRead::ShortRead:
            CopyReason(reason, capacity, "the file cannot be read whole");
            return CUR_FILE_ERROR;
        }
        const std::string problem = FirmwareProblem(file.bytes.get(), file.size);
        if (problem.empty()) return CUR_SUCCESS;
        CopyReason(reason, capacity, problem);
        return CUR_FAILURE;
    } catch (...) {
        CopyReason(reason, capacity, "the file could not be checked");
        return CUR_FAILURE;
    }
}

extern "C" PLOVANT03_API int32_t Plovant03LogIncomplete(CFlashTool* tool) {
    CFlashContext* ctx = FlashToolContext(tool);
    if (!ctx || !ctx->flash.m_log) return 0;
    return LogWriteFailed(*ctx->flash.m_log) ? 1 : 0;
}

#endif
