// A test platform whose serial port and HID device play scripted bytes on a virtual clock and
// record what the host sends. For the framing, identification and gate tests, where the exact
// bytes and their timing matter more than a device's behaviour.
//
// Clock: a virtual clock whose TickCount starts close below the 32-bit wrap. Sleep advances it
// at once; a read that finds nothing advances it to the next scripted byte or by its wait,
// whichever is sooner (a read with wait 0 by pollStepMs). Bytes become readable at their
// scheduled time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual_clock.h"
#include "plovant03/plovant03.h"
#include "support/logged_tool.h"

struct CFlashContext;

namespace testsupport {

class ScriptedSerialPlatform : public plat::Platform {
    sim::VirtualClock m_clock;

  public:
    explicit ScriptedSerialPlatform(uint32_t startTick = 0xFFFFF000u);

    // --- clock
    sim::VirtualClock& Clock() { return m_clock; }
    uint32_t Elapsed() const { return m_clock.Elapsed(); } // virtual ms since construction
    uint32_t& pollStepMs = m_clock.pollStepMs;
    uint32_t readCostMs = 0; // a serial read that returns bytes moves the clock this much

    // --- serial peer. Times are virtual ms since construction.
    void Feed(uint32_t atMs, const std::string& bytes);
    // Each time the host writes exactly `onWrite` (empty: any write), the next unused rule for
    // it makes `bytes` readable delayMs later. Rules are used once, in the order given.
    void Reply(const std::string& onWrite, const std::string& bytes, uint32_t delayMs = 0);
    // An endless source of one byte value from fromMs on: one byte every everyMs (0: as fast
    // as the host reads).
    void Stream(uint8_t byte, uint32_t fromMs, uint32_t everyMs);
    std::vector<std::string> writes; // every serial write, in order
    std::string Written() const;     // all serial writes joined
    uint64_t bytesTaken = 0;         // bytes the host has read
    size_t Pending() const;          // scripted bytes not yet read (due or future)

    // Failure knobs and the record of the serial calls ("open", "timeouts", "setup", "state",
    // "getstate", "purge", "close", "sleep:N") in order.
    bool failOpen = false, failTimeouts = false, failSetup = false, failSetState = false,
         failGetState = false, failWrites = false;
    uint32_t errorCode = 31;
    uint32_t writeLimit = 0; // accept at most this many bytes per write (0: all)
    int failWriteAt = -1;    // the write (serial or HID, counted from 0) that fails
    // From this virtual time on, a serial read that finds no byte due fails (error 22), as on
    // a port gone with its device.
    uint32_t readsFailFromMs = UINT32_MAX;
    int writeCount = 0;
    std::vector<std::string> calls;
    FlashDcb lastDcb{};
    FlashCommTimeouts lastTimeouts{};
    uint32_t inQueue = 0, outQueue = 0;
    int openHandles = 0;

    // --- HID peer: input reports carry up to 59 data bytes each.
    void FeedReport(uint32_t atMs, const std::string& data);
    // As Reply, on output reports: the command bytes (count - 2 bytes from offset 2) are
    // compared; the reply goes out as reports of up to 59 bytes, one every gapMs.
    void ReplyReports(const std::string& onCommand, const std::string& bytes, uint32_t delayMs = 0,
                      uint32_t gapMs = 0);
    // Sends `data` as one report whose count byte is `count` (which may lie).
    void FeedRawReport(uint32_t atMs, uint8_t count, const std::string& data);
    plat::HidCaps hidCaps{2, 0xFF00, 64, 64, 64};
    std::vector<std::string> hidReports; // every output report, whole
    std::vector<uint32_t> hidWriteLengths;
    std::vector<std::string> hidCommands; // the command bytes of each output report
    int hidOpenHandles = 0;
    int hidReportsPending() const;

    // --- notice box
    std::deque<int> noticeAnswers; // in order; then defaultNoticeAnswer
    int defaultNoticeAnswer = plat::kIdOk;
    std::vector<std::wstring> noticeTexts, noticeTitles;
    std::vector<uint32_t> noticeTypes;

    // --- plat::Platform
    uint32_t TickCount() override { return m_clock.TickCount(); }
    void Sleep(uint32_t ms) override;
    plat::LocalTime Now() override { return m_clock.Now(); }
    uint32_t ThreadId() override { return m_clock.ThreadId(); }
    uint32_t LastError() override { return m_lastError; }
    void DebugOutput(const wchar_t*) override {}
    void DebugOutputA(const char*) override {}
    [[noreturn]] void FatalExit(int code) override;
    std::FILE* OpenConsole(const wchar_t*, int) override { return nullptr; }
    bool CurrentDirectory(std::wstring* out) override;
    std::FILE* OpenFile(const wchar_t* path, const char* mode) override;
    std::FILE* OpenLogFile(const wchar_t* path) override;

