// The Windows backend: the Win32 calls themselves (comm API, hid.dll, a hidden window for
// device notifications). Handles are the system's own handle values.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Names of the platform interface that <windows.h> turns into macros.
#undef MessageBox
#undef RegisterClass
#undef UnregisterClass
#undef CreateWindow

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace plat {
namespace win32 {

inline HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
inline Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}

// A narrow mode ("rb", "w") as the wide mode of the C runtime's wide functions.
std::wstring WideMode(const char* mode);

// The name CreateFileW opens a serial port by: a bare COMn name (any letter case) gets the
// device prefix \\.\, without which COM10 and above are not found; any other name (already
// prefixed, a path) is passed on as it is.
std::wstring SerialDeviceName(const wchar_t* name);

class Win32Platform final : public Platform {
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
};

} // namespace win32
} // namespace plat
