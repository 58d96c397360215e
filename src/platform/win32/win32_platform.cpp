#include "platform/win32/win32_platform.h"
#include "platform/lasting.h"

#include "plovant03/plovant03_linux.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <new>
#include <share.h>

namespace plat {
namespace win32 {

namespace {

// Carries the procedure and its argument to the new thread. StartThread allocates it; ThreadMain
// frees it once the thread runs, and StartThread does so itself only if creation fails.
struct ThreadStart {
    ThreadProc proc;
    void* arg;
};

DWORD WINAPI ThreadMain(LPVOID param) {
    const ThreadStart start = *static_cast<ThreadStart*>(param);
    // Freed before proc runs, so it is not leaked if proc throws or ends the thread itself; from
    // here on the copy on the stack is used.
    delete static_cast<ThreadStart*>(param);
    try {
        start.proc(start.arg);
    } catch (...) {
        return 1; // an exception leaving a thread would end the host's process
    }
    return 0;
}

} // namespace

std::wstring WideMode(const char* mode) {
    std::wstring out;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9. A null mode gives an empty string.
    for (const char* p = mode; p && *p; ++p)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return out;
}

// --- time

uint32_t Win32Platform::TickCount() {
    // Wraps to 0 after about 49.7 days. Unsigned subtraction still gives the elapsed time: from
    // 0xFFFFFFF0 to 0x00000010 is 0x20, or 32 ms.
    return GetTickCount();
}

void Win32Platform::Sleep(uint32_t ms) {
    ::Sleep(ms);
}

LocalTime Win32Platform::Now() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime out;
    out.year = st.wYear;
    out.month = st.wMonth;
    out.day = st.wDay;
    out.weekday = st.wDayOfWeek;
    out.hour = st.wHour;
    out.minute = st.wMinute;
    out.second = st.wSecond;
    out.millisecond = st.wMilliseconds;
    return out;
}

std::string Win32Platform::AscTime(const LocalTime& time) {
    tm t{};
    t.tm_year = time.year - 1900;
    t.tm_mon = time.month - 1;
    t.tm_mday = time.day;
    t.tm_wday = time.weekday;
    t.tm_hour = time.hour;
    t.tm_min = time.minute;
    t.tm_sec = time.second;
    // The C runtime's own text (its buffer is the calling thread's), which writes the day of
    // the month with two digits; it refuses fields out of range, which no clock reading has.
    const char* text = asctime(&t);
    return text ? std::string(text) : StandardAscTime(time);
}

uint32_t Win32Platform::ThreadId() {
    return GetCurrentThreadId();
}

uint32_t Win32Platform::LastError() {
    return GetLastError();
}

NativeError Win32Platform::LastNativeError() {
    const DWORD code = GetLastError();
    NativeError error{code, std::string()};
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length && text) {
        std::wstring wide(text, length);
        while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
            wide.pop_back();
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                              nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            error.text.resize(static_cast<size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &error.text[0],
                                bytes, nullptr, nullptr);
        }
    }
    if (text) LocalFree(text);
    if (error.text.empty()) error.text = "error " + std::to_string(code);
    SetLastError(code);
    return error;
}

// --- debugger output, console, current directory, files

void Win32Platform::DebugOutput(const wchar_t* text) {
    OutputDebugStringW(text ? text : L"");
}

void Win32Platform::DebugOutputA(const char* text) {
    OutputDebugStringA(text ? text : "");
}

void Win32Platform::FatalExit(int code) {
    // Without a debugger the breakpoint would be an unhandled exception and end the process with
    // its own code instead of the caller's.
    if (IsDebuggerPresent()) DebugBreak();
    ExitProcess(static_cast<UINT>(code));
    std::abort(); // not reached
}

std::FILE* Win32Platform::OpenConsole(const wchar_t* title, int bufferLines) {
    // One console per process: every log that asks for it shares the same stream.
    static std::mutex mutex;
    // Set only on full success, so a failed call is tried again next time. The first successful
    // call decides title and buffer size; later arguments are ignored.
    static std::FILE* console = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (console) return console;

    // Each step may fail (a process that has a console already keeps it); none is fatal.
    AllocConsole();
    SetConsoleTitleW(title ? title : L"");
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return nullptr;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (bufferLines > 0 && GetConsoleScreenBufferInfo(out, &info)) {
        COORD size = info.dwSize;
        // A COORD holds signed 16-bit values: 40000 lines become 32767, where a plain cast would
        // give -25536.
        size.Y = static_cast<SHORT>(bufferLines > 0x7FFF ? 0x7FFF : bufferLines);
        SetConsoleScreenBufferSize(out, size);
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_TEXT);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "w");
    if (!stream) {
        _close(fd);
        return nullptr;
    }
    // Unbuffered, so text shows at once and is not lost if the process ends abruptly.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    console = stream;
    return console;
}

