// A channel in memory: the device end is a script (or any MemoryDevice), the clock a virtual
// one of the channel's own. No platform at all: what runs on it is only the logic above the
// channel (the transmitter, the dialogue).
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "link/channel.h"
#include "platform/virtual_clock.h"

namespace testsupport {

inline constexpr uint64_t kNeverMs = std::numeric_limits<uint64_t>::max();

// The device end of a memory channel. Times are virtual milliseconds since the channel's clock
// started.
class MemoryDevice {
  public:
    virtual ~MemoryDevice() = default;
    // The bytes the host wrote, at nowMs; false refuses the write (nothing of it arrives).
    virtual bool Take(const uint8_t* bytes, size_t n, uint64_t nowMs) = 0;
    // Pops the next byte if it is there at nowMs.
    virtual bool Give(uint64_t nowMs, uint8_t* byte) = 0;
    // When the next byte is there (kNeverMs when none is due).
    virtual uint64_t NextReady() const = 0;
    // The host dropped what had arrived by nowMs.
    virtual void Purge(uint64_t nowMs) = 0;
};

// A device that answers with what the test queued, each byte due at its time, and records what
// the host wrote.
class ScriptedDevice final : public MemoryDevice {
  public:
    void Queue(const std::string& bytes, uint64_t atMs);
    void Queue(uint8_t byte, uint64_t atMs) { Queue(std::string(1, char(byte)), atMs); }
    const std::vector<uint8_t>& Written() const { return m_written; }
    // Every write whose first byte is this one is refused (a line that fails).
    int refuseWritesStartingWith = -1;

    bool Take(const uint8_t* bytes, size_t n, uint64_t nowMs) override;
    bool Give(uint64_t nowMs, uint8_t* byte) override;
    uint64_t NextReady() const override;
    void Purge(uint64_t nowMs) override;

  private:
    std::deque<std::pair<uint64_t, uint8_t>> m_out; // in order of time
    std::vector<uint8_t> m_written;
};

// The policy of a byte stream without a handshake (what the transmitter sees of either link).
inline constexpr ChannelPolicy kMemoryStreamPolicy{false, false, false};

class MemoryChannel final : public Channel {
  public:
    static constexpr uint32_t kStartTick = 0xFFFF0000u; // close below the wrap, so wrap bugs show

    explicit MemoryChannel(MemoryDevice& device, const ChannelPolicy& policy = kMemoryStreamPolicy);

    sim::VirtualClock& Time() { return m_clock; }
    uint64_t NowMs() { return m_clock.Elapsed(); }

    // Knobs of the host's side.
    bool open = true;
    bool writeHeld = false;            // what WriteHeld answers
    uint32_t outQueueReads = 0;        // how many OutputQueued calls answer true
    uint32_t flushes = 0;              // Flush calls so far
    uint32_t purges = 0;               // PurgeInput calls so far
    uint32_t closes = 0;               // Close calls so far
    std::vector<std::string> commands; // the text of every SendCommand

    const ChannelPolicy& Policy() const override { return m_policy; }
    plat::Clock& Clock() const override { return m_clock; }
    bool IsOpen() const override { return open; }

    bool SendCommand(const char* text, size_t n) override;
    using Channel::SendCommand;
    bool SendFrame(const uint8_t* frame, size_t n) override { return Deliver(frame, n); }
    bool Handshake() override;
    bool SendBytes(const uint8_t* bytes, uint32_t n) override { return Deliver(bytes, n); }
    uint32_t ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                       const ReplyRead& how = {}) override;
    uint32_t ReplyRoom() const override { return kReplyRoom; }
    uint32_t ReplyData(uint32_t count) const override { return count; }
    void DrainReads(uint32_t waitMs, int maxReads) override;
    void DrainPending(uint32_t timeoutMs) override;

    bool Write(const uint8_t* bytes, uint32_t n, uint32_t* sent = nullptr) override;
    bool WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) override;
    bool WriteHeld() const override { return writeHeld; }
    bool ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity = 1) override;
    void PurgeInput() override;
    uint32_t DrainQuiet(uint32_t quietMs, uint32_t maxMs) override;
    void Flush() override { ++flushes; }
    bool OutputQueued() override;

    void ArmCancel(const volatile int32_t* flag) override { m_cancel = flag; }
    const volatile int32_t* ArmedCancel() const override { return m_cancel; }
    void Close(const HostLine&) override;

  private:
    static constexpr uint32_t kReplyRoom = 260;

    bool Deliver(const uint8_t* bytes, size_t n);
    // Waits at most waitMs (in slices, ending on the armed cancel) for a byte; true when one is
    // there.
    bool Await(uint32_t waitMs);

    MemoryDevice& m_device;
    ChannelPolicy m_policy;
    mutable sim::VirtualClock m_clock;
    const volatile int32_t* m_cancel = nullptr;
};

} // namespace testsupport
