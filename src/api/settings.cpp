// The setting dispatcher behind SetSetting and GetSetting.
#include "api/settings.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "api/context.h"

// Shared with the settings-file loader.
int32_t SetInitStringList(CFlashContext* ctx, wchar_t** slot, const wchar_t* list, int32_t size);
wchar_t** InitStringSlot(CFlashContext* ctx, int32_t interfaceType);

namespace {

constexpr int32_t kMaxInitStringSize = 300;

// The record sizes the public header documents for 32-bit and 64-bit builds.
constexpr bool kNarrowPointers = sizeof(void*) == 4;
static_assert(sizeof(FlashProgressCallback) == (kNarrowPointers ? 4 : 8), "callback size");
static_assert(sizeof(FlashLogSettings) == (kNarrowPointers ? 12 : 24), "log settings size");
static_assert(sizeof(FlashSerialSettings) == 56, "serial settings size");
static_assert(sizeof(FlashDllAssistSettings) == (kNarrowPointers ? 12 : 24), "DLL-assist size");
static_assert(sizeof(FileVersionInfo) == 136, "version record size");

// The length of text, looking at no more than limit characters.
size_t BoundedLength(const wchar_t* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n])
        ++n;
    return n;
}

int32_t InvalidSize(CFlashContext* ctx) {
    LogPrintf(ctx, LOG_ERROR, L"Invalid size\n");
    return CUR_FAILURE;
}

// size counts characters without the NUL; the host's buffer holds size + 1 characters, so the
// value is never read past them.
int32_t SetString(wchar_t** field, const wchar_t* value, int32_t size) {
    size_t limit = static_cast<size_t>(size);
    size_t length = BoundedLength(value, limit + 1);
    if (length > limit) return CUR_FAILURE;
    std::free(*field);
    // Room for the value itself: the capacity the host named is never used afterwards.
    *field = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (!*field) return CUR_CANCELLED;
    std::wmemcpy(*field, value, length);
    (*field)[length] = 0;
    return CUR_SUCCESS;
}

int32_t GetString(const wchar_t* field, wchar_t* value, int32_t size) {
    if (!field) return CUR_FAILURE;
    size_t length = std::wcslen(field);
    if (length > static_cast<size_t>(size)) return CUR_FAILURE;
    std::wmemcpy(value, field, length + 1);
    return CUR_SUCCESS;
}

// Length L of a list we own: characters up to and including the NUL of its last string.
size_t OwnListLength(const wchar_t* list) {
    size_t at = std::wcslen(list) + 1;
    while (list[at])
        at += std::wcslen(list + at) + 1;
    return at;
}

int32_t GetInitStringList(const wchar_t* list, wchar_t* value, int32_t size) {
    if (!list) return CUR_FAILURE;
    size_t length = OwnListLength(list);
    if (static_cast<size_t>(size) < length + 1) return CUR_FAILURE;
    std::wmemcpy(value, list, length + 1);
    return CUR_SUCCESS;
}

int32_t CancelIo(CFlashContext* ctx, SettingDirection direction, const void* value, int32_t size) {
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_CANCELIO\n");
    if (direction == SettingDirection::Get) return CUR_NOT_SUPPORTED;
    if (size != static_cast<int32_t>(sizeof(int32_t))) return InvalidSize(ctx);
    int32_t request;
    std::memcpy(&request, value, sizeof request);
    // Read by the transfer and the reboot loops on the flashing thread.
    __atomic_store_n(&ctx->flash.m_cancelIo, request, __ATOMIC_RELAXED);
    return CUR_SUCCESS;
}

int32_t ProgressCallback(CFlashContext* ctx, SettingDirection direction, void* value, int32_t size) {
    if (size != static_cast<int32_t>(sizeof(FlashProgressCallback))) {
        LogPrintf(ctx, LOG_ERROR, L"Set CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK Invalid size\n");
        return CUR_FAILURE;
    }
    if (direction == SettingDirection::Get) {
        LogPrintf(ctx, LOG_INFO, L"Get CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK.\n");
        return CUR_NOT_SUPPORTED;
    }
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK.\n");
    // The host passes the function itself in place of the value pointer.
    ctx->settings.m_progressCallback = reinterpret_cast<FlashProgressCallback>(value);
    return CUR_SUCCESS;
}

