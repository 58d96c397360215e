/*
 * Answers platform calls from values a test has set, and otherwise passes them to the native
 * backend with arguments and results unchanged. Setters and readers share one mutex with the
 * overridable calls, so a test may change or inspect state while other threads use the platform.
 * An overridable call checks its flag in a short locked block and goes to the native backend only
 * after the lock is released. Serial, HID, file, thread and message box calls have no override, so
 * they act on the real system.
 */
#include "support/forwarding_platform.h"
#include <cstdlib>

namespace testsupport {

using plat::Handle;

// Binds to the native backend itself, not to the currently installed platform, which may be this
// very object and would make each forwarded call come back here.
ForwardingPlatform::ForwardingPlatform() : native_(plat::Native()) {}

// Flag and value change under one lock, so a reader can't see the flag set with an old time. A
// later call replaces the time; nothing switches back to the native clock.
void ForwardingPlatform::FixNow(const plat::LocalTime& time) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixNow_ = true;
    now_ = time;
}

// The id is reported to whichever thread asks, so log lines from different threads carry the same
// id.
void ForwardingPlatform::FixThreadId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixThreadId_ = true;
    threadId_ = id;
}

void ForwardingPlatform::FailCurrentDirectory(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failCwd_ = fail;
}

// The flag is kept apart from the pointer, so passing null is meaningful: OpenConsole then returns
// null without trying the native console.
void ForwardingPlatform::SetConsole(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    fakeConsole_ = true;
    console_ = stream;
}

void ForwardingPlatform::EchoDebugOutputA(bool echo) {
    std::lock_guard<std::mutex> lock(mutex_);
    echoA_ = echo;
}

// Returns a copy made under the lock, so the caller can walk it while other threads still append.
// Nothing clears the record, so it covers the whole life of the object.
std::vector<std::wstring> ForwardingPlatform::DebugLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
}

std::vector<std::string> ForwardingPlatform::DebugLinesA() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debugA_;
}

int ForwardingPlatform::ConsoleOpens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return consoleOpens_;
}

// Ticks and Sleep stay native even when FixNow has frozen the clock, so timeouts measured in ticks
// still run out.
uint32_t ForwardingPlatform::TickCount() {
    return native_.TickCount();
}
void ForwardingPlatform::Sleep(uint32_t ms) {
    native_.Sleep(ms);
}

plat::LocalTime ForwardingPlatform::Now() {
    {
        // The inner block ends the lock before the native call below; the fixed time is copied out
        // while still locked.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fixNow_) return now_;
    }
    return native_.Now();
}

uint32_t ForwardingPlatform::ThreadId() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fixThreadId_) return threadId_;
    }
    return native_.ThreadId();
}

// A failure forced by this class sets no error code, so after one this still reports whatever the
// native backend holds.
uint32_t ForwardingPlatform::LastError() {
    return native_.LastError();
}

void ForwardingPlatform::DebugOutput(const wchar_t* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded only, not passed on to the native debugger output. Null is stored as an empty
    // string, because building a wstring from null is undefined, and the call still counts as one
    // entry.
    debug_.push_back(text ? text : L"");
}

void ForwardingPlatform::DebugOutputA(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    debugA_.push_back(text ? text : "");
    // Echoing under the lock keeps the stderr order equal to the recorded order. A null text is
    // recorded as empty but not echoed.
    if (echoA_ && text) {
        std::fputs(text, stderr);
        // Flushed at once so the text is out even if the process dies right after this call.
        std::fflush(stderr);
    }
}

// Declared [[noreturn]], so control must not run off the end of the body; _Exit closes that path
// without running atexit handlers or static destructors.
void ForwardingPlatform::FatalExit(int code) {
    native_.FatalExit(code);
    std::_Exit(code); // not reached: the native backend ends the process
}

std::FILE* ForwardingPlatform::OpenConsole(const wchar_t* title, int bufferLines) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the fake is looked at, so faked, native and failed opens all add one.
        ++consoleOpens_;
        if (fakeConsole_) return console_;
    }
    return native_.OpenConsole(title, bufferLines);
}

bool ForwardingPlatform::CurrentDirectory(std::wstring* out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A forced failure returns before anything is written, leaving *out as the caller had it.
        if (failCwd_) return false;
    }
    return native_.CurrentDirectory(out);
}

