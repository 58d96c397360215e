// The HID link of the flash procedure.
#pragma once

#include <cstdint>

#include "flash/flash_procedure.h"

// The flash over HID.
FlashOutcome HidFlash(CFlashContext& ctx, const wchar_t* firmwarePath);
