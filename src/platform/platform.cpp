/*
 * Picks the platform that answers for the calling thread and supplies the defaults a backend may
 * inherit. A lookup takes the thread's own override first, then the process-wide pointer, and the
 * native backend when both are null. The defaults are a file view read through OpenFile into a
 * heap buffer, and a date text with fixed English names.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace plat {

namespace {
std::atomic<Platform*> g_current{nullptr};
thread_local Platform* t_current = nullptr;
} // namespace

Platform& Current() {
    if (t_current) return *t_current;
    // Pairs with the release store in SetCurrent: a thread that sees the pointer also sees the
    // platform object as it was when installed.
    Platform* p = g_current.load(std::memory_order_acquire);
    return p ? *p : Native();
}

void SetCurrentForThread(Platform* platform) {
    t_current = platform;
}

void SetCurrent(Platform* platform) {
    g_current.store(platform, std::memory_order_release);
}

void FatalFault(const char* message) {
    Platform& p = Current();
    p.DebugOutputA(message);
    p.FatalExit(1);
    std::abort(); // not reached: FatalExit ends the process
}

namespace {

class BufferView final : public FileView {
  public:
    // The data pointer is taken from the member, since the parameter is null after the move.
    BufferView(std::unique_ptr<uint8_t[]> bytes, size_t size) : m_bytes(std::move(bytes)) {
        m_pData = m_bytes.get();
        m_nSize = size;
    }

  private:
    std::unique_ptr<uint8_t[]> m_bytes;
};

struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};

} // namespace

FileViewResult Files::ViewFile(const wchar_t* path, uint64_t maxBytes, std::unique_ptr<FileView>* view) {
    std::unique_ptr<std::FILE, FileCloser> file(path ? OpenFile(path, "rb") : nullptr);
    if (!file) return FileViewResult::CannotOpen;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return FileViewResult::CannotRead;
    const long end = std::ftell(file.get());
    if (end < 0 || static_cast<unsigned long long>(end) > maxBytes) return FileViewResult::CannotRead;
    std::rewind(file.get());
    const size_t size = static_cast<size_t>(end);
    // An empty file still gets one byte, so a null pointer here means only that memory ran out,
    // and Data() is not null for size 0.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!bytes) return FileViewResult::CannotRead;
    if (size && std::fread(bytes.get(), 1, size, file.get()) != size) return FileViewResult::CannotRead;
    view->reset(new (std::nothrow) BufferView(std::move(bytes), size));
    return *view ? FileViewResult::Ok : FileViewResult::CannotRead;
}

std::string StandardAscTime(const LocalTime& t) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = t.weekday >= 0 && t.weekday < 7 ? kDays[t.weekday] : "???";
    const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
    char text[64];
    // The width of three includes the separating space: day 5 gives "Jan  5" and day 15 gives "Jan
    // 15".
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", day, month, t.day, t.hour, t.minute,
                  t.second, t.year);
    return text;
}

std::string Clock::AscTime(const LocalTime& time) {
    return StandardAscTime(time);
}

} // namespace plat