std::FILE* ForwardingPlatform::OpenFile(const wchar_t* path, const char* mode) {
    return native_.OpenFile(path, mode);
}
std::FILE* ForwardingPlatform::OpenLogFile(const wchar_t* path) {
    return native_.OpenLogFile(path);
}

// The handle is the native backend's own, not wrapped, so the other serial calls can hand it
// straight back.
Handle ForwardingPlatform::SerialOpen(const wchar_t* name) {
    return native_.SerialOpen(name);
}
bool ForwardingPlatform::SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) {
    return native_.SerialSetTimeouts(h, t);
}
bool ForwardingPlatform::SerialSetupComm(Handle h, uint32_t inQueue, uint32_t outQueue) {
    return native_.SerialSetupComm(h, inQueue, outQueue);
}
bool ForwardingPlatform::SerialSetState(Handle h, const FlashDcb& dcb) {
    return native_.SerialSetState(h, dcb);
}
bool ForwardingPlatform::SerialGetState(Handle h, FlashDcb* dcb) {
    return native_.SerialGetState(h, dcb);
}
bool ForwardingPlatform::SerialPurge(Handle h, uint32_t flags) {
    return native_.SerialPurge(h, flags);
}
bool ForwardingPlatform::SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    return native_.SerialRead(h, buf, n, got, waitMs);
}
bool ForwardingPlatform::SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) {
    return native_.SerialWrite(h, buf, n, written);
}
bool ForwardingPlatform::SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                        uint32_t maxWaitMs) {
    return native_.SerialWriteFor(h, buf, n, written, maxWaitMs);
}
bool ForwardingPlatform::SerialOutQueue(Handle h, uint32_t* outQueue) {
    return native_.SerialOutQueue(h, outQueue);
}
bool ForwardingPlatform::SerialFlush(Handle h) {
    return native_.SerialFlush(h);
}
bool ForwardingPlatform::SerialSetCommMask(Handle h, uint32_t mask) {
    return native_.SerialSetCommMask(h, mask);
}
bool ForwardingPlatform::SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) {
    return native_.SerialWaitCommEvent(h, events, maxWaitMs);
}
void ForwardingPlatform::SerialClose(Handle h) {
    native_.SerialClose(h);
}

Handle ForwardingPlatform::HidOpen(const wchar_t* path, bool exclusive) {
    return native_.HidOpen(path, exclusive);
}
bool ForwardingPlatform::HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) {
    return native_.HidGetAttributes(h, vendorId, productId);
}
bool ForwardingPlatform::HidGetCaps(Handle h, plat::HidCaps* caps) {
    return native_.HidGetCaps(h, caps);
}
bool ForwardingPlatform::HidGetSerial(Handle h, std::wstring* serial) {
    return native_.HidGetSerial(h, serial);
}
bool ForwardingPlatform::HidSetNumInputBuffers(Handle h, uint32_t count) {
    return native_.HidSetNumInputBuffers(h, count);
}
plat::WaitResult ForwardingPlatform::HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    return native_.HidRead(h, buf, len, timeoutMs);
}
plat::WaitResult ForwardingPlatform::HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                              uint32_t* written) {
    return native_.HidWrite(h, buf, len, timeoutMs, written);
}
bool ForwardingPlatform::HidSetFeature(Handle h, const void* buf, uint32_t len) {
    return native_.HidSetFeature(h, buf, len);
}
bool ForwardingPlatform::HidPurge(Handle h, uint32_t flags) {
    return native_.HidPurge(h, flags);
}
bool ForwardingPlatform::HidFlush(Handle h) {
    return native_.HidFlush(h);
}
void ForwardingPlatform::HidClose(Handle h) {
    native_.HidClose(h);
}

// Ownership of the watcher passes straight to the caller; this object keeps no pointer to it.
std::unique_ptr<plat::HidRemovalWatcher> ForwardingPlatform::WatchHidRemovals(const wchar_t* className,
                                                                              plat::MonitorStage* failed) {
    return native_.WatchHidRemovals(className, failed);
}

// The new thread may call back into this platform while the test thread is using it, which is why
// the recorded state is locked.
Handle ForwardingPlatform::StartThread(plat::ThreadProc proc, void* arg) {
    return native_.StartThread(proc, arg);
}
void ForwardingPlatform::JoinThread(Handle thread) {
    native_.JoinThread(thread);
}

int ForwardingPlatform::MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) {
    return native_.MessageBox(text, title, type);
}

} // namespace testsupport
