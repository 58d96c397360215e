#include "platform/posix/posix_platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plovant03/plovant03_linux.h"

namespace plat {
namespace posix {

namespace {

thread_local uint32_t t_lastError = 0;

std::mutex g_noticeMutex;
Plovant03NoticeHandler g_noticeHandler = nullptr;
void* g_noticeContext = nullptr;

struct ThreadObject : Object {
    std::thread thread;
};

void EncodeUtf8(uint32_t c, std::string* out) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool DebuggerAttached() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return tracer != 0;
}

void OpenSyslogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("plovant03", LOG_PID, LOG_USER); });
}

} // namespace

void SetLastError(uint32_t code) {
    t_lastError = code;
}

uint32_t MapErrno(int err, bool lockFailure) {
    if (lockFailure && (err == EAGAIN || err == EWOULDBLOCK || err == EBUSY || err == EACCES))
        return kErrorSharingViolation;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    case EBUSY:
        return kErrorSharingViolation;
    case EBADF:
        return kErrorInvalidHandle;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EINVAL:
        return kErrorInvalidParameter;
    case ENOTTY:
        return kErrorInvalidFunction;
    case EIO:
        return kErrorGenFailure;
    case ENODEV:
    case ENXIO:
        return kErrorDeviceNotConnected;
    case ETIMEDOUT:
        return kErrorTimeout;
    default:
        return static_cast<uint32_t>(err);
    }
}

void SetErrno(int err, bool lockFailure) {
    SetLastError(MapErrno(err, lockFailure));
}

std::string ToUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p)
        EncodeUtf8(static_cast<uint32_t>(*p), &out);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0;
        size_t len = 0;
        if (b < 0x80) {
            c = b, len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, len = 4;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cb & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

Object::~Object() {
    if (fd >= 0) ::close(fd);
}

Handle HandleTable::Add(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Handle h = next_++;
    objects_.emplace(h, std::move(object));
    return h;
}

std::shared_ptr<Object> HandleTable::Get(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(h);
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<Object> HandleTable::Remove(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(h);
    if (it == objects_.end()) return nullptr;
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
}

std::vector<std::pair<Handle, std::shared_ptr<Object>>> HandleTable::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {objects_.begin(), objects_.end()};
}

HandleTable& Handles() {
    static HandleTable* table = new HandleTable; // outlives every static destructor
    return *table;
}

// --- time

uint32_t PosixPlatform::TickCount() {
    return static_cast<uint32_t>(MonotonicMs());
}

void PosixPlatform::Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

LocalTime PosixPlatform::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &t);
    LocalTime out;
    out.year = t.tm_year + 1900;
    out.month = t.tm_mon + 1;
    out.day = t.tm_mday;
    out.weekday = t.tm_wday;
    out.hour = t.tm_hour;
    out.minute = t.tm_min;
    out.second = t.tm_sec;
    out.millisecond = static_cast<int>(ts.tv_nsec / 1000000L);
    return out;
}

uint32_t PosixPlatform::ThreadId() {
    return static_cast<uint32_t>(gettid());
}

uint32_t PosixPlatform::LastError() {
    return t_lastError;
}

// --- debugger output, console, files

void PosixPlatform::DebugOutput(const wchar_t* text) {
    OpenSyslogOnce();
    syslog(LOG_DEBUG, "%s", ToUtf8(text).c_str());
}

void PosixPlatform::DebugOutputA(const char* text) {
    OpenSyslogOnce();
    syslog(LOG_DEBUG, "%s", text ? text : "");
}

void PosixPlatform::FatalExit(int code) {
    if (DebuggerAttached()) std::raise(SIGTRAP);
    _exit(code);
}

std::FILE* PosixPlatform::OpenConsole(const wchar_t* /*title*/, int /*bufferLines*/) {
    // One console per process, as on the system the library was written for: every log that
    // asks for it shares the same stream.
    static std::mutex mutex;
    static std::FILE* console = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (console) return console;
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        console = fdopen(fd, "w");
        if (!console) ::close(fd);
    }
    if (!console) console = stderr;
    std::setvbuf(console, nullptr, _IONBF, 0);
    return console;
}

bool PosixPlatform::CurrentDirectory(std::wstring* out) {
    std::vector<char> buf(256);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) break;
        if (errno != ERANGE || buf.size() >= (1u << 20)) {
            SetErrno(errno);
            return false;
        }
        buf.resize(buf.size() * 2);
    }
    if (out) *out = FromUtf8(buf.data());
    return true;
}

std::FILE* PosixPlatform::OpenFile(const wchar_t* path, const char* mode) {
    if (!path || !mode) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::FILE* f = std::fopen(ToUtf8(path).c_str(), mode);
    if (!f) SetErrno(errno);
    return f;
}

std::FILE* PosixPlatform::OpenLogFile(const wchar_t* path) {
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // Truncate only once the write lock is ours, so a second writer cannot wipe the file of
    // the first. Open-file-description locks also conflict within one process and survive
    // the closing of other descriptors of the same file.
    const int fd = ::open(ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetErrno(errno);
        return nullptr;
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_OFD_SETLK, &lk);
    if (rc != 0 && errno == EINVAL) rc = fcntl(fd, F_SETLK, &lk);
    if (rc != 0) {
        SetErrno(errno, true);
        ::close(fd);
        return nullptr;
    }
    if (ftruncate(fd, 0) != 0) {
        SetErrno(errno);
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "w");
    if (!f) {
        SetErrno(errno);
        ::close(fd);
    }
    return f;
}

// --- threads

Handle PosixPlatform::StartThread(ThreadProc proc, void* arg) {
    if (!proc) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    try {
        auto object = std::make_shared<ThreadObject>();
        object->thread = std::thread(proc, arg);
        return Handles().Add(std::move(object));
    } catch (const std::system_error& e) {
        SetErrno(e.code().value());
    } catch (...) {
        SetLastError(kErrorNotEnoughMemory);
    }
    return kInvalidHandle;
}

void PosixPlatform::JoinThread(Handle thread) {
    if (!Handles().Find<ThreadObject>(thread)) return;
    auto object = std::static_pointer_cast<ThreadObject>(Handles().Remove(thread));
    if (!object) return;
    if (!object->thread.joinable()) return;
    if (object->thread.get_id() == std::this_thread::get_id())
        object->thread.detach(); // a thread cannot wait for itself
    else
        object->thread.join();
}

// --- notice box

int PosixPlatform::MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) {
    Plovant03NoticeHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        handler = g_noticeHandler;
        context = g_noticeContext;
    }
    if (!handler) return 0;
    return handler(context, text ? text : L"", title ? title : L"", type);
}

void SetNoticeHandler(Plovant03NoticeHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_noticeHandler = handler;
    g_noticeContext = handler ? context : nullptr;
}

} // namespace posix

Platform& Native() {
    static posix::PosixPlatform* platform = new posix::PosixPlatform; // never destroyed
    return *platform;
}

} // namespace plat

extern "C" PLOVANT03_API void Plovant03SetNoticeHandler(Plovant03NoticeHandler handler, void* context) {
    plat::posix::SetNoticeHandler(handler, context);
}
