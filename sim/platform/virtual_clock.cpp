#include "platform/virtual_clock.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

thread_local bool tl_follower = false;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

uint64_t WallMs(const plat::LocalTime& t) {
    const int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return uint64_t(days) * 86400000ull +
           uint64_t((t.hour * 3600 + t.minute * 60 + t.second) * 1000 + t.millisecond);
}

} // namespace

VirtualClock::VirtualClock(uint32_t startTick, const plat::LocalTime& wallAtStart, uint32_t threadId)
    : start_(startTick), now_(startTick), wallStartMs_(WallMs(wallAtStart)), threadId_(threadId) {}

uint32_t VirtualClock::TickCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
}

uint32_t VirtualClock::Elapsed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return now_ - start_;
}

void VirtualClock::Sleep(uint32_t ms) {
    Lock lk(mu_);
    if (tl_follower) {
        const uint32_t from = now_;
        cv_.wait_for(lk, std::chrono::milliseconds(2), [&] { return uint32_t(now_ - from) >= ms; });
        return;
    }
    AdvanceTo(lk, now_ + ms, nullptr);
}

void VirtualClock::Advance(uint32_t ms) {
    Lock lk(mu_);
    AdvanceTo(lk, now_ + ms, nullptr);
}

plat::LocalTime VirtualClock::Now() {
    uint64_t ms;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ms = wallStartMs_ + uint32_t(now_ - start_);
    }
    plat::LocalTime t;
    const int64_t days = int64_t(ms / 86400000ull);
    CivilFromDays(days, &t.year, &t.month, &t.day);
    t.weekday = int((days + 4) % 7);
    const uint64_t rem = ms % 86400000ull;
    t.hour = int(rem / 3600000);
    t.minute = int(rem / 60000 % 60);
    t.second = int(rem / 1000 % 60);
    t.millisecond = int(rem % 1000);
    return t;
}

uint32_t VirtualClock::ThreadId() {
    return tl_follower ? threadId_ + 1 : threadId_;
}

void VirtualClock::At(uint32_t elapsedMs, std::function<void()> action) {
    std::lock_guard<std::mutex> lk(mu_);
    actions_.emplace_back(start_ + elapsedMs, std::move(action));
}

void VirtualClock::RunDueActions(Lock& lk) {
    for (;;) {
        auto due = std::find_if(actions_.begin(), actions_.end(),
                                [&](const auto& a) { return !Before(now_, a.first); });
        if (due == actions_.end()) return;
        std::function<void()> action = std::move(due->second);
        actions_.erase(due);
        lk.unlock();
        action();
        lk.lock();
    }
}

void VirtualClock::AdvanceTo(Lock& lk, uint32_t target, const std::function<bool()>& stop) {
    for (;;) {
        if (events_) events_->CatchUp(lk);
        if (!tl_follower) RunDueActions(lk);
        if (stop && stop()) return;
        if (!Before(now_, target)) return;
        uint32_t step = target;
        std::optional<uint32_t> event;
        if (events_) event = events_->NextEvent();
        bool any = event.has_value();
        uint32_t next = event.value_or(0);
        for (const auto& a : actions_) {
            if (!any || Before(a.first, next)) next = a.first;
            any = true;
        }
        if (any && Before(next, target)) step = Before(now_, next) ? next : now_ + 1;
        now_ = step;
        cv_.notify_all();
    }
}

bool VirtualClock::WaitFor(Lock& lk, uint32_t waitMs, std::optional<uint32_t> eventTick) {
    if (eventTick && !Before(now_, *eventTick)) return true;
    const bool within = eventTick && uint32_t(*eventTick - now_) <= waitMs;
    AdvanceTo(lk, within ? *eventTick : now_ + waitMs, nullptr);
    return within;
}

bool VirtualClock::WaitFor(uint32_t waitMs, std::optional<uint32_t> eventTick) {
    Lock lk(mu_);
    return WaitFor(lk, waitMs, eventTick);
}

void VirtualClock::FollowOnThisThread() {
    tl_follower = true;
}

bool VirtualClock::Follows() {
    return tl_follower;
}

} // namespace sim
