// The HID link of the flash procedure.
#pragma once

#include <cstdint>
#include <memory>

#include "flash/flash_procedure.h"

// The HID link's policy of the flash procedure.
std::unique_ptr<TransportPolicy> HidTransportFor(FlashState& flash);
