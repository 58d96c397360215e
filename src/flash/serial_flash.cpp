// The serial link of the flash procedure: the port opened at the flash-time line settings and
// let go at the host's, the device woken before its identification, and after the transfer the
// port monitor and the reboot loop.
#include "flash/serial_flash.h"

#include <cwchar>

#include "dialogue/handshake.h"
#include "dialogue/identify.h"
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
        LogEvent(flash.ctx, L"Could not open the entered serial port");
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
    SendHandshakeAck(flash.ctx);
    PingDevice(flash.ctx);
    int32_t nScannersLinked = 0;
    const bool isCordlessBase =
        IdentifyDevice(flash.ctx, IDENTIFY_LINK_SERIAL, &flash.deviceKind, &nScannersLinked) == 1;
    return IdentityOfAnswer(flash, isCordlessBase, nScannersLinked);
}

class SerialTransport final : public TransportPolicy {
  public:
    explicit SerialTransport(FlashState& flash) : m_flash(flash) {}
    int32_t Link() const override { return IDENTIFY_LINK_SERIAL; }
    // The file is read and checked before the port is opened.
    bool OpensBeforeFile() const override { return false; }
    void EnterMultiImage() override {}
    bool Open() override { return OpenPort(m_flash); }
    DeviceIdentity Identify() override { return IdentifyOnPort(m_flash); }
    GateCloser GateClose() const override { return SerialClosingSequence; }
    void NoImageChosen() override;
    void Close(LinkEnd end) override;
    FlashOutcome Finish(const DeviceIdentity& device, const GateOutcome& gate) override;

  private:
    FlashState& m_flash;
};

void SerialTransport::NoImageChosen() {
    LogEvent(m_flash.ctx, L"No image selected: the device did not acknowledge the compatibility query");
}

void SerialTransport::Close(LinkEnd end) {
    if (end == LinkEnd::Flash)
        SerialClosingSequence(m_flash.ctx);
    else
        m_flash.serial.ClosePort(); // at most what the loop left: it ends with the port closed
}

FlashOutcome SerialTransport::Finish(const DeviceIdentity& device, const GateOutcome& gate) {
    return OutcomeOfResult(SerialFinishAfterTransfer(m_flash.ctx, gate.nCompatMatch, device.bScannerLinked,
                                                     device.nScannersLinked));
}

} // namespace

FlashOutcome SerialFlash(CFlashContext& ctx, const wchar_t* firmwarePath) {
    FlashState flash(ctx);
    SerialTransport link(flash);
    return RunFlash(flash, link, firmwarePath);
}

bool SerialOpenAndIdentify(CFlashContext* ctx, DeviceIdentity* device) {
    FlashState flash(*ctx);
    if (!OpenPort(flash)) return false;
    *device = IdentifyOnPort(flash);
    return true;
}

// The port goes back to the host's line settings before it is let go.
void SerialClosingSequence(CFlashContext* ctx) {
    const FlashState flash(*ctx);
    flash.serial.CloseWithHostLine(flash.hostLine, flash.closeDelay, flash.cancel, flash.log);
}

int32_t SerialFinishAfterTransfer(CFlashContext* ctx, int32_t nCompatMatch, bool bScannerLinked,
                                  int32_t nScannersLinked) {
    const FlashState flash(*ctx);
    // One deadline for the monitor and the loop together.
    SerialRebootPhase phase = BeginSerialRebootPhase();
    // Every read, write and pause on the link ends within a slice of the host's cancel.
    SerialCancelScope cancelScope(flash.serial, flash.cancel);
    RebootInput input;
    input.match = static_cast<CompatMatch>(nCompatMatch);
    input.bScannerLinked = bScannerLinked;
    input.nScannersLinked = nScannersLinked;
    // The device of flash type 5 has reported storage already.
    std::optional<RebootOutcome> outcome = flash.deviceKind == 5 ? SerialCloseAfterStorage(ctx, input, &phase)
                                                                 : SerialPortMonitor(ctx, input, &phase);
    if (!outcome) {
        outcome = SerialRebootLoop(ctx, input, &phase);
        flash.serial.ClosePort();
    }
    switch (*outcome) {
    case RebootOutcome::Back:
        return CUR_SUCCESS;
    case RebootOutcome::Cancelled:
        return CUR_CANCELLED;
    case RebootOutcome::Refused:
    case RebootOutcome::NotBack:
    case RebootOutcome::NotRelinked:
        break;
    }
    return CUR_FAILURE;
}
