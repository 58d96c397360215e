/*
 * Implements the general services of the Linux backend: time, files, mappings, threads, the
 * console and the notice box. Threads and other open objects live in one handle table that shares
 * ownership, so an object stays alive while a call still uses it. A failure is kept per thread as
 * a Win32 code with a native reason, set by SetLastError or from an errno value; success does not
 * clear it, so it means something only after a call has failed. Opening a file goes in steps: open
 * without blocking, check what was opened, restore blocking, then wrap the descriptor in a stream.
 */
#include "platform/posix/posix_platform.h"
#include "platform/lasting.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/utf.h"
#include "plovant03/plovant03_linux.h"

namespace plat {
namespace posix {

namespace {

// Both values are written together, by SetLastError or SetErrnoOf, so the code and the reason
// describe the same failure.
thread_local uint32_t t_lastError = 0;
thread_local NativeError t_lastNative;

// The Win32 codes the backend sets itself, in words.
const char* CodeText(uint32_t code) {
    switch (code) {
    case kErrorInvalidFunction:
        return "not supported by the device";
    case kErrorFileNotFound:
        return "no such device or file";
    case kErrorAccessDenied:
        return "not a regular file";
    case kErrorInvalidHandle:
        return "the handle is not open";
    case kErrorNotEnoughMemory:
        return "out of memory";
    case kErrorInvalidData:
        return "the device's report descriptor cannot be read";
    case kErrorBadCommand:
        return "the port has gone with its device";
    case kErrorSharingViolation:
        return "in use by another program";
    case kErrorInvalidParameter:
        return "a setting the device or driver does not take";
    case kErrorDeviceNotConnected:
        return "the device has gone";
    case kErrorTimeout:
        return "timed out";
    default:
        return "error";
    }
}

// Guards the handler and its context as a pair, so a handler is not called with the context of
// another.
std::mutex g_noticeMutex;
Plovant03NoticeHandler g_noticeHandler = nullptr;
void* g_noticeContext = nullptr;

// A std::thread that is still joinable when destroyed ends the process, so JoinThread has to join
// or detach it before the object goes.
struct ThreadObject : Object {
    std::thread thread;
};

// The kernel reports the tracing process in the TracerPid line, 0 when there is none. The prefix
// is 10 characters long and strtol skips the tab behind it. If the file cannot be opened, the
// answer is no debugger.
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
    // The native code is 0 because no errno stands behind a failure the backend found itself; the
    // text carries the reason.
    t_lastNative = NativeError{0, CodeText(code)};
}

NativeError LastNative() {
    return t_lastNative;
}

uint32_t MapErrno(int err, bool lockFailure) {
    // A refused lock must read as "in use" and not as "no access": EACCES gives a sharing
    // violation here but access denied in the switch below. Other errors of a lock call take the
    // ordinary mapping.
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
        // An errno without a counterpart is passed on as its own number, so the result is not
        // always a Win32 code.
        return static_cast<uint32_t>(err);
    }
}

void SetErrno(int err, bool lockFailure) {
    SetErrnoOf(err, nullptr, std::string(), lockFailure);
}

// Builds the text in the form "open /dev/hidraw0: Permission denied"; without a call name only the
// system's words remain. The errno value comes in as an argument, so nothing done here can change
// it.
void SetErrnoOf(int err, const char* call, const std::string& name, bool lockFailure) {
    t_lastError = MapErrno(err, lockFailure);
    char buffer[256];
    std::string text;
    if (call) {
        text = call;
        if (!name.empty()) text += " " + name;
        text += ": ";
    }
    // The GNU strerror_r returns the text, which may be a constant string and not the buffer, so
    // the return value has to be used.
    text += strerror_r(err, buffer, sizeof buffer);
    t_lastNative = NativeError{static_cast<uint32_t>(err), std::move(text)};
}

std::string ToUtf8(const wchar_t* text) {
    if (!text) return std::string();
    return utf::PathToBytes(text, std::wcslen(text));
}

std::wstring FromUtf8(const std::string& text) {
    return utf::PathFromBytes<wchar_t>(text.data(), text.size());
}

// This clock is not moved by setting the system time, so deadlines computed from it hold. The
// nanoseconds are cut to whole milliseconds.
uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The descriptor closes when the last shared owner lets go, which can be later than the removal of
// its handle.
Object::~Object() {
    if (fd >= 0) ::close(fd);
}

Handle HandleTable::Add(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers only count up and are not given out again, so a stale handle finds nothing instead
    // of a newer object.
    const Handle h = next_++;
    objects_.emplace(h, std::move(object));
    return h;
}

// The caller receives a share of the object, so a removal on another thread cannot destroy it in
// the middle of a call.
std::shared_ptr<Object> HandleTable::Get(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(h);
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<Object> HandleTable::Remove(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(h);
    if (it == objects_.end()) return nullptr;
    // The object is handed out and not destroyed here, so its destructor, which may close a
    // descriptor, runs after the table's lock is released.
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
}

std::vector<std::pair<Handle, std::shared_ptr<Object>>> HandleTable::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy holds a share of each object, so the caller can walk it without the lock while
    // handles come and go.
    return {objects_.begin(), objects_.end()};
}

HandleTable& Handles() {
    return Lasting<HandleTable>();
}

// --- time

uint32_t PosixPlatform::TickCount() {
    // Wraps to 0 after 2^32 ms, about 49.7 days. Unsigned subtraction of two counts still gives
    // the right interval across one wrap.
    return static_cast<uint32_t>(MonotonicMs());
}

void PosixPlatform::Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // 1500 ms become 1 second and 500000000 ns; the nanosecond field must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends the sleep early. The time left is written back into ts, so the next round
    // sleeps only the remainder.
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
    // The C library counts years from 1900 and months from 0: tm_year 125 and tm_mon 0 become 2025
    // and month 1. AscTime reverses both shifts.
    out.year = t.tm_year + 1900;
    out.month = t.tm_mon + 1;
    out.day = t.tm_mday;
    out.weekday = t.tm_wday;
    out.hour = t.tm_hour;
    out.minute = t.tm_min;
    out.second = t.tm_sec;
    // Taken from the same clock reading as the seconds, so the two cannot disagree at the turn of
    // a second.
    out.millisecond = static_cast<int>(ts.tv_nsec / 1000000L);
    return out;
}

