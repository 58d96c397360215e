// A simulated world for tests: a virtual clock, serial ports and HID devices backed by the
// device models, scripted notice boxes, captured debugger output.
//
// Clock: TickCount starts at startTick (default close below the 32-bit wrap, so wrap bugs
// surface). Sleep advances it at once. A serial or HID read that finds nothing advances it up
// to its wait, stopping early at the next event of its own device (a reply due, the device
// leaving or returning), so minutes of waiting pass in milliseconds, deterministically.
// Threads started through StartThread (the HID monitor) never advance the clock: their Sleep
// waits, for a short real time at most, for the clock to move.
//
// HID removals: when the clock passes a HID device leaving, every watcher gets a removal and
// the advancing call waits (real time, bounded by syncTimeoutMs) until each watcher's thread
// has pumped it and come back to Pump, or has ended, so the monitor has handled the removal
// (and closed the link) before the flash thread goes on. Do not hold a lock the monitor needs across a
// Sleep, HidRead, HidWrite or SerialRead of the sim, or that wait runs into its bound.
//
// Usage:
//   sim::SimPlatform sim;
//   sim::HidScanner dev(cfg);
//   sim.AttachHid(L"/dev/hidraw3", dev);
//   sim::ScopedPlatform use(sim);          // plat::Current() is the sim until scope end
//   ... FlashScanner ...
//   EXPECT_EQ(dev.Model().Images().at(0).bytes, image);
//
// Devices are owned by the test and must outlive the platform (or their detachment).
// Thread-safe: one lock guards the whole world.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/scanner_model.h"
#include "platform/platform.h"
#include "platform/virtual_clock.h"

namespace sim {

// Win32 error codes the sim reports.
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrBadCommand = 22; // I/O on a serial port whose device left
inline constexpr uint32_t kErrGenFailure = 31; // failure knobs
inline constexpr uint32_t kErrSharingViolation = 32;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrDeviceNotConnected = 1167; // I/O on a HID device that left
inline constexpr uint32_t kErrTimeout = 1460;

// A USB virtual COM port vanishes while its device is away (open fails with 2, I/O on an
// open handle fails with 22 once the bytes the device sent before leaving have been read);
// an RS-232 port stays, its device just falls silent. Bytes sent while no handle is open are
// lost, as are HID input reports while no exclusive handle is open.
enum class SerialKind { UsbVirtual, Rs232 };

struct SerialOptions {
    SerialKind kind = SerialKind::UsbVirtual;
    // Name after the i-th return (with faults.newNameAfterReboot); when missing, the trailing
    // number of the name is raised by the generation ("COM3" -> "COM4" -> "COM5").
    std::vector<std::wstring> namesAfterReboot;
    FlashDcb initialDcb{28, 9600, 0x1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    bool failOpen = false; // CreateFile fails with errorCode
    bool failSetTimeouts = false;
    bool failSetupComm = false;
    bool failSetState = false;
    bool failGetState = false;
    bool failSetCommMask = false;
    bool failWaitCommEvent = false;
    bool failWrites = false;
    uint32_t writeLimit = 0;             // accept at most this many bytes per write (0: all)
    std::deque<uint32_t> outQueueScript; // values of successive SerialOutQueue calls, then 0
    uint32_t errorCode = kErrGenFailure;
    std::string failReason; // the native reason of the knobs' failures ("": none)
};

// Serial calls as the port saw them, in order (reads and writes are not listed).
struct SerialCall {
    enum Kind { Open, SetTimeouts, SetupComm, SetState, GetState, Purge, SetCommMask, WaitCommEvent, Close };
    Kind kind = Open;
    uint32_t at = 0;
    plat::Handle handle = plat::kInvalidHandle;
    std::wstring name; // Open: the name used
    FlashDcb dcb{};    // SetState: the DCB given; Close: the port's DCB then
                       // (Close: ok false when the port had gone with its device)
    FlashCommTimeouts timeouts{};
    uint32_t a = 0, b = 0; // SetupComm queues, Purge flags, mask, events
    bool ok = true;
};

struct HidOptions {
    plat::HidCaps caps{2, 0xFF00, 64, 64, 64};
    uint16_t vendorId = 0x1A2B;
    uint16_t productId = 0x0C01;
    std::wstring serial;     // "" : the device has no serial number
    bool serialKnown = true; // false: the platform cannot read it
    // As SerialOptions::namesAfterReboot ("/dev/hidraw3" -> "/dev/hidraw4" ...).
    std::vector<std::wstring> pathsAfterReboot;
    bool heldByOtherProgram = false; // the exclusive open fails with 32
    bool failAttributes = false;
    bool failNumInputBuffers512 = false;
    bool failNumInputBuffers200 = false;
    bool writeTimeout = false;         // every write times out
    uint32_t defaultInputBuffers = 32; // reports queued per handle before the oldest drops
    std::string failReason;            // the native reason of heldByOtherProgram, failAttributes
};

struct HidCall {
    enum Kind { OpenProbe, OpenExclusive, SetNumInputBuffers, SetFeature, Purge, Close };
    Kind kind = OpenProbe;
    uint32_t at = 0;
    plat::Handle handle = plat::kInvalidHandle;
    std::wstring path;
    uint32_t a = 0;
    bool ok = true;
};

struct NoticeCall {
    std::wstring text, title;
    uint32_t type = 0;
    int answer = 0;
};

// Fault knobs of the removal watcher: the stage that fails (Ok: none).
struct WatcherFaults {
    plat::MonitorStage failOpen = plat::MonitorStage::Ok;  // RegisterClass .. RegisterNotification
    plat::MonitorStage failClose = plat::MonitorStage::Ok; // UnregisterNotification .. UnregisterClass
    uint32_t errorCode = 1400;
    std::string failReason; // their native reason ("": none)
};

class SimPlatform : public plat::Platform, private VirtualClock::Events {
    VirtualClock clock_;

