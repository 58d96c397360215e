// A scripted VELTRAN receiver behind a test platform with a virtual clock: one serial port and
// one HID device, both attached to the receiver. It records every byte the transmitter wrote,
// parses the stream into events, checks CRCs and block numbers, and keeps the image it stored.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual_clock.h"

namespace veltran_test {

// AckTwice: the ACK and, right behind it, its duplicate (a line that repeats a byte).
enum class Answer { Ack, Nak, Esc, Silent, Garbage, NakTwice, AckTwice };

struct Event {
    enum Kind { Start, Announcement, Header, Block, Recovery, Eot, Esc, Other };
    explicit Event(Kind k = Other) : kind(k) {}
    Kind kind;
    uint8_t type = 0;       // block type
    uint8_t number = 0;     // block number byte
    uint8_t complement = 0; // its complement byte
    bool crcOk = false;
    uint32_t size = 0;                      // payload size (blocks)
    uint32_t paddedSize = 0, imageSize = 0; // header tags 100 and 101
    std::vector<uint8_t> payload;
    uint64_t atMs = 0; // virtual time of reception (since the clock started)
};

struct ReceiverScript {
    bool sendReady = true; // 'C' after the start command
    bool escInsteadOfReady = false;
    uint32_t readyDelayMs = 5;
    Answer announcement = Answer::Ack; // Silent: a plain receiver that ignores it
    Answer header = Answer::Ack;
    // Answers to data blocks by reception count (1 = first block received, resends count).
    std::map<uint32_t, Answer> blocks;
    Answer recovery = Answer::Ack;
    std::vector<Answer> eot = {Answer::Ack}; // by EOT count; past the end: Ack
    Answer storage = Answer::Silent;         // after the final EOT ACK; Silent = no report
    uint32_t storageDelayMs = 5000;
    uint32_t answerDelayMs = 1;
    uint32_t nakAgainAfterMs = 1000; // NakTwice: the second NAK
    uint32_t failBlockWrite = 0;     // the write of this data block (reception count + 1) fails
};

class Receiver {
  public:
    explicit Receiver(ReceiverScript script) : m_script(std::move(script)) {}

    // Bytes from the transmitter at virtual time now.
    void Feed(const uint8_t* bytes, size_t n, uint64_t now);
    // Whether a write starting with these bytes is accepted (the write-failure knob).
    bool AcceptsWrite(const uint8_t* bytes, size_t n) const;
    // Output bytes ready at now; pops one.
    bool Pop(uint64_t now, uint8_t* byte);
    // When the next output byte is ready (UINT64_MAX when none is queued).
    uint64_t NextReady() const;
    // Queues an output byte by hand, ready at the given time.
    void Emit(uint8_t byte, uint64_t at) { Queue(byte, at); }
    // Drops the bytes already arrived (purge of the host's input).
    void PurgeArrived(uint64_t now);

    const std::vector<uint8_t>& Written() const { return m_written; }
    const std::vector<Event>& Events() const { return m_events; }
    const std::vector<uint8_t>& Stored() const { return m_stored; }
    std::vector<Event> EventsOf(Event::Kind kind) const;
    uint32_t BlocksReceived() const { return m_blocksReceived; }

  private:
    enum class State { WaitStart, Idle, Header, Block };
    void Queue(uint8_t byte, uint64_t at);
    void Respond(Answer a, uint64_t now);
    void OnByte(uint8_t b, uint64_t now);
    void FinishBlock(uint64_t now);
    void FinishHeader(uint64_t now);

    ReceiverScript m_script;
    State m_state = State::WaitStart;
    std::vector<uint8_t> m_pending; // bytes of the frame being received
    uint32_t m_frameSize = 0;
    std::deque<std::pair<uint64_t, uint8_t>> m_out;
    std::vector<uint8_t> m_written;
    std::vector<Event> m_events;
    std::vector<uint8_t> m_stored;
    uint32_t m_blocksReceived = 0;
    uint32_t m_eots = 0;
    uint8_t m_expected = 1;
};

// The platform of the tests: virtual time, a serial port and a HID device wired to a Receiver,
// everything else from the native backend (files, console).
class TestPlatform : public plat::Platform {
  public:
    static constexpr plat::Handle kSerialHandle = 0x5E71;
    static constexpr plat::Handle kHidHandle = 0x41D0;

