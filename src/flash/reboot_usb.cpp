// Following a HID device through its reboot after a transfer.
#include <algorithm>
#include <cstring>

#include "dialogue/identify.h"
#include "flash/flash_state.h"
#include "flash/reboot.h"
#include "flash/reboot_watch.h"
#include "link/hid_monitor.h"
#include "link/protocol.h"

namespace {

constexpr uint32_t kIdentifyWaitMs = 60000;
constexpr uint32_t kPassPauseMs = 500;
constexpr uint32_t kIdentifyPauseMs = 500;
constexpr uint32_t kReopenSettleMs = 500;
constexpr uint32_t kRelinkedPauseMs = 3000;
using protocol::kAck;
using protocol::kNak;
constexpr uint32_t kFeatureReportSize = 64;

// Where the HID loop stands.
enum class UsbRebootState {
    AwaitingFirstReport, // the device's first report after the transfer (ACK, NAK, or leaving)
    BaseAcked,           // the base acknowledged: its scanner not yet seen online or away
    ScannerOnline,       // the scanner was seen online after the acknowledgement: waiting for its drop
    ScannerAway,         // the scanner dropped off: waiting for it back
};

uint32_t Elapsed(const FlashState& flash, uint32_t since) {
    return flash.os.clock.TickCount() - since;
}

bool LinkOpen(const FlashState& flash) {
    return flash.session.m_usb.Device() != plat::kInvalidHandle;
}

using Scanners = LinkedSeen;

// What one identification shows of the base's scanners.
Scanners LinkedScanners(FlashState& flash, int32_t nScannersLinked) {
    const Identification id = IdentifyOnceOn(flash, flash.session.m_hidChannel, flash.device.m_deviceKind);
    flash.device.m_deviceKind = id.facts.m_deviceKind;
    return SeenOfLinked(id.shown, id.facts.m_linkedCount, nScannersLinked);
}

bool ScannersAsBefore(FlashState& flash, int32_t nScannersLinked) {
    return LinkedScanners(flash, nScannersLinked) == Scanners::AsBefore;
}

// Identifies every 500 ms for at most 60 s until an answer shows the scanners as before or not;
// NoAnswer when none does (or on a cancel).
Scanners WaitForAnswer(FlashState& flash, const RebootWatch& watch, int32_t nScannersLinked) {
    const uint32_t start = flash.os.clock.TickCount();
    for (;;) {
        if (watch.Cancelled()) return Scanners::NoAnswer;
        const Scanners seen = LinkedScanners(flash, nScannersLinked);
        if (seen == Scanners::AsBefore || seen == Scanners::NotAsBefore) return seen;
        if (!watch.PauseWhole(kIdentifyPauseMs)) return Scanners::NoAnswer;
        if (Elapsed(flash, start) >= kIdentifyWaitMs) return Scanners::NoAnswer;
    }
}

// Identifies every 500 ms for at most 60 s; true once the count is back (false on a cancel).
bool WaitForScanners(FlashState& flash, const RebootWatch& watch, int32_t nScannersLinked) {
    const uint32_t start = flash.os.clock.TickCount();
    for (;;) {
        if (watch.Cancelled()) return false;
        if (ScannersAsBefore(flash, nScannersLinked)) return true;
        if (!watch.PauseWhole(kIdentifyPauseMs)) return false;
        if (Elapsed(flash, start) >= kIdentifyWaitMs) return false;
    }
}

// Closes the link when its handle no longer answers. Under the link's lock, so that a monitor
// that has just seen the device leave closes the link first, and the departure is told once.
void ProbeOwnHandle(FlashState& flash) {
    Usb& usb = flash.session.m_usb;
    std::lock_guard<std::recursive_mutex> link(usb.m_ioLock);
    if (!LinkOpen(flash) || usb.ProbeDevice()) return;
    LogEvent(flash.log, L"Our Device Disconnected");
    usb.CloseUSBPort();
}

// What the loop does on an identification of the base, besides its change of state.
enum class UsbAction {
    Wait,        // the next pass as usual
    Back,        // its scanner is back: the loop is done once it has settled
    ProbeHandle, // no answer: unless the monitor watches, the loop's own probe tells whether it left
};

struct UsbStep {
    UsbRebootState next;
    UsbAction action;
};

// The base's state after one identification: every exit of every state, in one place.
UsbStep StepOfUsb(FlashState& flash, UsbRebootState state, Scanners seen) {
    using S = UsbRebootState;
    if (seen == Scanners::NoAnswer) return {state, UsbAction::ProbeHandle};
    switch (state) {
    case S::AwaitingFirstReport: // the base is identified only once it has acknowledged
        return {state, UsbAction::Wait};
    case S::BaseAcked:
    case S::ScannerOnline:
        if (seen == Scanners::NotAsBefore) {
            LogEvent(flash.log, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
            return {S::ScannerAway, UsbAction::Wait};
        }
        if (seen == Scanners::AsBefore && state == S::BaseAcked) {
            LogEvent(flash.log, L"Wireless Scanner Online.  Waiting for Disconnect");
            return {S::ScannerOnline, UsbAction::Wait};
        }
        return {state, UsbAction::Wait};
    case S::ScannerAway:
        if (seen == Scanners::AsBefore) {
            LogEvent(flash.log, L"Wireless Scanner Back Online.  Reboot Loop Done");
            return {state, UsbAction::Back};
        }
        return {state, UsbAction::Wait};
    }
    return {state, UsbAction::Wait};
}

// The first look after the base's acknowledgement: the scanner may have dropped off to reboot
// by then, which is its drop, not a scanner yet to come online.
UsbRebootState StepOfFirstLook(FlashState& flash, Scanners first) {
    if (first == Scanners::AsBefore) {
        LogEvent(flash.log, L"Wireless Scanner Online");
    } else if (first == Scanners::NotAsBefore) {
        LogEvent(flash.log, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
        return UsbRebootState::ScannerAway;
    }
    return UsbRebootState::BaseAcked;
}

// The first report after the transfer. Other reports are read and dropped while they keep
// coming; a device that never stops sending cannot hold the loop past its deadline or a cancel.
enum class FirstReport { Ack, Nak, None };

FirstReport ReadFirstReport(FlashState& flash, const RebootWatch& watch, const RebootInput& input,
                            bool followsReboot, bool* ackedBeforeAway) {
    Usb& usb = flash.session.m_usb;
    uint8_t report[kUsbReadMinimum] = {};
    FirstReport got = FirstReport::None;
    uint32_t n =
        usb.ReadUSBPort(report, flash.session.m_log, flash.settings.m_responseTimeout, sizeof report);
    while (n != 0 && LinkOpen(flash)) {
        if (report[0] == kAck) {
            // A device without linked scanners acknowledges before it leaves for its reboot (a
            // base with none has no scanner to pass the firmware on to): it is followed on the
            // open link until it has gone.
            if (!input.bScannerLinked) {
                if (!*ackedBeforeAway)
                    LogEvent(flash.log, L"Received ACK from Scanner. Waiting for its Reboot");
                *ackedBeforeAway = true;
                if (watch.Expired() || watch.Cancelled()) break;
                std::memset(report, 0, sizeof report);
                n = usb.ReadUSBPort(report, flash.session.m_log, flash.settings.m_responseTimeout,
                                    sizeof report);
                continue;
            }
            got = FirstReport::Ack;
            break;
        }
        if (report[0] == kNak) return FirstReport::Nak;
        if (watch.Expired() || watch.Cancelled()) break;
        std::memset(report, 0, sizeof report);
        n = usb.ReadUSBPort(report, flash.session.m_log, flash.settings.m_responseTimeout, sizeof report);
    }
    // With no monitor watching (none started, or one that ended without closing the link), a
    // handle that no longer answers belongs to a device that has left (a handle outlives no
    // reboot).
    if ((followsReboot || *ackedBeforeAway) && n == 0 && !flash.hidMonitor.Watching()) ProbeOwnHandle(flash);
    return got;
}

} // namespace

RebootOutcome UsbRebootLoop(FlashState& flash, const RebootInput& input) {
    Usb& usb = flash.session.m_usb;
    LogEvent(flash.log, L"Entering USB Reboot Loop");
    const RebootWatch watch(flash.os.clock, flash.cancel, flash.os.clock.TickCount() + kRebootDeadlineMs);

    // The device itself reboots unless the firmware went through a base to its scanner.
    const bool followsReboot = !(input.bCordlessBase && !input.bDeviceMatched);
    if (!followsReboot) {
        // The firmware went through the base to its scanner; the base stays on the bus.
        LogEvent(flash.log, L"Waiting for ACK from Base for Scanner Firmware");
    } else if (!flash.hidMonitor.Start(flash.portName)) {
        LogEvent(flash.log, L"Failed to Create Monitor Thread");
    }

    // A device found where the device is looked for again (the old path, or the path the
    // host's assist callback names) is the flashed one only if it tells the same identity.
    const HidIdentity flashed = usb.OpenedIdentity();
    bool toldOther = false;

    bool ackedBeforeAway = false;
    UsbRebootState state = UsbRebootState::AwaitingFirstReport;
    uint8_t feature[kFeatureReportSize] = {0xFE, 0x01};

    while (!watch.Expired()) {
        // A cancel ends the loop at once, the device not seen back, whatever comes next.
        if (watch.Cancelled()) break;
        if (state == UsbRebootState::AwaitingFirstReport) {
            const FirstReport first = ReadFirstReport(flash, watch, input, followsReboot, &ackedBeforeAway);
            if (first == FirstReport::Nak) {
                LogEvent(flash.log, L"Received NAK from Scanner");
                usb.CloseUSBPort();
                flash.hidMonitor.End();
                return RebootOutcome::Refused;
            }
            if (first == FirstReport::Ack) {
                LogEvent(flash.log, L"Received ACK from Base");
                state = StepOfFirstLook(flash, WaitForAnswer(flash, watch, input.nScannersLinked));
            }
        }

        if (input.bScannerLinked && state != UsbRebootState::AwaitingFirstReport) {
            const UsbStep step = StepOfUsb(flash, state, LinkedScanners(flash, input.nScannersLinked));
            state = step.next;
            if (step.action == UsbAction::Back) {
                if (!watch.PauseWhole(kRelinkedPauseMs)) break;
                // The link stays open: the closing report goes out on it before it is let go.
                return RebootOutcome::Back;
            }
            if (step.action == UsbAction::ProbeHandle && (!followsReboot || !flash.hidMonitor.Watching())) {
                // The base itself has left (it kept the firmware for itself, or restarts with its
                // scanner, or was flashed itself and acknowledged first with no monitor watching):
                // it is followed through its return like a device that reboots.
                ProbeOwnHandle(flash);
            }
        }

        if (watch.Cancelled()) break;

        if (!LinkOpen(flash)) {
            // Closed by the monitor or the probe above: the device has been away since the
            // transfer, so a device found again is the rebooted one.
            LogEvent(flash.log, L"Scanner Dettached");
            bool reopened = WaitForPortName(flash) &&
                            usb.OpenUSBPort(flash.session.m_devicePortName, flash.session.m_log);
            if (reopened && !SameHidDevice(flashed, usb.OpenedIdentity())) {
                if (!toldOther)
                    LogEvent(flash.log, L"Another device is on the port. Waiting for the flashed one");
                toldOther = true;
                usb.CloseUSBPort();
                reopened = false;
            }
            if (reopened) {
                if (!watch.PauseWhole(kReopenSettleMs)) break;
                usb.SetFeature(feature, sizeof feature);
                if (!input.bScannerLinked) {
                    LogEvent(flash.log, L"Corded Scanner. Reboot Loop Done");
                    return RebootOutcome::Back;
                }
                // Back without its scanners is not back.
                if (!WaitForScanners(flash, watch, input.nScannersLinked)) {
                    LogEvent(flash.log, L"Wireless Scanners did not relink");
                    return RebootOutcome::NotRelinked;
                }
                LogEvent(flash.log, L"Wireless Scanner Back Online. Reboot Loop Done");
                LogEventF(flash.log, L"Device Port Name is %s", flash.session.m_devicePortName);
                return RebootOutcome::Back;
            }
        }

        // Until the scanner's drop has been seen the base is asked again soon: its scanner may
        // be away for less than a pass.
        const bool awaitsDrop =
            input.bScannerLinked && LinkOpen(flash) &&
            (state == UsbRebootState::BaseAcked || state == UsbRebootState::ScannerOnline);
        if (!watch.PauseWhole(awaitsDrop ? kLinkedDropWatchMs : kPassPauseMs)) break;
        if (watch.Expired()) break;
    }
    if (watch.Cancelled()) {
        LogEvent(flash.log, L"Upgrade has been cancelled by the user");
        usb.CloseUSBPort();
        flash.hidMonitor.End();
        return RebootOutcome::Cancelled;
    }
    return RebootOutcome::NotBack;
}
