#include "flash/firmware_file.h"
#include "platform/lasting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "flash/flash_state.h"
#include "flash/flash_type.h"
#include "mocf_shared/MocfParser.h"
#include "mocf_shared/MultiImage.h"
#include "platform/platform.h"
#include "transfer/veltran.h"

namespace {

constexpr uint32_t kNestedImageType = 0x6000000A;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The transfer counts bytes in 32 bits.
bool FitsIn32Bits(long size) {
    // Whatever is left after shifting out 32 bits does not fit: 4294967295 leaves 0 and passes,
    // 4294967296 leaves 1 and fails. The -1 of a failed seek fails the sign test.
    return size >= 0 && (static_cast<uint64_t>(size) >> 16 >> 16) == 0;
}

} // namespace

FirmwareRead ReadFirmwareFile(plat::Files& files, const wchar_t* path, FirmwareFile* out) {
    std::unique_ptr<std::FILE, FileCloser> file(path ? files.OpenFile(path, "rb") : nullptr);
    if (!file) return FirmwareRead::CannotOpen;
    long end = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) end = std::ftell(file.get());
    std::rewind(file.get());
    if (!FitsIn32Bits(end)) return FirmwareRead::ShortRead;
    const size_t size = static_cast<size_t>(end);
    std::unique_ptr<uint8_t, FreeDeleter> bytes(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    if (!bytes) return FirmwareRead::NoMemory;
    if (std::fread(bytes.get(), 1, size, file.get()) != size) return FirmwareRead::ShortRead;
    try {
        out->bytes = std::shared_ptr<uint8_t>(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return FirmwareRead::NoMemory;
    }
    out->size = size;
    return FirmwareRead::Ok;
}

namespace {

struct SharedCopy {
    std::wstring path;
    std::weak_ptr<uint8_t> bytes;
    size_t size;
};

// The copies tools hold now; entries whose copy is gone are dropped at the next read.
std::mutex& SharedCopiesMutex() {
    return plat::Lasting<std::mutex>(); // outlives every tool
}
std::vector<SharedCopy>& SharedCopies() {
    return plat::Lasting<std::vector<SharedCopy>>();
}

} // namespace

FirmwareRead ReadSharedFirmwareFile(plat::Files& files, const wchar_t* path, FirmwareFile* out) {
    // One read at a time: the fresh copy and the shared one are the most held at once.
    std::lock_guard<std::mutex> lock(SharedCopiesMutex());
    FirmwareFile fresh;
    const FirmwareRead read = ReadFirmwareFile(files, path, &fresh);
    if (read != FirmwareRead::Ok) return read;
    try {
        auto& copies = SharedCopies();
        copies.erase(std::remove_if(copies.begin(), copies.end(),
                                    [](const SharedCopy& c) { return c.bytes.expired(); }),
                     copies.end());
        for (const SharedCopy& c : copies) {
            std::shared_ptr<uint8_t> held = c.bytes.lock();
            if (held && c.size == fresh.size && c.path == path &&
                std::memcmp(held.get(), fresh.bytes.get(), c.size) == 0) {
                out->bytes = std::move(held);
                out->size = c.size;
                return FirmwareRead::Ok;
            }
        }
        copies.push_back(SharedCopy{path, fresh.bytes, fresh.size});
    } catch (const std::bad_alloc&) {
        // Not shared then: the fresh copy serves.
    }
    *out = std::move(fresh);
    return FirmwareRead::Ok;
}

bool ParsesAsGen6(const uint8_t* image, size_t size, bool* hasNestedImages) {
    CGen6MocfParser parser(image, size);
    // On a failed parse hasNestedImages is left unwritten.
    if (!parser.Parse()) return false;
    const TlvRecord* record = nullptr;
    *hasNestedImages = parser.FindRecord(kNestedImageType, &record, nullptr);
    return true;
}

bool BuildGateImages(uint8_t* file, size_t size, std::vector<GateImage>* images) {
    try {
        std::vector<ImageEntry> table;
        if (!BuildImageTable(file, size, &table) || table.empty()) return false;
        images->reserve(table.size());
        // Length is compared with the room left because offset + length could wrap: with size 100
        // and offset 90, length 20 exceeds 10 and is refused. Images added before that stay in the
        // vector.
        for (const ImageEntry& entry : table) {
            // The table is built over this buffer; an entry outside it would be a fault of the table.
            if (entry.offset > size || entry.length > size - entry.offset) return false;
            images->push_back(GateImage{file + entry.offset, entry.length});
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

FirmwareRead ReadFirmwareForFlash(plat::Files& files, Log* log, const wchar_t* path, FirmwareFile* file,
                                  bool multiImage) {
    const FirmwareRead read =
        multiImage ? ReadFirmwareFile(files, path, file) : ReadSharedFirmwareFile(files, path, file);
    switch (read) {
    case FirmwareRead::Ok:
        break;
    case FirmwareRead::CannotOpen:
        LogEvent(log, L"Unable to open the firmware file");
        break;
    case FirmwareRead::NoMemory:
        LogEvent(log, multiImage ? L"Failed to malloc the memory" : L"Failed to read from firmware file");
        break;
    case FirmwareRead::ShortRead:
        LogEvent(log, L"Failed to read from firmware file");
        break;
    }
    return read;
}

FirmwareLoad FlashFirmware::Load(const FlashState& flash, const wchar_t* path) {
    const bool multi = m_kind == ImageKind::Multi;
    switch (ReadFirmwareForFlash(flash.os.files, flash.log, path, &m_file, multi)) {
    case FirmwareRead::Ok:
        break;
    case FirmwareRead::CannotOpen:
        return FirmwareLoad::CannotOpen;
    case FirmwareRead::NoMemory:
    case FirmwareRead::ShortRead:
        return FirmwareLoad::Failed;
    }
    if (multi)
        return BuildGateImages(m_file.bytes.get(), m_file.size, &m_images) ? FirmwareLoad::Ready
                                                                           : FirmwareLoad::Failed;
    bool hasNestedImages = false;
    if (!ParsesAsGen6(m_file.bytes.get(), m_file.size, &hasNestedImages)) return FirmwareLoad::Failed;
    if (hasNestedImages) {
        m_file.bytes.reset();
        return FirmwareLoad::Nested;
    }
    m_whole = GateImage{m_file.bytes.get(), m_file.size};
    return FirmwareLoad::Ready;
}

void FlashFirmware::DescribeTo(GateInput* request) const {
    const bool multi = m_kind == ImageKind::Multi;
    request->images = multi ? m_images.data() : &m_whole;
    request->imageCount = multi ? m_images.size() : 1;
    request->multiImage = multi;
    request->wholeFileSize = m_file.size;
}

const GateImage& FlashFirmware::Image(int32_t chosen) const {
    return m_kind == ImageKind::Multi ? m_images[static_cast<size_t>(chosen)] : m_whole;
}

void FlashFirmware::TransferEnded() {
    if (m_kind != ImageKind::Single) return;
    m_file.bytes.reset();
    m_whole = GateImage{nullptr, 0};
}

TransferOutcome TransferImage(FlashState& flash, const uint8_t* image, size_t size) {
    flash.bytesTotal = static_cast<uint32_t>(size);
    flash.bytesSent = 0;
    ResetVeltranParams(&flash.veltranParams);
    TransferJob job;
    job.image = image;
    job.length = static_cast<uint32_t>(size);
    job.productName = flash.device.m_appProductName;
    job.productNameCapacity = sizeof flash.device.m_appProductName;
    job.waitForStorage = RulesOfFlashType(flash.deviceKind).storageReport;
    job.cancel = flash.cancel;
    return Transmit(flash.veltranParams, flash.session.LinkChannel(flash.settings.m_interfaceType),
                    flash.sink, job);
}