std::string PosixPlatform::AscTime(const LocalTime& time) {
    tm t{};
    t.tm_year = time.year - 1900;
    t.tm_mon = time.month - 1;
    t.tm_mday = time.day;
    t.tm_wday = time.weekday;
    t.tm_hour = time.hour;
    t.tm_min = time.minute;
    t.tm_sec = time.second;
    char text[64];
    // glibc writes "???" for a weekday or month out of range, as the C standard's layout does.
    if (!asctime_r(&t, text)) return StandardAscTime(time);
    return text;
}

uint32_t PosixPlatform::ThreadId() {
    return static_cast<uint32_t>(gettid());
}

uint32_t PosixPlatform::LastError() {
    return t_lastError;
}

NativeError PosixPlatform::LastNativeError() {
    return t_lastNative;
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
    // SIGTRAP is raised only under a debugger; without one its default action would kill the
    // process before the exit code is given.
    if (DebuggerAttached()) std::raise(SIGTRAP);
    // Ends at once: no atexit handlers or static destructors run, and buffered stdio output is not
    // flushed.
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
        // A failed fdopen leaves the descriptor open, so it is closed by hand before stderr takes
        // over.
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
        // The buffer doubles from 256 bytes while the path does not fit, and the search gives up
        // once 1 MiB was too small. Another error ends it at once.
        if (errno != ERANGE || buf.size() >= (1u << 20)) {
            SetErrno(errno);
            return false;
        }
        buf.resize(buf.size() * 2);
    }
    if (out) *out = FromUtf8(buf.data());
    return true;
}

