// The HID link of the flash procedure.
#pragma once

#include <cstdint>

#include "flash/flash_procedure.h"

class HidTransport final : public TransportPolicy {
  public:
    explicit HidTransport(FlashState& flash) : m_flash(flash) {}
    int32_t Link() const override;
    // The device is opened before the file is read, and again for a multi-image file.
    bool OpensBeforeFile() const override { return true; }
    void EnterMultiImage() override;
    bool Open() override;
    DeviceIdentity Identify() override;
    GateCloser GateClose() const override;
    // The closing feature report.
    void NoImageChosen() override;
    void Close(LinkEnd end) override;
    // The reboot loop, the end of the monitor, the readiness check of a device without linked
    // scanners, the closing feature report and the closing of the link.
    FlashOutcome Finish(const DeviceIdentity& device, const GateOutcome& gate) override;

  private:
    FlashState& m_flash;
};
