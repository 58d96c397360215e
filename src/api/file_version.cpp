// GetFileVersion: the version texts of a firmware file's two image records, without a device.
#include "api/file_version.h"

#include <cstring>
#include <memory>

#include "api/context.h"
#include "log/log.h"
#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"
#include "platform/platform.h"

namespace {

constexpr size_t kVersionField = sizeof(FileVersionInfo::firstText);
static_assert(sizeof(FileVersionInfo::secondText) == kVersionField, "both fields have one width");

wchar_t AsciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EndsWithNoCase(const wchar_t* path, size_t pathLength, const wchar_t* suffix) {
    size_t n = std::wcslen(suffix);
    if (pathLength < n) return false;
    const wchar_t* tail = path + pathLength - n;
    for (size_t i = 0; i < n; ++i)
        if (AsciiLower(tail[i]) != suffix[i]) return false;
    return true;
}

bool HasFirmwareExtension(const wchar_t* path) {
    size_t length = std::wcslen(path);
    return EndsWithNoCase(path, length, L"moc") || EndsWithNoCase(path, length, L"mocf");
}

// Copies at most the field's width less one, so the field always ends in a NUL.
void CopyVersion(char* field, const char* text) {
    size_t n = std::strlen(text);
    if (n > kVersionField - 1) n = kVersionField - 1;
    std::memcpy(field, text, n);
}

// The version text of a top-level image record, when the record exists and its text is sound.
const char* FindVersionText(CGen6MocfParser& parser, const uint8_t* file, size_t fileSize, uint32_t type) {
    const TlvRecord* record = nullptr;
    if (!parser.FindRecord(type, &record, nullptr)) return nullptr;
    CFirmwareParser firmware(record, fileSize - static_cast<size_t>(record->Bytes() - file));
    const char* text = nullptr;
    if (!firmware.GetVersion(&text)) return nullptr;
    return text;
}

} // namespace

int32_t GetFileVersionImpl(CFlashContext* ctx, const wchar_t* path, FileVersionInfo* info) {
    if (!ctx) return CUR_FAILURE;
    if (!path || !info) {
        LogPrintf(ctx, LOG_ERROR, L"GetFileVersion: a parameter is null\n");
        return CUR_FAILURE;
    }
    std::memset(info, 0, sizeof *info);
    LogEvent(ctx, L"GetFileVersion Enter");

    // A read-only view: the file's bytes are parsed where the platform has them, not copied.
    // Sizes beyond 32 bits are not read, as the library counts file bytes in 32 bits.
    std::unique_ptr<plat::FileView> view;
    switch (plat::Current().ViewFile(path, 0xFFFFFFFFu, &view)) {
    case plat::FileViewResult::Ok:
        break;
    case plat::FileViewResult::CannotOpen:
        LogEvent(ctx, L"Unable to open given file");
        return CUR_FAILURE;
    case plat::FileViewResult::CannotRead:
        LogEvent(ctx, L"Unable read from given file");
        return CUR_CANCELLED;
    }
    const uint8_t* const buffer = view->Data();
    const size_t size = view->Size();

    bool copied = false;
    if (HasFirmwareExtension(path)) {
        CGen6MocfParser parser(buffer, size);
        if (!parser.Parse()) {
            LogEvent(ctx, L"Invalid file!");
            return CUR_CANCELLED;
        }
        // The first two characters of this image's text are not part of the version; a text
        // too short to have any after them gives nothing.
        const char* text = FindVersionText(parser, buffer, size, MOCF_REC_FIRMWARE_ALT);
        if (text && std::strlen(text) >= 2) {
            CopyVersion(info->firstText, text + 2);
            copied = true;
        }
        text = FindVersionText(parser, buffer, size, MOCF_REC_FIRMWARE);
        if (text) {
            CopyVersion(info->secondText, text);
            copied = true;
        }
    }
    LogEvent(ctx, L"GetFileVersion End");
    return copied ? CUR_SUCCESS : CUR_FAILURE;
}