int32_t Version(CFlashContext* ctx, SettingDirection direction, void* value, int32_t size) {
    if (direction == SettingDirection::Set) return CUR_FAILURE;
    int32_t result = GetString(ctx->settings.m_version, static_cast<wchar_t*>(value), size);
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_VERSION: %s.\n", ctx->settings.m_version);
    return result;
}

int32_t LogSettings(CFlashContext* ctx, SettingDirection direction, const void* value, int32_t size) {
    if (direction == SettingDirection::Get) return CUR_NOT_SUPPORTED;
    if (size != static_cast<int32_t>(sizeof(FlashLogSettings))) return InvalidSize(ctx);
    FlashLogSettings settings;
    std::memcpy(&settings, value, sizeof settings);
    return LogConfigure(ctx, settings.output, settings.fileName, settings.level);
}

int32_t PortName(CFlashContext* ctx, SettingDirection direction, const void* value, int32_t size) {
    int32_t result = CUR_NOT_SUPPORTED;
    if (direction == SettingDirection::Set)
        result = SetString(&ctx->settings.m_portName, static_cast<const wchar_t*>(value), size);
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: %s.\n",
              ctx->settings.m_portName);
    return result;
}

int32_t ProtocolSettings(CFlashContext* ctx, SettingDirection direction, const void* value) {
    if (direction == SettingDirection::Get) return CUR_NOT_SUPPORTED;
    LogPrintf(ctx, LOG_INFO, L"Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\n");
    return LoadSettingsFile(ctx, static_cast<const wchar_t*>(value));
}

int32_t InitString(CFlashContext* ctx, SettingDirection direction, void* value, int32_t size) {
    LogPrintf(ctx, LOG_INFO, L"Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_INITSTRING.\n");
    wchar_t** slot = InitStringSlot(ctx, ctx->settings.m_interfaceType);
    if (!slot) return CUR_NOT_SUPPORTED;
    if (direction == SettingDirection::Set)
        return SetInitStringList(ctx, slot, static_cast<const wchar_t*>(value), size);
    return GetInitStringList(*slot, static_cast<wchar_t*>(value), size);
}

int32_t Interface(CFlashContext* ctx, SettingDirection direction, void* value, int32_t size) {
    int32_t result = CUR_SUCCESS;
    if (size != static_cast<int32_t>(sizeof(int32_t))) {
        result = InvalidSize(ctx);
    } else if (direction == SettingDirection::Set) {
        std::memcpy(&ctx->settings.m_interfaceType, value, sizeof(int32_t));
    } else {
        std::memcpy(value, &ctx->settings.m_interfaceType, sizeof(int32_t));
    }
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: %d.\n",
              ctx->settings.m_interfaceType);
    return result;
}

int32_t SerialSettings(CFlashContext* ctx, SettingDirection direction, const void* value, int32_t size) {
    if (direction == SettingDirection::Get) return CUR_NOT_SUPPORTED;
    // BaudRate sits at offset 4: look at it only when the value reaches that far.
    constexpr size_t kBaudEnd = offsetof(FlashDcb, BaudRate) + sizeof(uint32_t);
    if (static_cast<size_t>(size) >= kBaudEnd) {
        uint32_t baud;
        std::memcpy(&baud, static_cast<const char*>(value) + offsetof(FlashDcb, BaudRate), sizeof baud);
        if (baud == 110) return CUR_FAILURE;
    }
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_WIN32_232_SETTINGS:\n");
    if (size != static_cast<int32_t>(sizeof(FlashSerialSettings))) return InvalidSize(ctx);
    std::memcpy(&ctx->settings.m_hostSerialSettings, value, sizeof(FlashSerialSettings));
    return CUR_SUCCESS;
}

