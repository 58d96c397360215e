// The host's cancel flag as a link sees it: armed for a scope, read in every wait and write.
#pragma once

#include <cstdint>

// True when a flag is armed and the host has set it.
inline bool CancelFlagSet(const volatile int32_t* flag) {
    return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// Arms a link's cancel flag for a scope (a link with ArmCancel and DisarmCancel).
template <typename LinkT> class CancelScope {
  public:
    CancelScope(LinkT& link, const volatile int32_t* flag) : m_link(link) { link.ArmCancel(flag); }
    ~CancelScope() { m_link.DisarmCancel(); }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    LinkT& m_link;
};
