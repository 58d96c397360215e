// Log, its three writers and the log settings.
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"

namespace {

// Counts the terminating null, so a debugger message carries at most 2047 characters and the rest
// is dropped.
constexpr size_t kDebuggerChars = 2048;
constexpr size_t kCwdChars = 1024;

// What the console writer writes to. One per process, never freed: the console outlives
// every context that logs to it.
struct ConsoleSink {
    const char* m_name;
    int32_t m_count;
    // Null until OpenConsole has delivered a stream; ConsoleWriter drops messages while it is.
    std::FILE* m_stream;
};

// Sends the rendered text as plain bytes with fwrite, so a percent sign in it is not interpreted
// again. The flush after each message keeps earlier lines out of the stdio buffer if the process
// then dies.
void WriteStream(std::FILE* stream, const wchar_t* format, va_list args) {
    std::string text = NarrowUtf8(FormatWideV(format, args));
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The sink is the host UI the log was opened on.
void DebuggerWriter(void* sink, const wchar_t* format, va_list args) {
    std::wstring text = FormatWideV(format, args);
    wchar_t buffer[kDebuggerChars];
    size_t n = text.size() < kDebuggerChars - 1 ? text.size() : kDebuggerChars - 1;
    // Do not leave half a surrogate pair at the cut.
    if (sizeof(wchar_t) == 2 && n < text.size() && n > 0) {
        unsigned unit = static_cast<unsigned>(text[n - 1]) & 0xFFFF;
        if (unit >= 0xD800 && unit <= 0xDBFF) --n;
    }
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
    buffer[kDebuggerChars - 1] = 0;
    static_cast<plat::HostUi*>(sink)->DebugOutput(buffer);
}

void StreamWriter(void* sink, const wchar_t* format, va_list args) {
    WriteStream(static_cast<std::FILE*>(sink), format, args);
}

void ConsoleWriter(void* sink, const wchar_t* format, va_list args) {
    auto* console = static_cast<ConsoleSink*>(sink);
    if (!console || !console->m_stream) return;
    WriteStream(console->m_stream, format, args);
}

ConsoleSink* ProcessConsole(plat::HostUi& ui) {
    static std::mutex mutex;
    static ConsoleSink* sink = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!sink) sink = new ConsoleSink{"unknown", 0, nullptr};
    if (!sink->m_stream) sink->m_stream = ui.OpenConsole(L"Debug Console", 500);
    return sink;
}

[[noreturn]] void FatalRefCount(int32_t count, const char* name) {
    char message[100];
    std::snprintf(message, sizeof message, "BAD REF COUNT: %d for %s\n", static_cast<int>(count),
                  name ? name : "(null)");
    plat::FatalFault(message);
}

void Banner(Log& log, int level, const wchar_t* label) {
    std::string now = AscTime(*log.m_clock, log.m_clock->Now());
    log.Printf(level, L"%s: now -> %hs", label, now.c_str());
}

void CwdLine(Log& log, plat::Files& files, int level) {
    std::wstring cwd = LogCurrentDirectory(files);
    log.Printf(level, L"CWD: %s\n", cwd.c_str());
}

void OpenDebuggerOutput(Log& log, const plat::Services& services) {
    log.m_sink = &services.ui;
    log.m_writer = DebuggerWriter;
    if (log.m_levelMask & LOG_INFO) {
        Banner(log, LOG_INFO, L"BEGIN:");
        CwdLine(log, services.files, LOG_INFO);
    }
}

bool OpenStreamOutput(Log& log, const plat::Services& services, const wchar_t* name) {
    std::FILE* stream = nullptr;
    bool named = false;
    if (!std::wcscmp(name, L"-") || !std::wcscmp(name, L"stdout") || !std::wcscmp(name, L"/dev/stdout")) {
        stream = stdout;
    } else if (!std::wcscmp(name, L"stderr") || !std::wcscmp(name, L"/dev/stderr")) {
        stream = stderr;
    } else {
        stream = services.files.OpenLogFile(name);
        if (!stream) return false;
        named = true;
    }
    log.m_sink = stream;
    log.m_writer = StreamWriter;
    log.m_namedFile = named;
    if (named && (log.m_levelMask & LOG_INFO)) {
        Banner(log, LOG_INFO, L"START ");
        CwdLine(log, services.files, LOG_INFO);
    }
    return true;
}

void OpenConsoleOutput(Log& log, const plat::Services& services) {
    log.m_sink = ProcessConsole(services.ui);
    log.m_writer = ConsoleWriter;
    Banner(log, LOG_ALWAYS, L"START ");
    CwdLine(log, services.files, LOG_ALWAYS);
}

} // namespace

