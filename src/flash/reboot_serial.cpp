// Following a serial device through its reboot: the port monitor that sees it go away and the
// loop that reopens the port until it answers again.
#include <algorithm>
#include <cstring>

#include "api/context.h"
#include "dialogue/identify.h"
#include "flash/reboot.h"
#include "link/qorb.h"

namespace {

constexpr uint32_t kRebootDeadlineMs = 300000;
constexpr uint32_t kPauseOpenMs = 500;
constexpr uint32_t kPauseClosedMs = 5000;
constexpr uint32_t kBtAcm1RetryPauseMs = 3000;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint32_t kErrTimeout = 1460;    // a wait that ran out
constexpr uint32_t kCancelSliceMs = 100;  // waits look at the cancel request this often
constexpr uint32_t kReprobePauseMs = 100; // between probes of a device that has not left yet
constexpr uint8_t kDc1 = 0x11;
// How long the port is kept at the flash-time line after the transfer for the device's last word
// (its refusal comes when it has stored): on RS-232 when the host's own settings differ (the
// loop's probes at them could not hear it), and for a base that stays while its scanner takes
// the image.
constexpr uint32_t kLastWordMs = 10000;
// RS-232 at the flash-time line settings shows no reboot: a device that answers from the first
// probe on is watched this long for its departure before it counts as back.
constexpr uint32_t kSettleWatchMs = 3000;
// A scanner flashed through its base drops off to reboot once the base has acknowledged the
// image, and relinks; the base, which stays, is identified again on its open port. A scanner
// that the base reports online at every identification for this long after its acknowledgement
// has relinked unseen (quicker than an identification) and goes on to its reset and relink.
constexpr uint32_t kRelinkUnseenMs = 30000;

constexpr uint8_t kProbe[] = {0x16, 'M', 0x0D, 'C', 'O', 'M', 'P', 'I', 'D', '?', '.'};
constexpr uint8_t kHandshake[] = {kAck, kDc1};
constexpr uint8_t kBtAcm1[] = {0x16, 'M', 0x0D, ':', '*', ':', 'B', 'T', '_', 'A', 'C', 'M', '1', '.'};
constexpr uint8_t kReset[] = {0x16, 'M', 0x0D, 'R', 'E', 'S', 'E', 'T', '_', '.'};

bool TickReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

// A reply is text up to its first zero byte or the end of the buffer.
size_t ReplyTextLength(const uint8_t* reply) {
    const void* zero = std::memchr(reply, 0, kReplyBufferSize);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - reply) : kReplyBufferSize;
}

bool ReplyHolds(const uint8_t* reply, const char* text) {
    const size_t length = ReplyTextLength(reply);
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(reply + i, text, n) == 0) return true;
    return false;
}

void ClearBuffers(uint8_t* reply, uint8_t* send) {
    std::memset(reply, 0, kReplyBufferSize);
    std::memset(send, 0, kReplyBufferSize);
}

void RestoreHostLine(CFlashContext* ctx) {
    ctx->m_serial.ChangeDcbSettings(ctx->m_hostSerialSettings.dcb, ctx->m_log);
}

// The host's line settings go back on before the port is let go, unless they are on already
// or the port has gone with its device (nothing left to set).
void RestoreHostLineBeforeClose(CFlashContext* ctx) {
    Serial& serial = ctx->m_serial;
    if (serial.hPort == plat::kInvalidHandle) return;
    FlashDcb current{};
    if (!plat::Current().SerialGetState(serial.hPort, &current)) return;
    if (std::memcmp(&current, &ctx->m_hostSerialSettings.dcb, sizeof current) == 0) return;
    RestoreHostLine(ctx);
}

// The close delay, cut short by a cancel (the flash then ends within a second of it).
void CloseDelay(CFlashContext* ctx) {
    plat::Platform& os = plat::Current();
    for (uint32_t left = ctx->m_closeDelay; left > 0 && !CancelRequested(ctx);) {
        const uint32_t slice = std::min<uint32_t>(left, 100);
        os.Sleep(slice);
        left -= slice;
    }
}

void PurgeWaitClose(CFlashContext* ctx) {
    RestoreHostLineBeforeClose(ctx);
    ctx->m_serial.PurgePort();
    CloseDelay(ctx);
    ctx->m_serial.ClosePort();
}

// The exits for a cancel and a refusal: host line back, port closed. A cancel skips the close
// delay so that the flash ends within a second of the request.
int32_t CancelExit(CFlashContext* ctx) {
    LogEvent(ctx, L"Upgrade has been cancelled by the user");
    RestoreHostLineBeforeClose(ctx);
    ctx->m_serial.PurgePort();
    ctx->m_serial.ClosePort();
    return CUR_CANCELLED;
}

int32_t RefusalExit(CFlashContext* ctx) {
    LogEvent(ctx, L"Device refused the firmware after the transfer");
    PurgeWaitClose(ctx);
    return CUR_FAILURE;
}

