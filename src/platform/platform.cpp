#include "platform/platform.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<Platform*> g_current{nullptr};
thread_local Platform* t_current = nullptr;
} // namespace

Platform& Current() {
    if (t_current) return *t_current;
    Platform* p = g_current.load(std::memory_order_acquire);
    return p ? *p : Native();
}

void SetCurrentForThread(Platform* platform) {
    t_current = platform;
}

void SetCurrent(Platform* platform) { g_current.store(platform, std::memory_order_release); }

} // namespace plat
