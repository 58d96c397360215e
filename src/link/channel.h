// The channel: what the dialogue and the transfer need from a device, whatever carries it.
// SerialChannel runs over a Serial link (RS-232 or a USB virtual COM port), HidChannel over a Usb
// link (64-byte HID reports); the in-memory channel of the tests is a scripted device end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/cancel_scope.h"
#include "platform/platform.h"

class Log;

// Room a read buffer needs for any one read of either link (a whole input report).
inline constexpr size_t kChannelReadRoom = 256;

// What really differs between the transports, as data the callers read instead of asking which
// transport they have.
struct ChannelPolicy {
    // A reply that comes in pieces is asked for piece by piece: the handshake signal (ACK DC1)
    // goes out before each read of it (serial); a HID device sends its pieces unasked.
    bool handshakeBeforeRead;
    // Replies come whole in input reports, one read per report (HID), not as a byte stream
    // framed by the QORB reader (serial).
    bool reportFramed;
    // What the device still sends after a command exchange is read and dropped before the next
    // (HID: pending reports; a serial reply is read to its end by the QORB reader).
    bool drainAfterExchange;
};

// How a reply is read (ReadReply).
struct ReplyRead {
    // A reading phase that has had bytes also ends once the line has been quiet this long (0:
    // only the time-out ends it). Serial only: a HID reply is one report.
    uint32_t idleMs = 0;
    // When given: whether the read ended on a read of the link that failed.
    bool* failed = nullptr;
};

// The host's line settings and close delay, put back and waited for before a serial port closes.
struct HostLine {
    FlashDcb dcb{};
    uint32_t closeDelayMs = 0;
    // The close delay gives way to this flag (the host's cancel request) when it is set.
    const volatile int32_t* cancel = nullptr;
};

class Channel {
  public:
    virtual ~Channel() = default;

    virtual const ChannelPolicy& Policy() const = 0;
    // The clock every wait of the channel runs on.
    virtual plat::Clock& Clock() const = 0;
    // The link is open (the port or the device handle is there).
    virtual bool IsOpen() const = 0;

    // --- commands and replies

    // Sends SYN 'M' CR and the n bytes of text (serial: the frame; HID: one command report, which
    // counts only when the device took the whole report). True when it all went out.
    virtual bool SendCommand(const char* text, size_t n) = 0;
    bool SendCommand(const char* text) { return SendCommand(text, std::strlen(text)); }
    // Sends a command frame built already (SYN 'M' CR and its text, as protocol.h builds it).
    virtual bool SendFrame(const uint8_t* frame, size_t n) = 0;
    // The signal that asks for the next piece of a reply (serial: ACK DC1); true when it went
    // out. Nothing is sent where the policy asks for no handshake.
    virtual bool Handshake() = 0;
    // Sends n bytes as they are (the handshake's ACK, the ping), bounded as Write; true when all
    // went out. The armed cancel is not looked at once the bytes have gone.
    virtual bool SendBytes(const uint8_t* bytes, uint32_t n) = 0;
    // Reads one reply of at most capacity bytes into buffer (serial: through the QORB reader,
    // packets cut out, the buffer as ReadResponse takes it; HID: one input report's data bytes).
    // The buffer is zero from the count on, up to capacity. Returns the number of reply bytes;
    // 0 when nothing came within timeoutMs or the link is gone.
    virtual uint32_t ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                               const ReplyRead& how = {}) = 0;
    // The room one reply read may fill (serial: the reader's 260 bytes; HID: the input report's
    // length), and how many of count bytes read are reply text (HID: the report's data part, at
    // most 59 bytes; serial: all of them).
    virtual uint32_t ReplyRoom() const = 0;
    virtual uint32_t ReplyData(uint32_t count) const = 0;
    // What is left of a whole answer goes: at most maxReads reads of waitMs each, up to the first
    // that brings nothing (serial: what the port holds is purged first, then raw reads; HID: one
    // report each).
    virtual void DrainReads(uint32_t waitMs, int maxReads) = 0;
    // Reads and drops what is pending (serial: DrainInput, until 12 empty reads 50 ms apart;
    // HID: up to 64 reports of timeoutMs each).
    virtual void DrainPending(uint32_t timeoutMs) = 0;

    // --- bytes

    // Writes n bytes, bounded (serial: Serial::WriteBoundMs; HID: each report's time-out); false
    // when they did not all go out or the armed cancel is set. *sent tells how many went out.
    virtual bool Write(const uint8_t* bytes, uint32_t n, uint32_t* sent = nullptr) = 0;
    // As Write within boundMs, with the armed cancel lifted: the bytes that end an exchange the
    // cancel has cut short.
    virtual bool WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) = 0;
    // The last write found the device taking no bytes (the line held it, or its reports timed
    // out): a write now would only wait out its bound.
    virtual bool WriteHeld() const = 0;
    // Reads one answer into buffer (capacity at least 1); the byte is buffer[0]. Serial: a QORB
    // packet ahead of it is stepped over. Ends early, with nothing, on the armed cancel.
    virtual bool ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity = 1) = 0;
    // Discards what was received and not yet read (the read-ahead too).
    virtual void PurgeInput() = 0;
    // Reads and drops what the device still sends until quietMs pass without a byte (at most
    // maxMs, or until the armed cancel). Returns the bytes (serial) or reports (HID) dropped.
    virtual uint32_t DrainQuiet(uint32_t quietMs, uint32_t maxMs) = 0;
    virtual void Flush() = 0;
    // Bytes of ours are still waiting to go out (serial output queue; never on HID).
    virtual bool OutputQueued() = 0;

    // --- the cancel token

    // While a flag is armed, every wait and write of the channel ends within a slice of 200 ms
    // once it is set. CancelScope/CancelLift arm and lift it for a scope.
    virtual void ArmCancel(const volatile int32_t* flag) = 0;
    virtual const volatile int32_t* ArmedCancel() const = 0;
    bool Cancelled() const { return CancelFlagSet(ArmedCancel()); }
    // Sleeps ms in slices, ending early on the armed cancel; false when cancelled.
    bool SleepCancellable(uint32_t ms);

    // Closes the link; a serial port gets the host's line settings back first, then a purge and
    // the close delay (CloseWithHostLine).
    virtual void Close(const HostLine& host) = 0;
};