    plat::Handle SerialOpen(const wchar_t* name) override;
    bool SerialSetTimeouts(plat::Handle h, const FlashCommTimeouts& t) override;
    bool SerialSetupComm(plat::Handle h, uint32_t in, uint32_t out) override;
    bool SerialSetState(plat::Handle h, const FlashDcb& dcb) override;
    bool SerialGetState(plat::Handle h, FlashDcb* dcb) override;
    bool SerialPurge(plat::Handle h, uint32_t flags) override;
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override;
    bool SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) override;
    bool SerialOutQueue(plat::Handle, uint32_t* out) override;
    bool SerialFlush(plat::Handle) override { return true; }
    bool SerialSetCommMask(plat::Handle, uint32_t) override { return true; }
    bool SerialWaitCommEvent(plat::Handle, uint32_t* events, uint32_t maxWaitMs) override;
    void SerialClose(plat::Handle h) override;

    plat::Handle HidOpen(const wchar_t* path, bool exclusive) override;
    bool HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) override;
    bool HidGetCaps(plat::Handle h, plat::HidCaps* caps) override;
    bool HidSetNumInputBuffers(plat::Handle, uint32_t) override { return true; }
    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override;
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override;
    bool HidSetFeature(plat::Handle, const void*, uint32_t) override { return true; }
    bool HidPurge(plat::Handle, uint32_t) override { return true; }
    bool HidFlush(plat::Handle) override { return true; }
    void HidClose(plat::Handle h) override;

    std::unique_ptr<plat::HidRemovalWatcher> WatchHidRemovals(const wchar_t*,
                                                              plat::MonitorStage* failed) override;
    plat::Handle StartThread(plat::ThreadProc, void*) override { return plat::kInvalidHandle; }
    void JoinThread(plat::Handle) override {}
    int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) override;

    static constexpr plat::Handle kSerialHandle = 0x51;
    static constexpr plat::Handle kHidHandle = 0x52;

  private:
    struct Chunk {
        uint32_t at;
        std::string bytes;
    };
    struct Rule {
        std::string match;
        std::string bytes;
        uint32_t delay;
        uint32_t gap;
        bool hid;
        bool used;
    };
    struct Report {
        uint32_t at;
        std::string bytes; // the whole input report
    };
    void Schedule(uint32_t at, const std::string& bytes);
    void ScheduleReports(uint32_t at, const std::string& bytes, uint32_t gap);
    // Time of the next serial byte; false when none is scripted.
    bool NextSerialTime(uint32_t* at) const;
    bool TakeSerialByte(uint8_t* b);
    void FireRules(const std::string& written, bool hid);

    uint32_t m_lastError = 0;
    std::deque<Chunk> m_chunks; // sorted by time
    std::vector<Rule> m_rules;
    bool m_streaming = false;
    uint8_t m_streamByte = 0;
    uint32_t m_streamNext = 0, m_streamEvery = 0;
    std::deque<Report> m_reports; // sorted by time
    bool m_serialOpen = false;
    bool m_hidOpen = false;
};

// Installs a platform as plat::Current() for the scope.
class ScopedCurrentPlatform {
  public:
    explicit ScopedCurrentPlatform(plat::Platform& platform) { plat::SetCurrent(&platform); }
    ~ScopedCurrentPlatform() { plat::SetCurrent(nullptr); }
    ScopedCurrentPlatform(const ScopedCurrentPlatform&) = delete;
    ScopedCurrentPlatform& operator=(const ScopedCurrentPlatform&) = delete;
};

// A CFlashTool whose log goes to a file at the "all levels" selector, and its context.
// The file name of logName names the log's temporary directory.
class ToolWithLog {
  public:
    explicit ToolWithLog(const std::string& logName);
    ~ToolWithLog();
    ToolWithLog(const ToolWithLog&) = delete;
    ToolWithLog& operator=(const ToolWithLog&) = delete;

  private:
    LoggedTool m_logged;

  public:
    CFlashTool* tool = nullptr;
    CFlashContext* ctx = nullptr;
    std::string logPath;
    // Everything logged so far.
    std::string LogText() const;
    // Opens the serial link on the scripted port with the flash-time settings.
    bool OpenSerial();
    // Opens the HID link on the scripted device.
    bool OpenHid();
};

// Occurrences of a text in another.
size_t CountOf(const std::string& text, const std::string& what);

// Bytes from a list of values, for scripts with control characters.
std::string Bytes(std::initializer_list<int> values);
// A QORB packet: SYN FE, the little-endian length, CR, then the payload.
std::string QorbPacket(const std::string& payload);
std::string QorbHeader(uint32_t length);
// Reads a whole text file ("" when it cannot be read).
std::string ReadTextFile(const std::string& path);

} // namespace testsupport
