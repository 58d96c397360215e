/*
 * Builds a capped description of a MOCF buffer for display. Inspect takes the verdict from
 * CGen6MocfParser, then walks the records separately, so a file that fails its checks is still
 * listed as far as the walk gets. InspectMocf runs it on the whole file and, when that verifies
 * and holds nested images, has BuildImageTable cut the buffer and runs Inspect again on the
 * images. The results are copies, so the description of the whole file stays as it was before the
 * buffer was rewritten.
 */
#include "mocf_shared/MocfInspect.h"

#include <cstdio>
#include <cstring>

#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MultiImage.h"

namespace {

// The record must point into the buffer that starts at base; the result counts from there, not
// from the file when base is a nested image.
size_t OffsetIn(const TlvRecord* record, const uint8_t* base) {
    return static_cast<size_t>(record->Bytes() - base);
}

std::string TypeHex(uint32_t type) {
    char text[16];
    // Eight digits are padded with zeros, so type 2 gives "0x00000002"; ten characters and the NUL
    // fit the buffer.
    std::snprintf(text, sizeof text, "0x%08X", type);
    return text;
}

// What an object record of this type must hold, for the reason a file does not verify.
const char* ObjectRecordRule(uint32_t type) {
    switch (type) {
    case MOCF_MAGIC:
    case MOCF_REC_NESTED_MOCF:
        return "a nested MOCF record may not stand in a Gen6 file";
    case MOCF_REC_FIRMWARE:
    case MOCF_REC_FIRMWARE_ALT:
        return "a firmware image record must hold compatible ids, a version text and an image, in that order";
    case MOCF_REC_USER_FILE:
        return "a user file record must hold a plain file name of at most 57 characters, then its data";
    case MOCF_REC_SW_KEYS:
    case MOCF_REC_MENU_SETTINGS:
        return "the record must be a printable text ending in '.'";
    case MOCF_REC_CUSTOM_DEF_MENU:
        return "the record must be a printable text ending in '@'";
    case MOCF_REC_EXECUTE_MENU:
        return "the record must be a printable text";
    default:
        return "the record does not check out";
    }
}

// An object record's failure is explained by the rule for its type, other failures by
// MocfCheckText. The place is added when the check named a record, for example " (record
// 0x60000002 at offset 120)".
std::string Describe(MocfCheck check, const TlvRecord* record, const uint8_t* base) {
    std::string text =
        check == MocfCheck::ObjectRecord && record ? ObjectRecordRule(record->Type()) : MocfCheckText(check);
    if (record)
        text += " (record " + TypeHex(record->Type()) + " at offset " +
                std::to_string(OffsetIn(record, base)) + ")";
    return text;
}

std::string Prefix(const char* text, size_t length, size_t max) {
    return std::string(text, length < max ? length : max);
}

// The ids of an id-list value lying inside its record: count bounded by the length.
MocfIdList IdsOf(const TlvRecord* record, size_t maxIds) {
    MocfIdList list;
    const uint32_t length = record->Length();
    if (length < 4) return list;
    const uint32_t count = TlvReadU32(record->Value());
    // The stored count is not relied on: with a length of 12 and a count of 10, room is 2 and no
    // read passes the record.
    const uint32_t room = (length - 4) / 4;
    list.count = count < room ? count : room;
    for (size_t i = 0; i < list.count && i < maxIds; ++i)
        list.ids.push_back(TlvReadU32(record->Value() + 4 + 4 * i));
    return list;
}

// The records come from a bounded walk, so each lies whole inside the container.
MocfFirmwareEntry FirmwareOf(const TlvRecord* record, size_t offset, const MocfInspectLimits& limits) {
    MocfFirmwareEntry entry;
    entry.type = record->Type();
    entry.offset = offset;
    // The available size is the header plus the record's own length, which keeps the parser's
    // reads from running on into the next record.
    CFirmwareParser parser(record, 8 + size_t(record->Length()));
    const char* text = nullptr;
    if (parser.GetVersion(&text)) {
        entry.haveVersion = true;
        // strlen stops inside the sub-record because GetVersion returned true after finding a NUL
        // there.
        entry.version = Prefix(text, std::strlen(text), limits.maxText);
    }
    const uint8_t* image = nullptr;
    // GetImage leaves imageBytes untouched when it fails, so it stays 0.
    entry.haveImage = parser.GetImage(&image, &entry.imageBytes);
    const TlvRecord* ids = nullptr;
    if (parser.FindRecord(FW_SUB_COMPAT_IDS, &ids, nullptr)) entry.compatIds = IdsOf(ids, limits.maxIds);
    return entry;
}

// Reads the sub-records in whatever order they come, without CUserFileParser's rules, so that a
// refused user file can still be described.
MocfUserFileEntry UserFileOf(const TlvRecord* record, size_t maxText) {
    MocfUserFileEntry entry;
    CTlvContainerParser parser(record, 8 + size_t(record->Length()));
    for (const TlvRecord* r = parser.FirstRecord(); r; r = parser.NextRecord()) {
        const char* value = reinterpret_cast<const char*>(r->Value());
        // The first name that yields text wins. One without a NUL leaves the name empty, so a
        // later name sub-record can still fill it.
        if (r->Type() == UF_SUB_NAME && entry.name.empty()) {
            const void* nul = std::memchr(value, 0, r->Length());
            if (nul)
                entry.name =
                    Prefix(value, static_cast<size_t>(static_cast<const char*>(nul) - value), maxText);
        } else if (r->Type() == UF_SUB_DATA && !entry.haveData) {
            entry.haveData = true;
            entry.dataBytes = r->Length();
        }
    }
    return entry;
}

void Inspect(const uint8_t* data, size_t size, const MocfInspectLimits& limits, MocfContents* out) {
    out->bytes = size;
    // The size is tested first, because a shorter buffer may not hold the four bytes read for the
    // magic.
    out->isMocf = size >= 8 && TlvReadU32(data) == MOCF_MAGIC;
    {
        // This parser serves the verdict alone; the listing below uses a fresh one. The failure
        // text is made while the failed record's pointer is at hand.
        CGen6MocfParser verdict(data, size);
        out->verifies = verdict.Parse();
        out->failedCheck = verdict.FailedCheck();
        if (!out->verifies) out->failure = Describe(verdict.FailedCheck(), verdict.FailedRecord(), data);
    }
    if (!out->isMocf) return;

    CMocfParser walk(data, size);
    for (const TlvRecord* r = walk.FirstRecord(); r; r = walk.NextRecord()) {
        const size_t offset = OffsetIn(r, data);
        // The list stops at the limit but the counter goes on, so 300 records with a limit of 256
        // give 256 entries and a recordCount of 300. Firmware and user files follow the same
        // pattern.
        if (out->records.size() < limits.maxRecords) out->records.push_back({r->Type(), r->Length(), offset});
        ++out->recordCount;
        switch (r->Type()) {
        case MOCF_REC_DIGEST:
            // The exact length keeps the copy inside both the record and the 20-byte array. A
            // digest record of another length is passed over.
            if (!out->haveDigest && r->Length() == MOCF_DIGEST_SIZE) {
                out->haveDigest = true;
                std::memcpy(out->digest, r->Value(), MOCF_DIGEST_SIZE);
            }
            break;
        case MOCF_REC_COMPAT_PRODUCTS:
            if (!out->haveCompat) {
                out->haveCompat = true;
                out->compatIds = IdsOf(r, limits.maxIds);
            }
            break;
        case MOCF_REC_FIRMWARE:
        case MOCF_REC_FIRMWARE_ALT:
            if (out->firmware.size() < limits.maxEntries)
                out->firmware.push_back(FirmwareOf(r, offset, limits));
            ++out->firmwareCount;
            break;
        case MOCF_REC_USER_FILE:
            if (out->userFiles.size() < limits.maxEntries)
                out->userFiles.push_back(UserFileOf(r, limits.maxText));
            ++out->userFileCount;
            break;
        case MOCF_REC_NESTED_IMAGE:
            ++out->nestedImageRecords;
            break;
        default:
            break;
        }
    }
}

} // namespace

