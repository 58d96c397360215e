// The acknowledgement waits of the VELTRAN transmitter, its parameters and its event lines.
#include <cstdarg>
#include <string>

#include "link/channel.h"
#include "link/protocol.h"
#include "log/log.h"
#include "transfer/veltran.h"

namespace {

using protocol::kAck;
using protocol::kEsc;
using protocol::kNak;

// Room for the data of one input report of any length the HID link supports.
constexpr uint32_t kWaitBufferSize = kChannelReadRoom;

constexpr uint32_t kStorageReadTimeoutMs = 10000;
// With reads of 10 s and a pause of 100 ms, a device that stays silent is given up after 60
// passes: 59 take 595.9 s, the 60th brings 606 s.
constexpr uint32_t kStorageTimeLimitSec = 600;
constexpr uint32_t kStoragePassPauseMs = 100;

// Whole seconds, rounded down: 9999 ms count as 9. The unsigned subtraction stays right when the
// tick counter wraps between the two readings.
uint32_t ElapsedSeconds(Channel& channel, uint32_t startTick) {
    return (channel.Clock().TickCount() - startTick) / 1000;
}

// A wait does not expire while its own bytes are still going out.
void RestartWhileOutputQueued(VeltranParams& params, Channel& channel) {
    // Moving the start tick to now gives the wait its full limit again, counted from the last pass
    // that still found output queued.
    if (channel.OutputQueued()) params.dwStartTick = channel.Clock().TickCount();
}

} // namespace

// dwStartTick is left alone, because both waits set it before they read it. A null pointer is
// ignored.
void ResetVeltranParams(VeltranParams* params) {
    if (!params) return;
    params->bSendAhead = 0;
    params->bStopSendAheadOnRetry = 0;
    params->b128BytePackets = 0;
    params->SwitchTo128BytePacketsOnRetry = 0;
    params->dwReadTimeoutMs = 2000;
    params->MaximumNumberOfRetries = 3;
    params->dwReadyTimeoutSec = 10;
    params->dwAckTimeoutSec = 30;
}

void TransferEventF(TransferSink& sink, const wchar_t* format, ...) {
    if (!sink.Logs()) return;
    va_list args;
    va_start(args, format);
    const std::wstring message = FormatWideV(format, args);
    va_end(args);
    sink.Event(message.c_str());
}

// Judges the first byte of each read: ACK, NAK or ESC ends the wait, other bytes are skipped until
// the limit. With throughSilence, a read timeout of 2000 ms and a limit of 30 s, fifteen silent
// reads end in Timeout; without it the first silent read ends the wait, as Empty if the limit is
// not yet reached.
AckStatus WaitForAck(VeltranParams& params, Channel& channel, TransferSink& sink, uint32_t seconds,
                     bool throughSilence) {
    uint8_t buffer[kWaitBufferSize];
    AckStatus status = AckStatus::Empty;
    plat::Clock& clock = channel.Clock();
    params.dwStartTick = clock.TickCount();
    for (;;) {
        // A byte left from the previous pass must not be taken for a new answer.
        buffer[0] = 0;
        const uint32_t readStart = clock.TickCount();
        if (!channel.ReadByte(params.dwReadTimeoutMs, buffer, sizeof buffer)) {
            if (channel.Cancelled()) return AckStatus::Cancelled;
            status = AckStatus::Empty;
            TransferEventF(sink, L"WAIT_FOR_ACK read empty data %d ", params.dwReadTimeoutMs);
            // A link that fails answers at once: that ends the wait even through silence.
            const bool failedAtOnce = clock.TickCount() - readStart < params.dwReadTimeoutMs;
            if (throughSilence && !failedAtOnce && ElapsedSeconds(channel, params.dwStartTick) < seconds)
                continue;
            break;
        }
        bool answered = true;
        if (buffer[0] == kAck) {
            status = AckStatus::Ack;
        } else if (buffer[0] == kNak) {
            status = AckStatus::Nak;
            channel.Flush();
        } else if (buffer[0] == kEsc) {
            status = AckStatus::Esc;
            channel.Flush();
        } else {
            answered = false;
        }
        RestartWhileOutputQueued(params, channel);
        if (answered || ElapsedSeconds(channel, params.dwStartTick) >= seconds) break;
    }
    // The limit outranks the answer: an ACK read once the seconds are used up is still returned as
    // Timeout.
    return ElapsedSeconds(channel, params.dwStartTick) >= seconds ? AckStatus::Timeout : status;
}

// Silence alone does not end this wait before its limit, and the reads use their own timeout
// instead of dwReadTimeoutMs; params only lends the start tick.
AckStatus WaitForStorageStatus(VeltranParams& params, Channel& channel, TransferSink& sink) {
    uint8_t buffer[kWaitBufferSize];
    AckStatus status = AckStatus::Empty;
    plat::Clock& clock = channel.Clock();
    params.dwStartTick = clock.TickCount();
    for (;;) {
        buffer[0] = 0;
        bool answered = false;
        const uint32_t readStart = clock.TickCount();
        if (!channel.ReadByte(kStorageReadTimeoutMs, buffer, sizeof buffer)) {
            if (channel.Cancelled()) return AckStatus::Cancelled;
            TransferEventF(sink, L"WAIT_FOR_STORAGE STATUS read empty data %d ", kStorageReadTimeoutMs);
            status = AckStatus::Empty;
            // A link that fails answers at once: the device has gone and sends no report.
            if (clock.TickCount() - readStart < kStorageReadTimeoutMs) break;
        } else if (buffer[0] == kAck) {
            status = AckStatus::Ack;
            answered = true;
        } else if (buffer[0] == kNak) {
            status = AckStatus::Nak;
            channel.Flush();
            answered = true;
        } else if (buffer[0] == kEsc) {
            status = AckStatus::Esc;
            channel.Flush();
            answered = true;
        }
        // Silent reads come through here too, so queued output restarts the limit after them as
        // well.
        RestartWhileOutputQueued(params, channel);
        clock.Sleep(kStoragePassPauseMs);
        // A cancel that arrives during the pause replaces an answer already read.
        if (channel.Cancelled()) return AckStatus::Cancelled;
        if (answered || ElapsedSeconds(channel, params.dwStartTick) >= kStorageTimeLimitSec) break;
    }
    return ElapsedSeconds(channel, params.dwStartTick) >= kStorageTimeLimitSec ? AckStatus::Timeout : status;
}
