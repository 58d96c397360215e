// Following a device through its reboot.
#pragma once

#include <cstdint>
#include <optional>

#include "dialogue/identify.h"

struct FlashState;

// Resolves the name under which the device reappears into m_devicePortName. False when no name
// came within its wait, or at once when the host asks to cancel.
bool WaitForPortName(const FlashState& flash);
// The same; bMissing tells whether the host said at least once that there is no name (yet).
bool WaitForPortName(const FlashState& flash, bool* bMissing);

// Which image of the file the gate matched: the device's own, or the one for the scanner linked
// to it (a base passes that one on). The values are the gate's.
enum class CompatMatch : int32_t { None = 0, Device = 10, Scanner = 20 };

// What the flash learnt before the transfer that the reboot phase needs.
struct RebootInput {
    CompatMatch match = CompatMatch::None;
    bool bScannerLinked = false; // a base with at least one scanner linked
    int32_t nScannersLinked = 0; // the count the base reported
    bool bCordlessBase = false;  // HID: the device is a base
    bool bDeviceMatched = false; // HID: the device's own image matched (it reboots itself)
};

// How the phase after the transfer ends.
enum class RebootOutcome {
    Back,        // the device answered again as a rebooted one
    Refused,     // it refused the image
    Cancelled,   // the host cancelled
    NotBack,     // the deadline came first
    NotRelinked, // back, but its scanner's link to the base was not set again
};

// Where the serial phase stands, shared by the port monitor and the loop.
enum class SerialRebootState {
    AwaitingAck,    // the base is to acknowledge its scanner's image on the port open since the transfer
    Acknowledged,   // it has: the scanner not yet seen online or away
    ScannerOnline,  // the scanner was seen online after the acknowledgement: waiting for its drop
    AwaitingReturn, // the device has stored or its scanner dropped off: waiting for it back
    Relinking,      // the base was told to link and reset: waiting for its scanner after the reset
};

// What the serial phase after the transfer has learnt, shared by the port monitor and the loop.
struct SerialRebootPhase {
    uint32_t deadline = 0;  // tick by which the whole phase ends
    bool bSeenAway = false; // the device has been seen away since the transfer
    bool bBack = false;     // it has answered where only a rebooted device answers (port open)
    SerialRebootState state = SerialRebootState::AwaitingAck;
};
// A phase that starts now: its deadline is 300 s away on the flash's clock and nothing has been
// seen yet.
SerialRebootPhase BeginSerialRebootPhase(const FlashState& flash);

// Watches the port until the device has left for its reboot. No outcome when the loop follows;
// Refused or Cancelled end the phase here, the port closed at the host's line settings.
std::optional<RebootOutcome> SerialPortMonitor(FlashState& flash, const RebootInput& input,
                                               SerialRebootPhase* phase);
// Reopens the port and asks the device until it is back, on the phase begun for the monitor.
RebootOutcome SerialRebootLoop(FlashState& flash, const RebootInput& input, SerialRebootPhase* phase);
// The flash-type-5 shortcut, in place of the monitor: storage is confirmed. On USB serial the
// open port of a device without linked scanners is watched until it leaves; on RS-232 at other
// host settings a device that reboots is listened to at both lines until it answers at the host's
// (the port then stays open for the loop); the port is otherwise let go at the host's line
// settings. Outcomes as the monitor's.
std::optional<RebootOutcome> SerialCloseAfterStorage(FlashState& flash, const RebootInput& input,
                                                     SerialRebootPhase* phase);

// Follows a HID device through its reboot; its deadline is 300 s from the call.
RebootOutcome UsbRebootLoop(FlashState& flash, const RebootInput& input);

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
inline LinkedSeen SeenOfLinked(DeviceShown answer, int32_t linked, int32_t nScannersLinked) {
    if (answer == DeviceShown::NoAnswer) return LinkedSeen::NoAnswer;
    if (answer == DeviceShown::Base && linked > nScannersLinked) return LinkedSeen::Unclear;
    return answer == DeviceShown::Base && linked == nScannersLinked ? LinkedSeen::AsBefore
                                                                    : LinkedSeen::NotAsBefore;
}
