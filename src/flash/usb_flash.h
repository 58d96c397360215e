// The HID link of the flash procedure.
#pragma once

#include <cstdint>

#include "flash/flash_procedure.h"

// The flash over HID.
FlashOutcome HidFlash(FlashState& flash, const wchar_t* firmwarePath);
