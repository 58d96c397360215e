// Following a HID device through its reboot after a transfer.
#include <algorithm>
#include <cstring>

#include "api/context.h"
#include "dialogue/identify.h"
#include "flash/reboot.h"
#include "link/hid_monitor.h"

namespace {

constexpr uint32_t kRebootDeadlineMs = 300000;
constexpr uint32_t kIdentifyWaitMs = 60000;
constexpr uint32_t kPassPauseMs = 500;
constexpr uint32_t kIdentifyPauseMs = 500;
constexpr uint32_t kReopenSettleMs = 500;
constexpr uint32_t kRelinkedPauseMs = 3000;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint32_t kFeatureReportSize = 64;

enum { kWaitFirstReport = 0, kBaseAcked = 1, kScannerOnline = 2, kScannerAway = 3 };

uint32_t Elapsed(uint32_t since) {
    return plat::Current().TickCount() - since;
}

bool LinkOpen(const CFlashContext* ctx) {
    return ctx->m_usb.Device() != plat::kInvalidHandle;
}

using Scanners = LinkedSeen;

// What one identification shows of the base's scanners.
Scanners LinkedScanners(CFlashContext* ctx, int32_t nScannersLinked) {
    int32_t linked = 0;
    const int32_t answer = IdentifyOnce(ctx, IDENTIFY_LINK_HID, &ctx->m_deviceKind, &linked);
    return SeenOfLinked(answer, linked, nScannersLinked);
}

bool ScannersAsBefore(CFlashContext* ctx, int32_t nScannersLinked) {
    return LinkedScanners(ctx, nScannersLinked) == Scanners::AsBefore;
}

// Sleeps ms in slices, so that a cancel is seen within one; false when cancelled.
bool PauseUnlessCancelled(CFlashContext* ctx, uint32_t ms) {
    plat::Platform& os = plat::Current();
    const uint32_t start = os.TickCount();
    for (;;) {
        if (CancelRequested(ctx)) return false;
        const uint32_t spent = os.TickCount() - start;
        if (spent >= ms) return true;
        os.Sleep(std::min<uint32_t>(ms - spent, 100));
    }
}

// Identifies every 500 ms for at most 60 s until an answer shows the scanners as before or not;
// NoAnswer when none does (or on a cancel).
Scanners WaitForAnswer(CFlashContext* ctx, int32_t nScannersLinked) {
    const uint32_t start = plat::Current().TickCount();
    for (;;) {
        if (CancelRequested(ctx)) return Scanners::NoAnswer;
        const Scanners seen = LinkedScanners(ctx, nScannersLinked);
        if (seen == Scanners::AsBefore || seen == Scanners::NotAsBefore) return seen;
        if (!PauseUnlessCancelled(ctx, kIdentifyPauseMs)) return Scanners::NoAnswer;
        if (Elapsed(start) >= kIdentifyWaitMs) return Scanners::NoAnswer;
    }
}

// Identifies every 500 ms for at most 60 s; true once the count is back (false on a cancel).
bool WaitForScanners(CFlashContext* ctx, int32_t nScannersLinked) {
    const uint32_t start = plat::Current().TickCount();
    for (;;) {
        if (CancelRequested(ctx)) return false;
        if (ScannersAsBefore(ctx, nScannersLinked)) return true;
        if (!PauseUnlessCancelled(ctx, kIdentifyPauseMs)) return false;
        if (Elapsed(start) >= kIdentifyWaitMs) return false;
    }
}

// Closes the link when its handle no longer answers. Under the link's lock, so that a monitor
// that has just seen the device leave closes the link first, and the departure is told once.
void ProbeOwnHandle(CFlashContext* ctx) {
    Usb& usb = ctx->m_usb;
    std::lock_guard<std::recursive_mutex> link(usb.m_ioLock);
    if (!LinkOpen(ctx) || usb.ProbeDevice()) return;
    LogEvent(ctx, L"Our Device Disconnected");
    usb.CloseUSBPort();
}

} // namespace

