// The host's cancel flag as a link sees it: armed for a scope, read in every wait and write.
#pragma once

#include <cstdint>

// True when a flag is armed and the host has set it.
inline bool CancelFlagSet(const volatile int32_t* flag) {
    return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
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
