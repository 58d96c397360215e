// The serial and HID channels.
#include "link/channel.h"

#include <algorithm>
#include <mutex>

#include "link/protocol.h"
#include "link/qorb.h"
#include "link/serial.h"
#include "link/usb.h"

namespace {

// Every wait looks at the armed cancel at least this often, on both links.
constexpr uint32_t kCancelSliceMs = Serial::kCancelSliceMs;
static_assert(Usb::kCancelSliceMs == kCancelSliceMs);

// QORB packets one serial read may step over before its byte.
constexpr uint32_t kPacketsPerRead = 64;

// A command frame of any text the dialogue sends fits.
constexpr size_t kFrameRoom = 512;

constexpr uint32_t kHidReportSize = 64;
constexpr uint32_t kHidReportPayload = kHidReportSize - protocol::kHidReportHead;
// Room for the data of one input report of any length the HID link supports.
constexpr uint32_t kReadRoom = kChannelReadRoom;
static_assert(kChannelReadRoom == kUsbReportBuffer);
// Reply text one input report carries at most.
constexpr uint32_t kHidReplyData = 59;
constexpr int kPendingReports = 64;

constexpr uint8_t kHandshake[] = {protocol::kAck, protocol::kDc1};

void ZeroAfter(uint8_t* buffer, uint32_t count, uint32_t capacity) {
    if (buffer && count < capacity) std::memset(buffer + count, 0, capacity - count);
}

} // namespace

bool Channel::SleepCancellable(uint32_t ms) {
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    for (;;) {
        if (Cancelled()) return false;
        const uint32_t spent = p.TickCount() - start;
        if (spent >= ms) return true;
        p.Sleep(std::min(ms - spent, kCancelSliceMs));
    }
}

// --- serial

namespace {

const ChannelPolicy kSerialPolicy{true, false, false};

} // namespace

SerialChannel::SerialChannel(Serial& serial, Log* const& log) : m_serial(serial), m_log(log) {}

plat::Clock& SerialChannel::Clock() const {
    return m_serial.Clock();
}

const ChannelPolicy& SerialChannel::Policy() const {
    return kSerialPolicy;
}

bool SerialChannel::IsOpen() const {
    return m_serial.hPort != plat::kInvalidHandle;
}

bool SerialChannel::SendCommand(const char* text, size_t n) {
    uint8_t frame[kFrameRoom];
    if (n > sizeof frame - protocol::kCommandFrameHead) return false;
    return SendFrame(frame, protocol::WriteCommandFrame(frame, text, n));
}

bool SerialChannel::SendFrame(const uint8_t* frame, size_t n) {
    return SendBytes(frame, static_cast<uint32_t>(n));
}

bool SerialChannel::Handshake() {
    return SendBytes(kHandshake, sizeof kHandshake);
}

bool SerialChannel::SendBytes(const uint8_t* bytes, uint32_t n) {
    m_serial.dwBytesWritten = 0;
    return m_serial.WriteDirect(bytes, n) && m_serial.dwBytesWritten == n;
}

uint32_t SerialChannel::ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                                  const ReplyRead& how) {
    const uint32_t n = ReadResponse(buffer, m_serial, m_log, capacity, timeoutMs, how.idleMs, how.failed);
    ZeroAfter(buffer, n, capacity);
    return n;
}

uint32_t SerialChannel::ReplyRoom() const {
    return kReplyBufferSize;
}

void SerialChannel::DrainReads(uint32_t waitMs, int maxReads) {
    m_serial.PurgeInput();
    uint8_t scratch[kReplyBufferSize];
    for (int i = 0; i < maxReads; ++i)
        if (!m_serial.ReadDirect(scratch, sizeof scratch, waitMs) || m_serial.dwBytesRead == 0) break;
}

void SerialChannel::DrainPending(uint32_t) {
    m_serial.DrainInput();
}

bool SerialChannel::Write(const uint8_t* bytes, uint32_t n, uint32_t* sent) {
    if (sent) *sent = 0;
    m_serial.dwBytesWritten = 0;
    if (!IsOpen()) return false;
    // The write is bounded: what the line did not take within the bound did not go out.
    const bool ok = m_serial.WriteDirect(bytes, n);
    if (sent) *sent = m_serial.dwBytesWritten;
    return ok && m_serial.dwBytesWritten == n && !Cancelled();
}

bool SerialChannel::WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) {
    CancelLift<Serial> lift(m_serial);
    m_serial.dwBytesWritten = 0;
    if (!IsOpen()) return false;
    return m_serial.WriteDirect(bytes, n, boundMs) && m_serial.dwBytesWritten == n;
}

