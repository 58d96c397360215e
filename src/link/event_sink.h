// Where a lower layer writes its log lines: the owner's log, or a test's record of them.
#pragma once

class Log;

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Whether event lines go anywhere (nothing is formatted for none).
    virtual bool Logs() const = 0;
    // A timestamped event line ("thread  hh:mm:ss:mmm  message").
    virtual void Event(const wchar_t* message) = 0;
    // The log the levelled lines go to (null: none).
    virtual Log* Lines() const = 0;
};
