// Following a serial device through its reboot: the port monitor that sees it go away and the
// loop that reopens the port until it answers again.
#include <algorithm>
#include <cstring>
#include <optional>

#include "dialogue/identify.h"
#include "flash/flash_state.h"
#include "flash/flash_type.h"
#include "flash/reboot.h"
#include "flash/reboot_watch.h"
#include "link/protocol.h"
#include "link/qorb.h"

namespace {

constexpr uint32_t kPauseOpenMs = 500;
constexpr uint32_t kPauseClosedMs = 5000;
constexpr uint32_t kBtAcm1RetryPauseMs = 3000;
using protocol::kAck;
using protocol::kEnq;
using protocol::kNak;
constexpr uint32_t kErrTimeout = 1460;    // a wait that ran out
constexpr uint32_t kReprobePauseMs = 100; // between probes of a device that has not left yet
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

constexpr auto kProbe = protocol::CommandFrame("COMPID?.");
constexpr uint8_t kHandshake[] = {kAck, protocol::kDc1};
constexpr auto kBtAcm1 = protocol::CommandFrame(":*:BT_ACM1.");
constexpr auto kReset = protocol::CommandFrame("RESET_.");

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

void RestoreHostLine(FlashState& flash) {
    flash.session.m_serial.ChangeDcbSettings(flash.settings.m_hostSerialSettings.dcb, flash.session.m_log);
}

// The host's line settings go back on before the port is let go, unless they are on already
// or the port has gone with its device (nothing left to set).
void RestoreHostLineBeforeClose(FlashState& flash) {
    Serial& serial = flash.session.m_serial;
    if (serial.hPort == plat::kInvalidHandle) return;
    FlashDcb current{};
    if (!flash.os.serial.SerialGetState(serial.hPort, &current)) return;
    if (std::memcmp(&current, &flash.settings.m_hostSerialSettings.dcb, sizeof current) == 0) return;
    RestoreHostLine(flash);
}

// The close delay, cut short by a cancel (the flash then ends within a second of it).
void CloseDelay(FlashState& flash) {
    const plat::Services& os = flash.os;
    for (uint32_t left = flash.settings.m_closeDelay; left > 0 && !flash.CancelRequested();) {
        const uint32_t slice = std::min<uint32_t>(left, 100);
        os.clock.Sleep(slice);
        left -= slice;
    }
}

void PurgeWaitClose(FlashState& flash) {
    RestoreHostLineBeforeClose(flash);
    flash.session.m_serial.PurgePort();
    CloseDelay(flash);
    flash.session.m_serial.ClosePort();
}

// The exits of the phase other than the device back: the host's line back and the port closed.
// A cancel skips the close delay so that the flash ends within a second of the request.
RebootOutcome Exit(FlashState& flash, RebootOutcome outcome) {
    switch (outcome) {
    case RebootOutcome::Cancelled:
        LogEvent(flash.log, L"Upgrade has been cancelled by the user");
        RestoreHostLineBeforeClose(flash);
        flash.session.m_serial.PurgePort();
        flash.session.m_serial.ClosePort();
        break;
    case RebootOutcome::Refused:
        LogEvent(flash.log, L"Device refused the firmware after the transfer");
        PurgeWaitClose(flash);
        break;
    case RebootOutcome::NotRelinked:
        RestoreHostLine(flash);
        PurgeWaitClose(flash);
        break;
    case RebootOutcome::NotBack:
        LogEvent(flash.log, L"Exit Serial Reboot Loop at once");
        RestoreHostLineBeforeClose(flash);
        flash.session.m_serial.PurgePort();
        flash.session.m_serial.ClosePort();
        break;
    case RebootOutcome::Back:
        // The port stays open, or has been let go already: the flash procedure closes it.
        LogEvent(flash.log, L"Exit Serial Reboot Loop at once");
        break;
    }
    return outcome;
}

// What a watch of the line after the transfer ends with.
enum class Heard {
    Nothing, // its time or the deadline ran out
    Away,    // the device was seen away (its port gone, DSR changed, a probe left unanswered)
    Word,    // it said its word (ACK)
    Back,    // it answered where only a rebooted device answers, or kept answering as one
    Refusal, // NAK: it refused the image
    Cancel,  // the host cancelled
};

// A watch's refusal or cancel ends the phase; anything else lets it go on.
std::optional<RebootOutcome> EndOn(FlashState& flash, Heard heard) {
    if (heard == Heard::Cancel) return Exit(flash, RebootOutcome::Cancelled);
    if (heard == Heard::Refusal) return Exit(flash, RebootOutcome::Refused);
    return std::nullopt;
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
bool PortGone(const FlashState& flash, Serial& serial) {
    FlashDcb dcb{};
    return serial.hPort == plat::kInvalidHandle || !flash.os.serial.SerialGetState(serial.hPort, &dcb);
}

enum class ByteRead { Byte, Nothing, PortGone };

// One byte of what the device says, read through the framing, so that the bytes of a packet
// it sends meanwhile are never taken for its word. A read that fails is taken for the port
// gone at once: it costs no time, so waiting on it would only spin.
ByteRead ReadDeviceByte(FlashState& flash, uint8_t* cell, uint32_t waitMs) {
    Serial& serial = flash.session.m_serial;
    bool failed = false;
    if (ReadResponse(cell, serial, flash.session.m_log, 1, waitMs, 0, &failed) == 1) return ByteRead::Byte;
    return failed || PortGone(flash, serial) ? ByteRead::PortGone : ByteRead::Nothing;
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
uint32_t ReadAnswer(FlashState& flash, uint8_t* reply, const char* echo, uint32_t waitMs) {
    const plat::Services& os = flash.os;
    std::memset(reply, 0, kReplyBufferSize);
    const uint32_t end = os.clock.TickCount() + waitMs;
    const size_t m = std::strlen(echo);
    uint32_t n = 0;
    bool bAnswer = false; // the echo has come
    while (n < kReplyBufferSize) {
        const uint32_t now = os.clock.TickCount();
        const uint32_t wait = TickReached(now, end) ? 0 : end - now;
        uint8_t cell = 0;
        if (ReadResponse(&cell, flash.session.m_serial, flash.session.m_log, 1, wait) != 1) break;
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
            (reply[n - 2] == kAck || reply[n - 2] == kEnq || reply[n - 2] == kNak))
            break;
    }
    return n;
}

uint32_t ReadProbeReply(FlashState& flash, uint8_t* reply) {
    return ReadAnswer(flash, reply, "COMPID", flash.settings.m_responseTimeout);
}

// On RS-232 a device speaks 115200 8N1 until its reboot and its own settings after it: an
// answer at other settings can only come from a device that has rebooted.
bool HostLineShowsReboot(const FlashState& flash) {
    if (flash.settings.m_interfaceType != FLASH_INTERFACE_RS232) return false;
    const FlashDcb& host = flash.settings.m_hostSerialSettings.dcb;
    const FlashDcb& line = flash.settings.m_flashSerialSettings.dcb;
    return host.BaudRate != line.BaudRate || host.ByteSize != line.ByteSize || host.Parity != line.Parity ||
           host.StopBits != line.StopBits;
}

void LogDevicePortName(FlashState& flash) {
    // A port kept open from the transfer on was never named again: it is the configured one.
    if (flash.session.m_devicePortName[0] == L'\0' && flash.settings.m_portName) {
        size_t i = 0;
        for (; flash.settings.m_portName[i] != L'\0' && i + 1 < static_cast<size_t>(kDevicePortNameChars);
             ++i)
            flash.session.m_devicePortName[i] = flash.settings.m_portName[i];
        flash.session.m_devicePortName[i] = L'\0';
    }
    LogEventF(flash.log, L"Device Port Name is %s", flash.session.m_devicePortName);
}

// USB serial: waits, until the phase's deadline, for the device to leave: DSR changes, or the
// handle stops working (the port has gone with its device). Bytes the device sends meanwhile
// are read: a NAK is its refusal of the image. Away, Refusal, Cancel, or Nothing (not left).
Heard WaitForDeparture(FlashState& flash, const RebootWatch& watch) {
    const plat::Services& os = flash.os;
    Serial& serial = flash.session.m_serial;
    bool bWatchDsr = os.serial.SerialSetCommMask(serial.hPort, plat::kEvDsr);
    if (!bWatchDsr) LogEvent(flash.log, L"SetCommMask For EV_DSR Failed");
    uint8_t cell = 0;
    for (;;) {
        if (watch.Cancelled()) return Heard::Cancel;
        const uint32_t now = os.clock.TickCount();
        if (TickReached(now, watch.Deadline())) return Heard::Nothing;
        const uint32_t slice = std::min(RebootWatch::kSliceMs, watch.Deadline() - now);
        uint32_t waitMs = slice;
        if (bWatchDsr) {
            uint32_t events = 0;
            if (os.serial.SerialWaitCommEvent(serial.hPort, &events, slice)) return Heard::Away;
            const uint32_t error = os.errors.LastError();
            waitMs = 0;
            if (error != kErrTimeout) {
                // Without the event the line is watched through reads alone.
                LogPrintf(flash.log, LOG_ALWAYS, L"WaitCommEvent Failed with %d error",
                          static_cast<int>(error));
                LogNativeReason(flash.log, LOG_ALWAYS, os.errors.LastNativeError(), ReasonAfter::OpenLine);
                bWatchDsr = false;
            }
        }
        const ByteRead got = ReadDeviceByte(flash, &cell, waitMs);
        if (got == ByteRead::PortGone) return Heard::Away;
        if (got == ByteRead::Byte && cell == kNak) return Heard::Refusal;
    }
}

// Reads the device's bytes on the open port, in slices, for ms (until the phase's deadline at
// most): each read goes to hear, which may end the listen with what it heard. Nothing once the
// time is up, Cancel on the host's cancel request.
template <typename Hear>
Heard ListenOnPort(FlashState& flash, const RebootWatch& watch, uint32_t ms, Hear hear) {
    const plat::Services& os = flash.os;
    const uint32_t end = os.clock.TickCount() + ms;
    uint8_t cell = 0;
    for (;;) {
        if (watch.Cancelled()) return Heard::Cancel;
        const uint32_t now = os.clock.TickCount();
        if (TickReached(now, end) || TickReached(now, watch.Deadline())) return Heard::Nothing;
        const uint32_t slice = std::min({RebootWatch::kSliceMs, end - now, watch.Deadline() - now});
        const ByteRead got = ReadDeviceByte(flash, &cell, slice);
        if (const std::optional<Heard> heard = hear(got, cell, end)) return *heard;
    }
}

// Reads what the device sends on the still open port, at the flash-time line, until it speaks
// (ACK: it has taken the image, Word; NAK: its refusal), the window or the phase's deadline
// passes (Nothing), or the port stops working (the device has gone with it: Away).
Heard ListenForLastWord(FlashState& flash, const RebootWatch& watch) {
    return ListenOnPort(flash, watch, kLastWordMs,
                        [](ByteRead got, uint8_t cell, uint32_t) -> std::optional<Heard> {
                            if (got == ByteRead::PortGone) return Heard::Away;
                            if (got == ByteRead::Byte && cell == kNak) return Heard::Refusal;
                            if (got == ByteRead::Byte && cell == kAck) return Heard::Word;
                            return std::nullopt;
                        });
}

// Reads what the device says on the open port for ms (until the deadline at most): Refusal,
// Cancel, or Nothing; an ACK read meanwhile is told through ack.
Heard ListenForRefusal(FlashState& flash, const RebootWatch& watch, uint32_t ms, bool* ack = nullptr) {
    plat::Clock& clock = flash.os.clock;
    return ListenOnPort(
        flash, watch, ms, [&](ByteRead got, uint8_t cell, uint32_t end) -> std::optional<Heard> {
            if (got == ByteRead::PortGone) {
                // The port has gone: the pause is kept without it.
                const uint32_t left = TickReached(clock.TickCount(), end) ? 0 : end - clock.TickCount();
                return watch.Pause(left) ? Heard::Nothing : Heard::Cancel;
            }
            if (got == ByteRead::Byte && cell == kNak) return Heard::Refusal;
            if (got == ByteRead::Byte && cell == kAck && ack) *ack = true;
            return std::nullopt;
        });
}

// RS-232 at host settings other than the flash-time ones, after the transfer: the device's last
// word (its refusal when it has stored) comes at the flash-time line, and its return at the
// host's. The probe goes out at both in turn. At the flash-time line its reply read hears a
// refusal; an answer there shows a device that has not rebooted, and one that keeps answering
// there, its identification too (a device storing answers none), for the settle watch has kept
// the image it refused (a refusal that came while the line stood at the host's settings and
// reached it garbled). An answer at the host's settings can only come from a rebooted device:
// the hold ends there (Back). Silence at both for the whole last-word window hands the device
// to the loop as before (Nothing).
Heard HoldAtBothLines(FlashState& flash, const RebootWatch& watch, SerialRebootPhase* phase) {
    const plat::Services& os = flash.os;
    Serial& serial = flash.session.m_serial;
    uint8_t reply[kReplyBufferSize];
    const uint32_t end = os.clock.TickCount() + kLastWordMs;
    bool bAnswering = false; // answered at the flash-time line since answeringSince
    uint32_t answeringSince = 0;
    bool bAcked = false; // an ACK of its own has come
    for (;;) {
        if (watch.Cancelled()) return Heard::Cancel;
        const uint32_t now = os.clock.TickCount();
        if (TickReached(now, end) || TickReached(now, watch.Deadline())) return Heard::Nothing;
        // The flash-time line.
        if (!serial.WriteDirect(kProbe.data(), kProbe.size()) ||
            !serial.WriteDirect(kHandshake, sizeof kHandshake)) {
            if (PortGone(flash, serial)) return Heard::Nothing;
        }
        uint32_t n = ReadProbeReply(flash, reply);
        if (watch.Cancelled()) return Heard::Cancel;
        if (n > 0 && HoldsNak(reply, n)) return Heard::Refusal;
        if (n > 0 && AckBeforeAnswer(reply, n)) bAcked = true;
        if (n > 0 && ReplyHolds(reply, "COMPID")) {
            if (!bAnswering) answeringSince = os.clock.TickCount();
            bAnswering = true;
            if (TickReached(os.clock.TickCount(), answeringSince + kSettleWatchMs)) {
                // The flash type stays 0 unless the answer names it.
                const Identification id = IdentifyOnceOn(flash, flash.session.m_serialChannel, 0);
                if (id.nakHeard) return Heard::Refusal;
                // A device whose answer names a flash type without a storage report has said
                // its one word with its ACK: it has stored and goes on to leave. The ACK of a
                // type with a storage report may be that report, its word still to come.
                const FlashTypeRules rules = RulesOfFlashType(id.facts.m_deviceKind);
                const bool bWordSaid = bAcked && rules.told && !rules.storageReport;
                if (id.shown != DeviceShown::NoAnswer && !bWordSaid) {
                    LogEvent(flash.log,
                             L"Device still at the flash line settings after storing: not rebooted");
                    return Heard::Refusal;
                }
                answeringSince = os.clock.TickCount(); // still storing, or stored and about to leave
            }
            // What it says next is heard at this line.
            const Heard heard = ListenForRefusal(flash, watch, kReprobePauseMs, &bAcked);
            if (heard != Heard::Nothing) return heard;
            continue;
        }
        bAnswering = false;
        // The host's line: only a rebooted device answers there.
        RestoreHostLine(flash);
        serial.PurgePort();
        bool bBack = false;
        if (serial.WriteDirect(kProbe.data(), kProbe.size()) &&
            serial.WriteDirect(kHandshake, sizeof kHandshake)) {
            n = ReadProbeReply(flash, reply);
            bBack = n > 0 && ReplyHolds(reply, "COMPID");
        }
        if (bBack) {
            LogEvent(flash.log, L"Device answers at the host line settings: rebooted");
            phase->bSeenAway = true;
            phase->bBack = true;
            return Heard::Back;
        }
        // Bytes read at the host's settings from a device still at the flash-time line are
        // garbled: they go with the purge.
        serial.ChangeDcbSettings(flash.settings.m_flashSerialSettings.dcb, flash.session.m_log);
        serial.PurgePort();
    }
}

constexpr int kUnansweredForDeparture = 2;

// A device that answers while it stores answers no identification (a device busy storing
// answers no command but, at most, the probe); flash type 5 has reported its storage already.
// A NAK read meanwhile is told through nak.
bool StorageKnown(FlashState& flash, bool* nak) {
    if (RulesOfFlashType(flash.device.m_deviceKind).storageReport) return true;
    const Identification id = IdentifyOnceOn(flash, flash.session.m_serialChannel, flash.device.m_deviceKind);
    if (nak) *nak = id.nakHeard;
    return id.shown != DeviceShown::NoAnswer;
}

// A corded device answered before it was seen away: the open port is watched until it leaves.
// USB serial: the departure wait. RS-232: the probe again until it goes unanswered; on a line
// that shows no reboot (the flash-time settings), a device that keeps answering for the settle
// watch and whose storage is known is back (it rebooted faster than the first probe).
// Away, Refusal, Cancel, Back, or Nothing when the deadline came first.
Heard WatchUntilAway(FlashState& flash, const RebootWatch& watch) {
    if (flash.settings.m_interfaceType == FLASH_INTERFACE_USB_SERIAL) return WaitForDeparture(flash, watch);
    const plat::Services& os = flash.os;
    Serial& serial = flash.session.m_serial;
    uint8_t reply[kReplyBufferSize];
    uint32_t settled = os.clock.TickCount() + kSettleWatchMs;
    int unanswered = 0; // probes in a row without an answer
    for (;;) {
        if (TickReached(os.clock.TickCount(), settled) &&
            !TickReached(os.clock.TickCount(), watch.Deadline())) {
            bool bNak = false;
            const bool bKnown = StorageKnown(flash, &bNak);
            if (bNak) return Heard::Refusal;
            if (bKnown) return Heard::Back;
            if (watch.Cancelled()) return Heard::Cancel;
            settled = os.clock.TickCount() + kSettleWatchMs; // still storing: asked again later
        }
        if (!watch.Pause(kReprobePauseMs)) return Heard::Cancel;
        if (watch.Expired()) return Heard::Nothing;
        std::memset(reply, 0, kReplyBufferSize);
        if (!serial.WriteDirect(kProbe.data(), kProbe.size()) ||
            !serial.WriteDirect(kHandshake, sizeof kHandshake))
            return Heard::Away; // the port no longer takes bytes
        const uint32_t n = ReadResponse(reply, serial, flash.session.m_log, kReplyBufferSize,
                                        flash.settings.m_responseTimeout);
        if (n > 0 && HoldsNak(reply, n)) return Heard::Refusal;
        if (n > 0 && ReplyHolds(reply, "COMPID")) {
            unanswered = 0;
            continue;
        }
        // A probe or its answer spoilt on the line reads as silence too: the device has left
        // once a second probe, right after, goes unanswered as well.
        if (++unanswered >= kUnansweredForDeparture) return Heard::Away;
    }
}

// What one identification of a base in the loop shows.
enum class BaseSeen {
    Online,  // its scanners as before
    Away,    // without them, or no answer: the base or its scanner away
    Unclear, // a spoilt answer: it shows nothing
};

// What the loop does on a base's identification, besides its change of state.
enum class BaseAction {
    Wait,         // the next pass as usual
    AskSoon,      // asked again soon: the answer showed nothing
    WatchEarly,   // answered before it was seen away: asked again soon until it leaves
    Back,         // back, its own image taken
    LinkAndReset, // its scanner back: the link command, then the base's reset
    BackAfterReset,
};

struct BaseStep {
    SerialRebootState next;
    BaseAction action;
};

// What the loop knows of a base besides its identification.
struct BaseFacts {
    CompatMatch match;
    bool bTypeKnown;    // it has named a flash type that has no storage report
    bool bRelinkUnseen; // its acknowledgement is longer ago than a relink would stay unseen
    bool bCounts;       // an answer now counts (seen away, or only a rebooted device answers)
    bool bSettled;      // a line showing no reboot, answered since the settle watch began
};

// The base's state after one identification: every exit of every state, in one place.
BaseStep StepOfBase(FlashState& flash, SerialRebootState state, BaseSeen seen, const BaseFacts& facts) {
    using S = SerialRebootState;
    if (seen == BaseSeen::Unclear) return {state, BaseAction::AskSoon};
    switch (state) {
    case S::AwaitingAck: // the base is identified only once it has acknowledged
        return {state, BaseAction::Wait};
    case S::Acknowledged:
    case S::ScannerOnline:
        if (seen == BaseSeen::Away) {
            LogEvent(flash.log, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
            return {S::AwaitingReturn, BaseAction::Wait};
        }
        if (facts.bTypeKnown && facts.match == CompatMatch::Scanner && facts.bRelinkUnseen) {
            LogEvent(flash.log, L"Wireless Scanner not seen to drop off.  Taken as relinked");
            LogEvent(flash.log, L"Wireless Scanner Back Online.");
            return {S::Relinking, BaseAction::LinkAndReset};
        }
        if (state == S::Acknowledged)
            LogEvent(flash.log, L"Wireless Scanner Online.  Waiting for Disconnect");
        return {S::ScannerOnline, BaseAction::Wait};
    case S::AwaitingReturn:
        if (seen == BaseSeen::Away) {
            LogEvent(flash.log, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
            return {state, BaseAction::Wait};
        }
        if (facts.match == CompatMatch::Scanner) {
            LogEvent(flash.log, L"Wireless Scanner Back Online.");
            return {S::Relinking, BaseAction::LinkAndReset};
        }
        if (facts.match != CompatMatch::Device) return {state, BaseAction::Wait};
        // Identified again soon: the base leaving, or its scanners dropping off when it passed
        // the image on, shows the reboot. On a line that shows no reboot, a base that keeps
        // answering its identification (which a base busy storing does not) for the settle
        // watch rebooted before it was first asked.
        if (!facts.bCounts && !facts.bSettled) {
            LogEvent(flash.log, L"Wireless Device answered before its reboot.  Waiting for it to leave");
            return {state, BaseAction::WatchEarly};
        }
        return {state, BaseAction::Back};
    case S::Relinking:
        if (seen == BaseSeen::Away) return {state, BaseAction::Wait};
        return {state, BaseAction::BackAfterReset};
    }
    return {state, BaseAction::Wait};
}

// The base that took its scanner's image is asked again soon, on its open port, until the
// scanner's drop has been seen.
bool AwaitsDrop(SerialRebootState state, CompatMatch match) {
    return match == CompatMatch::Scanner &&
           (state == SerialRebootState::Acknowledged || state == SerialRebootState::ScannerOnline);
}

// The serial reboot loop: one pass reopens the port when it is closed, asks the device (the
// probe of a corded one, the identification of a base), and pauses.
class SerialLoop {
  public:
    SerialLoop(FlashState& flash, const RebootInput& input, SerialRebootPhase* phase)
        : m_flash(flash), m_serial(flash.session.m_serial), m_in(input), m_phase(phase),
          m_watch(flash.os.clock, flash.cancel, phase->deadline),
          m_bAnswerShowsReboot(HostLineShowsReboot(flash)),
          m_bBlindLine(flash.settings.m_interfaceType == FLASH_INTERFACE_RS232 && !m_bAnswerShowsReboot) {}

    RebootOutcome Run() {
        LogEventF(m_flash.log, L"Entering Serial Reboot Loop with threshold as : %ds",
                  static_cast<int>(kRebootDeadlineMs / 1000));
        for (;;) {
            if (const std::optional<RebootOutcome> end = OnePass()) return Exit(m_flash, *end);
        }
    }

  private:
    // How a pass leaves the port and how long it pauses.
    struct PassPlan {
        bool bPause = false;     // nothing was asked: the port is not there (yet)
        bool bProbeSoon = false; // the device is asked again soon
        bool bHeldPause = false; // the port kept open over a pause it would have been closed for
        bool bKeepOpen = false;  // the port stays open into the next pass
    };

    std::optional<RebootOutcome> OnePass() {
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        if (m_phase->bBack && !m_in.bScannerLinked && m_serial.bOpen) {
            // The monitor's probe was answered at the host's line settings, on this port.
            return CordedBack();
        }
        PassPlan pass;
        if (m_phase->state == SerialRebootState::AwaitingAck) {
            if (const std::optional<RebootOutcome> end = AwaitAck()) return end;
            if (m_phase->state == SerialRebootState::AwaitingAck) pass.bPause = true;
        }
        if (!pass.bPause && !OpenForPass()) pass.bPause = true;

        if (!pass.bPause) {
            const bool bHostLine = m_in.match == CompatMatch::Device || !m_in.bScannerLinked ||
                                   m_phase->state == SerialRebootState::Relinking || m_bResetSent;
            if (bHostLine) RestoreHostLine(m_flash);
            const bool bCounts = m_phase->bSeenAway || (bHostLine && m_bAnswerShowsReboot);
            const std::optional<RebootOutcome> end =
                m_in.bScannerLinked ? AskBase(bHostLine, bCounts, &pass) : AskCorded(bCounts, &pass);
            // Back: the port has been let go already, or stays open for the flash procedure.
            if (end) return end;

            // On a line that shows no reboot the port stays open until the device is back (up
            // to the reset of a base's scanner), so that a refusal is read whenever it comes;
            // the pass's pause is kept, listened through.
            if (m_bBlindLine && !pass.bKeepOpen && !m_bResetSent && m_serial.bOpen) {
                pass.bKeepOpen = true;
                pass.bHeldPause = true;
            }
            if (!pass.bKeepOpen) {
                RestoreHostLineBeforeClose(m_flash);
                m_serial.PurgePort();
                CloseDelay(m_flash);
                LogEvent(m_flash.log, L"ClosePort......");
                m_serial.ClosePort();
            }
        }

        const uint32_t pause = pass.bHeldPause   ? (pass.bProbeSoon ? kPauseOpenMs : kPauseClosedMs)
                               : m_serial.bOpen  ? (pass.bKeepOpen ? kReprobePauseMs : kPauseOpenMs)
                               : pass.bProbeSoon ? kPauseOpenMs
                                                 : kPauseClosedMs;
        if (m_serial.bOpen && pass.bKeepOpen && (m_in.bScannerLinked || m_bBlindLine)) {
            // The base waiting for its scanner to drop off is heard between its identifications:
            // a NAK is its refusal of the image.
            const Heard heard = ListenForRefusal(m_flash, m_watch, pause);
            if (heard == Heard::Cancel) return RebootOutcome::Cancelled;
            if (heard == Heard::Refusal) return RebootOutcome::Refused;
        } else if (!m_watch.Pause(pause)) {
            return RebootOutcome::Cancelled;
        }
        if (m_watch.Expired()) return RebootOutcome::NotBack;
        return std::nullopt;
    }

    // The base acknowledges the scanner's image on the port still open from the transfer. Bytes
    // that keep coming are read until the deadline or a cancel at most.
    std::optional<RebootOutcome> AwaitAck() {
        const plat::Services& os = m_flash.os;
        uint8_t cell[kReplyBufferSize];
        while (!m_watch.Expired() && !m_watch.Cancelled()) {
            cell[0] = 0;
            if (ReadResponse(cell, m_serial, m_flash.session.m_log, 1, m_flash.settings.m_responseTimeout) ==
                0)
                break;
            if (cell[0] == kNak) return RebootOutcome::Refused;
            if (cell[0] != kAck) continue;
            // For an image meant for its scanner the base stays: its port is kept open, so that
            // whatever it says after its acknowledgement is heard.
            if (m_in.match != CompatMatch::Scanner) PurgeWaitClose(m_flash);
            m_phase->state = SerialRebootState::Acknowledged;
            m_acknowledgedAt = os.clock.TickCount();
            if (m_in.bScannerLinked) {
                LogEvent(m_flash.log, m_in.match == CompatMatch::Scanner
                                          ? L"Received ACK from Base for GEN6 SCANNER Firmware"
                                          : L"Received ACK from Base for UNKNOWN Type");
            }
            if (m_serial.bOpen) break; // what it says next is heard between its identifications
        }
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        return std::nullopt;
    }

    // The port for this pass: kept open from the last one and still there, or opened again
    // under the name the device has now. False when it could not be had.
    bool OpenForPass() {
        if (m_serial.bOpen && PortGone(m_flash, m_serial)) {
            // The port kept open has gone with its device: it is opened again once named.
            m_serial.ClosePort();
            m_phase->bSeenAway = true;
        }
        // A port kept open from the last pass is asked again as it is.
        if (m_serial.bOpen) return true;
        bool bNameMissing = false;
        const bool bNamed = WaitForPortName(m_flash, &bNameMissing);
        if (bNameMissing) m_phase->bSeenAway = true; // the host saw the device away
        if (!bNamed) return false;
        m_serial.OpenPort(m_flash.session.m_devicePortName, m_flash.settings.m_flashSerialSettings,
                          m_flash.session.m_log);
        LogEventF(m_flash.log, L"Try to open port %s**********", m_flash.session.m_devicePortName);
        if (!m_serial.bOpen) {
            m_phase->bSeenAway = true;
            return false;
        }
        m_serial.PurgePort();
        return true;
    }

    RebootOutcome CordedBack() {
        LogEvent(m_flash.log, L"Corded Device is Ready to Communicate");
        LogDevicePortName(m_flash);
        return RebootOutcome::Back; // the port stays open; the flash procedure closes it
    }

    // A corded device: the probe, and what its reply shows.
    std::optional<RebootOutcome> AskCorded(bool bCounts, PassPlan* pass) {
        uint8_t reply[kReplyBufferSize] = {};
        if (!m_serial.WriteDirect(kProbe.data(), kProbe.size()) || m_serial.dwBytesWritten == 0)
            LogEvent(m_flash.log, L"Error in sending COMPID for corded device");
        if (!m_serial.WriteDirect(kHandshake, sizeof kHandshake) ||
            m_serial.dwBytesWritten < sizeof kHandshake)
            LogEvent(m_flash.log, L"Error in sending Serial Handshaking signal for corded device");
        const uint32_t n = ReadProbeReply(m_flash, reply);
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        // An ACK of its own ahead of the answer is its word after storing: the silence before was
        // the device storing, and it is still there, about to leave.
        const bool bOwnWord = m_bBlindLine && n > 0 && AckBeforeAnswer(reply, n);
        if (bOwnWord) {
            m_phase->bSeenAway = false;
            bCounts = false;
        }
        // On a line that shows no reboot silence may have been the device storing; no rebooted
        // device answers a probe with NAK.
        if (n > 0 && (!bCounts || m_bBlindLine) && HoldsNak(reply, n)) return RebootOutcome::Refused;
        if (n > 0 && ReplyHolds(reply, "COMPID")) {
            if (bCounts) return CordedBack();
            LogEvent(m_flash.log, L"Corded Device answered before its reboot.  Waiting for it to leave");
            const Heard seen = WatchUntilAway(m_flash, m_watch);
            if (const std::optional<RebootOutcome> end = OutcomeOf(seen)) return end;
            if (seen == Heard::Back) return CordedBack();
            if (seen == Heard::Away) m_phase->bSeenAway = true;
            pass->bKeepOpen = m_bBlindLine && seen == Heard::Away;
        } else if (m_flash.settings.m_interfaceType == FLASH_INTERFACE_RS232) {
            // A line without a presence signal: silence is all a reboot shows.
            if (!bOwnWord) m_phase->bSeenAway = true;
            // At the flash-time line the port stays open and the device is asked again soon, so
            // that its return is seen within a probe.
            pass->bKeepOpen = m_bBlindLine;
        }
        return std::nullopt;
    }

    // A base: once a pass an identification, and the step of its state machine it shows.
    std::optional<RebootOutcome> AskBase(bool bHostLine, bool bCounts, PassPlan* pass) {
        const plat::Services& os = m_flash.os;
        // A base that does not answer is taken as away, as silence is all a line without a
        // presence signal shows. The flash type stays 0 unless a product report names it.
        const Identification id = IdentifyOnceOn(m_flash, m_flash.session.m_serialChannel, 0);
        const int32_t flashType = id.facts.m_deviceKind;
        const bool bNak = id.nakHeard;
        if (flashType != 0) m_flash.device.m_deviceKind = flashType;
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        // A NAK read at the flash-time line before the reset, from a device not seen away (or a
        // base that stays while its scanner takes the image; on a line that shows no reboot, any
        // device): its refusal, which may come amid an identification.
        const bool bFlashLineRead = !bHostLine || !m_bAnswerShowsReboot;
        if (bNak && bFlashLineRead && m_phase->state != SerialRebootState::Relinking && !m_bResetSent &&
            (m_bBlindLine || !m_phase->bSeenAway || m_in.match == CompatMatch::Scanner))
            return RebootOutcome::Refused;
        // The rule the HID loop follows: a count above the one before is a spoilt answer and
        // shows nothing; only a clean answer with the scanners as before is online.
        const LinkedSeen linked = SeenOfLinked(id.shown, id.facts.m_linkedCount, m_in.nScannersLinked);
        const BaseSeen seen = linked == LinkedSeen::Unclear    ? BaseSeen::Unclear
                              : linked == LinkedSeen::AsBefore ? BaseSeen::Online
                                                               : BaseSeen::Away;
        // Only a base whose report names a flash type other than 5 has said its one word on the
        // scanner's image with its acknowledgement; an unknown type's first ACK may be a storage
        // report with its word still to come.
        const FlashTypeRules rules = RulesOfFlashType(flashType);
        if (rules.told && !rules.storageReport) m_bTypeKnown = true;
        if (seen == BaseSeen::Away) {
            m_phase->bSeenAway = true;
            m_bEarly = false;
        }
        BaseFacts facts{m_in.match, m_bTypeKnown, false, bCounts, false};
        if (seen == BaseSeen::Online && m_bTypeKnown && AwaitsDrop(m_phase->state, m_in.match))
            facts.bRelinkUnseen = TickReached(os.clock.TickCount(), m_acknowledgedAt + kRelinkUnseenMs);
        if (seen == BaseSeen::Online && m_phase->state == SerialRebootState::AwaitingReturn &&
            m_in.match == CompatMatch::Device && !bCounts)
            facts.bSettled =
                m_bBlindLine && m_bEarly && TickReached(os.clock.TickCount(), m_earlySince + kSettleWatchMs);
        const BaseStep step = StepOfBase(m_flash, m_phase->state, seen, facts);
        m_phase->state = step.next;
        pass->bKeepOpen = AwaitsDrop(m_phase->state, m_in.match);
        switch (step.action) {
        case BaseAction::Wait:
            break;
        case BaseAction::AskSoon:
            pass->bProbeSoon = true;
            break;
        case BaseAction::WatchEarly:
            if (!m_bEarly) m_earlySince = os.clock.TickCount();
            m_bEarly = true;
            pass->bProbeSoon = true;
            break;
        case BaseAction::Back:
            PurgeWaitClose(m_flash);
            LogEvent(m_flash.log, L"Wireless Device Back Online. Reboot Loop Done");
            LogDevicePortName(m_flash);
            return RebootOutcome::Back;
        case BaseAction::LinkAndReset:
            return LinkAndReset();
        case BaseAction::BackAfterReset:
            RestoreHostLine(m_flash);
            PurgeWaitClose(m_flash);
            LogEvent(m_flash.log, L"Wireless Scanner Back Online after RESET. Reboot Loop Done");
            LogDevicePortName(m_flash);
            return RebootOutcome::Back;
        }
        return std::nullopt;
    }

    // The scanner is back online through its base: the base is told to link it again, then
    // reset. An answer to the link command that does not come is given one more pass, from the
    // state before (the reset still goes out); a second one ends the loop.
    std::optional<RebootOutcome> LinkAndReset() {
        uint8_t reply[kReplyBufferSize] = {};
        if (m_serial.WritePort(kBtAcm1.data(), kBtAcm1.size()) != kBtAcm1.size())
            LogEvent(m_flash.log, L"Error in Setting :*:BT_ACM1. After Scanner is Back Online");
        // Read to the answer's end, so that what is left of a packet cut short by an earlier read
        // is no answer.
        const uint32_t n = ReadAnswer(m_flash, reply, "BT_ACM1", 4 * m_flash.settings.m_responseTimeout);
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        if (n > 0 && NakBeforeEcho(reply, n, "BT_ACM1")) return RebootOutcome::Refused;
        if (n > 0 && ReplyHolds(reply, "BT_ACM1\x06.")) {
            LogEvent(m_flash.log, L"Set :*:BT_ACM1. After RF Scanner is Back Online");
        } else {
            LogEvent(m_flash.log, L"Error in reading response for setting :*:BT_ACM1. After Scanner is "
                                  L"Back Online");
            // The reset below still goes to the base at the flash-time line: the host's settings
            // come back only before the port is let go.
            if (m_bBtAcm1RetryUsed) return RebootOutcome::NotRelinked;
            m_bBtAcm1RetryUsed = true;
            m_phase->state = SerialRebootState::AwaitingReturn;
            LogEvent(m_flash.log,
                     L"Warning in reading response for setting :*:BT_ACM1 and try to send once again");
            if (!m_watch.PauseUntil(kBtAcm1RetryPauseMs, m_flash.os.clock.TickCount() + kBtAcm1RetryPauseMs))
                return RebootOutcome::Cancelled;
        }
        LogEvent(m_flash.log, L"Send RESET_ Command");
        if (m_serial.WritePortPaced(kReset.data(), kReset.size()) < static_cast<int32_t>(kReset.size()))
            LogEvent(m_flash.log, L"Error in Issuing RESET Command");
        LogEvent(m_flash.log, L"Issued RESET Command.  Waiting for RF scanner to relink.");
        if (m_watch.Cancelled()) return RebootOutcome::Cancelled;
        m_bResetSent = true;
        RestoreHostLine(m_flash);
        PurgeWaitClose(m_flash);
        return std::nullopt;
    }

    static std::optional<RebootOutcome> OutcomeOf(Heard heard) {
        if (heard == Heard::Cancel) return RebootOutcome::Cancelled;
        if (heard == Heard::Refusal) return RebootOutcome::Refused;
        return std::nullopt;
    }

    FlashState& m_flash;
    Serial& m_serial;
    const RebootInput& m_in;
    SerialRebootPhase* m_phase;
    const RebootWatch m_watch;
    // An answer counts once the device has been seen away since the transfer, or when only a
    // rebooted device could have given it; a device that answers earlier is still storing or has
    // not left yet, and is probed again soon.
    const bool m_bAnswerShowsReboot;
    // RS-232 at the flash-time line to a corded device: nothing on the line shows a reboot.
    const bool m_bBlindLine;
    bool m_bBtAcm1RetryUsed = false;
    bool m_bResetSent = false; // a base that took RESET_ talks at its own (the host's) line settings
    bool m_bEarly = false;     // the base has answered since m_earlySince without being seen away
    uint32_t m_earlySince = 0;
    uint32_t m_acknowledgedAt = 0; // the base's acknowledgement of its scanner's image
    bool m_bTypeKnown = false;     // the base has named a flash type that has no storage report
};

} // namespace

SerialRebootPhase BeginSerialRebootPhase(const FlashState& flash) {
    SerialRebootPhase phase;
    phase.deadline = flash.os.clock.TickCount() + kRebootDeadlineMs;
    return phase;
}

std::optional<RebootOutcome> SerialCloseAfterStorage(FlashState& flash, const RebootInput& input,
                                                     SerialRebootPhase* phase) {
    const RebootWatch watch(flash.os.clock, flash.cancel, phase->deadline);
    phase->state = SerialRebootState::AwaitingReturn;
    // A base with linked scanners may stay while one of them reboots: the loop follows it.
    if (flash.settings.m_interfaceType == FLASH_INTERFACE_USB_SERIAL && !input.bScannerLinked) {
        const Heard seen = WaitForDeparture(flash, watch);
        if (const std::optional<RebootOutcome> end = EndOn(flash, seen)) return end;
        if (seen == Heard::Away) phase->bSeenAway = true;
    } else if (flash.settings.m_interfaceType == FLASH_INTERFACE_RS232 && HostLineShowsReboot(flash) &&
               (!input.bScannerLinked || input.match == CompatMatch::Device)) {
        // The device reboots: its refusal after its report is heard, its return seen.
        const Heard held = HoldAtBothLines(flash, watch, phase);
        if (const std::optional<RebootOutcome> end = EndOn(flash, held)) return end;
        if (held == Heard::Back) return std::nullopt; // the loop asks again on the open port
    } else if (flash.settings.m_interfaceType != FLASH_INTERFACE_RS232 || HostLineShowsReboot(flash)) {
        // A base that stays while its scanner takes the image: its word for the scanner.
        const Heard word = ListenForLastWord(flash, watch);
        if (const std::optional<RebootOutcome> end = EndOn(flash, word)) return end;
        if (word == Heard::Away) phase->bSeenAway = true;
    } else {
        return std::nullopt; // RS-232 at the flash-time line: the loop goes on with the port as it is
    }
    RestoreHostLineBeforeClose(flash);
    flash.session.m_serial.ClosePort();
    return std::nullopt;
}

std::optional<RebootOutcome> SerialPortMonitor(FlashState& flash, const RebootInput& input,
                                               SerialRebootPhase* phase) {
    if (input.bScannerLinked && input.match != CompatMatch::Device) {
        // The scanner behind the base takes the image; the base acknowledges on the open port.
        LogEvent(flash.log, L"Waiting for ACK from Base for Scanner Firmware");
        return std::nullopt;
    }
    const RebootWatch watch(flash.os.clock, flash.cancel, phase->deadline);
    LogEvent(flash.log, L"Starting the Serial Port Monitor");
    if (flash.settings.m_interfaceType == FLASH_INTERFACE_RS232) {
        phase->state = SerialRebootState::AwaitingReturn;
        if (!HostLineShowsReboot(flash)) {
            // At the same settings the loop's probes read the refusal themselves, on the port
            // kept open, so that nothing the device says meanwhile is lost.
            LogEvent(flash.log, L"Serial Port Monitor End");
            return std::nullopt;
        }
        const Heard held = HoldAtBothLines(flash, watch, phase);
        if (const std::optional<RebootOutcome> end = EndOn(flash, held)) return end;
        if (held == Heard::Back) {
            // Back: the loop asks again on the open port, at the host's line settings.
            LogEvent(flash.log, L"Serial Port Monitor End");
            return std::nullopt;
        }
    } else if (flash.settings.m_interfaceType == FLASH_INTERFACE_USB_SERIAL) {
        const Heard seen = WaitForDeparture(flash, watch);
        if (const std::optional<RebootOutcome> end = EndOn(flash, seen)) return end;
        if (seen == Heard::Away) {
            phase->state = SerialRebootState::AwaitingReturn;
            phase->bSeenAway = true;
        } else {
            LogEvent(flash.log, L"Device did not leave for its reboot in time");
        }
    }
    RestoreHostLineBeforeClose(flash);
    flash.session.m_serial.ClosePort();
    LogEvent(flash.log, L"Serial Port Monitor End");
    return std::nullopt;
}

RebootOutcome SerialRebootLoop(FlashState& flash, const RebootInput& input, SerialRebootPhase* phase) {
    return SerialLoop(flash, input, phase).Run();
}
