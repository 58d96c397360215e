// The diagnostic log: levelled messages and timestamped event lines to the debugger, a file or
// standard stream, or a console window.
//
// Formats are written in the Windows wide-printf dialect: %s and %ws take a wide string, %S
// and %hs a narrow one (%ls wide). The renderer gives them that meaning on every platform.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
class Clock;
class Files;
struct LocalTime;
struct NativeError;
struct Services;
} // namespace plat

enum { LOG_ALWAYS = 0, LOG_INFO = 2, LOG_ERROR = 4, LOG_DETAIL = 8 };

// writer(sink, format, argument list)
using LogWriter = void (*)(void* sink, const wchar_t* format, va_list args);

class Log {
  public:
    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Printf(int level, const wchar_t* format, ...);
    void VPrintf(int level, const wchar_t* format, va_list args);
    bool Writes(int level) const { return m_writer && (level == 0 || (m_levelMask & level)); }

    const char* m_name;
    int32_t m_refCount;
    uint32_t m_levelMask;
    void* m_sink;
    LogWriter m_writer;
    bool m_namedFile; // the stream is a file we opened (not stdout/stderr)
    // The clock of the event lines' time and thread: that of the platform the log was opened on
    // (null until then).
    plat::Clock* m_clock;
};

// Printf on a log; nothing when there is none.
void LogPrintf(Log* log, int level, const wchar_t* format, ...);
// "%d  %02d:%02d:%02d:%03d  %ws\n" with thread id, local time and the message, at level 4, on
// the log's clock; nothing when there is no log or it has no clock.
void LogEvent(Log* log, const wchar_t* message);
// Formats with the wide dialect first, then writes the event line.
void LogEventF(Log* log, const wchar_t* format, ...);
// The line that follows a message with a platform error code in it: the failure's native
// reason, "  reason: <text>\n", at the message's level; nothing when the platform knows none.
// After a message that leaves its line open (no line feed), the reason ends that line first.
enum class ReasonAfter { EndedLine, OpenLine };
void LogNativeReason(Log* log, int level, const plat::NativeError& reason,
                     ReasonAfter after = ReasonAfter::EndedLine);
// The level masks of the three log levels a host may choose.
struct LogLevelMasks {
    uint32_t errors;
    uint32_t normal;
    uint32_t all;
};
enum class LogOpened { Off, Failed, Open };
// Sets the level of the selector (0 off, 1 errors, 2 normal, 3 all) and opens the output
// (debugger, file or console) on the platform's services (the debugger and the console are the
// host UI's; the file is opened through its files); the log keeps their clock for its event
// lines. Off for selector 0 (nothing opened), Failed when the file could not be opened.
LogOpened LogOpen(Log& log, const plat::Services& services, int output, const wchar_t* fileName, int selector,
                  const LogLevelMasks& masks);
// Releases a reference (fatal when the count is not above 0).
void LogRelease(Log* log);
// True when a write to the log's file or stream has failed since it was opened.
bool LogWriteFailed(Log& log);
// The current directory for the "CWD: %s\n" line, or "Unknown CWD".
std::wstring LogCurrentDirectory(plat::Files& files);
// The platform C library's asctime text of a local time: "Www Mmm dd hh:mm:ss yyyy\n" (the
// day of the month space-padded by the C standard's layout, two digits on Windows).
std::string AscTime(plat::Clock& clock, const plat::LocalTime& time);

// The wide-format dialect renderer.
std::wstring FormatWideV(const wchar_t* format, va_list args);
std::wstring FormatWide(const wchar_t* format, ...);
// UTF-8 <-> wide conversions (identity of code points on Linux; UTF-16 on Windows).
std::string NarrowUtf8(const wchar_t* text);
std::string NarrowUtf8(const std::wstring& text);
// Bytes that are not UTF-8 are read as Windows-1252.
std::wstring WidenUtf8(const char* text);
std::wstring WidenUtf8(const char* text, size_t length);
