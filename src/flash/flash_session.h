// The state of one flash: the links to the device and their channels, the host's cancel
// request, the progress and the log. Each tool keeps one, used by one flash at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "link/channel.h"
#include "link/serial.h"
#include "link/usb.h"
#include "log/log.h"
#include "platform/platform.h"
#include "plovant03/plovant03.h"

inline constexpr int kDevicePortNameChars = 520;
inline constexpr int kPortNameCapacity = 512; // capacity handed to the assist callback

struct FlashSession {
    FlashSession() = default;
    FlashSession(const FlashSession&) = delete;
    FlashSession& operator=(const FlashSession&) = delete;

    // Binds the session to the platform's services for what follows: its links (and so their
    // channels) run on them. The API binds it at the start of each operation.
    void Use(const plat::Services& services) {
        m_services.emplace(services);
        m_serial.Use(services);
        m_usb.Use(services);
    }
    bool Bound() const { return m_services.has_value(); }
    // The services the session is bound to; only once it is bound.
    const plat::Services& Services() const { return *m_services; }

    intptr_t m_callbackContext = 0;  // the host's value for its progress callback
    volatile int32_t m_cancelIo = 0; // written by the host from any thread; read afresh at each poll
    wchar_t m_devicePortName[kDevicePortNameChars] = {}; // where the device is found after its reboot
    Log* m_log = nullptr;
    Serial m_serial;
    Usb m_usb;
    uint32_t m_bytesSent = 0;
    uint32_t m_bytesTotal = 0;
    // The two links as channels, and the one an interface type names.
    SerialChannel m_serialChannel{m_serial, m_log};
    HidChannel m_hidChannel{m_usb, m_log};
    Channel& LinkChannel(int32_t interfaceType) {
        return interfaceType == FLASH_INTERFACE_USB_HID ? static_cast<Channel&>(m_hidChannel)
                                                        : m_serialChannel;
    }

    bool CancelRequested() const { return CancelFlagSet(&m_cancelIo); }

  private:
    std::optional<plat::Services> m_services;
};