int32_t DllAssist(CFlashContext* ctx, const void* value, int32_t size) {
    LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- CFS_DLLASSIST_SETTINGS.\n");
    const auto* record = static_cast<const FlashDllAssistSettings*>(value);
    ctx->settings.m_dllAssist = record;
    // A shorter record is not read: its fields would lie past its end.
    if (static_cast<size_t>(size) < sizeof(FlashDllAssistSettings)) return CUR_FAILURE;
    FlashDllAssistSettings settings;
    std::memcpy(&settings, record, sizeof settings);
    if (!settings.callback || !settings.enable) return CUR_FAILURE;
    ctx->settings.m_dllAssistCallback = settings.callback;
    ctx->settings.m_dllAssistContext = settings.context;
    return CUR_SUCCESS;
}

} // namespace

wchar_t** InitStringSlot(CFlashContext* ctx, int32_t interfaceType) {
    switch (interfaceType) {
    case FLASH_INTERFACE_RS232:
        return &ctx->settings.m_initStringRs232;
    case FLASH_INTERFACE_USB_HID:
        return &ctx->settings.m_initStringUsbHid;
    case FLASH_INTERFACE_USB_SERIAL:
        return &ctx->settings.m_initStringUsbSerial;
    default:
        return nullptr;
    }
}

// A list of length L occupies L + 1 characters (its closing empty string included) and is
// refused only when L - 1 exceeds size, so it is read within its first size + 2 characters: a
// list whose closing empty string lies beyond them is refused unread.
int32_t SetInitStringList(CFlashContext* ctx, wchar_t** slot, const wchar_t* list, int32_t size) {
    if (size > kMaxInitStringSize) return InvalidSize(ctx);
    size_t limit = static_cast<size_t>(size) + 2;
    // The first string is always taken, even when empty.
    size_t at = BoundedLength(list, limit);
    if (at == limit) return CUR_FAILURE;
    ++at;
    while (at < limit && list[at]) {
        at += BoundedLength(list + at, limit - at);
        if (at == limit) return CUR_FAILURE;
        ++at;
    }
    // The closing empty string must lie within reach too; that keeps L - 1 within size.
    if (at >= limit) return CUR_FAILURE;
    size_t length = at; // L
    auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (!copy) return CUR_FAILURE;
    std::wmemcpy(copy, list, length + 1);
    std::free(*slot);
    *slot = copy;
    return CUR_SUCCESS;
}

int32_t DispatchSetting(CFlashContext* ctx, SettingDirection direction, uint32_t id, void* value,
                        int32_t size) {
    if (!value) {
        LogPrintf(ctx, LOG_ERROR, L"NULL pointer\n");
        return CUR_FAILURE;
    }
    if (size < 4) {
        LogPrintf(ctx, LOG_ERROR, L"Must be at least intptr_t size\n");
        return CUR_FAILURE;
    }
    switch (id) {
    case CFS_CANCELIO:
        return CancelIo(ctx, direction, value, size);
    case CFS_FWCALLBACK:
        return ProgressCallback(ctx, direction, value, size);
    case CFS_VERSION:
        return Version(ctx, direction, value, size);
    case CFS_LOG_SETTINGS:
        return LogSettings(ctx, direction, value, size);
    case CFS_PORTFILENAME:
        return PortName(ctx, direction, value, size);
    case CFS_FLASH_PROTOCOL_SETTINGS:
        return ProtocolSettings(ctx, direction, value);
    case CFS_FLASH_INITSTRING:
        return InitString(ctx, direction, value, size);
    case CFS_INTERFACE:
        return Interface(ctx, direction, value, size);
    case CFS_WIN32_232_SETTINGS:
        return SerialSettings(ctx, direction, value, size);
    case CFS_DLLASSIST_SETTINGS:
        return DllAssist(ctx, value, size);
    default:
        LogPrintf(ctx, LOG_INFO, L"Set CONST_FLASHTOOL_SETTING -- default\n");
        return CUR_NOT_SUPPORTED;
    }
}
