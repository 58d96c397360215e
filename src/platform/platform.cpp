#include "platform/platform.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<Platform*> g_current{nullptr};
}

Platform& Current() {
    Platform* p = g_current.load(std::memory_order_acquire);
    return p ? *p : Native();
}

void SetCurrent(Platform* platform) { g_current.store(platform, std::memory_order_release); }

} // namespace plat
