// CFlashContext: all state of one CFlashTool.
#pragma once

#include <cstdint>

#include "dialogue/identify.h"
#include "link/channel.h"
#include "link/hid_monitor.h"
#include "link/serial.h"
#include "link/usb.h"
#include "log/log.h"
#include "plovant03/plovant03.h"
#include "transfer/veltran.h"
#include "transfer/veltran_params.h"

inline constexpr int kDevicePortNameChars = 520;
inline constexpr int kPortNameCapacity = 512; // capacity handed to the assist callback

// A context's log and progress callback as the sink of the lower layers.
class ContextSink final : public TransferSink {
  public:
    explicit ContextSink(CFlashContext* ctx) : m_ctx(ctx) {}
    bool Logs() const override;
    void Event(const wchar_t* message) override;
    Log* Lines() const override;
    bool Progress(uint32_t n) override;
    void StorageStatus(int32_t status) override;

  private:
    CFlashContext* m_ctx;
};

struct CFlashContext {
    CFlashContext();
    ~CFlashContext();
    CFlashContext(const CFlashContext&) = delete;
    CFlashContext& operator=(const CFlashContext&) = delete;

    CFlashTool* m_owner;
    intptr_t m_callbackContext;
    FlashProgressCallback m_progressCallback;
    const FlashDllAssistSettings* m_dllAssist;
    intptr_t m_dllAssistContext;
    FlashDllAssistCallback m_dllAssistCallback;
    volatile int32_t m_cancelIo; // written by the host from any thread; read afresh at each poll
    wchar_t* m_version;
    wchar_t* m_portName;
    wchar_t* m_initStringUsbSerial;
    wchar_t* m_initStringUsbHid;
    wchar_t* m_initStringRs232;
    wchar_t m_devicePortName[kDevicePortNameChars];
    FlashSerialSettings m_hostSerialSettings;
    FlashSerialSettings m_flashSerialSettings;
    int32_t m_interfaceType;
    int32_t m_logOutput;
    wchar_t* m_logFileName;
    int32_t m_logLevel;
    int32_t m_logConfigured;
    uint32_t m_logMaskErrors;
    uint32_t m_logMaskNormal;
    uint32_t m_logMaskAll;
    uint32_t m_responseTimeout;
    uint32_t m_closeDelay;
    Log* m_log;
    Serial m_serial;
    Usb m_usb;
    VeltranParams m_veltranParams;
    PinfoRecord m_pinfo;
    uint32_t m_bytesSent;
    uint32_t m_bytesTotal;
    int32_t m_deviceKind;
    char m_appProductName[256];
    // The two links as channels, and the one the interface type names.
    SerialChannel m_serialChannel{m_serial, m_log};
    HidChannel m_hidChannel{m_usb, m_log};
    Channel& LinkChannel() {
        return m_interfaceType == FLASH_INTERFACE_USB_HID ? static_cast<Channel&>(m_hidChannel)
                                                          : m_serialChannel;
    }
    // The context's log and progress as a sink, and the monitor of its HID link.
    ContextSink m_sink{this};
    HidMonitor m_hidMonitor{m_usb, m_sink};
};

// Reads the cancel request afresh.
inline bool CancelRequested(const CFlashContext* ctx) {
    return CancelFlagSet(&ctx->m_cancelIo);
}

// The library's version text and the banner's.
extern const wchar_t kLibraryVersion[];
extern const wchar_t kBannerVersion[];