// Sleeps up to ms, in slices, until a cancel or the deadline. False when cancelled.
bool PauseUnlessCancelled(CFlashContext* ctx, uint32_t ms, uint32_t deadline) {
    plat::Platform& os = plat::Current();
    for (;;) {
        if (CancelRequested(ctx)) return false;
        const uint32_t now = os.TickCount();
        if (ms == 0 || TickReached(now, deadline)) return true;
        const uint32_t left = deadline - now;
        const uint32_t slice = std::min({ms, kCancelSliceMs, left});
        os.Sleep(slice);
        ms -= slice;
    }
}

// An ACK before any answer to the probe: the device's own word after storing.
bool AckBeforeAnswer(const uint8_t* reply, uint32_t n) {
    const char* answer = "COMPID";
    for (uint32_t i = 0; i < n; ++i) {
        if (reply[i] == kAck) return true;
        if (i + 6 <= n && std::memcmp(reply + i, answer, 6) == 0) return false;
    }
    return false;
}

// A NAK ahead of the echo of the command answered: the device's refusal of the image, not the
// command's own answer (echo, then ACK, ENQ or NAK, then ".").
bool NakBeforeEcho(const uint8_t* reply, uint32_t n, const char* echo) {
    const size_t m = std::strlen(echo);
    for (uint32_t i = 0; i < n; ++i) {
        if (reply[i] == kNak) return true;
        if (i + m <= n && std::memcmp(reply + i, echo, m) == 0) return false;
    }
    return false;
}

// The port no longer works (it has gone with its device).
bool PortGone(Serial& serial) {
    FlashDcb dcb{};
    return serial.hPort == plat::kInvalidHandle || !plat::Current().SerialGetState(serial.hPort, &dcb);
}

// One byte of what the device says, read through the framing, so that the bytes of a packet
// it sends meanwhile are never taken for its word. 1 a byte, 0 nothing within waitMs, -1 the
// port has gone (a read that fails is taken for that at once: it costs no time, so waiting on
// it would only spin).
int32_t ReadDeviceByte(CFlashContext* ctx, uint8_t* cell, uint32_t waitMs) {
    Serial& serial = ctx->m_serial;
    bool failed = false;
    if (ReadResponse(cell, serial, ctx->m_log, 1, waitMs, 0, &failed) == 1) return 1;
    return failed || PortGone(serial) ? -1 : 0;
}

bool HoldsNak(const uint8_t* bytes, size_t n) {
    return std::memchr(bytes, kNak, n) != nullptr;
}

// The probe's reply, read through the framing within the response time-out, ends at its end
// marker: "COMPID", then ACK or ENQ, then ".". Bytes before the answer (a word of the device's
// own) are kept. Only a whole answer ends the read early, so nothing of it is left behind to be
// taken for the answer to a later command; without one the read waits out its time-out as
// before. Returns the bytes read.
// The same for any command's answer (its echo, then ACK, ENQ or NAK, then "."), within waitMs.
uint32_t ReadAnswer(CFlashContext* ctx, uint8_t* reply, const char* echo, uint32_t waitMs) {
    plat::Platform& os = plat::Current();
    std::memset(reply, 0, kReplyBufferSize);
    const uint32_t end = os.TickCount() + waitMs;
    const size_t m = std::strlen(echo);
    uint32_t n = 0;
    bool bAnswer = false; // the echo has come
    while (n < kReplyBufferSize) {
        const uint32_t now = os.TickCount();
        const uint32_t wait = TickReached(now, end) ? 0 : end - now;
        uint8_t cell = 0;
        if (ReadResponse(&cell, ctx->m_serial, ctx->m_log, 1, wait) != 1) break;
        if (n == kReplyBufferSize - 1 && !bAnswer) {
            // Bytes before the answer (what is left of a packet whose start an earlier read
            // took) make room for it; a NAK among them stays, ahead of the rest.
            const bool bNak = HoldsNak(reply, n - m);
            std::memmove(reply + 1, reply + n - m, m);
            reply[0] = bNak ? kNak : 0x20;
            n = static_cast<uint32_t>(m) + 1;
        }
        reply[n++] = cell;
        if (n >= m && std::memcmp(reply + n - m, echo, m) == 0) bAnswer = true;
        if (bAnswer && cell == '.' && n >= 2 &&
            (reply[n - 2] == kAck || reply[n - 2] == 0x05 || reply[n - 2] == kNak))
            break;
    }
    return n;
}

uint32_t ReadProbeReply(CFlashContext* ctx, uint8_t* reply) {
    return ReadAnswer(ctx, reply, "COMPID", ctx->m_responseTimeout);
}

// On RS-232 a device speaks 115200 8N1 until its reboot and its own settings after it: an
// answer at other settings can only come from a device that has rebooted.
bool HostLineShowsReboot(const CFlashContext* ctx) {
    if (ctx->m_interfaceType != FLASH_INTERFACE_RS232) return false;
    const FlashDcb& host = ctx->m_hostSerialSettings.dcb;
    const FlashDcb& flash = ctx->m_flashSerialSettings.dcb;
    return host.BaudRate != flash.BaudRate || host.ByteSize != flash.ByteSize ||
           host.Parity != flash.Parity || host.StopBits != flash.StopBits;
}

