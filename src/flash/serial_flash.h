// Serial flash procedures (RS-232 and USB serial).
#pragma once

#include <cstdint>

struct CFlashContext;

int32_t SerialFlashScanner(const wchar_t* firmwarePath, CFlashContext* ctx);
