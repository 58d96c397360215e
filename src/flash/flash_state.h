// What one flash takes from its tool's state, named here once: the procedure and its policies
// read the tool's fields through this view only. Identification, the gate, the transmitter and
// the reboot loops still take the whole context (ctx).
#pragma once

#include <cstdint>

#include "api/context.h"

struct FlashState {
    explicit FlashState(CFlashContext& context)
        : ctx(&context), serial(context.flash.m_serial), usb(context.flash.m_usb),
          cancel(&context.flash.m_cancelIo), log(context.flash.m_log), portName(context.settings.m_portName),
          assist(context.settings.m_dllAssistCallback), flashLine(context.settings.m_flashSerialSettings),
          hostLine(context.settings.m_hostSerialSettings.dcb), closeDelay(context.settings.m_closeDelay),
          responseTimeout(context.settings.m_responseTimeout), devicePortName(context.flash.m_devicePortName),
          deviceKind(context.device.m_deviceKind), veltranParams(context.settings.m_veltranParams),
          bytesSent(context.flash.m_bytesSent), bytesTotal(context.flash.m_bytesTotal) {}

    bool CancelRequested() const { return CancelFlagSet(cancel); }

    CFlashContext* const ctx;
    Serial& serial;
    Usb& usb;
    const volatile int32_t* const cancel; // the host's cancel request
    Log* const& log;
    wchar_t* const& portName;             // the configured port or device path
    const FlashDllAssistCallback& assist; // the host's help in finding the port after a reboot
    FlashSerialSettings& flashLine;       // the serial line settings of the flash
    const FlashDcb& hostLine;             // the host's line settings, put back before a close
    const uint32_t& closeDelay;
    const uint32_t& responseTimeout;
    const wchar_t* const devicePortName; // where the device is found after its reboot
    int32_t& deviceKind;                 // the flash type identification found
    VeltranParams& veltranParams;
    uint32_t& bytesSent; // the progress of the transfer
    uint32_t& bytesTotal;
};
