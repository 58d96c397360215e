// A platform for the fuzz targets: a virtual clock and a device whose serial bytes and HID
// input reports come from the fuzz input. Everything else is a quiet stub.
//
// Script format (what a target hands to LoadSerialScript / LoadHidScript):
//   serial chunk: A L byte*L
//   HID report:   A C L byte*L      (report: id 0x01, count C, three zeros, the L bytes, zero fill)
// A: bit 7 set: released (A & 0x7F) * 10 ms after the host's next write not yet used by an
// earlier chunk; clear: (A & 0x7F) * 10 ms after the previous chunk's release. A truncated
// last chunk keeps the bytes that are there.
//
// Clock: a virtual clock whose TickCount starts close below the 32-bit wrap. Sleep advances it
// at once; a read that finds nothing advances it to the next byte or report due, or by its wait
// (a serial read with wait 0 by the clock's poll step, one millisecond), whichever is sooner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual_clock.h"

struct CFlashContext;

namespace fuzzsupport {

class FuzzPlatform : public plat::Platform {
  public:
    explicit FuzzPlatform(uint32_t startTick = 0xFFFFF000u);

    // Returns the number of input bytes used.
    size_t LoadSerialScript(const uint8_t* data, size_t size);
    size_t LoadHidScript(const uint8_t* data, size_t size);
    void AddSerialChunk(bool afterWrite, uint32_t delayMs, std::vector<uint8_t> bytes);
    void AddHidReport(bool afterWrite, uint32_t delayMs, std::vector<uint8_t> report);

    uint32_t Elapsed() const { return m_clock.Elapsed(); } // virtual ms since construction

    // Knobs.
    plat::HidCaps caps{2, 0xFF00, 64, 64, 64};
    int64_t failSerialReadsAfter = -1; // serial reads fail once this many bytes were served
    int64_t failHidReadsAfter = -1;    // HID reads fail once this many reports were served
    int noticeAnswer = plat::kIdOk;

    // What the host did.
    std::vector<uint8_t> serialWritten;
    uint32_t serialWrites = 0;
    uint32_t hidWrites = 0;
    uint64_t serialServed = 0;
    uint64_t hidServed = 0;
    uint64_t serialServedAtWrite = 0; // serialServed when the host last wrote
    // The bytes the host holds read ahead for its next reads (a target that wants them counted
    // sets the query), and that count when the host last wrote.
    std::function<uint32_t()> serialHeld;
    uint32_t serialHeldAtWrite = 0;
    // The input reports the host has read since its last HID write.
    std::vector<std::vector<uint8_t>> hidReadSinceWrite;
    int openSerial = 0;
    int openHid = 0;
    uint32_t serialCloses = 0;
    FlashDcb dcbAtClose{};             // the line settings of the serial port when it was last closed
    std::vector<FlashDcb> dcbsAtClose; // ... at each close of a port whose line had been set
    // The serial bytes still scripted, due or not (for the oracles of the targets).
    size_t SerialPending() const;
    size_t HidPending() const { return m_hid.reports.size() + m_hid.pending.size(); }

    // --- plat::Platform
    uint32_t TickCount() override { return m_clock.TickCount(); }
    void Sleep(uint32_t ms) override { m_clock.Sleep(ms); }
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
    bool SerialSetTimeouts(plat::Handle h, const FlashCommTimeouts&) override { return h == kSerial; }
    bool SerialSetupComm(plat::Handle h, uint32_t, uint32_t) override { return h == kSerial; }
    bool SerialSetState(plat::Handle h, const FlashDcb& dcb) override;
    bool SerialGetState(plat::Handle h, FlashDcb* dcb) override;
    bool SerialPurge(plat::Handle h, uint32_t flags) override;
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override;
    bool SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) override;
    bool SerialOutQueue(plat::Handle, uint32_t* out) override;
    bool SerialFlush(plat::Handle h) override { return h == kSerial; }
    bool SerialSetCommMask(plat::Handle h, uint32_t) override { return h == kSerial; }
    bool SerialWaitCommEvent(plat::Handle h, uint32_t* events, uint32_t maxWaitMs) override;
    void SerialClose(plat::Handle h) override;