void LogDevicePortName(CFlashContext* ctx) {
    // A port kept open from the transfer on was never named again: it is the configured one.
    if (ctx->m_devicePortName[0] == L'\0' && ctx->m_portName) {
        size_t i = 0;
        for (; ctx->m_portName[i] != L'\0' && i + 1 < static_cast<size_t>(kDevicePortNameChars); ++i)
            ctx->m_devicePortName[i] = ctx->m_portName[i];
        ctx->m_devicePortName[i] = L'\0';
    }
    LogEventF(ctx, L"Device Port Name is %s", ctx->m_devicePortName);
}

// USB serial: waits, until the phase's deadline, for the device to leave: DSR changes, or the
// handle stops working (the port has gone with its device). Bytes the device sends meanwhile
// are read: a NAK is its refusal of the image. 0 left, 1 refused, 2 cancelled, -1 not left.
int32_t WaitForDeparture(CFlashContext* ctx, const SerialRebootPhase& phase) {
    plat::Platform& os = plat::Current();
    Serial& serial = ctx->m_serial;
    bool bWatchDsr = os.SerialSetCommMask(serial.hPort, plat::kEvDsr);
    if (!bWatchDsr) LogEvent(ctx, L"SetCommMask For EV_DSR Failed");
    uint8_t cell = 0;
    for (;;) {
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        const uint32_t now = os.TickCount();
        if (TickReached(now, phase.deadline)) return -1;
        const uint32_t slice = std::min(kCancelSliceMs, phase.deadline - now);
        uint32_t waitMs = slice;
        if (bWatchDsr) {
            uint32_t events = 0;
            if (os.SerialWaitCommEvent(serial.hPort, &events, slice)) return CUR_SUCCESS;
            const uint32_t error = os.LastError();
            waitMs = 0;
            if (error != kErrTimeout) {
                // Without the event the line is watched through reads alone.
                LogPrintf(ctx, LOG_ALWAYS, L"WaitCommEvent Failed with %d error", static_cast<int>(error));
                LogNativeReason(ctx, LOG_ALWAYS, os.LastNativeError());
                bWatchDsr = false;
            }
        }
        const int32_t got = ReadDeviceByte(ctx, &cell, waitMs);
        if (got < 0) return CUR_SUCCESS;
        if (got == 1 && cell == kNak) return CUR_FAILURE;
    }
}

// Reads what the device sends on the still open port, at the flash-time line, until it speaks
// (ACK: it has taken the image; NAK: its refusal), the window or the phase's deadline passes, or
// the port stops working (the device has gone with it: seen away). 0 spoke or the port went,
// 1 refused, 2 cancelled, -1 silent.
int32_t ListenForLastWord(CFlashContext* ctx, SerialRebootPhase* phase) {
    plat::Platform& os = plat::Current();
    const uint32_t end = os.TickCount() + kLastWordMs;
    uint8_t cell = 0;
    for (;;) {
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        const uint32_t now = os.TickCount();
        if (TickReached(now, end) || TickReached(now, phase->deadline)) return -1;
        const uint32_t slice = std::min({kCancelSliceMs, end - now, phase->deadline - now});
        const int32_t got = ReadDeviceByte(ctx, &cell, slice);
        if (got < 0) {
            phase->bSeenAway = true;
            return CUR_SUCCESS;
        }
        if (got == 1 && cell == kNak) return CUR_FAILURE;
        if (got == 1 && cell == kAck) return CUR_SUCCESS;
    }
}

// Reads what the device says on the open port for ms (until the deadline at most). 1 a NAK
// came, 2 cancelled, 0 otherwise; an ACK read meanwhile is told through ack.
int32_t ListenForRefusal(CFlashContext* ctx, uint32_t ms, uint32_t deadline, bool* ack = nullptr) {
    plat::Platform& os = plat::Current();
    const uint32_t end = os.TickCount() + ms;
    uint8_t cell = 0;
    for (;;) {
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        const uint32_t now = os.TickCount();
        if (TickReached(now, end) || TickReached(now, deadline)) return CUR_SUCCESS;
        const uint32_t slice = std::min({kCancelSliceMs, end - now, deadline - now});
        const int32_t got = ReadDeviceByte(ctx, &cell, slice);
        if (got < 0) {
            // The port has gone: the pause is kept without it.
            const uint32_t left = TickReached(os.TickCount(), end) ? 0 : end - os.TickCount();
            return PauseUnlessCancelled(ctx, left, deadline) ? CUR_SUCCESS : CUR_CANCELLED;
        }
        if (got == 1 && cell == kNak) return CUR_FAILURE;
        if (got == 1 && cell == kAck && ack) *ack = true;
    }
}

