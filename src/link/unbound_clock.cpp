#include "link/unbound_clock.h"

#include <atomic>

namespace {

class SleptClock final : public plat::Clock {
  public:
    uint32_t TickCount() override { return m_tick.load(); }
    void Sleep(uint32_t ms) override { m_tick.fetch_add(ms ? ms : 1); }
    plat::LocalTime Now() override { return {}; }
    uint32_t ThreadId() override { return 0; }

  private:
    std::atomic<uint32_t> m_tick{0};
};

} // namespace

plat::Clock& UnboundClock() {
    static SleptClock clock;
    return clock;
}