  public:
    explicit SimPlatform(uint32_t startTick = 0xFFFF0000u);
    ~SimPlatform() override;

    // --- the world
    void AttachSerial(const std::wstring& name, SerialScanner& device, SerialOptions options = {});
    void AttachHid(const std::wstring& path, HidScanner& device, HidOptions options = {});
    // The name the device attached under `attachedName` answers to now; empty while it is away.
    std::wstring CurrentPortName(const std::wstring& attachedName);
    // Knobs of an attached port or device (changeable while running).
    SerialOptions& SerialOptionsOf(const std::wstring& attachedName);
    HidOptions& HidOptionsOf(const std::wstring& attachedName);
    std::vector<SerialCall> SerialHistory(const std::wstring& attachedName);
    std::vector<HidCall> HidHistory(const std::wstring& attachedName);
    // Open handles of the port/device (0 after a clean run).
    int OpenHandles(const std::wstring& attachedName);

    // --- clock
    void AdvanceClock(uint32_t ms) { clock_.Advance(ms); } // as Sleep, from the test
    uint32_t Elapsed() { return clock_.Elapsed(); }        // virtual ms since construction
    uint32_t StartTick() const { return clock_.StartTick(); }
    // Sets *flag to 1 once the clock reaches elapsedMs (Elapsed()), through At: a host's
    // cancel request from another thread, at a virtual time.
    void RaiseAt(uint32_t elapsedMs, volatile int32_t* flag);
    uint32_t& emptyPollStepMs = clock_.pollStepMs; // a read with wait 0 that finds nothing moves the clock
    // Runs action once, on the thread that moves the clock, when the virtual clock reaches
    // elapsedMs since construction (the clock stops there on its way). It runs without the
    // world's lock held, so it may call the host's operations (a cancel request); it must not
    // move the clock itself.
    void At(uint32_t elapsedMs, std::function<void()> action) { clock_.At(elapsedMs, std::move(action)); }
    uint32_t syncTimeoutMs = 2000; // real-time bound of the wait for the monitor

    // --- HID removal notifications
    void PostHidRemoval(); // some other HID device was unplugged
    WatcherFaults watcherFaults;
    bool failStartThread = false;
    int WatchersOpen();
    int ClassRegistrations(); // times a monitor window class was registered
    bool ClassRegistered(const std::wstring& className);

    // --- notice box, debugger output, console
    void QueueNoticeAnswer(int answer); // answers in order; then defaultNoticeAnswer
    int defaultNoticeAnswer = plat::kIdOk;
    std::vector<NoticeCall> Notices();
    std::vector<std::wstring> DebugLines();
    std::string ConsoleText();

    // --- plat::Platform
    uint32_t TickCount() override { return clock_.TickCount(); }
    void Sleep(uint32_t ms) override { clock_.Sleep(ms); }
    plat::LocalTime Now() override { return clock_.Now(); }
    uint32_t ThreadId() override { return clock_.ThreadId(); }
    uint32_t LastError() override;
    plat::NativeError LastNativeError() override;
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
    // A device that stops reading (Faults::stopReadingAfter) holds the write until its bound.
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
    struct SerialPort;
    struct SerialHandle;
    struct HidDevice;
    struct HidHandle;
    struct Watcher;
    struct ThreadRec;
    class WatcherProxy;
    friend class WatcherProxy;

    using Lock = VirtualClock::Lock;

    // VirtualClock::Events: the devices move with the clock (waiting for the monitor may
    // release the lock).
    void CatchUp(Lock& lk) override;
    std::optional<uint32_t> NextEvent() override;
    void ProcessDevices(Lock& lk);
    std::optional<uint32_t> NextDeviceEvent();
    void NotifyRemoval(Lock& lk);
    std::wstring NameOf(const std::wstring& base, const std::vector<std::wstring>& names,
                        uint32_t generation) const;
    bool SerialPresent(SerialPort& p);
    SerialHandle* FindSerial(plat::Handle h);
    HidHandle* FindHid(plat::Handle h);
    bool SerialUsable(SerialHandle* sh); // sets the error when not
    bool SerialWriteBounded(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                            std::optional<uint32_t> maxWaitMs);
    bool HidUsable(HidHandle* hh); // sets the error when not
    plat::Handle NewHandle();

    // The world's lock is the clock's, and the clock's signal tells of the world's changes too.
    std::mutex& mu_ = clock_.Mutex();
    std::condition_variable& cv_ = clock_.Moved();
    plat::Handle nextHandle_ = 0x100;

    std::vector<std::unique_ptr<SerialPort>> serial_;
    std::vector<std::unique_ptr<HidDevice>> hid_;
    std::map<plat::Handle, std::unique_ptr<SerialHandle>> serialHandles_;
    std::map<plat::Handle, std::unique_ptr<HidHandle>> hidHandles_;
    std::vector<Watcher*> watchers_;
    std::set<std::wstring> classes_;
    int classRegistrations_ = 0;
    std::map<plat::Handle, std::pair<std::unique_ptr<std::thread>, std::shared_ptr<ThreadRec>>> threads_;

    std::deque<int> noticeAnswers_;
    std::vector<NoticeCall> notices_;
    std::vector<std::wstring> debug_;
    std::FILE* console_ = nullptr;
};

// Installs a platform as plat::Current() for the scope.
class ScopedPlatform {
  public:
    explicit ScopedPlatform(plat::Platform& platform) { plat::SetCurrent(&platform); }
    ~ScopedPlatform() { plat::SetCurrent(nullptr); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

} // namespace sim