bool SerialChannel::WriteHeld() const {
    return m_serial.WriteHeld();
}

bool SerialChannel::ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return false;
    // A QORB packet ahead of the byte is cut out and leaves an empty reply; the byte behind it
    // is read in the rest of the time.
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    for (uint32_t attempt = 0; attempt < kPacketsPerRead; ++attempt) {
        if (!IsOpen() || m_serial.Cancelled()) return false;
        const uint32_t spent = p.TickCount() - start;
        if (attempt > 0 && spent > timeoutMs) return false;
        if (ReadResponse(buffer, m_serial, m_log, 1, timeoutMs - (attempt > 0 ? spent : 0)) != 0) return true;
    }
    return false;
}

void SerialChannel::PurgeInput() {
    m_serial.PurgeInput(); // the bytes read ahead go too
}

uint32_t SerialChannel::DrainQuiet(uint32_t quietMs, uint32_t maxMs) {
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    uint32_t lastByte = start;
    uint32_t dropped = 0;
    uint8_t scratch[kReadRoom];
    for (;;) {
        if (Cancelled()) break;
        const uint32_t now = p.TickCount();
        if (now - start >= maxMs || now - lastByte >= quietMs) break;
        const uint32_t wait = std::min({quietMs - (now - lastByte), maxMs - (now - start), kCancelSliceMs});
        if (!IsOpen()) break;
        if (!m_serial.ReadDirect(scratch, sizeof scratch, wait)) {
            p.Sleep(wait); // a failing port answers at once
            continue;
        }
        if (m_serial.dwBytesRead) {
            dropped += m_serial.dwBytesRead;
            lastByte = p.TickCount();
        }
    }
    return dropped;
}

void SerialChannel::Flush() {
    if (IsOpen()) m_serial.Ports()->SerialFlush(m_serial.hPort);
}

bool SerialChannel::OutputQueued() {
    if (!IsOpen()) return false;
    uint32_t queued = 0;
    return m_serial.Ports()->SerialOutQueue(m_serial.hPort, &queued) && queued != 0;
}

void SerialChannel::ArmCancel(const volatile int32_t* flag) {
    m_serial.ArmCancel(flag);
}

const volatile int32_t* SerialChannel::ArmedCancel() const {
    return m_serial.ArmedCancel();
}

void SerialChannel::Close(const HostLine& host) {
    m_serial.CloseWithHostLine(host.dcb, host.closeDelayMs, host.cancel, m_log);
}

// --- HID

namespace {

const ChannelPolicy kHidPolicy{false, true, true};

} // namespace

HidChannel::HidChannel(Usb& usb, Log* const& log) : m_usb(usb), m_log(log) {}

plat::Clock& HidChannel::Clock() const {
    return m_usb.Clock();
}

const ChannelPolicy& HidChannel::Policy() const {
    return kHidPolicy;
}

bool HidChannel::IsOpen() const {
    return m_usb.Device() != plat::kInvalidHandle;
}

bool HidChannel::SendCommand(const char* text, size_t n) {
    uint8_t report[kHidReportSize] = {};
    if (n > sizeof report - protocol::kHidReportHead - protocol::kCommandFrameHead) return false;
    const size_t length = protocol::WriteHidCommandReport(report, text, n);
    // A command counts only when the device took the whole report.
    return m_usb.WriteUSBPort(report, static_cast<uint32_t>(length)) == kHidReportSize;
}

bool HidChannel::SendFrame(const uint8_t* frame, size_t n) {
    uint8_t report[kHidReportSize] = {};
    if (n > sizeof report - protocol::kHidReportHead) return false;
    report[0] = protocol::kHidOutputReportId;
    report[1] = static_cast<uint8_t>(n + protocol::kHidReportHead);
    std::memcpy(report + protocol::kHidReportHead, frame, n);
    return m_usb.WriteUSBPort(report, sizeof report) == kHidReportSize;
}

bool HidChannel::SendBytes(const uint8_t* bytes, uint32_t n) {
    return WriteFor(bytes, n, nullptr, false, 0);
}

uint32_t HidChannel::ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs, const ReplyRead& how) {
    if (how.failed) *how.failed = false;
    const uint32_t count = m_usb.ReadUSBPort(buffer, m_log, timeoutMs, capacity);
    // The reply is the report's data; what follows it in the report is not text.
    ZeroAfter(buffer, count, capacity);
    return count;
}

uint32_t HidChannel::ReplyRoom() const {
    return m_usb.caps.InputReportByteLength;
}

