// Where a rebooted device reappears: asked of the host's assist callback, or the configured
// port name when the host gave none.
#include <cstring>
#include <cwchar>

#include "flash/flash_state.h"
#include "flash/reboot.h"
#include "flash/reboot_watch.h"

namespace {

constexpr uint32_t kPortNameWaitMs = 15000;
constexpr uint32_t kPortNamePollMs = 500;

void ClearDevicePortName(const FlashState& flash) {
    std::memset(flash.session.m_devicePortName, 0, sizeof flash.session.m_devicePortName);
}

} // namespace

bool WaitForPortName(const FlashState& flash) {
    bool bMissing = false;
    return WaitForPortName(flash, &bMissing);
}

bool WaitForPortName(const FlashState& flash, bool* bMissing) {
    *bMissing = false;
    plat::Clock& clock = flash.os.clock;
    const uint32_t deadline = clock.TickCount() + kPortNameWaitMs;
    for (;;) {
        if (!flash.settings.m_dllAssistCallback) {
            ClearDevicePortName(flash);
            // A name that does not fit would be cut to another port's name: no name at all.
            if (!flash.settings.m_portName) return false;
            const size_t length = std::wcslen(flash.settings.m_portName);
            if (length > static_cast<size_t>(kDevicePortNameChars - 1)) return false;
            std::wmemcpy(flash.session.m_devicePortName, flash.settings.m_portName, length);
            return true;
        }
        ClearDevicePortName(flash);
        const int32_t answer = flash.settings.m_dllAssistCallback(
            flash.settings.m_dllAssistContext, 1, flash.session.m_devicePortName, kPortNameCapacity);
        // The host may fill all 512 characters without a terminator.
        flash.session.m_devicePortName[kPortNameCapacity] = L'\0';
        if (answer == 0 && flash.session.m_devicePortName[0] != L'\0') return true;
        *bMissing = true;
        // The host's cancel is seen within a slice of the poll.
        for (uint32_t slept = 0; slept < kPortNamePollMs; slept += RebootWatch::kSliceMs) {
            if (flash.CancelRequested()) return false;
            clock.Sleep(RebootWatch::kSliceMs);
        }
        if (TickReached(clock.TickCount(), deadline)) return false;
    }
}
