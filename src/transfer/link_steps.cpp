// The link-neutral steps of the VELTRAN transmitter and its acknowledgement waits.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/context.h"
#include "dialogue/qorb.h"
#include "link/protocol.h"
#include "transfer/veltran.h"

namespace {

using protocol::kAck;
using protocol::kEsc;
using protocol::kNak;

constexpr uint8_t kHidDataReportId = protocol::kHidOutputReportId;
constexpr uint32_t kHidReportSize = 64;
// A report is 64 bytes: the report id, the count byte, then at most 62 bytes of data.
constexpr uint32_t kHidReportPayload = 62;

// Room for the data of one input report of any length the HID link supports.
constexpr uint32_t kWaitBufferSize = kUsbReportBuffer;

// QORB packets one serial read may step over before its byte.
constexpr uint32_t kPacketsPerRead = 64;

constexpr uint32_t kCancelSliceMs = Serial::kCancelSliceMs;
constexpr uint32_t kStorageReadTimeoutMs = 10000;
constexpr uint32_t kStorageTimeLimitSec = 600;
constexpr uint32_t kStoragePassPauseMs = 100;

// Every interface type other than USB HID takes the serial path in the functions below.
bool IsHid(const CFlashContext* ctx) {
    return ctx->m_interfaceType == FLASH_INTERFACE_USB_HID;
}

// Whole seconds, rounded down: 1999 ms counts as 1, so a limit of 30 is reached only at 30000 ms.
uint32_t ElapsedSeconds(uint32_t startTick) {
    return (plat::Current().TickCount() - startTick) / 1000;
}

// A wait does not expire while its own bytes are still going out.
void RestartWhileOutputQueued(VeltranParams* params, CFlashContext* ctx) {
    // Only the serial link has an output queue to ask about; a HID wait runs on its original
    // clock.
    if (IsHid(ctx) || ctx->m_serial.hPort == plat::kInvalidHandle) return;
    uint32_t queued = 0;
    // Moving dwStartTick pushes back the deadline of the wait in progress, since both waits
    // measure from that field. A failed query leaves the clock alone.
    if (plat::Current().SerialOutQueue(ctx->m_serial.hPort, &queued) && queued != 0)
        params->dwStartTick = plat::Current().TickCount();
}

} // namespace

// Sets the options and limits only. dwStartTick is left as it was, because each wait stamps it on
// entry.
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

namespace {

// boundMs: the longest the write may take (0: the link's own bound).
bool Write(CFlashContext* ctx, const uint8_t* bytes, uint32_t n, uint32_t* sent, bool heedCancel,
           uint32_t boundMs) {
    if (sent) *sent = 0;
    if (!ctx) return true;
    if (!IsHid(ctx)) {
        Serial& serial = ctx->m_serial;
        serial.dwBytesWritten = 0;
        if (serial.hPort == plat::kInvalidHandle) return false;
        // The write is bounded: what the line did not take within the bound did not go out.
        const bool ok = serial.WriteDirect(bytes, n, boundMs);
        if (sent) *sent = serial.dwBytesWritten;
        return ok && serial.dwBytesWritten == n && !(heedCancel && CancelRequested(ctx));
    }
    // The byte stream goes out in data reports of up to 62 bytes; an empty stream is one
    // report with count 0.
    uint8_t report[kHidReportSize];
    uint32_t offset = 0;
    plat::Platform& p = plat::Current();
    const uint32_t start = p.TickCount();
    for (;;) {
        uint32_t timeoutMs = Usb::kWriteTimeoutMs;
        if (boundMs) {
            const uint32_t spent = p.TickCount() - start;
            if (spent >= boundMs) return false;
            timeoutMs = boundMs - spent;
        }
        uint32_t chunk = std::min(n - offset, kHidReportPayload);
        std::memset(report, 0, sizeof report);
        report[0] = kHidDataReportId;
        report[1] = static_cast<uint8_t>(chunk);
        if (chunk) std::memcpy(report + 2, bytes + offset, chunk);
        if ((heedCancel && CancelRequested(ctx)) ||
            ctx->m_usb.WriteUSBPort(report, kHidReportSize, timeoutMs) == 0)
            return false;
        offset += chunk;
        if (sent) *sent = offset;
        if (offset >= n) return true;
    }
}

} // namespace

bool LinkWrite(CFlashContext* ctx, const uint8_t* bytes, uint32_t n, uint32_t* sent) {
    return Write(ctx, bytes, n, sent, true, 0);
}

