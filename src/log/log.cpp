// Log, its three writers and the log settings.
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "api/context.h"
#include "platform/platform.h"

namespace {

constexpr size_t kDebuggerChars = 2048;
constexpr size_t kCwdChars = 1024;

// What the console writer writes to. One per process, never freed: the console outlives
// every context that logs to it.
struct ConsoleSink {
    const char* m_name;
    int32_t m_count;
    std::FILE* m_stream;
};

void WriteStream(std::FILE* stream, const wchar_t* format, va_list args) {
    std::string text = NarrowUtf8(FormatWideV(format, args));
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void DebuggerWriter(void*, const wchar_t* format, va_list args) {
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
    plat::Current().DebugOutput(buffer);
}

void StreamWriter(void* sink, const wchar_t* format, va_list args) {
    WriteStream(static_cast<std::FILE*>(sink), format, args);
}

void ConsoleWriter(void* sink, const wchar_t* format, va_list args) {
    auto* console = static_cast<ConsoleSink*>(sink);
    if (!console || !console->m_stream) return;
    WriteStream(console->m_stream, format, args);
}

ConsoleSink* ProcessConsole() {
    static std::mutex mutex;
    static ConsoleSink* sink = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!sink) sink = new ConsoleSink{"unknown", 0, nullptr};
    if (!sink->m_stream) sink->m_stream = plat::Current().OpenConsole(L"Debug Console", 500);
    return sink;
}

[[noreturn]] void FatalRefCount(int32_t count, const char* name) {
    char message[100];
    std::snprintf(message, sizeof message, "BAD REF COUNT: %d for %s\n", static_cast<int>(count),
                  name ? name : "(null)");
    plat::Current().DebugOutputA(message);
    plat::Current().FatalExit(1);
    std::abort(); // not reached: FatalExit ends the process
}

void Banner(Log& log, int level, const wchar_t* label) {
    std::string now = AscTime(plat::Current().Now());
    log.Printf(level, L"%s: now -> %hs", label, now.c_str());
}

void CwdLine(Log& log, int level) {
    std::wstring cwd = LogCurrentDirectory();
    log.Printf(level, L"CWD: %s\n", cwd.c_str());
}

void OpenDebuggerOutput(Log& log) {
    log.m_sink = nullptr;
    log.m_writer = DebuggerWriter;
    if (log.m_levelMask & LOG_INFO) {
        Banner(log, LOG_INFO, L"BEGIN:");
        CwdLine(log, LOG_INFO);
    }
}

bool OpenStreamOutput(Log& log, const wchar_t* name) {
    std::FILE* stream = nullptr;
    bool named = false;
    if (!std::wcscmp(name, L"-") || !std::wcscmp(name, L"stdout") || !std::wcscmp(name, L"/dev/stdout")) {
        stream = stdout;
    } else if (!std::wcscmp(name, L"stderr") || !std::wcscmp(name, L"/dev/stderr")) {
        stream = stderr;
    } else {
        stream = plat::Current().OpenLogFile(name);
        if (!stream) return false;
        named = true;
    }
    log.m_sink = stream;
    log.m_writer = StreamWriter;
    log.m_namedFile = named;
    if (named && (log.m_levelMask & LOG_INFO)) {
        Banner(log, LOG_INFO, L"START ");
        CwdLine(log, LOG_INFO);
    }
    return true;
}

void OpenConsoleOutput(Log& log) {
    log.m_sink = ProcessConsole();
    log.m_writer = ConsoleWriter;
    Banner(log, LOG_ALWAYS, L"START ");
    CwdLine(log, LOG_ALWAYS);
}

wchar_t* OwnedCopy(const wchar_t* text) {
    size_t n = std::wcslen(text) + 1;
    auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (copy) std::wmemcpy(copy, text, n);
    return copy;
}

} // namespace

Log::Log()
    : m_name("Log::Log"), m_refCount(0), m_levelMask(0), m_sink(nullptr), m_writer(nullptr),
      m_namedFile(false) {}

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

