// The virtual clock of the simulated and scripted platforms.
//
// The tick count starts at a given tick (close below the 32-bit wrap, so wrap bugs surface) and
// moves only when told: a sleep moves it at once, a wait that finds nothing moves it up to its
// bound, stopping early at the next event of the world the clock drives (a reply due, a device
// leaving), and a poll that finds nothing moves it by pollStepMs. So minutes of waiting pass in
// milliseconds, deterministically. An action may be set to run at a virtual time (At): the
// clock stops there on its way and runs it on the thread that moves it.
//
// Threads a simulated world starts (the HID monitor) follow the clock instead of moving it:
// their sleep waits, for a short real time at most, for the clock to move.
//
// The wall time (Now) is a fixed start time plus the virtual time since the start.
//
// Thread-safe: one lock (Mutex) guards the clock; a platform whose world moves with the clock
// guards that world with the same lock and tells the clock about it (Events).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace sim {

class VirtualClock : public plat::Clock {
  public:
    using Lock = std::unique_lock<std::mutex>;

    // The world that moves with the clock. Called with the clock's lock held, by the thread
    // that moves the clock.
    class Events {
      public:
        virtual ~Events() = default;
        // Brings the world up to the clock's tick; may release the lock in passing.
        virtual void CatchUp(Lock& lk) = 0;
        // The tick of the world's next event, if any.
        virtual std::optional<uint32_t> NextEvent() = 0;
    };

    // threadId is the id of every thread that moves the clock; its followers are threadId + 1.
    VirtualClock(uint32_t startTick, const plat::LocalTime& wallAtStart, uint32_t threadId = 4242);
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Tells the clock what moves with it (null: nothing); before the clock is used.
    void Drive(Events* events) { events_ = events; }

    // --- plat::Clock
    uint32_t TickCount() override;
    // Moves the clock by ms at once; on a follower thread, waits for the clock to move.
    void Sleep(uint32_t ms) override;
    plat::LocalTime Now() override;
    uint32_t ThreadId() override;

    uint32_t StartTick() const { return start_; }
    uint32_t Elapsed() const; // virtual ms since the start
    // Moves the clock by ms, from the test (also from a thread that follows it).
    void Advance(uint32_t ms);
    // Runs action once, on the thread that moves the clock, when the clock reaches elapsedMs
    // since the start (the clock stops there on its way). It runs without the clock's lock
    // held, so it may call the host's operations (a cancel request); it must not move the
    // clock itself.
    void At(uint32_t elapsedMs, std::function<void()> action);
    // How far a poll that finds nothing moves the clock.
    uint32_t pollStepMs = 1;

    // Waits at most waitMs for an event at eventTick (none: no event): moves the clock to the
    // event and answers true when it falls within the wait, answers true at once when it is
    // due already, and otherwise moves the clock by waitMs and answers false.
    bool WaitFor(uint32_t waitMs, std::optional<uint32_t> eventTick);
    // As WaitFor, with a wait of pollStepMs.
    bool Poll(std::optional<uint32_t> eventTick) { return WaitFor(pollStepMs, eventTick); }

    // --- for a platform whose world moves with the clock (the lock held)
    std::mutex& Mutex() { return mu_; }
    // Notified whenever the clock moves; the world may use it for its own waits.
    std::condition_variable& Moved() { return cv_; }
    uint32_t Tick() const { return now_; }
    // Moves the clock to target, stopping at every event of the world and every action on the
    // way; returns early when stop() holds after a stop. May release the lock.
    void AdvanceTo(Lock& lk, uint32_t target, const std::function<bool()>& stop);
    bool WaitFor(Lock& lk, uint32_t waitMs, std::optional<uint32_t> eventTick);

    // --- threads that follow the clock
    // Marks the calling thread as one that follows the clock (a thread the world started).
    static void FollowOnThisThread();
    static bool Follows();

    // a before b on the wrapping tick count.
    static bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

  private:
    void RunDueActions(Lock& lk);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    const uint32_t start_;
    uint32_t now_;
    const uint64_t wallStartMs_; // ms since 1970-01-01 of the start
    const uint32_t threadId_;
    Events* events_ = nullptr;
    std::vector<std::pair<uint32_t, std::function<void()>>> actions_; // (tick, action)
};

} // namespace sim