// RS-232 at host settings other than the flash-time ones, after the transfer: the device's last
// word (its refusal when it has stored) comes at the flash-time line, and its return at the
// host's. The probe goes out at both in turn. At the flash-time line its reply read hears a
// refusal; an answer there shows a device that has not rebooted, and one that keeps answering
// there, its identification too (a device storing answers none), for the settle watch has kept
// the image it refused (a refusal that came while the line stood at the host's settings and
// reached it garbled). An answer at the host's settings can only come from a rebooted device:
// the hold ends there. Silence at both for the whole last-word window hands the device to the
// loop as before. 0 back at the host's line, 1 refused, 2 cancelled, -1 nothing shown.
int32_t HoldAtBothLines(CFlashContext* ctx, SerialRebootPhase* phase) {
    plat::Platform& os = plat::Current();
    Serial& serial = ctx->m_serial;
    uint8_t reply[kReplyBufferSize];
    const uint32_t end = os.TickCount() + kLastWordMs;
    bool bAnswering = false; // answered at the flash-time line since answeringSince
    uint32_t answeringSince = 0;
    bool bAcked = false; // an ACK of its own has come
    for (;;) {
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        const uint32_t now = os.TickCount();
        if (TickReached(now, end) || TickReached(now, phase->deadline)) return -1;
        // The flash-time line.
        if (!serial.WriteDirect(kProbe, sizeof kProbe) ||
            !serial.WriteDirect(kHandshake, sizeof kHandshake)) {
            if (PortGone(serial)) return -1;
        }
        uint32_t n = ReadProbeReply(ctx, reply);
        if (CancelRequested(ctx)) return CUR_CANCELLED;
        if (n > 0 && HoldsNak(reply, n)) return CUR_FAILURE;
        if (n > 0 && AckBeforeAnswer(reply, n)) bAcked = true;
        if (n > 0 && ReplyHolds(reply, "COMPID")) {
            if (!bAnswering) answeringSince = os.TickCount();
            bAnswering = true;
            if (TickReached(os.TickCount(), answeringSince + kSettleWatchMs)) {
                int32_t flashType = 0; // stays 0 unless the answer names it
                int32_t linked = 0;
                bool bNak = false;
                const int32_t answer = IdentifyOnce(ctx, IDENTIFY_LINK_SERIAL, &flashType, &linked, &bNak);
                if (bNak) return CUR_FAILURE;
                // A device whose answer names a flash type without a storage report has said
                // its one word with its ACK: it has stored and goes on to leave. Flash type 5's
                // ACK may be its report, its word still to come.
                const bool bWordSaid = bAcked && flashType != 0 && flashType != 5;
                if (answer != IDENTIFY_NO_ANSWER && !bWordSaid) {
                    LogEvent(ctx, L"Device still at the flash line settings after storing: not rebooted");
                    return CUR_FAILURE;
                }
                answeringSince = os.TickCount(); // still storing, or stored and about to leave
            }
            // What it says next is heard at this line.
            const int32_t heard = ListenForRefusal(ctx, kReprobePauseMs, phase->deadline, &bAcked);
            if (heard != CUR_SUCCESS) return heard;
            continue;
        }
        bAnswering = false;
        // The host's line: only a rebooted device answers there.
        RestoreHostLine(ctx);
        serial.PurgePort();
        bool bBack = false;
        if (serial.WriteDirect(kProbe, sizeof kProbe) && serial.WriteDirect(kHandshake, sizeof kHandshake)) {
            n = ReadProbeReply(ctx, reply);
            bBack = n > 0 && ReplyHolds(reply, "COMPID");
        }
        if (bBack) {
            LogEvent(ctx, L"Device answers at the host line settings: rebooted");
            phase->bSeenAway = true;
            phase->bBack = true;
            return CUR_SUCCESS;
        }
        // Bytes read at the host's settings from a device still at the flash-time line are
        // garbled: they go with the purge.
        serial.ChangeDcbSettings(ctx->m_flashSerialSettings.dcb, ctx->m_log);
        serial.PurgePort();
    }
}

constexpr int32_t kWatchBack = 3;
constexpr int kUnansweredForDeparture = 2;

// A device that answers while it stores answers no identification (a device busy storing
// answers no command but, at most, the probe); flash type 5 has reported its storage already.
// A NAK read meanwhile is told through nak.
bool StorageKnown(CFlashContext* ctx, bool* nak) {
    if (ctx->m_deviceKind == 5) return true;
    int32_t flashType = ctx->m_deviceKind;
    int32_t linked = 0;
    return IdentifyOnce(ctx, IDENTIFY_LINK_SERIAL, &flashType, &linked, nak) != IDENTIFY_NO_ANSWER;
}

// A corded device answered before it was seen away: the open port is watched until it leaves.
// USB serial: the departure wait. RS-232: the probe again until it goes unanswered; on a line
// that shows no reboot (the flash-time settings), a device that keeps answering for the settle
// watch and whose storage is known is back (it rebooted faster than the first probe).
// 0 seen away, 1 refused, 2 cancelled, -1 the deadline came first, 3 back.
int32_t WatchUntilAway(CFlashContext* ctx, uint8_t* reply, uint8_t* send, const SerialRebootPhase& phase) {
    if (ctx->m_interfaceType == FLASH_INTERFACE_USB_SERIAL) return WaitForDeparture(ctx, phase);
    plat::Platform& os = plat::Current();
    Serial& serial = ctx->m_serial;
    uint32_t settled = os.TickCount() + kSettleWatchMs;
    int unanswered = 0; // probes in a row without an answer
    for (;;) {
        if (TickReached(os.TickCount(), settled) && !TickReached(os.TickCount(), phase.deadline)) {
            bool bNak = false;
            const bool bKnown = StorageKnown(ctx, &bNak);
            if (bNak) return CUR_FAILURE;
            if (bKnown) return kWatchBack;
            if (CancelRequested(ctx)) return CUR_CANCELLED;
            settled = os.TickCount() + kSettleWatchMs; // still storing: asked again later
        }
        if (!PauseUnlessCancelled(ctx, kReprobePauseMs, phase.deadline)) return CUR_CANCELLED;
        if (TickReached(os.TickCount(), phase.deadline)) return -1;
        ClearBuffers(reply, send);
        std::memcpy(send, kProbe, sizeof kProbe);
        if (!serial.WriteDirect(send, sizeof kProbe) || !serial.WriteDirect(kHandshake, sizeof kHandshake))
            return CUR_SUCCESS; // the port no longer takes bytes
        const uint32_t n = ReadResponse(reply, serial, ctx->m_log, kReplyBufferSize, ctx->m_responseTimeout);
        if (n > 0 && HoldsNak(reply, n)) return CUR_FAILURE;
        if (n > 0 && ReplyHolds(reply, "COMPID")) {
            unanswered = 0;
            continue;
        }
        // A probe or its answer spoilt on the line reads as silence too: the device has left
        // once a second probe, right after, goes unanswered as well.
        if (++unanswered >= kUnansweredForDeparture) return CUR_SUCCESS;
    }
}

} // namespace

