// A platform that forwards every call to the native backend, except what a test fixes:
// the clock, the thread id, the current directory, the console, and the debugger output,
// which it records.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

// Meant to be installed as the current platform, usually through ScopedPlatform, and to outlive
// the code that uses it. With no setter called it behaves like the native backend, except that
// debugger output is recorded instead of sent on. Each override is a flag with its value, and the
// flag alone decides.
class ForwardingPlatform : public plat::Platform {
  public:
    ForwardingPlatform();

    void FixNow(const plat::LocalTime& time);
    void FixThreadId(uint32_t id);
    // Takes a bool so that a test can make the directory lookup fail and later let it work again.
    void FailCurrentDirectory(bool fail);
    // OpenConsole returns this stream instead of opening a console.
    void SetConsole(std::FILE* stream);
    // Also writes DebugOutputA text to stderr (for death tests, whose memory is gone).
    void EchoDebugOutputA(bool echo);

    // Wide and narrow output are recorded in separate lists, so the order between a DebugOutput
    // and a DebugOutputA call is not kept.
    std::vector<std::wstring> DebugLines();
    std::vector<std::string> DebugLinesA();
    int ConsoleOpens();

    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    plat::LocalTime Now() override;
    // Formats the time it is given, so a fixed clock affects it only through the value the caller
    // got from Now.
    std::string AscTime(const plat::LocalTime& time) override { return native_.AscTime(time); }
    uint32_t ThreadId() override;
    uint32_t LastError() override;
    void DebugOutput(const wchar_t* text) override;
    void DebugOutputA(const char* text) override;
    [[noreturn]] void FatalExit(int code) override;
    std::FILE* OpenConsole(const wchar_t* title, int bufferLines) override;
    bool CurrentDirectory(std::wstring* out) override;
    std::FILE* OpenFile(const wchar_t* path, const char* mode) override;
    std::FILE* OpenLogFile(const wchar_t* path) override;
    plat::Handle SerialOpen(const wchar_t* name) override;
    bool SerialSetTimeouts(plat::Handle h, const FlashCommTimeouts& t) override;
    bool SerialSetupComm(plat::Handle h, uint32_t inQueue, uint32_t outQueue) override;
    bool SerialSetState(plat::Handle h, const FlashDcb& dcb) override;
    bool SerialGetState(plat::Handle h, FlashDcb* dcb) override;
    bool SerialPurge(plat::Handle h, uint32_t flags) override;
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override;
    bool SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) override;
    bool SerialWriteFor(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                        uint32_t maxWaitMs) override;
    bool SerialOutQueue(plat::Handle h, uint32_t* outQueue) override;
    bool SerialFlush(plat::Handle h) override;
    bool SerialSetCommMask(plat::Handle h, uint32_t mask) override;
    bool SerialWaitCommEvent(plat::Handle h, uint32_t* events, uint32_t maxWaitMs) override;
    void SerialClose(plat::Handle h) override;
    plat::Handle HidOpen(const wchar_t* path, bool exclusive) override;
    bool HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) override;
    bool HidGetCaps(plat::Handle h, plat::HidCaps* caps) override;
    bool HidGetSerial(plat::Handle h, std::wstring* serial) override;
    bool HidSetNumInputBuffers(plat::Handle h, uint32_t count) override;
    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override;
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override;
    bool HidSetFeature(plat::Handle h, const void* buf, uint32_t len) override;
    bool HidPurge(plat::Handle h, uint32_t flags) override;
    bool HidFlush(plat::Handle h) override;
    void HidClose(plat::Handle h) override;
    std::unique_ptr<plat::HidRemovalWatcher> WatchHidRemovals(const wchar_t* className,
                                                              plat::MonitorStage* failed) override;
    plat::Handle StartThread(plat::ThreadProc proc, void* arg) override;
    void JoinThread(plat::Handle thread) override;
    int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) override;

  private:
    // Set once in the constructor and not changed after, so it is used without the lock.
    plat::Platform& native_;
    // Guards all the fields below. It is not recursive, so no method may call another locking
    // method of this class while holding it.
    std::mutex mutex_;
    bool fixNow_ = false;
    // Has no meaning until fixNow_ is true; Now reads it only then.
    plat::LocalTime now_;
    bool fixThreadId_ = false;
    // Zero is a valid fixed id, since fixThreadId_ and not the value tells whether to use it.
    uint32_t threadId_ = 0;
    bool failCwd_ = false;
    bool fakeConsole_ = false;
    // Borrowed from the test: this class does not close it, so the stream must stay open while
    // code may still write to it.
    std::FILE* console_ = nullptr;
    int consoleOpens_ = 0;
    bool echoA_ = false;
    std::vector<std::wstring> debug_;
    std::vector<std::string> debugA_;
};

// Installs a platform for the life of the object.
class ScopedPlatform {
  public:
    // Does not take ownership. Declare the platform before this object, so that it is destroyed
    // after being uninstalled.
    explicit ScopedPlatform(plat::Platform* platform) { plat::SetCurrent(platform); }
    // Installs null, not the platform that was current before. With two of these nested, the end
    // of the inner one also uninstalls the outer one's platform.
    ~ScopedPlatform() { plat::SetCurrent(nullptr); }
    // Copying is barred because the copy's destructor would uninstall the platform while the
    // original is still in scope.
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

} // namespace testsupport
