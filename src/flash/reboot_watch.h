// The deadline and the cancel of the phase after a transfer, looked at in one place by the
// serial and the HID reboot loops and the waits they run.
#pragma once

#include <algorithm>
#include <cstdint>

#include "link/cancel_scope.h"
#include "platform/clock.h"

// The port monitor and the serial reboot loop together, and the HID loop, end this long after the
// transfer.
constexpr uint32_t kRebootDeadlineMs = 300000;

inline bool TickReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

class RebootWatch {
  public:
    static constexpr uint32_t kSliceMs = 100; // every wait looks at the cancel request this often

    // clock: the flash's; cancel: the host's cancel flag of the flash.
    RebootWatch(plat::Clock& clock, const volatile int32_t* cancel, uint32_t deadline)
        : m_clock(clock), m_cancel(cancel), m_deadline(deadline) {}

    uint32_t Deadline() const { return m_deadline; }
    bool Cancelled() const { return CancelFlagSet(m_cancel); }
    bool Expired() const { return TickReached(m_clock.TickCount(), m_deadline); }

    // Sleeps up to ms, in slices, until a cancel or the deadline (the phase's, or an earlier
    // one). False when cancelled.
    bool Pause(uint32_t ms) const { return PauseUntil(ms, m_deadline); }
    bool PauseUntil(uint32_t ms, uint32_t deadline) const {
        for (;;) {
            if (Cancelled()) return false;
            const uint32_t now = m_clock.TickCount();
            if (ms == 0 || TickReached(now, deadline)) return true;
            const uint32_t slice = std::min({ms, kSliceMs, deadline - now});
            m_clock.Sleep(slice);
            ms -= slice;
        }
    }
    // Sleeps ms whole, in slices, even past the deadline. False when cancelled.
    bool PauseWhole(uint32_t ms) const { return SleepUnlessCancelled(m_clock, ms, m_cancel, kSliceMs); }

  private:
    plat::Clock& m_clock;
    const volatile int32_t* m_cancel;
    uint32_t m_deadline;
};
