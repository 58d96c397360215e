// The Linux backend: termios serial ports, hidraw HID devices, udev removal notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace posix {

// Win32 error codes the backend reports through LastError().
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorBadCommand = 22;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr uint32_t kErrorTimeout = 1460;

// Sets the calling thread's last error for a failure the backend decided itself (no system
// call failed); its native reason is the code in words.
void SetLastError(uint32_t code);
// Sets the last error from an errno value; lockFailure maps EAGAIN/EWOULDBLOCK/EBUSY to a
// sharing violation. The native reason is the errno and its text, after the call that failed
// and the name it concerned when they are given ("open /dev/ttyUSB0: No such file or
// directory").
void SetErrno(int err, bool lockFailure = false);
void SetErrnoOf(int err, const char* call, const std::string& name, bool lockFailure = false);
uint32_t MapErrno(int err, bool lockFailure = false);
// The native reason of the calling thread's last error.
NativeError LastNative();

// Wide text and file names to and from bytes: lossless for names in any encoding.
std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const std::string& text);

// Opens a regular file with these open(2) flags: the descriptor (blocking, close-on-exec), or
// -1 with the last error set. A directory, a FIFO or a device is refused with access denied,
// decided without blocking on the way (a FIFO would wait for its other end). Every open of a
// firmware or settings file goes through here.
int OpenRegularFile(const wchar_t* path, int flags);

// Milliseconds on the monotonic clock.
uint64_t MonotonicMs();

// Everything a handle can stand for. Handles are ids into a table, never reused, so a stale
// handle (one closed by another thread) fails with ERROR_INVALID_HANDLE instead of reaching a
// freed object or a reused descriptor. The descriptor closes when the last user lets go.
struct Object {
    virtual ~Object();
    int fd = -1;
};

class HandleTable {
  public:
    Handle Add(std::shared_ptr<Object> object);
    std::shared_ptr<Object> Get(Handle h);
    std::shared_ptr<Object> Remove(Handle h);
    // Every object open now, with its handle.
    std::vector<std::pair<Handle, std::shared_ptr<Object>>> Snapshot();

    template <typename T> std::shared_ptr<T> Find(Handle h) {
        auto object = std::dynamic_pointer_cast<T>(Get(h));
        if (!object) SetLastError(kErrorInvalidHandle);
        return object;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<Object>> objects_;
    Handle next_ = 0x100;
};

HandleTable& Handles();

// An exclusively open HID node, held so its descriptor stays open while it is polled.
// departed: a read or write on it failed as on a device that has left (EIO, a hang-up).
struct OpenHidNode {
    Handle handle;
    std::shared_ptr<Object> object;
    bool departed;
};
std::vector<OpenHidNode> OpenHidNodes();

// A removal watcher over the chosen sources: the udev group of the uevent netlink socket
// when udevGroup (a running udevd re-broadcasts there), the kernel's own group otherwise;
// inotify on /dev; and the hang-up of the open HID nodes. Null when neither netlink nor
// inotify can be set up.
std::unique_ptr<HidRemovalWatcher> MakeRemovalWatcher(bool udevGroup, MonitorStage* failed);
// Whether one uevent netlink message is the removal of a hidraw device: the kernel's
// "ACTION@DEVPATH" header and NUL-separated properties, or udevd's "libudev" header with its
// properties at an offset. Reads at most n bytes.
bool IsHidrawRemoval(const char* msg, size_t n);
// Whether udevd runs: it creates its control socket at start.
bool UdevdRunning();

// Speed helpers over termios2 (kept apart from <termios.h>, whose struct clashes).
// Sets any output and input speed in bits per second.
bool SetAnySpeed(int fd, uint32_t baud);
// The line's output speed in bits per second; 0 when it cannot be read.
uint32_t GetAnySpeed(int fd);

class PosixPlatform final : public Platform {
  public:
    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    LocalTime Now() override;
    std::string AscTime(const LocalTime& time) override;
    uint32_t ThreadId() override;
    uint32_t LastError() override;
    NativeError LastNativeError() override;

    void DebugOutput(const wchar_t* text) override;
    void DebugOutputA(const char* text) override;
    [[noreturn]] void FatalExit(int code) override;
    std::FILE* OpenConsole(const wchar_t* title, int bufferLines) override;
    bool CurrentDirectory(std::wstring* out) override;
    std::FILE* OpenFile(const wchar_t* path, const char* mode) override;
    std::FILE* OpenLogFile(const wchar_t* path) override;
    FileViewResult ViewFile(const wchar_t* path, uint64_t maxBytes, std::unique_ptr<FileView>* view) override;

    Handle SerialOpen(const wchar_t* name) override;
    bool SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) override;
    bool SerialSetupComm(Handle h, uint32_t inQueue, uint32_t outQueue) override;
    bool SerialSetState(Handle h, const FlashDcb& dcb) override;
    bool SerialGetState(Handle h, FlashDcb* dcb) override;
    bool SerialPurge(Handle h, uint32_t flags) override;
    bool SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override;
    bool SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) override;
    bool SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                        uint32_t maxWaitMs) override;
    bool SerialOutQueue(Handle h, uint32_t* outQueue) override;
    bool SerialFlush(Handle h) override;
    bool SerialSetCommMask(Handle h, uint32_t mask) override;
    bool SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) override;
    void SerialClose(Handle h) override;

    Handle HidOpen(const wchar_t* path, bool exclusive) override;
    bool HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) override;
    bool HidGetCaps(Handle h, HidCaps* caps) override;
    bool HidGetSerial(Handle h, std::wstring* serial) override;
    bool HidSetNumInputBuffers(Handle h, uint32_t count) override;
    WaitResult HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override;
    WaitResult HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                        uint32_t* written) override;
    bool HidSetFeature(Handle h, const void* buf, uint32_t len) override;
    bool HidPurge(Handle h, uint32_t flags) override;
    bool HidFlush(Handle h) override;
    void HidClose(Handle h) override;

    std::unique_ptr<HidRemovalWatcher> WatchHidRemovals(const wchar_t* className,
                                                        MonitorStage* failed) override;

    Handle StartThread(ThreadProc proc, void* arg) override;
    void JoinThread(Handle thread) override;

    int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) override;

  private:
    // maxWaitMs null: the port's own write time-outs.
    bool SerialWriteLimited(Handle h, const void* buf, uint32_t n, uint32_t* written,
                            const uint64_t* maxWaitMs);
};

} // namespace posix
} // namespace plat
