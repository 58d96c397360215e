// The serial link of the flash procedure: the port opened at the flash-time line settings and
// let go at the host's, the device woken before its identification, and after the transfer the
// port monitor and the reboot loop.
#include "flash/serial_flash.h"

#include <cwchar>

#include "dialogue/handshake.h"
#include "dialogue/identify.h"
#include "flash/flash_type.h"
#include "flash/reboot.h"

namespace {

// Without an assist callback the configured name is copied into m_devicePortName to reopen the
// port after the reboot; a name that does not fit is refused before anything is sent.
bool PortNameFits(const FlashState& flash) {
    if (flash.assist) return true;
    return flash.portName && std::wcslen(flash.portName) <= static_cast<size_t>(kDevicePortNameChars - 1);
}

// Opens the port at the flash-time line settings and clears what the device sent earlier.
bool OpenPort(FlashState& flash) {
    // Every wait of the opening ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(flash.serial, flash.cancel);
    Serial::InitFlashPortSettings(&flash.flashLine);
    if (!PortNameFits(flash) || !flash.serial.OpenPort(flash.portName, flash.flashLine, flash.log)) {
        LogEvent(flash.log, L"Could not open the entered serial port");
        return false;
    }
    flash.serial.PurgePort();
    flash.serial.DrainInput();
    return true;
}

// Wakes the device and identifies it.
DeviceIdentity IdentifyOnPort(FlashState& flash) {
    // Every wait of the identification ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(flash.serial, flash.cancel);
    Channel& channel = flash.session.m_serialChannel;
    const DialogueEnv env = flash.Env();
    SendHandshakeAck(channel, env);
    PingDevice(channel, env);
    const Identification id = IdentifyDeviceOn(flash, channel, flash.deviceKind);
    flash.deviceKind = id.facts.m_deviceKind;
    return IdentityOfAnswer(flash, id.shown == DeviceShown::Base, id.facts.m_linkedCount);
}

class SerialTransport final : public TransportPolicy {
  public:
    explicit SerialTransport(FlashState& flash) : m_flash(flash) {}
    Channel& LinkChannel() override { return m_flash.session.m_serialChannel; }
    // The file is read and checked before the port is opened.
    bool OpensBeforeFile() const override { return false; }
    void EnterMultiImage() override {}
    bool Open() override { return OpenPort(m_flash); }
    DeviceIdentity Identify() override { return IdentifyOnPort(m_flash); }
    void CloseForGate() override { SerialClosingSequence(m_flash); }
    void NoImageChosen() override;
    void Close(LinkEnd end) override;
    FlashOutcome Finish(const DeviceIdentity& device, const GateResult& gate) override;

  private:
    FlashState& m_flash;
};

void SerialTransport::NoImageChosen() {
    LogEvent(m_flash.log, L"No image selected: the device did not acknowledge the compatibility query");
}

void SerialTransport::Close(LinkEnd end) {
    if (end == LinkEnd::Flash)
        SerialClosingSequence(m_flash);
    else
        m_flash.serial.ClosePort(); // at most what the loop left: it ends with the port closed
}

FlashOutcome SerialTransport::Finish(const DeviceIdentity& device, const GateResult& gate) {
    return OutcomeOfResult(
        SerialFinishAfterTransfer(m_flash, gate.nCompatMatch, device.bScannerLinked, device.nScannersLinked));
}

} // namespace

std::unique_ptr<TransportPolicy> SerialTransportFor(FlashState& flash) {
    return std::make_unique<SerialTransport>(flash);
}

// The port goes back to the host's line settings before it is let go.
void SerialClosingSequence(const FlashState& flash) {
    flash.serial.CloseWithHostLine(flash.hostLine, flash.closeDelay, flash.cancel, flash.log);
}

RebootOutcome SerialFinishAfterTransfer(FlashState& flash, int32_t nCompatMatch, bool bScannerLinked,
                                        int32_t nScannersLinked) {
    // One deadline for the monitor and the loop together.
    SerialRebootPhase phase = BeginSerialRebootPhase(flash);
    // Every read, write and pause on the link ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(flash.serial, flash.cancel);
    RebootInput input;
    input.match = static_cast<CompatMatch>(nCompatMatch);
    input.bScannerLinked = bScannerLinked;
    input.nScannersLinked = nScannersLinked;
    // The device of flash type 5 has reported storage already.
    std::optional<RebootOutcome> outcome = RulesOfFlashType(flash.deviceKind).storageReport
                                               ? SerialCloseAfterStorage(flash, input, &phase)
                                               : SerialPortMonitor(flash, input, &phase);
    if (!outcome) {
        outcome = SerialRebootLoop(flash, input, &phase);
        flash.serial.ClosePort();
    }
    return *outcome;
}