using ChannelCancelScope = CancelScope<Channel>;
using ChannelCancelLift = CancelLift<Channel>;

class Serial;
class Usb;

class SerialChannel final : public Channel {
  public:
    // Runs on the services its link is bound to. log: the owner's log pointer, read at each
    // call (it may be set up after the channel).
    SerialChannel(Serial& serial, Log* const& log);

    const ChannelPolicy& Policy() const override;
    plat::Clock& Clock() const override;
    bool IsOpen() const override;

    bool SendCommand(const char* text, size_t n) override;
    using Channel::SendCommand;
    bool SendFrame(const uint8_t* frame, size_t n) override;
    bool Handshake() override;
    bool SendBytes(const uint8_t* bytes, uint32_t n) override;
    uint32_t ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                       const ReplyRead& how = {}) override;
    uint32_t ReplyRoom() const override;
    uint32_t ReplyData(uint32_t count) const override { return count; }
    void DrainReads(uint32_t waitMs, int maxReads) override;
    void DrainPending(uint32_t timeoutMs) override;

    bool Write(const uint8_t* bytes, uint32_t n, uint32_t* sent = nullptr) override;
    bool WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) override;
    bool WriteHeld() const override;
    bool ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity = 1) override;
    void PurgeInput() override;
    uint32_t DrainQuiet(uint32_t quietMs, uint32_t maxMs) override;
    void Flush() override;
    bool OutputQueued() override;

    void ArmCancel(const volatile int32_t* flag) override;
    const volatile int32_t* ArmedCancel() const override;
    void Close(const HostLine& host) override;

    Serial& Link() { return m_serial; }

  private:
    Serial& m_serial;
    Log* const& m_log;
};

class HidChannel final : public Channel {
  public:
    // Runs on the services its link is bound to.
    HidChannel(Usb& usb, Log* const& log);

    const ChannelPolicy& Policy() const override;
    plat::Clock& Clock() const override;
    bool IsOpen() const override;

    bool SendCommand(const char* text, size_t n) override;
    using Channel::SendCommand;
    bool SendFrame(const uint8_t* frame, size_t n) override;
    bool Handshake() override { return true; }
    bool SendBytes(const uint8_t* bytes, uint32_t n) override;
    uint32_t ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                       const ReplyRead& how = {}) override;
    uint32_t ReplyRoom() const override;
    uint32_t ReplyData(uint32_t count) const override;
    void DrainReads(uint32_t waitMs, int maxReads) override;
    void DrainPending(uint32_t timeoutMs) override;

    bool Write(const uint8_t* bytes, uint32_t n, uint32_t* sent = nullptr) override;
    bool WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) override;
    bool WriteHeld() const override;
    bool ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity = 1) override;
    void PurgeInput() override;
    uint32_t DrainQuiet(uint32_t quietMs, uint32_t maxMs) override;
    void Flush() override;
    bool OutputQueued() override { return false; }

    void ArmCancel(const volatile int32_t* flag) override;
    const volatile int32_t* ArmedCancel() const override;
    void Close(const HostLine& host) override;

    Usb& Link() { return m_usb; }

  private:
    bool WriteFor(const uint8_t* bytes, uint32_t n, uint32_t* sent, bool heedCancel, uint32_t boundMs);

    Usb& m_usb;
    Log* const& m_log;
};
