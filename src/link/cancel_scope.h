// The host's cancel flag as a link sees it: armed for a scope, read in every wait and write.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"

// True when a flag is armed and the host has set it.
inline bool CancelFlagSet(const volatile int32_t* flag) {
    return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// Sleeps ms on the clock in slices of at most sliceMs, looking at the flag before each; false
// when it was set (at once, or within a slice of being set).
inline bool SleepUnlessCancelled(plat::Clock& clock, uint32_t ms, const volatile int32_t* flag,
                                 uint32_t sliceMs) {
    const uint32_t start = clock.TickCount();
    for (;;) {
        if (CancelFlagSet(flag)) return false;
        const uint32_t spent = clock.TickCount() - start;
        if (spent >= ms) return true;
        clock.Sleep(std::min(ms - spent, sliceMs));
    }
}

// Arms a link's cancel flag for a scope (a link with ArmCancel, DisarmCancel and ArmedCancel).
// Scopes nest: the flag armed before is armed again at the end.
template <typename LinkT> class CancelScope {
  public:
    CancelScope(LinkT& link, const volatile int32_t* flag) : m_link(link), m_before(link.ArmedCancel()) {
        link.ArmCancel(flag);
    }
    ~CancelScope() { m_link.ArmCancel(m_before); }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    LinkT& m_link;
    const volatile int32_t* m_before;
};

// Lifts a link's armed cancel for a scope: the few bytes that end an exchange the host has
// cancelled still go out whole.
template <typename LinkT> class CancelLift : public CancelScope<LinkT> {
  public:
    explicit CancelLift(LinkT& link) : CancelScope<LinkT>(link, nullptr) {}
};