bool LinkWriteEnding(CFlashContext* ctx, const uint8_t* bytes, uint32_t n, uint32_t boundMs) {
    if (!ctx) return true;
    CancelLift<Serial> serialLift(ctx->m_serial);
    CancelLift<Usb> usbLift(ctx->m_usb);
    return Write(ctx, bytes, n, nullptr, false, boundMs);
}

bool LinkWriteHeld(const CFlashContext* ctx) {
    if (!ctx) return false;
    return IsHid(ctx) ? ctx->m_usb.WriteHeld() : ctx->m_serial.WriteHeld();
}

bool LinkReadByte(CFlashContext* ctx, uint32_t timeoutMs, uint8_t* buffer, size_t capacity) {
    if (!ctx) return true;
    if (!buffer || capacity == 0) return false;
    if (IsHid(ctx)) {
        // In slices, so that a cancel request is seen within one.
        plat::Platform& p = plat::Current();
        const uint32_t start = p.TickCount();
        for (;;) {
            if (CancelRequested(ctx)) return false;
            const uint32_t spent = p.TickCount() - start;
            // Clamped at 0, as the unsigned subtraction would otherwise wrap to a huge wait. A
            // timeout of 0 still makes one read.
            const uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
            const uint32_t slice = std::min(left, kCancelSliceMs);
            const uint32_t sliceStart = p.TickCount();
            if (ctx->m_usb.ReadUSBPort(buffer, ctx->m_log, slice, capacity) != 0) return true;
            // This slice covered all the time that was left, so the timeout is used up.
            if (left <= kCancelSliceMs) return false;
            if (p.TickCount() - sliceStart < slice) return false; // failed at once, not timed out
        }
    }
    // A QORB packet ahead of the byte is cut out and leaves an empty reply; the byte behind it
    // is read in the rest of the time.
    plat::Platform& p = plat::Current();
    const uint32_t start = p.TickCount();
    for (uint32_t attempt = 0; attempt < kPacketsPerRead; ++attempt) {
        if (ctx->m_serial.hPort == plat::kInvalidHandle || ctx->m_serial.Cancelled()) return false;
        const uint32_t spent = p.TickCount() - start;
        if (attempt > 0 && spent > timeoutMs) return false;
        // The first read gets the full timeout, later ones the remainder: a packet cut out after
        // 300 ms of 2000 leaves 1700. The check above keeps this subtraction from going below
        // zero.
        if (ReadResponse(buffer, ctx->m_serial, ctx->m_log, 1, timeoutMs - (attempt > 0 ? spent : 0)) != 0)
            return true;
    }
    return false;
}

void LinkPurgeInput(CFlashContext* ctx) {
    if (!ctx) return;
    if (IsHid(ctx)) {
        // The handle is fetched and used under one hold of the lock, so no other holder can come
        // in between.
        std::lock_guard<std::recursive_mutex> lock(ctx->m_usb.m_ioLock);
        plat::Handle h = ctx->m_usb.Device();
        if (h != plat::kInvalidHandle) plat::Current().HidPurge(h, plat::kPurgeRxClear);
        return;
    }
    ctx->m_serial.PurgeInput(); // the bytes read ahead go too
}

uint32_t LinkDrainQuiet(CFlashContext* ctx, uint32_t quietMs, uint32_t maxMs) {
    if (!ctx) return 0;
    plat::Platform& p = plat::Current();
    const uint32_t start = p.TickCount();
    uint32_t lastByte = start;
    uint32_t dropped = 0;
    uint8_t scratch[kWaitBufferSize];
    for (;;) {
        if (CancelRequested(ctx)) break;
        const uint32_t now = p.TickCount();
        if (now - start >= maxMs || now - lastByte >= quietMs) break;
        const uint32_t wait = std::min({quietMs - (now - lastByte), maxMs - (now - start), kCancelSliceMs});
        uint32_t got = 0;
        if (IsHid(ctx)) {
            const uint32_t readStart = p.TickCount();
            got = ctx->m_usb.ReadUSBPort(scratch, ctx->m_log, wait, sizeof scratch) != 0 ? 1 : 0;
            if (!got && p.TickCount() - readStart < wait) p.Sleep(wait); // a device gone fails at once
        } else {
            Serial& serial = ctx->m_serial;
            if (serial.hPort == plat::kInvalidHandle) break;
            if (!serial.ReadDirect(scratch, sizeof scratch, wait)) {
                p.Sleep(wait); // a failing port answers at once
                continue;
            }
            got = serial.dwBytesRead;
        }
        if (got) {
            dropped += got;
            lastByte = p.TickCount();
        }
    }
    return dropped;
}

