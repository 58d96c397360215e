// Where a rebooted device reappears: asked of the host's assist callback, or the configured
// port name when the host gave none.
#include <cstring>
#include <cwchar>

#include "api/context.h"
#include "flash/reboot.h"
#include "flash/reboot_watch.h"

namespace {

constexpr uint32_t kPortNameWaitMs = 15000;
constexpr uint32_t kPortNamePollMs = 500;

void ClearDevicePortName(CFlashContext* ctx) {
    std::memset(ctx->flash.m_devicePortName, 0, sizeof ctx->flash.m_devicePortName);
}

} // namespace

bool WaitForPortName(CFlashContext* ctx) {
    bool bMissing = false;
    return WaitForPortName(ctx, &bMissing);
}

bool WaitForPortName(CFlashContext* ctx, bool* bMissing) {
    *bMissing = false;
    plat::Platform& os = plat::Current();
    const uint32_t deadline = os.TickCount() + kPortNameWaitMs;
    for (;;) {
        if (!ctx->settings.m_dllAssistCallback) {
            ClearDevicePortName(ctx);
            // A name that does not fit would be cut to another port's name: no name at all.
            if (!ctx->settings.m_portName) return false;
            const size_t length = std::wcslen(ctx->settings.m_portName);
            if (length > static_cast<size_t>(kDevicePortNameChars - 1)) return false;
            std::wmemcpy(ctx->flash.m_devicePortName, ctx->settings.m_portName, length);
            return true;
        }
        ClearDevicePortName(ctx);
        const int32_t answer = ctx->settings.m_dllAssistCallback(
            ctx->settings.m_dllAssistContext, 1, ctx->flash.m_devicePortName, kPortNameCapacity);
        // The host may fill all 512 characters without a terminator.
        ctx->flash.m_devicePortName[kPortNameCapacity] = L'\0';
        if (answer == 0 && ctx->flash.m_devicePortName[0] != L'\0') return true;
        *bMissing = true;
        // The host's cancel is seen within a slice of the poll.
        for (uint32_t slept = 0; slept < kPortNamePollMs; slept += RebootWatch::kSliceMs) {
            if (CancelRequested(ctx)) return false;
            os.Sleep(RebootWatch::kSliceMs);
        }
        if (TickReached(os.TickCount(), deadline)) return false;
    }
}
