// The serial link of the flash procedure (RS-232 and USB serial).
#pragma once

#include <cstdint>

#include "flash/flash_procedure.h"

// The flash over a serial port.
FlashOutcome SerialFlash(FlashState& flash, const wchar_t* firmwarePath);

// Opens the port at the flash-time settings, purges and drains it, wakes and identifies the
// device, as a flash does. False when the port cannot be opened.
bool SerialOpenAndIdentify(FlashState& flash, DeviceIdentity* device);
// Host line settings back, purge, the close delay (left out once the host has cancelled), close.
void SerialClosingSequence(const FlashState& flash);
// After a successful transfer: the port monitor (or flash type 5's shortcut), the reboot loop
// and the closing of the port. How the phase ended.
RebootOutcome SerialFinishAfterTransfer(FlashState& flash, int32_t nCompatMatch, bool bScannerLinked,
                                        int32_t nScannersLinked);