namespace {

// open(2) flags for an fopen mode; -1 for a mode fopen would refuse.
int OpenFlags(const char* mode) {
    int flags;
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    // Only the access bits are replaced, so "w+" keeps creating and truncating while "r+" still
    // needs an existing file. Other letters, such as the b of "rb", change nothing.
    if (std::strchr(mode, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    return flags;
}

// Opens without blocking (a FIFO would wait for its other end) and tells what was opened.
int OpenNonBlocking(const char* path, int flags, struct stat* st) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        SetErrno(errno);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        // The error is recorded before the close, which could overwrite errno.
        SetErrno(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and writes on the descriptor wait again, as a stream expects.
bool Blocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    // Only the non-blocking bit is cleared; other status flags, such as append, stay as opened.
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

// Takes over the descriptor in either case: the stream closes it later, or it is closed here on
// failure.
std::FILE* Stream(int fd, const char* mode) {
    std::FILE* f = fdopen(fd, mode);
    if (!f) {
        SetErrno(errno);
        ::close(fd);
    }
    return f;
}

} // namespace

// Firmware and settings files are regular files. A directory, a FIFO or a device is a file
// that cannot be opened (as it is where the library was first written), told before a byte is
// read, so a FIFO without a writer never holds the caller.
int OpenRegularFile(const wchar_t* path, int flags) {
    // On success the caller owns a blocking descriptor and must close it; on -1 the last error is
    // already set.
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return -1;
    }
    struct stat st {};
    const int fd = OpenNonBlocking(ToUtf8(path).c_str(), flags | O_CLOEXEC, &st);
    if (fd < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(kErrorAccessDenied);
        return -1;
    }
    if (!Blocking(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::FILE* PosixPlatform::OpenFile(const wchar_t* path, const char* mode) {
    const int flags = mode ? OpenFlags(mode) : -1;
    if (flags < 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const int fd = OpenRegularFile(path, flags);
    return fd < 0 ? nullptr : Stream(fd, mode);
}

namespace {

class MappedView final : public FileView {
  public:
    MappedView(void* mapping, size_t size) : m_mapping(mapping) {
        // An empty file gets the address of a static byte, so Data() is not null although Size()
        // is 0.
        m_pData = mapping ? static_cast<const uint8_t*>(mapping) : kNoBytes;
        m_nSize = size;
    }
    ~MappedView() override {
        // The length must be the one that was mapped, so m_nSize must not change during the life
        // of the view.
        if (m_mapping) ::munmap(m_mapping, m_nSize);
    }

  private:
    static constexpr uint8_t kNoBytes[1] = {};
    void* m_mapping; // null for an empty file, which cannot be mapped
};

} // namespace

FileViewResult PosixPlatform::ViewFile(const wchar_t* path, uint64_t maxBytes,
                                       std::unique_ptr<FileView>* view) {
    if (!view) {
        SetLastError(kErrorInvalidParameter);
        return FileViewResult::CannotOpen;
    }
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) return FileViewResult::CannotOpen;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetErrno(errno);
        ::close(fd);
        return FileViewResult::CannotRead;
    }
    // A file of exactly maxBytes is accepted. A larger one is refused before mapping and reported
    // as lack of memory.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        SetLastError(kErrorNotEnoughMemory);
        return FileViewResult::CannotRead;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapping = nullptr;
    if (size > 0) {
        // Populated at once: one pass that fills the page table beats a fault per page. The
        // mapping is private and read-only; nothing is copied.
        mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapping == MAP_FAILED) {
            SetErrno(errno);
            ::close(fd);
            return FileViewResult::CannotRead;
        }
    }
    ::close(fd);
    // The mapping does not need its descriptor any more. No view owns it yet, so if this
    // allocation fails it has to be unmapped by hand.
    auto* mapped = new (std::nothrow) MappedView(mapping, size);
    if (!mapped) {
        if (mapping) ::munmap(mapping, size);
        SetLastError(kErrorNotEnoughMemory);
        return FileViewResult::CannotRead;
    }
    view->reset(mapped);
    return FileViewResult::Ok;
}

// A log may also go to a terminal, /dev/null, a FIFO that has a reader or /dev/fd/N: those are
// written as they are. Only a regular file is locked and truncated.
std::FILE* PosixPlatform::OpenLogFile(const wchar_t* path) {
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    struct stat st {};
    // Opening a FIFO without a reader for writing fails at once with ENXIO in non-blocking mode,
    // where a blocking open would wait.
    const int fd = OpenNonBlocking(ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, &st);
    if (fd < 0) return nullptr;
    if (S_ISREG(st.st_mode)) {
        // Truncate only once the write lock is ours, so a second writer cannot wipe the file
        // of the first. Open-file-description locks also conflict within one process and
        // survive the closing of other descriptors of the same file.
        struct flock lk {};
        // The zeroed start and length cover the file from its first byte to its end, however far
        // it grows.
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        int rc = fcntl(fd, F_OFD_SETLK, &lk);
        // Kernels without open-file-description locks answer EINVAL; the fallback is the classic
        // lock, which belongs to the process and so does not conflict within it.
        if (rc != 0 && errno == EINVAL) rc = fcntl(fd, F_SETLK, &lk);
        if (rc != 0) {
            // The flag turns the EAGAIN of a lock held elsewhere into a sharing violation.
            SetErrno(errno, true);
            ::close(fd);
            return nullptr;
        }
        if (ftruncate(fd, 0) != 0) {
            SetErrno(errno);
            ::close(fd);
            return nullptr;
        }
    }
    if (!Blocking(fd)) {
        ::close(fd);
        return nullptr;
    }
    // The mode "w" does not truncate here, since fdopen works on a file already open. The lock
    // stays until the stream is closed.
    return Stream(fd, "w");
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
        // The code of a failed thread start is an errno value, so it takes the usual mapping. No
        // exception leaves this function.
        SetErrno(e.code().value());
    } catch (...) {
        SetLastError(kErrorNotEnoughMemory);
    }
    return kInvalidHandle;
}

void PosixPlatform::JoinThread(Handle thread) {
    // The type is checked before removal, so the handle of a HID device or another object stays in
    // the table. The static cast below relies on this check.
    if (!Handles().Find<ThreadObject>(thread)) return;
    auto object = std::static_pointer_cast<ThreadObject>(Handles().Remove(thread));
    // Of two threads joining the same handle, only one gets the object from Remove; the other
    // returns here without waiting.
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
        // The pair is copied under the lock but called outside it, so a handler may take its time
        // or install another handler without a deadlock. A call already under way can therefore
        // outlast its replacement, and its context must live that long.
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
    // Removing the handler also drops its context, so no stale pointer is kept.
    g_noticeContext = handler ? context : nullptr;
}

} // namespace posix

Platform& Native() {
    return Lasting<posix::PosixPlatform>();
}

} // namespace plat

extern "C" PLOVANT03_API void Plovant03SetNoticeHandler(Plovant03NoticeHandler handler, void* context) {
    plat::posix::SetNoticeHandler(handler, context);
}