MocfInspection InspectMocf(uint8_t* file, size_t size, const MocfInspectLimits& limits) {
    MocfInspection out;
    if (!file) size = 0;
    // With a null file the size is 0, and these bytes give Inspect a real pointer. The result then
    // fails with MocfCheck::Header.
    static const uint8_t kNothing[8] = {};
    // The inspection derives from MocfContents, so this fills its whole-file part directly.
    Inspect(file ? file : kNothing, size, limits, &out);
    // The flash procedures cut only a file that verifies whole.
    if (!out.verifies || out.nestedImageRecords == 0) return out;

    std::vector<ImageEntry> table;
    // From here the buffer may differ from the one judged above, so the caller must not expect its
    // original bytes back.
    out.split = BuildImageTable(file, size, &table);
    if (!out.split) return out;
    out.imageCount = table.size();
    // imageCount keeps the full number when maxImages cuts the list.
    for (size_t i = 0; i < table.size() && i < limits.maxImages; ++i) {
        MocfSplitImage image;
        image.offset = table[i].offset;
        // Offsets inside these contents count from the image's start. A record at 40 in an image
        // at 4096 stands at 4136 in the file.
        Inspect(file + table[i].offset, table[i].length, limits, &image.contents);
        out.images.push_back(std::move(image));
    }
    return out;
}

// Some types share a name, so a listing that must tell them apart has to show the number too. The
// names are literals and need no freeing.
const char* MocfRecordName(uint32_t type) {
    switch (type) {
    case MOCF_REC_FORMAT:
        return "format";
    case MOCF_REC_DIGEST:
        return "digest (SHA-1)";
    case MOCF_REC_COMPAT_PRODUCTS:
        return "compatible products";
    case MOCF_MAGIC:
    case MOCF_REC_NESTED_MOCF:
        return "nested MOCF";
    case MOCF_REC_FIRMWARE:
        return "firmware image";
    case MOCF_REC_FIRMWARE_ALT:
        return "firmware image (second)";
    case MOCF_REC_USER_FILE:
        return "user file";
    case MOCF_REC_SW_KEYS:
        return "software keys";
    case MOCF_REC_CUSTOM_DEF_MENU:
        return "custom default menu settings";
    case MOCF_REC_MENU_SETTINGS:
        return "menu settings";
    case MOCF_REC_UNCHECKED_6:
        return "object record";
    case MOCF_REC_EXECUTE_MENU:
        return "execute menu settings";
    case MOCF_REC_NESTED_IMAGE:
        return "nested image";
    case MOCF_REC_TRAILING_2:
    case MOCF_REC_TRAILING_3:
        return "trailing record";
    default:
        return "record";
    }
}
