#include "api/context.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

const wchar_t kLibraryVersion[] = L"1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:19";
const wchar_t kBannerVersion[] = L"1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:14";

namespace {

wchar_t* HeapCopy(const wchar_t* text) {
    size_t n = std::wcslen(text) + 1;
    auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (copy) std::memcpy(copy, text, n * sizeof(wchar_t));
    return copy;
}

// Init-string lists: the strings, each NUL-ended, closed by an empty string.
wchar_t* HeapCopyList(const wchar_t* first) {
    size_t n = std::wcslen(first) + 2;
    auto* copy = static_cast<wchar_t*>(std::calloc(n, sizeof(wchar_t)));
    if (copy) std::memcpy(copy, first, (n - 2) * sizeof(wchar_t));
    return copy;
}

} // namespace

// m_serial and m_usb are constructed first, as members; everything else is set here in the
// documented order.
CFlashContext::CFlashContext() {
    m_owner = nullptr;
    m_callbackContext = 0;
    m_progressCallback = nullptr;
    m_dllAssist = nullptr;
    m_dllAssistContext = 0;
    m_dllAssistCallback = nullptr;
    m_cancelIo = 0;
    m_portName = nullptr;
    std::memset(&m_pinfo, 0, sizeof m_pinfo);
    std::memset(m_devicePortName, 0, sizeof m_devicePortName);
    std::memset(&m_hostSerialSettings, 0, sizeof m_hostSerialSettings);
    std::memset(&m_flashSerialSettings, 0, sizeof m_flashSerialSettings);

    m_version = HeapCopy(kLibraryVersion);
    m_interfaceType = FLASH_INTERFACE_USB_HID;

    m_initStringUsbSerial =
        HeapCopyList(L"\x16M\rDLYCHR0,FNC0,MSG0,CRX0;TRGMOD0;USBCTS0,ACK0,SER1;TERMID130;BTUACK0!");
    m_initStringUsbHid = HeapCopyList(L"");
    m_initStringRs232 = HeapCopyList(L"\x16M\rVISMNU!");

    m_logConfigured = 0;
    m_logLevel = 0;
    m_logOutput = 0;
    m_logFileName = nullptr;
    m_logMaskErrors = 0x54;
    m_logMaskNormal = 0xD6;
    m_logMaskAll = 0xFFFFFFFF;

    m_log = (m_version && m_initStringUsbSerial && m_initStringUsbHid && m_initStringRs232)
                ? new (std::nothrow) Log()
                : nullptr;
    if (!m_log) {
        // Out of memory: nothing stays allocated, and CreateFlashTool answers null.
        std::free(m_initStringUsbSerial);
        std::free(m_initStringUsbHid);
        std::free(m_initStringRs232);
        std::free(m_version);
        throw std::bad_alloc();
    }
    m_log->m_refCount += 1;

    m_responseTimeout = 500;
    m_closeDelay = 500;
    m_deviceKind = 3;

    std::memset(&m_veltranParams, 0, sizeof m_veltranParams);
    m_bytesSent = 0;
    m_bytesTotal = 0;
    std::memset(m_appProductName, 0, sizeof m_appProductName);
}

CFlashContext::~CFlashContext() {
    std::free(m_initStringUsbSerial);
    std::free(m_initStringUsbHid);
    std::free(m_initStringRs232);
    std::free(m_version);
    std::free(m_portName);
    if (m_logConfigured == 1) std::free(m_logFileName);
    LogRelease(this);
    delete m_log;
    m_log = nullptr;
    // m_usb and then m_serial are destroyed by the member order (m_usb is declared last).
}
