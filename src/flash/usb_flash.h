// HID flash procedures.
#pragma once

#include <cstdint>

struct CFlashContext;

int32_t UsbFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath);
// A file with nested images, handed over by UsbFlashScanner with the link closed.
int32_t UsbMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath);

// Shared by the two: identifies the opened device (true for a cordless base), each wait and
// report write giving way to the host's cancel within a slice.
bool UsbIdentify(CFlashContext* ctx, int32_t* nScannersLinked);
// Shared by the two: after a successful transfer, the reboot loop, the end of the monitor,
// the readiness check of a device without linked scanners, the closing feature report and the
// closing of the link. Result 0 or 1.
int32_t UsbFinishAfterTransfer(CFlashContext* ctx, bool isCordlessBase, bool bScannerLinked,
                               bool bDeviceMatched, int32_t nScannersLinked);
// The feature report FE 00 and the closing of the link; false when the report did not go out.
bool UsbSendClosingFeature(CFlashContext* ctx);