uint32_t HidChannel::ReplyData(uint32_t count) const {
    const uint32_t length = m_usb.caps.InputReportByteLength;
    const uint32_t data =
        length > kUsbReportDataOffset ? length - static_cast<uint32_t>(kUsbReportDataOffset) : 0;
    return std::min({count, kHidReplyData, data});
}

void HidChannel::DrainReads(uint32_t waitMs, int maxReads) {
    uint8_t report[kReadRoom];
    for (int i = 0; i < maxReads; ++i)
        if (m_usb.ReadUSBPort(report, m_log, waitMs, sizeof report) == 0) break;
}

void HidChannel::DrainPending(uint32_t timeoutMs) {
    DrainReads(timeoutMs, kPendingReports);
}

bool HidChannel::WriteFor(const uint8_t* bytes, uint32_t n, uint32_t* sent, bool heedCancel,
                          uint32_t boundMs) {
    if (sent) *sent = 0;
    // The byte stream goes out in data reports of up to 62 bytes; an empty stream is one
    // report with count 0.
    uint8_t report[kHidReportSize];
    uint32_t offset = 0;
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    for (;;) {
        uint32_t timeoutMs = Usb::kWriteTimeoutMs;
        if (boundMs) {
            const uint32_t spent = p.TickCount() - start;
            if (spent >= boundMs) return false;
            timeoutMs = boundMs - spent;
        }
        const uint32_t chunk = std::min(n - offset, kHidReportPayload);
        std::memset(report, 0, sizeof report);
        report[0] = protocol::kHidOutputReportId;
        report[1] = static_cast<uint8_t>(chunk);
        if (chunk) std::memcpy(report + protocol::kHidReportHead, bytes + offset, chunk);
        if ((heedCancel && Cancelled()) || m_usb.WriteUSBPort(report, kHidReportSize, timeoutMs) == 0)
            return false;
        offset += chunk;
        if (sent) *sent = offset;
        if (offset >= n) return true;
    }
}

bool HidChannel::Write(const uint8_t* bytes, uint32_t n, uint32_t* sent) {
    return WriteFor(bytes, n, sent, true, 0);
}

bool HidChannel::WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t boundMs) {
    CancelLift<Usb> lift(m_usb);
    return WriteFor(bytes, n, nullptr, false, boundMs);
}

bool HidChannel::WriteHeld() const {
    return m_usb.WriteHeld();
}

bool HidChannel::ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return false;
    // In slices, so that a cancel request is seen within one.
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    for (;;) {
        if (Cancelled()) return false;
        const uint32_t spent = p.TickCount() - start;
        const uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
        const uint32_t slice = std::min(left, kCancelSliceMs);
        const uint32_t sliceStart = p.TickCount();
        if (m_usb.ReadUSBPort(buffer, m_log, slice, capacity) != 0) return true;
        if (left <= kCancelSliceMs) return false;
        if (p.TickCount() - sliceStart < slice) return false; // failed at once, not timed out
    }
}

void HidChannel::PurgeInput() {
    std::lock_guard<std::recursive_mutex> lock(m_usb.m_ioLock);
    const plat::Handle h = m_usb.Device();
    if (h != plat::kInvalidHandle) m_usb.Devices()->HidPurge(h, plat::kPurgeRxClear);
}

uint32_t HidChannel::DrainQuiet(uint32_t quietMs, uint32_t maxMs) {
    plat::Clock& p = Clock();
    const uint32_t start = p.TickCount();
    uint32_t lastByte = start;
    uint32_t dropped = 0;
    uint8_t scratch[kReadRoom];
    for (;;) {
        if (Cancelled()) break;
        const uint32_t now = p.TickCount();
        if (now - start >= maxMs || now - lastByte >= quietMs) break;
        const uint32_t wait = std::min({quietMs - (now - lastByte), maxMs - (now - start), kCancelSliceMs});
        const uint32_t readStart = p.TickCount();
        if (m_usb.ReadUSBPort(scratch, m_log, wait, sizeof scratch) != 0) {
            ++dropped;
            lastByte = p.TickCount();
        } else if (p.TickCount() - readStart < wait) {
            p.Sleep(wait); // a device gone fails at once
        }
    }
    return dropped;
}

void HidChannel::Flush() {
    std::lock_guard<std::recursive_mutex> lock(m_usb.m_ioLock);
    const plat::Handle h = m_usb.Device();
    if (h != plat::kInvalidHandle) m_usb.Devices()->HidFlush(h);
}

void HidChannel::ArmCancel(const volatile int32_t* flag) {
    m_usb.ArmCancel(flag);
}

const volatile int32_t* HidChannel::ArmedCancel() const {
    return m_usb.ArmedCancel();
}

void HidChannel::Close(const HostLine&) {
    m_usb.CloseUSBPort();
}