    plat::Handle HidOpen(const wchar_t* path, bool exclusive) override;
    bool HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) override;
    bool HidGetCaps(plat::Handle h, plat::HidCaps* out) override;
    bool HidSetNumInputBuffers(plat::Handle h, uint32_t) override { return h == kHid; }
    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override;
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override;
    bool HidSetFeature(plat::Handle h, const void*, uint32_t) override { return h == kHid; }
    bool HidPurge(plat::Handle h, uint32_t) override { return h == kHid; }
    bool HidFlush(plat::Handle h) override { return h == kHid; }
    void HidClose(plat::Handle h) override;

    std::unique_ptr<plat::HidRemovalWatcher> WatchHidRemovals(const wchar_t*,
                                                              plat::MonitorStage* failed) override;
    plat::Handle StartThread(plat::ThreadProc, void*) override { return plat::kInvalidHandle; }
    void JoinThread(plat::Handle) override {}
    int MessageBox(const wchar_t*, const wchar_t*, uint32_t) override { return noticeAnswer; }

    static constexpr plat::Handle kSerial = 0x51;
    static constexpr plat::Handle kHid = 0x52;
    static constexpr plat::Handle kHidProbe = 0x53;

  private:
    struct Chunk {
        bool afterWrite;
        uint32_t delay;
        std::vector<uint8_t> bytes;
    };
    struct Report {
        uint32_t at;
        std::vector<uint8_t> bytes;
    };
    // One direction of the device: chunks waiting for their release, then the released serial
    // bytes or HID reports with the time each is due.
    struct Stream {
        std::deque<Chunk> pending;
        std::deque<std::pair<uint32_t, uint8_t>> bytes;
        std::deque<Report> reports;
        std::vector<uint32_t> writeTimes;
        size_t writesUsed = 0;
        uint32_t lastRelease = 0;
        bool Empty() const { return bytes.empty() && reports.empty(); }
        uint32_t NextAt() const { return bytes.empty() ? reports.front().at : bytes.front().first; }
        uint32_t LastAt() const { return bytes.empty() ? reports.back().at : bytes.back().first; }
    };
    void Release(Stream& s);
    bool Due(const Stream& s);
    // Moves the clock to the next item of s when that is due within waitMs, else by waitMs.
    void AdvanceFor(const Stream& s, uint32_t waitMs);

    sim::VirtualClock m_clock;
    uint32_t m_lastError = 0;
    Stream m_serial;
    Stream m_hid;
    FlashDcb m_dcb{};
};

// Every byte a serial script sends, in the order the device sends them.
std::vector<uint8_t> SerialScriptBytes(const uint8_t* data, size_t size);

// A CFlashTool and its context for one input; the log, when asked for, renders every level
// into /dev/null so the formatting of what the device sent is exercised too.
class FuzzTool {
  public:
    explicit FuzzTool(bool logged);
    ~FuzzTool();
    FuzzTool(const FuzzTool&) = delete;
    FuzzTool& operator=(const FuzzTool&) = delete;
    CFlashTool* tool = nullptr;
    CFlashContext* ctx = nullptr;
};

// Installs a platform as plat::Current() for the scope.
class ScopedPlatform {
  public:
    explicit ScopedPlatform(plat::Platform& platform) { plat::SetCurrent(&platform); }
    ~ScopedPlatform() { plat::SetCurrent(nullptr); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

// Stops the process so libFuzzer records the input (a property of the code under test broke).
[[noreturn]] void Violation(const char* what);
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) ::fuzzsupport::Violation(#cond);                                                        \
    } while (0)

} // namespace fuzzsupport