SerialRebootPhase BeginSerialRebootPhase() {
    SerialRebootPhase phase;
    phase.deadline = plat::Current().TickCount() + kRebootDeadlineMs;
    return phase;
}

int32_t SerialCloseAfterStorage(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                                bool bScannerLinked, SerialRebootPhase* phase) {
    *nRebootState = 3;
    // A base with linked scanners may stay while one of them reboots: the loop follows it.
    if (ctx->m_interfaceType == FLASH_INTERFACE_USB_SERIAL && !bScannerLinked) {
        const int32_t seen = WaitForDeparture(ctx, *phase);
        if (seen == CUR_CANCELLED) return CancelExit(ctx);
        if (seen == CUR_FAILURE) return RefusalExit(ctx);
        if (seen == CUR_SUCCESS) phase->bSeenAway = true;
    } else if (ctx->m_interfaceType == FLASH_INTERFACE_RS232 && HostLineShowsReboot(ctx) &&
               (!bScannerLinked || nCompatMatch == 10)) {
        // The device reboots: its refusal after its report is heard, its return seen.
        const int32_t held = HoldAtBothLines(ctx, phase);
        if (held == CUR_CANCELLED) return CancelExit(ctx);
        if (held == CUR_FAILURE) return RefusalExit(ctx);
        if (held == CUR_SUCCESS) return 0; // back: the loop asks again on the open port
    } else if (ctx->m_interfaceType != FLASH_INTERFACE_RS232 || HostLineShowsReboot(ctx)) {
        // A base that stays while its scanner takes the image: its word for the scanner.
        const int32_t word = ListenForLastWord(ctx, phase);
        if (word == CUR_CANCELLED) return CancelExit(ctx);
        if (word == CUR_FAILURE) return RefusalExit(ctx);
    } else {
        return 0; // RS-232 at the flash-time line: the loop goes on with the port as it is
    }
    RestoreHostLineBeforeClose(ctx);
    ctx->m_serial.ClosePort();
    return 0;
}

int32_t SerialPortMonitor(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                          bool bScannerLinked, SerialRebootPhase* phase) {
    if (bScannerLinked && nCompatMatch != 10) {
        // The scanner behind the base takes the image; the base acknowledges on the open port.
        LogEvent(ctx, L"Waiting for ACK from Base for Scanner Firmware");
        return 0;
    }
    LogEvent(ctx, L"Starting the Serial Port Monitor");
    if (ctx->m_interfaceType == FLASH_INTERFACE_RS232) {
        *nRebootState = 3;
        if (!HostLineShowsReboot(ctx)) {
            // At the same settings the loop's probes read the refusal themselves, on the port
            // kept open, so that nothing the device says meanwhile is lost.
            LogEvent(ctx, L"Serial Port Monitor End");
            return 0;
        }
        const int32_t held = HoldAtBothLines(ctx, phase);
        if (held == CUR_CANCELLED) return CancelExit(ctx);
        if (held == CUR_FAILURE) return RefusalExit(ctx);
        if (held == CUR_SUCCESS) {
            // Back: the loop asks again on the open port, at the host's line settings.
            LogEvent(ctx, L"Serial Port Monitor End");
            return 0;
        }
    } else if (ctx->m_interfaceType == FLASH_INTERFACE_USB_SERIAL) {
        const int32_t seen = WaitForDeparture(ctx, *phase);
        if (seen == CUR_CANCELLED) return CancelExit(ctx);
        if (seen == CUR_FAILURE) return RefusalExit(ctx);
        if (seen == CUR_SUCCESS) {
            *nRebootState = 3;
            phase->bSeenAway = true;
        } else {
            LogEvent(ctx, L"Device did not leave for its reboot in time");
        }
    }
    RestoreHostLineBeforeClose(ctx);
    ctx->m_serial.ClosePort();
    LogEvent(ctx, L"Serial Port Monitor End");
    return 0;
}

int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked) {
    SerialRebootPhase phase = BeginSerialRebootPhase();
    return SerialRebootLoop(reply, nRebootState, ctx, send, nCompatMatch, bScannerLinked, nScannersLinked,
                            &phase);
}