// Concerns output, unlike LinkPurgeInput: on a Win32 serial port it ends in FlushFileBuffers,
// which waits for written data to be sent and drops no input.
void LinkFlush(CFlashContext* ctx) {
    if (!ctx) return;
    if (IsHid(ctx)) {
        std::lock_guard<std::recursive_mutex> lock(ctx->m_usb.m_ioLock);
        plat::Handle h = ctx->m_usb.Device();
        if (h != plat::kInvalidHandle) plat::Current().HidFlush(h);
        return;
    }
    if (ctx->m_serial.hPort != plat::kInvalidHandle) plat::Current().SerialFlush(ctx->m_serial.hPort);
}

// Without throughSilence the first empty read ends the wait: with the default settings that is
// after about 2 s, not 30. With it, silence is waited out up to the limit. Bytes other than ACK,
// NAK and ESC are skipped in both modes.
int32_t WaitForAck(VeltranParams* params, CFlashContext* ctx, uint32_t seconds, bool throughSilence) {
    if (!params || !ctx) return VELTRAN_WAIT_EMPTY;
    uint8_t buffer[kWaitBufferSize];
    int32_t status = VELTRAN_WAIT_EMPTY;
    params->dwStartTick = plat::Current().TickCount();
    for (;;) {
        buffer[0] = 0;
        const uint32_t readStart = plat::Current().TickCount();
        if (!LinkReadByte(ctx, params->dwReadTimeoutMs, buffer, sizeof buffer)) {
            if (CancelRequested(ctx)) return VELTRAN_WAIT_CANCELLED;
            status = VELTRAN_WAIT_EMPTY;
            LogEventF(ctx, L"WAIT_FOR_ACK read empty data %d ", params->dwReadTimeoutMs);
            // A link that fails answers at once: that ends the wait even through silence.
            const bool failedAtOnce = plat::Current().TickCount() - readStart < params->dwReadTimeoutMs;
            if (throughSilence && !failedAtOnce && ElapsedSeconds(params->dwStartTick) < seconds) continue;
            break;
        }
        bool answered = true;
        if (buffer[0] == kAck) {
            status = VELTRAN_WAIT_ACK;
        } else if (buffer[0] == kNak) {
            status = VELTRAN_WAIT_NAK;
            LinkFlush(ctx);
        } else if (buffer[0] == kEsc) {
            status = VELTRAN_WAIT_ESC;
            LinkFlush(ctx);
        } else {
            answered = false;
        }
        // Must come before the limit is tested, so that an answer read while output is still
        // queued is not reported as a time-out.
        RestartWhileOutputQueued(params, ctx);
        if (answered || ElapsedSeconds(params->dwStartTick) >= seconds) break;
    }
    // The limit outranks the answer: an ACK read 30 s into a 30 s wait is returned as a time-out.
    return ElapsedSeconds(params->dwStartTick) >= seconds ? VELTRAN_WAIT_TIMEOUT : status;
}

int32_t WaitForStorageStatus(VeltranParams* params, CFlashContext* ctx) {
    if (!params || !ctx) return VELTRAN_WAIT_EMPTY;
    uint8_t buffer[kWaitBufferSize];
    int32_t status = VELTRAN_WAIT_EMPTY;
    params->dwStartTick = plat::Current().TickCount();
    for (;;) {
        buffer[0] = 0;
        bool answered = false;
        const uint32_t readStart = plat::Current().TickCount();
        if (!LinkReadByte(ctx, kStorageReadTimeoutMs, buffer, sizeof buffer)) {
            if (CancelRequested(ctx)) return VELTRAN_WAIT_CANCELLED;
            LogEventF(ctx, L"WAIT_FOR_STORAGE STATUS read empty data %d ", kStorageReadTimeoutMs);
            status = VELTRAN_WAIT_EMPTY;
            // A link that fails answers at once: the device has gone and sends no report.
            if (plat::Current().TickCount() - readStart < kStorageReadTimeoutMs) break;
        } else if (buffer[0] == kAck) {
            status = VELTRAN_WAIT_ACK;
            answered = true;
        } else if (buffer[0] == kNak) {
            status = VELTRAN_WAIT_NAK;
            LinkFlush(ctx);
            answered = true;
        } else if (buffer[0] == kEsc) {
            status = VELTRAN_WAIT_ESC;
            LinkFlush(ctx);
            answered = true;
        }
        RestartWhileOutputQueued(params, ctx);
        plat::Current().Sleep(kStoragePassPauseMs);
        if (CancelRequested(ctx)) return VELTRAN_WAIT_CANCELLED;
        if (answered || ElapsedSeconds(params->dwStartTick) >= kStorageTimeLimitSec) break;
    }
    return ElapsedSeconds(params->dwStartTick) >= kStorageTimeLimitSec ? VELTRAN_WAIT_TIMEOUT : status;
}
