// The HID link of the flash procedure: the device opened before the file is read, the gate
// over HID reports, the closing feature report, and after the reboot the check that a corded
// scanner answers again.
#include "flash/usb_flash.h"

#include <cstring>

#include "dialogue/identify.h"
#include "flash/reboot.h"
#include "link/hid_monitor.h"
#include "link/protocol.h"
#include "link/qorb.h"

namespace {

constexpr uint32_t kFeatureReportSize = 64;
constexpr int kReadinessTries = 25;
constexpr uint32_t kReadinessPauseMs = 500;
constexpr auto kCompidStarReport = protocol::HidCommandReport("COMPID*.");

bool Contains(const uint8_t* data, size_t n, const char* text) {
    const size_t k = std::strlen(text);
    for (size_t i = 0; i + k <= n; ++i)
        if (std::memcmp(data + i, text, k) == 0) return true;
    return false;
}

// The device answers "COMPID*." once it is ready after its reboot.
void WaitForCordedDevice(FlashState& flash) {
    plat::Clock& clock = flash.os.clock;
    uint8_t send[kReplyBufferSize] = {};
    uint8_t reply[kReplyBufferSize];
    std::memcpy(send, kCompidStarReport.data(), kCompidStarReport.size());
    for (int attempt = 0; attempt < kReadinessTries && !flash.CancelRequested(); ++attempt) {
        clock.Sleep(kReadinessPauseMs);
        std::memset(reply, 0, sizeof reply);
        flash.usb.WriteUSBPort(send, static_cast<uint32_t>(kCompidStarReport.size()));
        const uint32_t n = flash.usb.ReadUSBPort(reply, flash.log, flash.responseTimeout, sizeof reply);
        if (n != 0 && Contains(reply, n, "COMPID")) {
            LogEvent(flash.log, L"Corded Device is Ready to Communicate");
            LogEventF(flash.log, L"Device Port Name is %s", flash.devicePortName);
            return;
        }
    }
}

// The feature report FE 00; false when it did not go out.
bool SendClosingFeature(Usb& usb) {
    const uint8_t feature[kFeatureReportSize] = {0xFE, 0x00};
    return usb.SetFeature(feature, sizeof feature);
}

class HidTransport final : public TransportPolicy {
  public:
    explicit HidTransport(FlashState& flash) : m_flash(flash) {}
    Channel& LinkChannel() override { return m_flash.session.m_hidChannel; }
    // The device is opened before the file is read, and again for a multi-image file.
    bool OpensBeforeFile() const override { return true; }
    void EnterMultiImage() override;
    bool Open() override;
    DeviceIdentity Identify() override;
    void CloseForGate() override { m_flash.usb.CloseUSBPort(); }
    // The closing feature report.
    void NoImageChosen() override { SendClosingFeature(m_flash.usb); }
    void Close(LinkEnd) override { m_flash.usb.CloseUSBPort(); }
    // The reboot loop, the end of the monitor, the readiness check of a device without linked
    // scanners, the closing feature report and the closing of the link.
    FlashOutcome Finish(const DeviceIdentity& device, const GateResult& gate) override;

  private:
    FlashState& m_flash;
};

void HidTransport::EnterMultiImage() {
    LogEvent(m_flash.log, L"Enter USB_MultiFlashScannerV2!");
}

bool HidTransport::Open() {
    if (m_flash.usb.OpenUSBPort(m_flash.portName, m_flash.log)) return true;
    LogEvent(m_flash.log, L"Could not open the entered port");
    return false;
}

DeviceIdentity HidTransport::Identify() {
    Identification id;
    {
        // Every report write and wait of the identification ends within a slice of the host's
        // cancel.
        UsbCancelScope cancelScope(m_flash.usb, m_flash.cancel);
        id = IdentifyDeviceOn(m_flash, m_flash.session.m_hidChannel, m_flash.deviceKind);
        m_flash.deviceKind = id.facts.m_deviceKind;
    }
    return IdentityOfAnswer(m_flash, id.shown == DeviceShown::Base, id.facts.m_linkedCount);
}

FlashOutcome HidTransport::Finish(const DeviceIdentity& device, const GateResult& gate) {
    // Every report write of the loop gives way to a cancel within a slice.
    UsbCancelScope cancelScope(m_flash.usb, m_flash.cancel);
    RebootInput input;
    input.bScannerLinked = device.bScannerLinked;
    input.nScannersLinked = device.nScannersLinked;
    input.bCordlessBase = device.isCordlessBase;
    input.bDeviceMatched = gate.bDeviceMatched;
    const bool back = UsbRebootLoop(m_flash, input) == RebootOutcome::Back;
    m_flash.hidMonitor.End();
    // A cancel during the loop or the readiness check ends the flash with 2, as on serial.
    const bool cancelledInLoop = m_flash.CancelRequested();
    if (!cancelledInLoop && back) {
        if (!device.bScannerLinked) WaitForCordedDevice(m_flash);
        // A cancel during the readiness check is told as one during the loop is.
        if (m_flash.CancelRequested()) LogEvent(m_flash.log, L"Upgrade has been cancelled by the user");
    }
    const bool reportSent = SendClosingFeature(m_flash.usb);
    m_flash.usb.CloseUSBPort();
    if (cancelledInLoop) return FlashOutcome::Cancelled;
    if (!back) return FlashOutcome::Failed;
    if (!reportSent) {
        // Gone again after it was seen back: nothing says it is still there with the image.
        if (m_flash.CancelRequested()) return FlashOutcome::Cancelled;
        LogEvent(m_flash.log, L"The device left before the closing report reached it");
        return FlashOutcome::Failed;
    }
    return m_flash.CancelRequested() ? FlashOutcome::Cancelled : FlashOutcome::Flashed;
}

} // namespace

std::unique_ptr<TransportPolicy> HidTransportFor(FlashState& flash) {
    return std::make_unique<HidTransport>(flash);
}
