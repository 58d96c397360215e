// The serial link of the flash procedure (RS-232 and USB serial).
#pragma once

#include <cstdint>
#include <memory>

#include "flash/flash_procedure.h"

// The serial link's policy of the flash procedure: the port opened at the flash-time settings,
// purged and drained, the device woken before it is identified.
std::unique_ptr<TransportPolicy> SerialTransportFor(FlashState& flash);

// Host line settings back, purge, the close delay (left out once the host has cancelled), close.
void SerialClosingSequence(const FlashState& flash);
// After a successful transfer: the port monitor (or flash type 5's shortcut), the reboot loop
// and the closing of the port. How the phase ended.
RebootOutcome SerialFinishAfterTransfer(FlashState& flash, int32_t nCompatMatch, bool bScannerLinked,
                                        int32_t nScannersLinked);
