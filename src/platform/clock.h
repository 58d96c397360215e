// Time: a millisecond tick count, sleep, the local time, and the calling thread's id.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct LocalTime {
    int year = 0, month = 0, day = 0, weekday = 0; // month 1-12, weekday 0 = Sunday
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    virtual LocalTime Now() = 0;
    // The C runtime's asctime text of a local time ("Www Mmm dd hh:mm:ss yyyy\n"), as a host
    // on this platform reads it from its own asctime. This default is the C standard's layout
    // (the day of the month padded with a space).
    virtual std::string AscTime(const LocalTime& time);
    virtual uint32_t ThreadId() = 0;
};

// The C standard's asctime layout of a local time; "???" for a weekday or month out of range.
std::string StandardAscTime(const LocalTime& time);

} // namespace plat
