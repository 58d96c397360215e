// Every operating-system service the library uses, behind one interface.
//
// Nothing above src/platform/ includes an OS header or calls an OS function. The logic is
// written against Win32 semantics (handles, a tick count, non-blocking serial reads, HID
// reports with time-outs); the posix, win32 and sim backends provide them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "plovant03/plovant03.h"

namespace plat {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// PurgeComm flags.
inline constexpr uint32_t kPurgeTxAbort = 0x01;
inline constexpr uint32_t kPurgeRxAbort = 0x02;
inline constexpr uint32_t kPurgeTxClear = 0x04;
inline constexpr uint32_t kPurgeRxClear = 0x08;
inline constexpr uint32_t kPurgeAll = 0x0F;

// SetCommMask events.
inline constexpr uint32_t kEvDsr = 0x10;

// Notice box types and answers.
inline constexpr uint32_t kMbOkCancel = 0x01;
inline constexpr uint32_t kMbIconExclamation = 0x30;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Outcome of a HID read or write wait.
enum class WaitResult { Signalled, Timeout, Failed };

// Top-level collection capabilities of a HID device (the fields the logic reads).
struct HidCaps {
    uint16_t Usage = 0;
    uint16_t UsagePage = 0;
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
    uint16_t FeatureReportByteLength = 0;
};

struct LocalTime {
    int year = 0, month = 0, day = 0, weekday = 0; // month 1-12, weekday 0 = Sunday
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Setup and teardown stages of the HID removal monitor, for its messages.
enum class MonitorStage {
    Ok,
    RegisterClass,
    ClassInstance,
    CreateWindow,
    RegisterNotification,
    UnregisterNotification,
    DestroyWindow,
    UnregisterClass
};

// Delivers HID removal notifications to the monitor thread that created it.
class HidRemovalWatcher {
  public:
    virtual ~HidRemovalWatcher() = default;
    // Waits at most timeoutMs for notifications; returns the number of completed removals
    // of any HID device seen (0 when none arrived).
    virtual int Pump(uint32_t timeoutMs) = 0;
    // Unregisters the notification, takes the window down and unregisters its class.
    // Returns Ok, or the stage that failed (error code through LastError()).
    // destroyedWindow is set when the window was destroyed.
    virtual MonitorStage Close(bool* destroyedWindow) = 0;
};

using ThreadProc = void (*)(void* arg);

// A read-only view of a whole file: a mapping, or a buffer the file was read into, valid until
// the view is destroyed. A mapping shows what another process writes to the file meanwhile, and
// on Linux a read of a page that such a process cut off faults (SIGBUS).
class FileView {
  public:
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    virtual ~FileView() = default;
    const uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_nSize; }

  protected:
    FileView() = default;
    const uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
};

enum class FileViewResult {
    Ok,
    CannotOpen, // no such file, no access, or not a regular file
    CannotRead  // its size cannot be told or exceeds the limit, no memory, or it cannot be read whole
};

class Platform {
  public:
    virtual ~Platform() = default;

    // --- time
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    virtual LocalTime Now() = 0;
    // The C runtime's asctime text of a local time ("Www Mmm dd hh:mm:ss yyyy\n"), as a host
    // on this platform reads it from its own asctime. This default is the C standard's layout
    // (the day of the month padded with a space).
    virtual std::string AscTime(const LocalTime& time);
    virtual uint32_t ThreadId() = 0;

    // --- last error of the calling thread (GetLastError semantics)
    virtual uint32_t LastError() = 0;

    // --- debugger output, console, current directory, files
    virtual void DebugOutput(const wchar_t* text) = 0;
    virtual void DebugOutputA(const char* text) = 0;
    // Breaks into a debugger if one is attached, then ends the process with the code.
    [[noreturn]] virtual void FatalExit(int code) = 0;
    // Allocates (or reuses) the process's console, titles it, sizes its buffer, and returns an
    // unbuffered text stream on its output; null when there is none.
    virtual std::FILE* OpenConsole(const wchar_t* title, int bufferLines) = 0;
    virtual bool CurrentDirectory(std::wstring* out) = 0;
    // fopen with a wide path; mode as for fopen.
    virtual std::FILE* OpenFile(const wchar_t* path, const char* mode) = 0;
    // Opens a log file for writing in text mode, truncating, readable but not writable by others.
    virtual std::FILE* OpenLogFile(const wchar_t* path) = 0;
    // The whole file, read-only, at most maxBytes. The native backends map it, so its bytes are
    // not copied; this default reads it through OpenFile into a buffer.
    virtual FileViewResult ViewFile(const wchar_t* path, uint64_t maxBytes, std::unique_ptr<FileView>* view);