void LogPrintf(CFlashContext* ctx, int level, const wchar_t* format, ...) {
    if (!ctx || !ctx->m_log || !ctx->m_log->Writes(level)) return;
    va_list args;
    va_start(args, format);
    ctx->m_log->VPrintf(level, format, args);
    va_end(args);
}

void LogEvent(CFlashContext* ctx, const wchar_t* message) {
    if (ctx) LogEvent(ctx->m_log, message);
}

void LogEvent(Log* log, const wchar_t* message) {
    if (!log || !log->Writes(LOG_ERROR)) return;
    plat::Platform& platform = plat::Current();
    int thread = static_cast<int>(platform.ThreadId());
    plat::LocalTime t = platform.Now();
    log->Printf(LOG_ERROR, L"%d  %02d:%02d:%02d:%03d  %ws\n", thread, t.hour, t.minute, t.second,
                t.millisecond, message);
}

void LogNativeReason(Log* log, int level, const plat::NativeError& reason, ReasonAfter after) {
    if (!log || reason.text.empty() || !log->Writes(level)) return;
    const std::wstring text = WidenUtf8(reason.text.c_str(), reason.text.size());
    log->Printf(level, after == ReasonAfter::OpenLine ? L"\n  reason: %s\n" : L"  reason: %s\n",
                text.c_str());
}

void LogNativeReason(CFlashContext* ctx, int level, const plat::NativeError& reason, ReasonAfter after) {
    if (ctx) LogNativeReason(ctx->m_log, level, reason, after);
}

void LogEventF(CFlashContext* ctx, const wchar_t* format, ...) {
    if (!ctx || !ctx->m_log || !ctx->m_log->Writes(LOG_ERROR)) return;
    va_list args;
    va_start(args, format);
    std::wstring message = FormatWideV(format, args);
    va_end(args);
    LogEvent(ctx, message.c_str());
}

int LogConfigure(CFlashContext* ctx, int output, const wchar_t* fileName, int selector) {
    if (!ctx || !ctx->m_log) return 1;
    if (ctx->m_logConfigured == 1) return 1;
    ctx->m_logConfigured = 1;
    ctx->m_logOutput = output;
    ctx->m_logFileName = fileName ? OwnedCopy(fileName) : nullptr;
    ctx->m_logLevel = selector;

    Log& log = *ctx->m_log;
    switch (selector) {
    case 0:
        return 0;
    case 1:
        log.m_levelMask = ctx->m_logMaskErrors;
        break;
    case 2:
        log.m_levelMask = ctx->m_logMaskNormal;
        break;
    case 3:
        log.m_levelMask = ctx->m_logMaskAll;
        break;
    default:
        break;
    }
    switch (output) {
    case FLASH_LOG_DEBUGGER:
        OpenDebuggerOutput(log);
        break;
    case FLASH_LOG_FILE:
        if (fileName && !OpenStreamOutput(log, fileName)) return 1;
        break;
    case FLASH_LOG_CONSOLE:
        OpenConsoleOutput(log);
        break;
    default:
        break;
    }
    log.Printf(LOG_INFO, L"FlashDLL Vers: %s\n", kBannerVersion);
    return 0;
}

void LogRelease(CFlashContext* ctx) {
    if (!ctx || !ctx->m_log) return;
    Log& log = *ctx->m_log;
    if (log.m_refCount > 0) {
        --log.m_refCount;
        return;
    }
    FatalRefCount(log.m_refCount, log.m_name);
}

bool LogWriteFailed(Log& log) {
    if (log.m_writer != StreamWriter || !log.m_sink) return false;
    auto* stream = static_cast<std::FILE*>(log.m_sink);
    // The stream keeps its error flag once a write or flush has failed (a full disk).
    return std::fflush(stream) != 0 || std::ferror(stream) != 0;
}

std::wstring LogCurrentDirectory() {
    std::wstring cwd;
    // The directory is read into 1024 characters; one that does not fit is not known.
    if (plat::Current().CurrentDirectory(&cwd) && cwd.size() < kCwdChars) return cwd;
    return L"Unknown CWD";
}

std::string AscTime(const plat::LocalTime& t) {
    return plat::Current().AscTime(t);
}
