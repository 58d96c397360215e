// Following a device through its reboot.
#pragma once

#include <cstdint>

#include "dialogue/identify.h"

struct CFlashContext;

// Resolves the name under which the device reappears into m_devicePortName. False when no name
// came within its wait, or at once when the host asks to cancel.
bool WaitForPortName(CFlashContext* ctx);
// The same; bMissing tells whether the host said at least once that there is no name (yet).
bool WaitForPortName(CFlashContext* ctx, bool* bMissing);

// What the serial phase after the transfer has learnt, shared by the port monitor and the loop.
struct SerialRebootPhase {
    uint32_t deadline = 0;  // tick by which the whole phase ends
    bool bSeenAway = false; // the device has been seen away since the transfer
    bool bBack = false;     // it has answered where only a rebooted device answers (port open)
};
// A phase that starts now: its deadline is 300 s away and nothing has been seen yet.
SerialRebootPhase BeginSerialRebootPhase();

// 0 to go on with the loop; 1 when the device refused the image, 2 when the host cancelled:
// then the port is closed at the host's line settings.
int32_t SerialPortMonitor(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                          bool bScannerLinked, SerialRebootPhase* phase);
int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked,
                         SerialRebootPhase* phase);
// The loop on a phase that starts at the call.
int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked);
// The flash-type-5 shortcut: storage is confirmed (state 3). On USB serial the open port of a
// device without linked scanners is watched until it leaves; on RS-232 at other host settings a
// device that reboots is listened to at both lines until it answers at the host's (the port then
// stays open for the loop); the port is otherwise let go at the host's line settings. Results as
// the monitor's.
int32_t SerialCloseAfterStorage(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                                bool bScannerLinked, SerialRebootPhase* phase);

// 1 device back, 0 not.
int32_t UsbRebootLoop(CFlashContext* ctx, bool isCordlessBase, bool bScannerLinked, bool bDeviceMatched,
                      int32_t nScannersLinked);

// A scanner flashed through its base drops off the base's link to reboot once the base has
// acknowledged the image, and may be linked again within a fraction of a second. Only an
// identification made while it is away shows it gone, and a base that shows it linked tells
// nothing of whether it has rebooted. So from the acknowledgement on, every identification that
// shows the base without it (the very first included: it may drop at once) is its drop, and
// until that drop has been seen the base is asked again this soon, on the link kept open, in
// place of the loop's usual pause. A base that keeps showing its scanner linked is never taken
// for one whose scanner rebooted.
constexpr uint32_t kLinkedDropWatchMs = 100;

// What one identification of a base (its answer and count) shows of the scanners it had linked
// before the transfer. No answer shows nothing; nor does a count above that one: a scanner
// that reboots takes one away, so such a count is an answer spoilt on its way (no check guards
// a digit). Any other answer short of the count before is the base without its scanner.
enum class LinkedSeen { AsBefore, NotAsBefore, NoAnswer, Unclear };
inline LinkedSeen SeenOfLinked(int32_t answer, int32_t linked, int32_t nScannersLinked) {
    if (answer == IDENTIFY_NO_ANSWER) return LinkedSeen::NoAnswer;
    if (answer == IDENTIFY_BASE && linked > nScannersLinked) return LinkedSeen::Unclear;
    return answer == IDENTIFY_BASE && linked == nScannersLinked ? LinkedSeen::AsBefore
                                                                : LinkedSeen::NotAsBefore;
}