    explicit TestPlatform(Receiver* receiver, uint32_t startTick = 0xFFFF0000u)
        : m_receiver(receiver), m_clock(startTick, plat::LocalTime{2025, 8, 1, 5, 9, 5, 7, 42}, 812) {}

    uint64_t NowMs() const { return m_clock.Elapsed(); } // virtual milliseconds since start
    uint32_t outQueue = 0;                               // reported by SerialOutQueue
    uint32_t outQueueReads = 0;                          // how many SerialOutQueue calls report outQueue
    uint32_t hidReportLength = 64;
    std::vector<std::vector<uint8_t>> hidReports; // every output report written

    uint32_t TickCount() override { return m_clock.TickCount(); }
    void Sleep(uint32_t ms) override { m_clock.Sleep(ms); }
    plat::LocalTime Now() override { return m_clock.Now(); }
    uint32_t ThreadId() override { return m_clock.ThreadId(); }
    uint32_t LastError() override { return 0; }
    void DebugOutput(const wchar_t*) override {}
    void DebugOutputA(const char*) override {}
    [[noreturn]] void FatalExit(int code) override;
    std::FILE* OpenConsole(const wchar_t*, int) override { return nullptr; }
    bool CurrentDirectory(std::wstring* out) override { return plat::Native().CurrentDirectory(out); }
    std::FILE* OpenFile(const wchar_t* path, const char* mode) override {
        return plat::Native().OpenFile(path, mode);
    }
    std::FILE* OpenLogFile(const wchar_t* path) override { return plat::Native().OpenLogFile(path); }

    plat::Handle SerialOpen(const wchar_t*) override { return kSerialHandle; }
    bool SerialSetTimeouts(plat::Handle, const FlashCommTimeouts&) override { return true; }
    bool SerialSetupComm(plat::Handle, uint32_t, uint32_t) override { return true; }
    bool SerialSetState(plat::Handle, const FlashDcb&) override { return true; }
    bool SerialGetState(plat::Handle, FlashDcb*) override { return true; }
    bool SerialPurge(plat::Handle h, uint32_t flags) override;
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override;
    bool SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) override;
    bool SerialOutQueue(plat::Handle h, uint32_t* outQueue) override;
    bool SerialFlush(plat::Handle) override { return true; }
    bool SerialSetCommMask(plat::Handle, uint32_t) override { return true; }
    bool SerialWaitCommEvent(plat::Handle, uint32_t*, uint32_t maxWaitMs) override;
    void SerialClose(plat::Handle) override {}

    plat::Handle HidOpen(const wchar_t*, bool) override { return kHidHandle; }
    bool HidGetAttributes(plat::Handle, uint16_t* vid, uint16_t* pid) override;
    bool HidGetCaps(plat::Handle, plat::HidCaps* caps) override;
    bool HidSetNumInputBuffers(plat::Handle, uint32_t) override { return true; }
    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override;
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override;
    bool HidSetFeature(plat::Handle, const void*, uint32_t) override { return true; }
    bool HidPurge(plat::Handle h, uint32_t flags) override;
    bool HidFlush(plat::Handle) override { return true; }
    void HidClose(plat::Handle) override {}

    std::unique_ptr<plat::HidRemovalWatcher> WatchHidRemovals(const wchar_t*,
                                                              plat::MonitorStage* failed) override;
    plat::Handle StartThread(plat::ThreadProc, void*) override { return plat::kInvalidHandle; }
    void JoinThread(plat::Handle) override {}
    int MessageBox(const wchar_t*, const wchar_t*, uint32_t) override { return 0; }

  private:
    // Waits at most waitMs (at least one step when 0) for the receiver's next byte.
    bool Await(uint32_t waitMs);

    Receiver* m_receiver;
    sim::VirtualClock m_clock;
};

} // namespace veltran_test
