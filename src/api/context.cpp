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
    // Room for the string, its NUL and the closing empty string. For "ab", n is 4: two characters
    // are copied and calloc's zeros supply both NULs. A list with several strings would be cut
    // after its first.
    size_t n = std::wcslen(first) + 2;
    auto* copy = static_cast<wchar_t*>(std::calloc(n, sizeof(wchar_t)));
    if (copy) std::memcpy(copy, first, (n - 2) * sizeof(wchar_t));
    return copy;
}

} // namespace

// Every field not set here starts as its part declares.
CFlashContext::CFlashContext() {
    settings.m_version = HeapCopy(kLibraryVersion);
    settings.m_initStringUsbSerial =
        HeapCopyList(L"\x16M\rDLYCHR0,FNC0,MSG0,CRX0;TRGMOD0;USBCTS0,ACK0,SER1;TERMID130;BTUACK0!");
    settings.m_initStringUsbHid = HeapCopyList(L"");
    settings.m_initStringRs232 = HeapCopyList(L"\x16M\rVISMNU!");

    flash.m_log = (settings.m_version && settings.m_initStringUsbSerial && settings.m_initStringUsbHid &&
                   settings.m_initStringRs232)
                      ? new (std::nothrow) Log()
                      : nullptr;
    if (!flash.m_log) {
        // Out of memory: nothing stays allocated, and CreateFlashTool answers null.
        std::free(settings.m_initStringUsbSerial);
        std::free(settings.m_initStringUsbHid);
        std::free(settings.m_initStringRs232);
        std::free(settings.m_version);
        throw std::bad_alloc();
    }
    flash.m_log->m_refCount += 1;
    device.m_deviceKind = 3;
}

void CFlashContext::Use(const plat::Services& services) {
    flash.Use(services);
    m_hidMonitor.Use(services);
}

void UseCurrentPlatform(CFlashContext* ctx) {
    ctx->Use(plat::Services(plat::Current()));
}

CFlashContext::~CFlashContext() {
    std::free(settings.m_initStringUsbSerial);
    std::free(settings.m_initStringUsbHid);
    std::free(settings.m_initStringRs232);
    std::free(settings.m_version);
    std::free(settings.m_portName);
    if (settings.m_logConfigured == 1) std::free(settings.m_logFileName);
    LogRelease(this);
    delete flash.m_log;
    flash.m_log = nullptr;
}
