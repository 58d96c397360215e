#include "flash/flash_procedure.h"

#include <optional>

#include "flash/firmware_file.h"
#include "transfer/veltran.h"

FlashOutcome OutcomeOfResult(int32_t result) {
    switch (result) {
    case CUR_SUCCESS:
        return FlashOutcome::Flashed;
    case CUR_CANCELLED:
        return FlashOutcome::Cancelled;
    case CUR_FILE_ERROR:
        return FlashOutcome::FileUnusable;
    case CUR_NOT_SUPPORTED:
        return FlashOutcome::NotSupported;
    case CUR_NO_DEVICE_FOUND:
        return FlashOutcome::NoLinkedScanner;
    case CUR_USER_CANCELLED:
        return FlashOutcome::Declined;
    default:
        return FlashOutcome::Failed;
    }
}

DeviceIdentity IdentityOfAnswer(const FlashState& flash, bool isCordlessBase, int32_t nScannersLinked) {
    DeviceIdentity device;
    device.isCordlessBase = isCordlessBase;
    device.nScannersLinked = nScannersLinked;
    device.bScannerLinked = isCordlessBase && nScannersLinked >= 1;
    if (isCordlessBase && !device.bScannerLinked)
        LogEvent(flash.ctx, L"Cordless Device Detected. But Scanner is not Linked to Base");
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
    CFlashContext* const ctx = flash.ctx;
    if (kind == ImageKind::Multi) link.EnterMultiImage();
    LinkGuard guard(link);
    if (link.OpensBeforeFile()) {
        if (!link.Open()) return FlashOutcome::Failed;
        guard.Opened();
    }

    // Made after the guard, so that the file's copy is let go before the link on every way out.
    FlashFirmware firmware(kind);
    switch (firmware.Load(ctx, firmwarePath)) {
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

    GateRequest request{};
    request.link = link.Link();
    request.isCordlessBase = device.isCordlessBase;
    request.nScannersLinked = device.nScannersLinked;
    firmware.DescribeTo(&request);
    request.closeLink = link.GateClose();
    const GateOutcome gate = RunCompatibilityGate(ctx, request);
    if (gate.result != -1) {
        if (gate.bLinkClosed) guard.ClosedByGate();
        return OutcomeOfResult(gate.result);
    }

    const int32_t chosen = GateImageToSend(request, gate);
    if (chosen < 0) {
        // The device did not acknowledge the compatibility query, so it chose no image: nothing
        // is sent, and a flash that did not happen is not reported as done.
        link.NoImageChosen();
        return FlashOutcome::Failed;
    }
    const GateImage& image = firmware.Image(chosen);
    const int32_t sent = TransferImage(ctx, image.data, image.size);
    firmware.TransferEnded();
    if (sent != VELTRAN_SUCCESS) {
        const FlashOutcome outcome =
            sent == VELTRAN_CANCELLED ? FlashOutcome::Cancelled : FlashOutcome::Failed;
        // A single-image flash tells the failure before the link is let go; a multi-image one
        // after it, naming a cancel as such.
        if (kind == ImageKind::Single) {
            LogEvent(ctx, L"VELTRAN Transmission Error");
            return outcome;
        }
        guard.Close();
        LogEvent(ctx, outcome == FlashOutcome::Cancelled ? L"VELTRAN Transmission Error...TERMINATE_BY_US"
                                                         : L"VELTRAN Transmission Error");
        return outcome;
    }
    LogEvent(ctx, L"VELTRAN Transmission Successfull");
    guard.FollowingReboot();
    return link.Finish(device, gate);
}

} // namespace

FlashOutcome RunFlash(FlashState& flash, TransportPolicy& link, const wchar_t* firmwarePath) {
    if (const std::optional<FlashOutcome> single = FlashAs(flash, link, firmwarePath, ImageKind::Single))
        return *single;
    return *FlashAs(flash, link, firmwarePath, ImageKind::Multi);
}