int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked,
                         SerialRebootPhase* phase) {
    plat::Platform& os = plat::Current();
    Serial& serial = ctx->m_serial;
    const uint32_t deadline = phase->deadline;
    LogEventF(ctx, L"Entering Serial Reboot Loop with threshold as : %ds",
              static_cast<int>(kRebootDeadlineMs / 1000));

    bool bDone = false;
    bool bBtAcm1RetryUsed = false;
    bool bResetSent = false; // a base that took RESET_ talks at its own (the host's) line settings
    int32_t nLinkedNow = 0;
    bool bEarly = false; // the base has answered since earlySince without being seen away
    uint32_t earlySince = 0;
    uint32_t acknowledgedAt = 0; // the base's acknowledgement of its scanner's image (state 1)
    bool bTypeKnown = false;     // the base has named a flash type that has no storage report
    uint8_t byteCell[kReplyBufferSize];
    // An answer counts once the device has been seen away since the transfer, or when only a
    // rebooted device could have given it; a device that answers earlier is still storing or
    // has not left yet, and is probed again soon.
    const bool bAnswerShowsReboot = HostLineShowsReboot(ctx);
    // RS-232 at the flash-time line to a corded device: nothing on the line shows a reboot.
    const bool bBlindLine = ctx->m_interfaceType == FLASH_INTERFACE_RS232 && !bAnswerShowsReboot;

    for (;;) {
        if (bDone) break;
        if (CancelRequested(ctx)) return CancelExit(ctx);
        if (phase->bBack && !bScannerLinked && serial.bOpen) {
            // The monitor's probe was answered at the host's line settings, on this port.
            LogEvent(ctx, L"Corded Device is Ready to Communicate");
            LogDevicePortName(ctx);
            bDone = true;
            break;
        }

        bool bPause = false;
        bool bProbeSoon = false;
        bool bHeldPause = false; // the port kept open over a pause it would have been closed for
        if (*nRebootState == 0) {
            // The base acknowledges the scanner's image on the port still open from the transfer.
            // Bytes that keep coming are read until the deadline or a cancel at most.
            while (!TickReached(os.TickCount(), deadline) && !CancelRequested(ctx)) {
                byteCell[0] = 0;
                if (ReadResponse(byteCell, serial, ctx->m_log, 1, ctx->m_responseTimeout) == 0) break;
                if (byteCell[0] == kNak) return RefusalExit(ctx);
                if (byteCell[0] != kAck) continue;
                // For an image meant for its scanner the base stays: its port is kept open, so
                // that whatever it says after its acknowledgement is heard.
                if (nCompatMatch != 20) PurgeWaitClose(ctx);
                *nRebootState = 1;
                acknowledgedAt = os.TickCount();
                if (bScannerLinked) {
                    LogEvent(ctx, nCompatMatch == 20 ? L"Received ACK from Base for GEN6 SCANNER Firmware"
                                                     : L"Received ACK from Base for UNKNOWN Type");
                }
                if (serial.bOpen) break; // what it says next is heard between its identifications
            }
            if (CancelRequested(ctx)) return CancelExit(ctx);
            if (*nRebootState == 0) bPause = true;
        }

        if (!bPause && serial.bOpen && PortGone(serial)) {
            // The port kept open has gone with its device: it is opened again once named.
            serial.ClosePort();
            phase->bSeenAway = true;
        }
        // A port kept open from the last pass is asked again as it is.
        const bool bReuse = !bPause && serial.bOpen;
        if (!bPause && !bReuse) {
            bool bNameMissing = false;
            const bool bNamed = WaitForPortName(ctx, &bNameMissing);
            if (bNameMissing) phase->bSeenAway = true; // the host saw the device away
            if (!bNamed) bPause = true;
        }

        bool bKeepOpen = false;
        if (!bPause && !bReuse) {
            serial.OpenPort(ctx->m_devicePortName, ctx->m_flashSerialSettings, ctx->m_log);
            LogEventF(ctx, L"Try to open port %s**********", ctx->m_devicePortName);
            if (!serial.bOpen) {
                bPause = true;
                phase->bSeenAway = true;
            }
        }

        if (!bPause) {
            if (!bReuse) serial.PurgePort();
            const bool bHostLine = nCompatMatch == 10 || !bScannerLinked || *nRebootState == 4 || bResetSent;
            if (bHostLine) RestoreHostLine(ctx);
            bool bCounts = phase->bSeenAway || (bHostLine && bAnswerShowsReboot);

            if (!bScannerLinked) {
                ClearBuffers(reply, send);
                std::memcpy(send, kProbe, sizeof kProbe);
                if (!serial.WriteDirect(send, sizeof kProbe) || serial.dwBytesWritten == 0)
                    LogEvent(ctx, L"Error in sending COMPID for corded device");
                if (!serial.WriteDirect(kHandshake, sizeof kHandshake) ||
                    serial.dwBytesWritten < sizeof kHandshake)
                    LogEvent(ctx, L"Error in sending Serial Handshaking signal for corded device");
                const uint32_t n = ReadProbeReply(ctx, reply);
                if (CancelRequested(ctx)) return CancelExit(ctx);
                if (bBlindLine && n > 0 && AckBeforeAnswer(reply, n)) {
                    // Its word after storing: the silence before was the device storing, and it
                    // is still there, about to leave.
                    phase->bSeenAway = false;
                    bCounts = false;
                }
                // On a line that shows no reboot silence may have been the device storing; no
                // rebooted device answers a probe with NAK.
                if (n > 0 && (!bCounts || bBlindLine) && HoldsNak(reply, n)) return RefusalExit(ctx);
                if (n > 0 && ReplyHolds(reply, "COMPID")) {
                    if (bCounts) {
                        LogEvent(ctx, L"Corded Device is Ready to Communicate");
                        LogDevicePortName(ctx);
                        bDone = true;
                        break; // the port stays open; the flash procedure closes it
                    }
                    LogEvent(ctx, L"Corded Device answered before its reboot.  Waiting for it to leave");
                    const int32_t seen = WatchUntilAway(ctx, reply, send, *phase);
                    if (seen == CUR_CANCELLED) return CancelExit(ctx);
                    if (seen == CUR_FAILURE) return RefusalExit(ctx);
                    if (seen == kWatchBack) {
                        LogEvent(ctx, L"Corded Device is Ready to Communicate");
                        LogDevicePortName(ctx);
                        bDone = true;
                        break;
                    }
                    if (seen == CUR_SUCCESS) phase->bSeenAway = true;
                    bKeepOpen = bBlindLine && seen == CUR_SUCCESS;
                } else if (ctx->m_interfaceType == FLASH_INTERFACE_RS232) {
                    // A line without a presence signal: silence is all a reboot shows.
                    if (!(bBlindLine && n > 0 && AckBeforeAnswer(reply, n))) phase->bSeenAway = true;
                    // At the flash-time line the port stays open and the device is asked again
                    // soon, so that its return is seen within a probe.
                    bKeepOpen = bBlindLine;
                }
            } else {
                nLinkedNow = 0;
                // Once a pass: a base that does not answer is taken as away, as silence is all
                // a line without a presence signal shows.
                int32_t flashType = 0; // stays 0 unless a product report names it
                bool bNak = false;
                const int32_t isBase =
                    IdentifyOnce(ctx, IDENTIFY_LINK_SERIAL, &flashType, &nLinkedNow, &bNak);
                if (flashType != 0) ctx->m_deviceKind = flashType;
                if (CancelRequested(ctx)) return CancelExit(ctx);
                // A NAK read at the flash-time line before the reset, from a device not seen away
                // (or a base that stays while its scanner takes the image; on a line that shows
                // no reboot, any device): its refusal, which may come amid an identification.
                const bool bFlashLineRead = !bHostLine || !bAnswerShowsReboot;
                if (bNak && bFlashLineRead && *nRebootState < 4 && !bResetSent &&
                    (bBlindLine || !phase->bSeenAway || nCompatMatch == 20))
                    return RefusalExit(ctx);
                // The rule the HID loop follows: a count above the one before is a spoilt answer
                // and shows nothing; only a clean answer with the scanners as before is online.
                const LinkedSeen seen = SeenOfLinked(isBase, nLinkedNow, nScannersLinked);
                const bool bOnline = seen == LinkedSeen::AsBefore;
                // Only a base whose report names a flash type other than 5 has said its one word
                // on the scanner's image with its acknowledgement; an unknown type's first ACK may
                // be a storage report with its word still to come.
                if (flashType != 0 && flashType != 5) bTypeKnown = true;
                if (bOnline && bTypeKnown && (*nRebootState == 1 || *nRebootState == 2) &&
                    nCompatMatch == 20 && TickReached(os.TickCount(), acknowledgedAt + kRelinkUnseenMs)) {
                    LogEvent(ctx, L"Wireless Scanner not seen to drop off.  Taken as relinked");
                    *nRebootState = 3;
                }
                if (seen == LinkedSeen::Unclear) {
                    // Asked again soon, on the port as the state keeps it.
                    bKeepOpen = nCompatMatch == 20 && (*nRebootState == 1 || *nRebootState == 2);
                    bProbeSoon = true;
                } else if (!bOnline) {
                    phase->bSeenAway = true;
                    bEarly = false;
                    if (*nRebootState >= 1 && *nRebootState <= 3) {
                        LogEvent(ctx, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
                        *nRebootState = 3;
                    }
                } else if (*nRebootState == 1 || *nRebootState == 2) {
                    if (*nRebootState == 1)
                        LogEvent(ctx, L"Wireless Scanner Online.  Waiting for Disconnect");
                    *nRebootState = 2;
                    // The base stays while its scanner reboots: it is asked again soon on its
                    // open port, so that a quick drop and relink is seen.
                    bKeepOpen = nCompatMatch == 20;
                } else if (*nRebootState == 3 && nCompatMatch == 10 && !bCounts &&
                           !(bBlindLine && bEarly &&
                             TickReached(os.TickCount(), earlySince + kSettleWatchMs))) {
                    // Identified again soon: the base leaving, or its scanners dropping off when
                    // it passed the image on, shows the reboot. On a line that shows no reboot, a
                    // base that keeps answering its identification (which a base busy storing
                    // does not) for the settle watch rebooted before it was first asked.
                    LogEvent(ctx, L"Wireless Device answered before its reboot.  Waiting for it to leave");
                    if (!bEarly) earlySince = os.TickCount();
                    bEarly = true;
                    bProbeSoon = true;
                } else if (*nRebootState == 3 && nCompatMatch == 10) {
                    bDone = true;
                    PurgeWaitClose(ctx);
                    LogEvent(ctx, L"Wireless Device Back Online. Reboot Loop Done");
                    LogDevicePortName(ctx);
                } else if (*nRebootState == 3 && nCompatMatch == 20) {
                    LogEvent(ctx, L"Wireless Scanner Back Online.");
                    *nRebootState = 4;
                    ClearBuffers(reply, send);
                    std::memcpy(send, kBtAcm1, sizeof kBtAcm1);
                    if (serial.WritePort(send, sizeof kBtAcm1) != sizeof kBtAcm1)
                        LogEvent(ctx, L"Error in Setting :*:BT_ACM1. After Scanner is Back Online");
                    // Read to the answer's end, so that what is left of a packet cut short by an
                    // earlier read is no answer.
                    const uint32_t n = ReadAnswer(ctx, reply, "BT_ACM1", 4 * ctx->m_responseTimeout);
                    if (CancelRequested(ctx)) return CancelExit(ctx);
                    if (n > 0 && NakBeforeEcho(reply, n, "BT_ACM1")) return RefusalExit(ctx);
                    if (n > 0 && ReplyHolds(reply, "BT_ACM1\x06.")) {
                        LogEvent(ctx, L"Set :*:BT_ACM1. After RF Scanner is Back Online");
                    } else {
                        LogEvent(ctx, L"Error in reading response for setting :*:BT_ACM1. After Scanner is "
                                      L"Back Online");
                        // The reset below still goes to the base at the flash-time line: the host's
                        // settings come back only before the port is let go.
                        if (bBtAcm1RetryUsed) {
                            RestoreHostLine(ctx);
                            PurgeWaitClose(ctx);
                            return CUR_FAILURE;
                        }
                        bBtAcm1RetryUsed = true;
                        *nRebootState = 3;
                        LogEvent(
                            ctx,
                            L"Warning in reading response for setting :*:BT_ACM1 and try to send once again");
                        if (!PauseUnlessCancelled(ctx, kBtAcm1RetryPauseMs,
                                                  os.TickCount() + kBtAcm1RetryPauseMs))
                            return CancelExit(ctx);
                    }
                    ClearBuffers(reply, send);
                    LogEvent(ctx, L"Send RESET_ Command");
                    std::memcpy(send, kReset, sizeof kReset);
                    if (serial.WritePortPaced(send, sizeof kReset) < static_cast<int32_t>(sizeof kReset))
                        LogEvent(ctx, L"Error in Issuing RESET Command");
                    LogEvent(ctx, L"Issued RESET Command.  Waiting for RF scanner to relink.");
                    if (CancelRequested(ctx)) return CancelExit(ctx);
                    bResetSent = true;
                    RestoreHostLine(ctx);
                    PurgeWaitClose(ctx);
                } else if (*nRebootState == 4) {
                    bDone = true;
                    RestoreHostLine(ctx);
                    PurgeWaitClose(ctx);
                    LogEvent(ctx, L"Wireless Scanner Back Online after RESET. Reboot Loop Done");
                    LogDevicePortName(ctx);
                }
                // State 2, and 3 without a matched id, wait for the next pass.
            }
            // Back: the port has been let go already; nothing is left to wait for.
            if (bDone) break;

            // On a line that shows no reboot the port stays open until the device is back (up
            // to the reset of a base's scanner), so that a refusal is read whenever it comes;
            // the pass's pause is kept, listened through.
            if (bBlindLine && !bKeepOpen && !bResetSent && serial.bOpen) {
                bKeepOpen = true;
                bHeldPause = true;
            }
            if (!bKeepOpen) {
                RestoreHostLineBeforeClose(ctx);
                serial.PurgePort();
                CloseDelay(ctx);
                LogEvent(ctx, L"ClosePort......");
                serial.ClosePort();
            }
        }

        const uint32_t pause = bHeldPause     ? (bProbeSoon ? kPauseOpenMs : kPauseClosedMs)
                               : serial.bOpen ? (bKeepOpen ? kReprobePauseMs : kPauseOpenMs)
                               : bProbeSoon   ? kPauseOpenMs
                                              : kPauseClosedMs;
        if (serial.bOpen && bKeepOpen && (bScannerLinked || bBlindLine)) {
            // The base waiting for its scanner to drop off is heard between its identifications:
            // a NAK is its refusal of the image.
            const int32_t heard = ListenForRefusal(ctx, pause, deadline);
            if (heard == CUR_CANCELLED) return CancelExit(ctx);
            if (heard == CUR_FAILURE) return RefusalExit(ctx);
        } else if (!PauseUnlessCancelled(ctx, pause, deadline)) {
            return CancelExit(ctx);
        }
        if (TickReached(os.TickCount(), deadline)) break;
    }

    LogEvent(ctx, L"Exit Serial Reboot Loop at once");
    if (bDone) return CUR_SUCCESS;
    RestoreHostLineBeforeClose(ctx);
    serial.PurgePort();
    serial.ClosePort();
    return CUR_FAILURE;
}
