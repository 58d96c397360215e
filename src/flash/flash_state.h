// What one flash works with, named here once: the host's settings, the state of the flash, what
// identification learnt of the device, the sink of its lines and progress, the monitor of its
// HID link and the platform's services the session is bound to. The caller (the API) binds the
// session and builds this from its tool's parts; the procedure, its policies and the reboot
// loops read the tool's state through it only.
#pragma once

#include <cstdint>
#include <cstring>

#include "dialogue/identify.h"
#include "flash/flash_session.h"
#include "flash/host_settings.h"
#include "link/channel.h"
#include "link/hid_monitor.h"
#include "platform/platform.h"
#include "transfer/veltran.h"

struct FlashState {
    FlashState(HostSettings& hostSettings, FlashSession& flashSession, DeviceFacts& deviceFacts,
               TransferSink& lineSink, HidMonitor& monitor)
        : settings(hostSettings), session(flashSession), device(deviceFacts), sink(lineSink),
          hidMonitor(monitor), os(session.Services()), serial(session.m_serial), usb(session.m_usb),
          cancel(&session.m_cancelIo), log(session.m_log), portName(settings.m_portName),
          assist(settings.m_dllAssistCallback), flashLine(settings.m_flashSerialSettings),
          hostLine(settings.m_hostSerialSettings.dcb), closeDelay(settings.m_closeDelay),
          responseTimeout(settings.m_responseTimeout), devicePortName(session.m_devicePortName),
          deviceKind(device.m_deviceKind), veltranParams(settings.m_veltranParams),
          bytesSent(session.m_bytesSent), bytesTotal(session.m_bytesTotal) {}

    bool CancelRequested() const { return CancelFlagSet(cancel); }

    // What a dialogue on the flash's link needs besides the channel.
    DialogueEnv Env() const {
        DialogueEnv env;
        env.log = log;
        env.responseTimeoutMs = responseTimeout;
        env.cancel = cancel;
        env.ui = &os.ui;
        return env;
    }
    // The host's line settings, put back before the serial link is let go.
    HostLine HostLineSettings() const {
        HostLine host;
        host.dcb = hostLine;
        host.closeDelayMs = closeDelay;
        host.cancel = cancel;
        return host;
    }
    // The facts an identification starts from: the device's product name, the flash type given
    // and no linked scanner.
    DeviceFacts KnownFacts(int32_t flashType) const {
        DeviceFacts known;
        known.m_deviceKind = flashType;
        std::memcpy(known.m_appProductName, device.m_appProductName, sizeof known.m_appProductName);
        known.m_appProductName[sizeof known.m_appProductName - 1] = '\0';
        return known;
    }
    // Keeps the product name an identification learnt.
    void KeepProductName(const Identification& id) const {
        std::memcpy(device.m_appProductName, id.facts.m_appProductName, sizeof device.m_appProductName);
    }

    HostSettings& settings;
    FlashSession& session;
    DeviceFacts& device;
    TransferSink& sink;
    HidMonitor& hidMonitor;
    const plat::Services os;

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
    wchar_t* const devicePortName; // where the device is found after its reboot
    int32_t& deviceKind;           // the flash type identification found
    VeltranParams& veltranParams;
    uint32_t& bytesSent; // the progress of the transfer
    uint32_t& bytesTotal;
};

// One identification (IdentifyOnce or IdentifyDevice) on one of the flash's links, from the
// flash type given; the product name it learns is kept in the device's facts.
inline Identification IdentifyOnceOn(const FlashState& flash, Channel& channel, int32_t flashType) {
    const Identification id = IdentifyOnce(channel, flash.Env(), flash.KnownFacts(flashType));
    flash.KeepProductName(id);
    return id;
}
inline Identification IdentifyDeviceOn(const FlashState& flash, Channel& channel, int32_t flashType) {
    const Identification id = IdentifyDevice(channel, flash.Env(), flash.KnownFacts(flashType));
    flash.KeepProductName(id);
    return id;
}