    // --- serial ports (Win32 comm semantics)
    virtual Handle SerialOpen(const wchar_t* name) = 0;
    virtual bool SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) = 0;
    virtual bool SerialSetupComm(Handle h, uint32_t inQueue, uint32_t outQueue) = 0;
    virtual bool SerialSetState(Handle h, const FlashDcb& dcb) = 0;
    virtual bool SerialGetState(Handle h, FlashDcb* dcb) = 0;
    virtual bool SerialPurge(Handle h, uint32_t flags) = 0;
    // Returns at once with the bytes already received (possibly none). When none are there,
    // waits at most waitMs for the first one; waitMs 0 never waits. A poll that finds nothing
    // is where the sim clock advances.
    virtual bool SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) = 0;
    virtual bool SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) = 0;
    // A write that waits at most maxWaitMs for the line to take the bytes, whatever time-outs
    // the port has: true with *written below n when the time ran out. The default is for
    // platforms without a line that can stall.
    virtual bool SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                uint32_t maxWaitMs) {
        (void)maxWaitMs;
        return SerialWrite(h, buf, n, written);
    }
    // ClearCommError: bytes still queued for output.
    virtual bool SerialOutQueue(Handle h, uint32_t* outQueue) = 0;
    virtual bool SerialFlush(Handle h) = 0;
    virtual bool SerialSetCommMask(Handle h, uint32_t mask) = 0;
    // WaitCommEvent, bounded: false with LastError() set on failure, also when maxWaitMs passed.
    virtual bool SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) = 0;
    virtual void SerialClose(Handle h) = 0;

    // --- HID devices
    // exclusive false: the probing open (no access, shared); true: read/write, no sharing,
    // overlapped.
    virtual Handle HidOpen(const wchar_t* path, bool exclusive) = 0;
    virtual bool HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) = 0;
    virtual bool HidGetCaps(Handle h, HidCaps* caps) = 0;
    // The device's serial number string ("" for a device without one); false when the
    // platform cannot tell.
    virtual bool HidGetSerial(Handle h, std::wstring* serial) {
        (void)h;
        (void)serial;
        return false;
    }
    virtual bool HidSetNumInputBuffers(Handle h, uint32_t count) = 0;
    // Reads one input report of len bytes into buf, waiting at most timeoutMs. A timed-out
    // read is cancelled; buf is not written after the call returns.
    virtual WaitResult HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) = 0;
    // Writes one output report, waiting at most timeoutMs; *written receives the count.
    virtual WaitResult HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                uint32_t* written) = 0;
    virtual bool HidSetFeature(Handle h, const void* buf, uint32_t len) = 0;
    virtual bool HidPurge(Handle h, uint32_t flags) = 0;
    virtual bool HidFlush(Handle h) = 0;
    virtual void HidClose(Handle h) = 0;

    // --- HID removal notifications; the watcher belongs to the calling thread.
    // On failure returns null with *failed set to the stage and LastError() set.
    virtual std::unique_ptr<HidRemovalWatcher> WatchHidRemovals(const wchar_t* className,
                                                                MonitorStage* failed) = 0;

    // --- threads
    // Starts a thread running proc(arg); returns an opaque handle or kInvalidHandle.
    virtual Handle StartThread(ThreadProc proc, void* arg) = 0;
    // Waits for the thread to end and releases its handle.
    virtual void JoinThread(Handle thread) = 0;

    // --- the notice box: returns kIdOk, kIdCancel or another button id; 0 when there is no
    // way to ask (no handler installed on Linux): the caller then writes the text to the log at
    // level 0 and takes the answer as OK.
    virtual int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) = 0;
};

// The process-wide platform. Defaults to the native backend.
Platform& Current();
// Installs a platform (tests install the sim); null restores the native backend.
void SetCurrent(Platform* platform);
// The platform in force on the calling thread only, over SetCurrent's (null: none). Lets tests
// run several simulated worlds side by side, one per flashing thread; the threads a simulated
// world starts take that world. The library itself never sets it.
void SetCurrentForThread(Platform* platform);
// The native backend of this build (posix or win32).
Platform& Native();
// The C standard's asctime layout of a local time; "???" for a weekday or month out of range.
std::string StandardAscTime(const LocalTime& time);

} // namespace plat
