// CFlashTool, its exports, and the dispatch of FlashScanner.
#include <cstring>
#include <memory>
#include <new>

#include "api/context.h"
#include "api/file_version.h"
#include "api/flash_tool_internal.h"
#include "api/settings.h"
#include "flash/flash_procedure.h"

namespace {

// The id type has a fixed 32-bit underlying type, so any value a host passes is a valid one.
uint32_t RawSettingId(CONST_FLASHTOOL_SETTING id) {
    // A negative id wraps: -1 becomes 4294967295, and the dispatcher's switch compares it
    // unsigned.
    return static_cast<uint32_t>(static_cast<int32_t>(id));
}

// What the host is told of how a flash ended.
// Logs the device the flash is for; false, told, for line settings no serial flash starts with.
bool DeviceSettingsUsable(CFlashContext* ctx) {
    if (ctx->settings.m_interfaceType == FLASH_INTERFACE_USB_HID) {
        LogPrintf(ctx, LOG_INFO, L"HID Device: %s\n", ctx->settings.m_portName);
        return true;
    }
    LogPrintf(ctx, LOG_INFO, L"Serial Device: %s\n", ctx->settings.m_portName);
    if (ctx->settings.m_hostSerialSettings.dcb.BaudRate == 0) {
        LogPrintf(ctx, LOG_INFO, L"ZERO is an invalid baudrate\n");
        return false;
    }
    return true;
}

int32_t ResultCode(FlashOutcome outcome) {
    switch (outcome) {
    case FlashOutcome::Flashed:
        return CUR_SUCCESS;
    case FlashOutcome::Failed:
        return CUR_FAILURE;
    case FlashOutcome::Cancelled:
        return CUR_CANCELLED;
    case FlashOutcome::FileUnusable:
        return CUR_FILE_ERROR;
    case FlashOutcome::NotSupported:
        return CUR_NOT_SUPPORTED;
    case FlashOutcome::NoLinkedScanner:
        return CUR_NO_DEVICE_FOUND;
    case FlashOutcome::Declined:
        return CUR_USER_CANCELLED;
    }
    return CUR_FAILURE;
}

class CFlashToolImpl final : public CFlashTool {
  public:
    CFlashContext* m_context = nullptr;

    int32_t FlashScanner(intptr_t callbackContext, const wchar_t* firmwarePath) override {
        return Guarded([&] { return Flash(callbackContext, firmwarePath); });
    }
    int32_t GetFileVersion(const wchar_t* firmwarePath, FileVersionInfo* info) override {
        if (!m_context) return CUR_FAILURE;
        return Guarded([&] { return GetFileVersionImpl(m_context, firmwarePath, info); });
    }
    int32_t SetSetting(CONST_FLASHTOOL_SETTING id, void* value, int32_t size) override {
        if (!m_context) return CUR_FAILURE;
        return Guarded(
            [&] { return DispatchSetting(m_context, SettingDirection::Set, RawSettingId(id), value, size); });
    }
    int32_t GetSetting(CONST_FLASHTOOL_SETTING id, void* value, int32_t size) override {
        if (!m_context) return CUR_FAILURE;
        return Guarded(
            [&] { return DispatchSetting(m_context, SettingDirection::Get, RawSettingId(id), value, size); });
    }
    int32_t ReservedA(int32_t, int32_t, int32_t) override { return 13; }
    int32_t ReservedB(int32_t, int32_t, int32_t) override { return CUR_NOT_SUPPORTED; }

    ~CFlashToolImpl() = default;

  private:
    int32_t Flash(intptr_t callbackContext, const wchar_t* firmwarePath);

    // No exception leaves an operation: the host sees a result code only.
    template <typename F> static int32_t Guarded(F&& body) {
        try {
            return body();
        } catch (...) {
            // The exception's type is dropped, so running out of memory looks to the host like an
            // ordinary refusal.
            return CUR_FAILURE;
        }
    }
};

int32_t CFlashToolImpl::Flash(intptr_t callbackContext, const wchar_t* firmwarePath) {
    CFlashContext* ctx = m_context;
    if (!ctx) return CUR_FAILURE;
    UseCurrentPlatform(ctx);
    ctx->flash.m_callbackContext = callbackContext;
    LogPrintf(ctx, LOG_INFO, L"FlashScanner: interface type: %d\n", ctx->settings.m_interfaceType);
    if (!ctx->settings.m_portName) {
        LogPrintf(ctx, LOG_INFO, L"No portname specified\n");
        return CUR_FAILURE;
    }
    LogPrintf(ctx, LOG_INFO, L"FlashScanner firmware: %s.\n", firmwarePath ? firmwarePath : L"(null)");
    FlashState state = ctx->State();
    const std::unique_ptr<TransportPolicy> link = TransportFor(state);
    if (!link) {
        LogPrintf(ctx, LOG_INFO, L"Invalid interface type\n");
        return CUR_FAILURE;
    }
    if (!DeviceSettingsUsable(ctx)) return CUR_FAILURE;
    const int32_t result = ResultCode(RunFlash(state, *link, firmwarePath));
    LogPrintf(ctx, LOG_INFO, L"FlashScanner result: %d.\n", result);
    return result;
}

} // namespace

extern "C" PLOVANT03_API CFlashTool* CreateFlashTool(void) {
    auto* tool = new (std::nothrow) CFlashToolImpl();
    if (!tool) return nullptr;
    CFlashContext* ctx = nullptr;
    try {
        ctx = new CFlashContext();
    } catch (...) {
        ctx = nullptr;
    }
    if (!ctx) {
        delete tool;
        return nullptr;
    }
    ctx->m_owner = tool;
    tool->m_context = ctx;
    UseCurrentPlatform(ctx);
    return tool;
}

extern "C" PLOVANT03_API void DestroyFlashTool(CFlashTool* tool) {
    if (!tool) return;
    // The cast is valid only for a pointer from CreateFlashTool. Deleting through the concrete
    // type runs the right destructor without relying on a virtual one in the base.
    auto* impl = static_cast<CFlashToolImpl*>(tool);
    delete impl->m_context;
    impl->m_context = nullptr;
    delete impl;
}

// The tool keeps ownership, so the pointer returned is dead once DestroyFlashTool has run.
CFlashContext* FlashToolContext(CFlashTool* tool) {
    return tool ? static_cast<CFlashToolImpl*>(tool)->m_context : nullptr;
}
