// HID flash procedures.
#pragma once

#include <cstdint>

struct CFlashContext;

int32_t UsbFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath);
