// What the host sets through SetSetting and the settings file: kept by each tool, read by each
// of its flashes.
#pragma once

#include <cstdint>

#include "plovant03/plovant03.h"
#include "transfer/veltran_params.h"

// Plain values with defaults; FlashState keeps references into them, so this must outlive the
// flash, and a later change shows at the next read.
struct HostSettings {
    FlashProgressCallback m_progressCallback = nullptr;
    const FlashDllAssistSettings* m_dllAssist = nullptr;
    intptr_t m_dllAssistContext = 0;
    // When null, a rebooted device is sought under m_portName.
    FlashDllAssistCallback m_dllAssistCallback = nullptr;
    wchar_t* m_version = nullptr;
    wchar_t* m_portName = nullptr;
    wchar_t* m_initStringUsbSerial = nullptr;
    wchar_t* m_initStringUsbHid = nullptr;
    wchar_t* m_initStringRs232 = nullptr;
    // On RS-232 an answer at these settings proves a reboot only if they differ from
    // m_flashSerialSettings.
    FlashSerialSettings m_hostSerialSettings{};
    FlashSerialSettings m_flashSerialSettings{};
    int32_t m_interfaceType = FLASH_INTERFACE_USB_HID;
    int32_t m_logOutput = 0;
    wchar_t* m_logFileName = nullptr;
    int32_t m_logLevel = 0;
    int32_t m_logConfigured = 0;
    uint32_t m_logMaskErrors = 0x54;
    uint32_t m_logMaskNormal = 0xD6;
    uint32_t m_logMaskAll = 0xFFFFFFFF;
    uint32_t m_responseTimeout = 500;
    // Milliseconds; the reboot phase sleeps them in slices of at most 100, so a cancel cuts the
    // wait short.
    uint32_t m_closeDelay = 500;
    VeltranParams m_veltranParams{};
};
