#include "flash/usb_flash.h"

#include "api/context.h"

int32_t UsbFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath) {
    (void)firmwarePath;
    LogPrintf(ctx, LOG_INFO, L"The HID link is not available in this build\n");
    return CUR_FAILURE;
}