Log::Log()
    : m_name("Log::Log"), m_refCount(0), m_levelMask(0), m_sink(nullptr), m_writer(nullptr),
      m_namedFile(false), m_clock(nullptr) {}

// The END line has to come first, while writer and stream still work. Console sinks are left alone
// because they belong to the process. The reference count is checked last, so the file is already
// closed when a non-zero count ends the process.
Log::~Log() {
    if (m_writer == StreamWriter && m_sink) {
        auto* stream = static_cast<std::FILE*>(m_sink);
        if (m_namedFile && (m_levelMask & LOG_INFO)) Banner(*this, LOG_INFO, L"END:");
        std::fflush(stream);
        if (m_namedFile) std::fclose(stream);
        m_sink = nullptr;
        m_writer = nullptr;
    }
    if (m_refCount != 0) FatalRefCount(m_refCount, m_name);
}

// Writes also proves that m_writer is not null, so the call below needs no check of its own.
void Log::Printf(int level, const wchar_t* format, ...) {
    if (!Writes(level)) return;
    va_list args;
    va_start(args, format);
    m_writer(m_sink, format, args);
    va_end(args);
}

void Log::VPrintf(int level, const wchar_t* format, va_list args) {
    if (!Writes(level)) return;
    m_writer(m_sink, format, args);
}

void LogPrintf(Log* log, int level, const wchar_t* format, ...) {
    if (!log || !log->Writes(level)) return;
    va_list args;
    va_start(args, format);
    log->VPrintf(level, format, args);
    va_end(args);
}

void LogEvent(Log* log, const wchar_t* message) {
    if (!log || !log->m_clock || !log->Writes(LOG_ERROR)) return;
    plat::Clock& clock = *log->m_clock;
    int thread = static_cast<int>(clock.ThreadId());
    plat::LocalTime t = clock.Now();
    log->Printf(LOG_ERROR, L"%d  %02d:%02d:%02d:%03d  %ws\n", thread, t.hour, t.minute, t.second,
                t.millisecond, message);
}

void LogNativeReason(Log* log, int level, const plat::NativeError& reason, ReasonAfter after) {
    if (!log || reason.text.empty() || !log->Writes(level)) return;
    const std::wstring text = WidenUtf8(reason.text.c_str(), reason.text.size());
    log->Printf(level, after == ReasonAfter::OpenLine ? L"\n  reason: %s\n" : L"  reason: %s\n",
                text.c_str());
}

void LogEventF(Log* log, const wchar_t* format, ...) {
    if (!log || !log->Writes(LOG_ERROR)) return;
    va_list args;
    va_start(args, format);
    std::wstring message = FormatWideV(format, args);
    va_end(args);
    LogEvent(log, message.c_str());
}

LogOpened LogOpen(Log& log, const plat::Services& services, int output, const wchar_t* fileName, int selector,
                  const LogLevelMasks& masks) {
    switch (selector) {
    case 0:
        return LogOpened::Off;
    case 1:
        log.m_levelMask = masks.errors;
        break;
    case 2:
        log.m_levelMask = masks.normal;
        break;
    case 3:
        log.m_levelMask = masks.all;
        break;
    default:
        break;
    }
    log.m_clock = &services.clock;
    switch (output) {
    case FLASH_LOG_DEBUGGER:
        OpenDebuggerOutput(log, services);
        break;
    case FLASH_LOG_FILE:
        if (fileName && !OpenStreamOutput(log, services, fileName)) return LogOpened::Failed;
        break;
    case FLASH_LOG_CONSOLE:
        OpenConsoleOutput(log, services);
        break;
    default:
        break;
    }
    return LogOpened::Open;
}

void LogRelease(Log* log) {
    if (!log) return;
    if (log->m_refCount > 0) {
        --log->m_refCount;
        return;
    }
    FatalRefCount(log->m_refCount, log->m_name);
}

// Flushing first pushes buffered text out, so a failure that has not surfaced yet is seen here.
// Debugger and console output report false.
bool LogWriteFailed(Log& log) {
    if (log.m_writer != StreamWriter || !log.m_sink) return false;
    auto* stream = static_cast<std::FILE*>(log.m_sink);
    // The stream keeps its error flag once a write or flush has failed (a full disk).
    return std::fflush(stream) != 0 || std::ferror(stream) != 0;
}

std::wstring LogCurrentDirectory(plat::Files& files) {
    std::wstring cwd;
    // The directory is read into 1024 characters; one that does not fit is not known.
    if (files.CurrentDirectory(&cwd) && cwd.size() < kCwdChars) return cwd;
    return L"Unknown CWD";
}

std::string AscTime(plat::Clock& clock, const plat::LocalTime& t) {
    return clock.AscTime(t);
}
