// The flash procedure: open the link, identify the device, pass the compatibility gate, choose
// the image, send it, and follow the device through its reboot. What differs between the
// serial and the HID link is a transport policy's (serial_flash.cpp, usb_flash.cpp); what
// differs between a single- and a multi-image file is the firmware's (firmware_file.h).
#pragma once

#include <cstdint>
#include <memory>

#include "dialogue/gate.h"
#include "flash/flash_state.h"
#include "flash/reboot.h"

// How a flash ended.
enum class FlashOutcome {
    Flashed,
    Failed,
    Cancelled,       // the host asked to cancel
    FileUnusable,    // the file cannot be opened, or is not the firmware it claims to be
    NotSupported,    // the file is not aligned, or none of its images fits the device
    NoLinkedScanner, // the images are for a cordless scanner and none is linked to the base
    Declined,        // the notice box was answered with Cancel
};

// How a flash ends on the gate's refusal, and on the way the phase after the transfer ended.
FlashOutcome OutcomeOfResult(GateVerdict verdict);
FlashOutcome OutcomeOfResult(RebootOutcome outcome);

// What identification found of the device.
struct DeviceIdentity {
    bool isCordlessBase = false;
    int32_t nScannersLinked = 0;
    bool bScannerLinked = false; // a base with at least one scanner linked
};

// The identity identification's answer shows; a base without a linked scanner is told.
DeviceIdentity IdentityOfAnswer(const FlashState& flash, bool isCordlessBase, int32_t nScannersLinked);

// How the link is let go when the procedure leaves it.
enum class LinkEnd {
    Flash,      // before the device has been followed through its reboot: host line back first
    AfterReboot // the reboot follow has let the link go; what it left open is closed
};

// What the serial and the HID link do differently in the procedure.
class TransportPolicy {
  public:
    virtual ~TransportPolicy() = default;
    // The channel the gate speaks on.
    virtual Channel& LinkChannel() = 0;
    // Whether the link is opened before the firmware file is read.
    virtual bool OpensBeforeFile() const = 0;
    // Said when the flash of a multi-image file starts.
    virtual void EnterMultiImage() = 0;
    // Opens the link; false, with its message, when it cannot.
    virtual bool Open() = 0;
    virtual DeviceIdentity Identify() = 0;
    // How the gate closes the link before its "Incompatible" message.
    virtual void CloseForGate() = 0;
    // A multi-image file of which the device chose no image: said before the link is let go.
    virtual void NoImageChosen() = 0;
    virtual void Close(LinkEnd end) = 0;
    // After a sound transfer: the wait for the device's storage and reboot, until the link is
    // let go.
    virtual FlashOutcome Finish(const DeviceIdentity& device, const GateResult& gate) = 0;
};

// The whole flash of the file over the link.
FlashOutcome RunFlash(FlashState& flash, TransportPolicy& link, const wchar_t* firmwarePath);

// The policy of the link the host's interface type names; null for a type no link serves. The
// flash and the identification the command asks for take their link from here.
std::unique_ptr<TransportPolicy> TransportFor(FlashState& flash);
