#include "flash/serial_flash.h"

#include "api/context.h"

int32_t SerialFlashScanner(const wchar_t* firmwarePath, CFlashContext* ctx) {
    (void)firmwarePath;
    LogPrintf(ctx, LOG_INFO, L"The serial link is not available in this build\n");
    return CUR_FAILURE;
}
