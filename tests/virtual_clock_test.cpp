// The virtual clock the sim, fuzz and scripted platforms share.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/virtual_clock.h"

namespace {

using sim::VirtualClock;

// Checks a clock that moves only when a test sleeps, waits or polls, so each expected time is
// exact. Every test builds its own clock from a starting tick count and this wall time, then
// compares the ticks, the elapsed milliseconds or the date after each move. The weekday is given
// as 0 although the date is a Friday; the last test expects 5, so the clock must work it out from
// the date.
const plat::LocalTime kStart{2025, 8, 1, 0, 23, 59, 59, 990}; // a Friday, just before midnight

TEST(VirtualClockTest, WaitsStopAtTheEventOrRunTheirWholeTime) {
    struct Case {
        const char* name;
        uint32_t waitMs;
        std::optional<uint32_t> eventIn; // ms after now
        bool reached;
        uint32_t movedMs;
    } cases[] = {
        {"an event due already", 50, 0, true, 0},
        {"an event within the wait", 50, 20, true, 20},
        {"an event at the end of the wait", 50, 50, true, 50},
        {"an event after the wait", 50, 51, false, 50},
        {"no event", 50, std::nullopt, false, 50},
        {"a wait of nothing", 0, std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Across the wrap of the tick count.
        VirtualClock clock(0xFFFFFFF0u, kStart);
        // The start is 16 ticks before the wrap, so an event 20 ms on has tick 4; the unsigned
        // subtraction below still gives 20.
        const uint32_t from = clock.TickCount();
        std::optional<uint32_t> event;
        // Tests for presence, not value: an offset of 0 is an event due now, unlike no event.
        if (c.eventIn) event = from + *c.eventIn;
        EXPECT_EQ(clock.WaitFor(c.waitMs, event), c.reached);
        EXPECT_EQ(clock.TickCount() - from, c.movedMs);
        EXPECT_EQ(clock.Elapsed(), c.movedMs);
    }
}

TEST(VirtualClockTest, APollMovesByItsStep) {
    VirtualClock clock(100, kStart);
    EXPECT_FALSE(clock.Poll(std::nullopt));
    EXPECT_EQ(clock.Elapsed(), 1u);
    clock.pollStepMs = 0;
    EXPECT_FALSE(clock.Poll(std::nullopt));
    EXPECT_EQ(clock.Elapsed(), 1u);
    clock.pollStepMs = 5;
    // A full step from 101 would reach 106; the event at 104 cuts it short.
    EXPECT_TRUE(clock.Poll(104u));
    EXPECT_EQ(clock.TickCount(), 104u);
}

// A sleep or a wait runs the actions it passes, each at its own time, in order of time.
TEST(VirtualClockTest, ActionsRunAtTheirTimeOnTheWay) {
    VirtualClock clock(0xFFFFFF00u, kStart);
    std::vector<uint32_t> seen;
    // Added latest first, and 300 ms lies past the wrap at 256 ms, so neither insertion order nor
    // raw tick order gives the expected sequence.
    clock.At(300, [&] { seen.push_back(clock.Elapsed()); });
    clock.At(120, [&] { seen.push_back(clock.Elapsed()); });
    clock.Sleep(100);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(clock.WaitFor(500, std::nullopt));
    EXPECT_EQ(seen, (std::vector<uint32_t>{120, 300}));
    EXPECT_EQ(clock.Elapsed(), 600u);
}

TEST(VirtualClockTest, TheWallTimeRunsFromItsStart) {
    VirtualClock clock(0, kStart, 812);
    EXPECT_EQ(clock.ThreadId(), 812u);
    plat::LocalTime t = clock.Now();
    EXPECT_EQ(t.weekday, 5);
    EXPECT_EQ(t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.millisecond, 86399990);
    // 10 ms reach midnight and 5 ms remain, so day and weekday both roll over.
    clock.Sleep(15);
    t = clock.Now();
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 8);
    EXPECT_EQ(t.day, 2);
    EXPECT_EQ(t.weekday, 6);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 5);
}

} // namespace