int32_t UsbRebootLoop(CFlashContext* ctx, bool isCordlessBase, bool bScannerLinked, bool bDeviceMatched,
                      int32_t nScannersLinked) {
    plat::Platform& os = plat::Current();
    Usb& usb = ctx->m_usb;
    LogEvent(ctx, L"Entering USB Reboot Loop");
    const uint32_t start = os.TickCount();
    auto expired = [&] { return Elapsed(start) >= kRebootDeadlineMs; };

    // The device itself reboots unless the firmware went through a base to its scanner.
    const bool followsReboot = !(isCordlessBase && !bDeviceMatched);
    if (!followsReboot) {
        // The firmware went through the base to its scanner; the base stays on the bus.
        LogEvent(ctx, L"Waiting for ACK from Base for Scanner Firmware");
    } else if (!StartHidMonitor(ctx)) {
        LogEvent(ctx, L"Failed to Create Monitor Thread");
    }

    // A device found where the device is looked for again (the old path, or the path the
    // host's assist callback names) is the flashed one only if it tells the same identity.
    const HidIdentity flashed = usb.OpenedIdentity();
    bool toldOther = false;

    int32_t bDone = 0;
    bool ackedBeforeAway = false;
    int32_t nRebootState = kWaitFirstReport;
    uint8_t report[kUsbReadMinimum];
    uint8_t feature[kFeatureReportSize] = {0xFE, 0x01};

    while (!bDone && !expired()) {
        // A cancel ends the loop at once, the device not seen back, whatever comes next.
        if (CancelRequested(ctx)) break;
        std::memset(report, 0, sizeof report);
        bool acked = false;
        if (nRebootState == kWaitFirstReport) {
            uint32_t n = usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report);
            // Other reports are read and dropped while they keep coming; a device that never
            // stops sending cannot hold the loop past its deadline or a cancel.
            while (n != 0 && LinkOpen(ctx)) {
                if (report[0] == kAck) {
                    // A device without linked scanners acknowledges before it leaves for its
                    // reboot (a base with none has no scanner to pass the firmware on to): it
                    // is followed on the open link until it has gone.
                    if (!bScannerLinked) {
                        if (!ackedBeforeAway)
                            LogEvent(ctx, L"Received ACK from Scanner. Waiting for its Reboot");
                        ackedBeforeAway = true;
                        if (expired() || CancelRequested(ctx)) break;
                        std::memset(report, 0, sizeof report);
                        n = usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report);
                        continue;
                    }
                    acked = true;
                    break;
                }
                if (report[0] == kNak) {
                    LogEvent(ctx, L"Received NAK from Scanner");
                    usb.CloseUSBPort();
                    EndHidMonitor(ctx);
                    return 0;
                }
                if (expired() || CancelRequested(ctx)) break;
                std::memset(report, 0, sizeof report);
                n = usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report);
            }
            // With no monitor watching (none started, or one that ended without closing the
            // link), a handle that no longer answers belongs to a device that has left (a
            // handle outlives no reboot).
            if ((followsReboot || ackedBeforeAway) && n == 0 && !HidMonitorWatching(ctx)) ProbeOwnHandle(ctx);
        }

        if (acked) {
            nRebootState = kBaseAcked;
            LogEvent(ctx, L"Received ACK from Base");
            // The scanner may have dropped off to reboot by the first look: that is its drop,
            // not a scanner yet to come online.
            const Scanners first = WaitForAnswer(ctx, nScannersLinked);
            if (first == Scanners::AsBefore) {
                LogEvent(ctx, L"Wireless Scanner Online");
            } else if (first == Scanners::NotAsBefore) {
                LogEvent(ctx, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
                nRebootState = kScannerAway;
            }
        }

        if (bScannerLinked && nRebootState != kWaitFirstReport) {
            const Scanners seen = LinkedScanners(ctx, nScannersLinked);
            if (seen == Scanners::AsBefore) {
                if (nRebootState == kBaseAcked) {
                    LogEvent(ctx, L"Wireless Scanner Online.  Waiting for Disconnect");
                    nRebootState = kScannerOnline;
                } else if (nRebootState == kScannerAway) {
                    LogEvent(ctx, L"Wireless Scanner Back Online.  Reboot Loop Done");
                    if (!PauseUnlessCancelled(ctx, kRelinkedPauseMs)) break;
                    bDone = 1;
                    // The link stays open: the closing report goes out on it before it is let go.
                    return 1;
                }
            } else if (seen == Scanners::NotAsBefore &&
                       (nRebootState == kBaseAcked || nRebootState == kScannerOnline)) {
                LogEvent(ctx, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
                nRebootState = kScannerAway;
            } else if (seen == Scanners::NoAnswer && (!followsReboot || !HidMonitorWatching(ctx))) {
                // The base itself has left (it kept the firmware for itself, or restarts with its
                // scanner, or was flashed itself and acknowledged first with no monitor watching):
                // it is followed through its return like a device that reboots.
                ProbeOwnHandle(ctx);
            }
        }

        if (CancelRequested(ctx)) break;

        if (!LinkOpen(ctx)) {
            // Closed by the monitor or the probe above: the device has been away since the
            // transfer, so a device found again is the rebooted one.
            LogEvent(ctx, L"Scanner Dettached");
            bool reopened = WaitForPortName(ctx) && usb.OpenUSBPort(ctx->m_devicePortName, ctx->m_log);
            if (reopened && !SameHidDevice(flashed, usb.OpenedIdentity())) {
                if (!toldOther) LogEvent(ctx, L"Another device is on the port. Waiting for the flashed one");
                toldOther = true;
                usb.CloseUSBPort();
                reopened = false;
            }
            if (reopened) {
                if (!PauseUnlessCancelled(ctx, kReopenSettleMs)) break;
                usb.SetFeature(feature, sizeof feature);
                if (!bScannerLinked) {
                    LogEvent(ctx, L"Corded Scanner. Reboot Loop Done");
                    return 1;
                }
                // Back without its scanners is not back.
                if (!WaitForScanners(ctx, nScannersLinked)) {
                    LogEvent(ctx, L"Wireless Scanners did not relink");
                    return 0;
                }
                LogEvent(ctx, L"Wireless Scanner Back Online. Reboot Loop Done");
                LogEventF(ctx, L"Device Port Name is %s", ctx->m_devicePortName);
                return 1;
            }
        }

        // Until the scanner's drop has been seen the base is asked again soon: its scanner may
        // be away for less than a pass.
        const bool awaitsDrop =
            bScannerLinked && LinkOpen(ctx) && (nRebootState == kBaseAcked || nRebootState == kScannerOnline);
        if (!PauseUnlessCancelled(ctx, awaitsDrop ? kLinkedDropWatchMs : kPassPauseMs)) break;
        if (expired()) break;
    }
    if (CancelRequested(ctx)) {
        LogEvent(ctx, L"Upgrade has been cancelled by the user");
        usb.CloseUSBPort();
        EndHidMonitor(ctx);
        return 0;
    }
    return bDone;
}
