#include "flash/flash_procedure.h"

#include <optional>

#include "flash/firmware_file.h"
#include "flash/serial_flash.h"
#include "flash/usb_flash.h"
#include "transfer/veltran.h"

FlashOutcome OutcomeOfResult(GateVerdict verdict) {
    switch (verdict) {
    case GateVerdict::Passed:
        return FlashOutcome::Flashed;
    case GateVerdict::Cancelled:
        return FlashOutcome::Cancelled;
    case GateVerdict::Declined:
        return FlashOutcome::Declined;
    case GateVerdict::Failed:
        return FlashOutcome::Failed;
    case GateVerdict::NotAligned:
    case GateVerdict::Incompatible:
        return FlashOutcome::NotSupported;
    case GateVerdict::InvalidFile:
        return FlashOutcome::FileUnusable;
    case GateVerdict::ScannerNotLinked:
        return FlashOutcome::NoLinkedScanner;
    }
    return FlashOutcome::Failed;
}

FlashOutcome OutcomeOfResult(RebootOutcome outcome) {
    switch (outcome) {
    case RebootOutcome::Back:
        return FlashOutcome::Flashed;
    case RebootOutcome::Cancelled:
        return FlashOutcome::Cancelled;
    case RebootOutcome::Refused:
    case RebootOutcome::NotBack:
    case RebootOutcome::NotRelinked:
        break;
    }
    return FlashOutcome::Failed;
}

DeviceIdentity IdentityOfAnswer(const FlashState& flash, bool isCordlessBase, int32_t nScannersLinked) {
    DeviceIdentity device;
    device.isCordlessBase = isCordlessBase;
    device.nScannersLinked = nScannersLinked;
    device.bScannerLinked = isCordlessBase && nScannersLinked >= 1;
    if (isCordlessBase && !device.bScannerLinked)
        LogEvent(flash.log, L"Cordless Device Detected. But Scanner is not Linked to Base");
    return device;
}

namespace {

// Lets the link go on every way out of the procedure once it is open.
class LinkGuard {
  public:
    explicit LinkGuard(TransportPolicy& link) : m_link(link) {}
    ~LinkGuard() { Close(); }
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;

    void Opened() { m_open = true; }
    // The gate has closed the link itself.
    void ClosedByGate() { m_open = false; }
    // From here on the reboot follow lets the link go.
    void FollowingReboot() { m_end = LinkEnd::AfterReboot; }
    // Closes now, for a message that follows the close.
    void Close() {
        if (!m_open) return;
        m_open = false;
        m_link.Close(m_end);
    }

  private:
    TransportPolicy& m_link;
    bool m_open = false;
    LinkEnd m_end = LinkEnd::Flash;
};

// One pass of the procedure over the file as one kind. Nothing when a single-image pass found
// nested images: the multi-image pass takes the file then, the link closed in between.
std::optional<FlashOutcome> FlashAs(FlashState& flash, TransportPolicy& link, const wchar_t* firmwarePath,
                                    ImageKind kind) {
    if (kind == ImageKind::Multi) link.EnterMultiImage();
    LinkGuard guard(link);
    if (link.OpensBeforeFile()) {
        if (!link.Open()) return FlashOutcome::Failed;
        guard.Opened();
    }

    // Made after the guard, so that the file's copy is let go before the link on every way out.
    FlashFirmware firmware(kind);
    switch (firmware.Load(flash, firmwarePath)) {
    case FirmwareLoad::Ready:
        break;
    case FirmwareLoad::CannotOpen:
        return FlashOutcome::FileUnusable;
    case FirmwareLoad::Failed:
        return FlashOutcome::Failed;
    case FirmwareLoad::Nested:
        return std::nullopt;
    }

    if (!link.OpensBeforeFile()) {
        if (!link.Open()) return FlashOutcome::Failed;
        guard.Opened();
    }
    const DeviceIdentity device = link.Identify();

    GateInput request;
    request.isCordlessBase = device.isCordlessBase;
    request.nScannersLinked = device.nScannersLinked;
    firmware.DescribeTo(&request);
    const GateResult gate =
        RunCompatibilityGate(link.LinkChannel(), flash.Env(), request, [&link] { link.CloseForGate(); });
    if (gate.verdict != GateVerdict::Passed) {
        if (gate.bLinkClosed) guard.ClosedByGate();
        return OutcomeOfResult(gate.verdict);
    }

    const int32_t chosen = GateImageToSend(request, gate);
    if (chosen < 0) {
        // The device did not acknowledge the compatibility query, so it chose no image: nothing
        // is sent, and a flash that did not happen is not reported as done.
        link.NoImageChosen();
        return FlashOutcome::Failed;
    }
    const GateImage& image = firmware.Image(chosen);
    const TransferOutcome sent = TransferImage(flash, image.data, image.size);
    firmware.TransferEnded();
    if (sent != TransferOutcome::Success) {
        const FlashOutcome outcome =
            sent == TransferOutcome::Cancelled ? FlashOutcome::Cancelled : FlashOutcome::Failed;
        // A single-image flash tells the failure before the link is let go; a multi-image one
        // after it, naming a cancel as such.
        if (kind == ImageKind::Single) {
            LogEvent(flash.log, L"VELTRAN Transmission Error");
            return outcome;
        }
        guard.Close();
        LogEvent(flash.log, outcome == FlashOutcome::Cancelled
                                ? L"VELTRAN Transmission Error...TERMINATE_BY_US"
                                : L"VELTRAN Transmission Error");
        return outcome;
    }
    LogEvent(flash.log, L"VELTRAN Transmission Successfull");
    guard.FollowingReboot();
    return link.Finish(device, gate);
}

} // namespace

FlashOutcome RunFlash(FlashState& flash, TransportPolicy& link, const wchar_t* firmwarePath) {
    if (const std::optional<FlashOutcome> single = FlashAs(flash, link, firmwarePath, ImageKind::Single))
        return *single;
    return *FlashAs(flash, link, firmwarePath, ImageKind::Multi);
}

std::unique_ptr<TransportPolicy> TransportFor(FlashState& flash) {
    switch (flash.settings.m_interfaceType) {
    case FLASH_INTERFACE_RS232:
    case FLASH_INTERFACE_USB_SERIAL:
        return SerialTransportFor(flash);
    case FLASH_INTERFACE_USB_HID:
        return HidTransportFor(flash);
    default:
        return nullptr;
    }
}
