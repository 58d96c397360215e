#include "mocf_shared/MultiImage.h"

#include <cstring>
#include <new>
#include <utility>

#include "mocf_shared/MocfParser.h"

namespace {

constexpr uint32_t kTrailingLength = 256;
constexpr size_t kTrailingStep = 8 + kTrailingLength; // 264

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool IsTrailingRecord(const uint8_t* header) {
    const uint32_t type = TlvReadU32(header);
    return (type == MOCF_REC_TRAILING_2 || type == MOCF_REC_TRAILING_3) &&
           TlvReadU32(header + 4) == kTrailingLength;
}

bool Build(uint8_t* file, size_t fileSize, std::vector<ImageEntry>* table) {
    if (!file || fileSize < 8) return false;

    std::vector<std::pair<uint32_t, uint32_t>> nested;
    {
        CMocfParser walker(file, fileSize);
        if (!walker.CollectNestedImages(&nested)) return false;
    }
    uint64_t nestedBytes = 0;
    for (const auto& image : nested) {
        // Nested images are MOCF files, whose records keep them at multiples of 4; anything
        // else would put the following offsets between records.
        if (image.second % 4 != 0) return false;
        nestedBytes += 8 + uint64_t(image.second);
    }
    if (nestedBytes > fileSize - 8) return false; // the outer part needs at least its header
    const size_t outerSize = fileSize - static_cast<size_t>(nestedBytes);
    if (uint64_t(outerSize) - 8 > UINT32_MAX) return false;

    table->push_back({0, outerSize});
    size_t offset = outerSize + 8;
    for (const auto& image : nested) {
        // The record must stand where the table puts it: at the end of the file, back to back.
        const uint8_t* header = file + offset - 8;
        if (TlvReadU32(header) != MOCF_REC_NESTED_IMAGE || TlvReadU32(header + 4) != image.second)
            return false;
        table->push_back({offset, image.second});
        offset += size_t(image.second) + 8;
    }

    // The outer container ends where the nested images begin; at most two signature-like
    // trailing records at its end are left outside it.
    uint32_t outerLength = static_cast<uint32_t>(outerSize - 8);
    if (outerSize > kTrailingStep && IsTrailingRecord(file + outerSize - kTrailingStep)) {
        outerLength -= kTrailingStep;
        if (outerSize > 2 * kTrailingStep && IsTrailingRecord(file + outerSize - 2 * kTrailingStep))
            outerLength -= kTrailingStep;
    }
    PutLe32(file + 4, outerLength);

    CMocfParser outer(file, outerSize);
    const TlvRecord* format = nullptr;
    int32_t position = 0;
    if (!outer.FindRecord(MOCF_REC_FORMAT, &format, &position) || position != 1) return false;
    if (format->Length() < 1 || format->Value()[0] != 0) return false;

    const TlvRecord* digestRecord = nullptr;
    if (outer.FindRecord(MOCF_REC_DIGEST, &digestRecord, &position)) {
        if (position != 2 || digestRecord->Length() != MOCF_DIGEST_SIZE) return false;
        uint8_t digest[MOCF_DIGEST_SIZE];
        if (!outer.ComputeDigest(digest)) return false;
        std::memcpy(file + (digestRecord->Value() - file), digest, sizeof digest);
    }
    return true;
}

} // namespace

bool BuildImageTable(uint8_t* file, size_t fileSize, std::vector<ImageEntry>* table) {
    if (!table) return false;
    table->clear();
    bool built = false;
    try {
        built = Build(file, fileSize, table);
    } catch (const std::bad_alloc&) {
        built = false;
    }
    if (!built) table->clear();
    return built;
}