bool Win32Platform::CurrentDirectory(std::wstring* out) {
    // With a null buffer the runtime allocates one of the needed length, to be released with free.
    wchar_t* cwd = _wgetcwd(nullptr, 0);
    if (!cwd) return false;
    if (out) *out = cwd;
    std::free(cwd);
    return true;
}

std::FILE* Win32Platform::OpenFile(const wchar_t* path, const char* mode) {
    if (!path || !mode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return _wfopen(path, WideMode(mode).c_str());
}

std::FILE* Win32Platform::OpenLogFile(const wchar_t* path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Text mode: the log's line feeds reach the file as CR LF. Others may read it, not write it.
    return _wfsopen(path, L"wt", _SH_DENYWR);
}

namespace {

class MappedView final : public FileView {
  public:
    // The data pointer is never null: a view of an empty file points at a static byte with size 0.
    // The destructor therefore goes by m_mapping, which tells the two cases apart.
    MappedView(const void* mapping, size_t size) : m_mapping(mapping) {
        m_pData = mapping ? static_cast<const uint8_t*>(mapping) : kNoBytes;
        m_nSize = size;
    }
    ~MappedView() override {
        if (m_mapping) UnmapViewOfFile(m_mapping);
    }

  private:
    static constexpr uint8_t kNoBytes[1] = {};
    const void* m_mapping; // null for an empty file, which cannot be mapped
};

} // namespace

FileViewResult Win32Platform::ViewFile(const wchar_t* path, uint64_t maxBytes,
                                       std::unique_ptr<FileView>* view) {
    if (!path || !view) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FileViewResult::CannotOpen;
    }
    // Shared as fopen shares; a file with a mapped view cannot be cut short under it.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileViewResult::CannotOpen;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return FileViewResult::CannotOpen;
    }
    LARGE_INTEGER length{};
    // A length equal to maxBytes is allowed. The SIZE_MAX test matters in 32-bit builds, where the
    // cast below would turn a 5 GiB length into 1 GiB.
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0 ||
        static_cast<uint64_t>(length.QuadPart) > maxBytes ||
        static_cast<uint64_t>(length.QuadPart) > static_cast<uint64_t>(SIZE_MAX)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error ? error : ERROR_NOT_ENOUGH_MEMORY);
        return FileViewResult::CannotRead;
    }
    const size_t size = static_cast<size_t>(length.QuadPart);
    const void* mapping = nullptr;
    if (size > 0) {
        HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (section) {
            mapping = MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
            CloseHandle(section); // the view keeps the section
        }
        if (!mapping) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            SetLastError(error);
            return FileViewResult::CannotRead;
        }
    }
    CloseHandle(file); // the view keeps the file
    // The mapping has no owner yet, so a failed allocation has to unmap it by hand. The caller's
    // view is replaced only on success.
    auto* mapped = new (std::nothrow) MappedView(mapping, size);
    if (!mapped) {
        if (mapping) UnmapViewOfFile(mapping);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FileViewResult::CannotRead;
    }
    view->reset(mapped);
    return FileViewResult::Ok;
}

// --- threads

Handle Win32Platform::StartThread(ThreadProc proc, void* arg) {
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    auto* start = new (std::nothrow) ThreadStart{proc, arg};
    if (!start) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidHandle;
    }
    HANDLE thread = CreateThread(nullptr, 0, ThreadMain, start, 0, nullptr);
    if (!thread) {
        const DWORD error = GetLastError();
        delete start;
        SetLastError(error);
        return kInvalidHandle;
    }
    return FromHandle(thread);
}

void Win32Platform::JoinThread(Handle thread) {
    if (thread == kInvalidHandle || thread == 0) return;
    HANDLE h = ToHandle(thread);
    // A thread cannot wait for itself; it only lets go of its handle.
    if (GetThreadId(h) != GetCurrentThreadId()) WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// --- notice box

#if defined(PLOVANT03_STATIC)
namespace {
// A program that links the library in may ask the notice question its own way (the command
// asks on the console); the DLL always shows the box.
std::atomic<Plovant03NoticeHandler> g_noticeHandler{nullptr};
std::atomic<void*> g_noticeContext{nullptr};
} // namespace

void SetNoticeHandler(Plovant03NoticeHandler handler, void* context) {
    g_noticeContext = handler ? context : nullptr;
    g_noticeHandler = handler;
}
#endif

int Win32Platform::MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) {
#if defined(PLOVANT03_STATIC)
    if (const Plovant03NoticeHandler handler = g_noticeHandler.load())
        return handler(g_noticeContext.load(), text ? text : L"", title ? title : L"", type);
#endif
    return ::MessageBoxW(nullptr, text ? text : L"", title ? title : L"", type);
}

} // namespace win32

Platform& Native() {
    return Lasting<win32::Win32Platform>();
}

} // namespace plat

#if defined(PLOVANT03_STATIC)
extern "C" PLOVANT03_API void Plovant03SetNoticeHandler(Plovant03NoticeHandler handler, void* context) {
    plat::win32::SetNoticeHandler(handler, context);
}
#endif
