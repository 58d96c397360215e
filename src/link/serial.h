// The serial link: a byte channel to a scanner on an RS-232 port or a USB virtual COM port.
#pragma once

#include <cstdint>

#include "link/cancel_scope.h"
#include "link/unbound_clock.h"
#include "platform/platform.h"

class Log;

class Serial {
  public:
    Serial();
    virtual ~Serial(); // closes the port as ClosePort does

    // The services the link runs on. A link is bound before it opens a port: an unbound link
    // refuses to open, and its waits run on UnboundClock.
    void Use(plat::Clock& clock, plat::SerialPorts& ports, plat::Errors& errors);
    void Use(const plat::Services& services) { Use(services.clock, services.serial, services.errors); }
    bool Bound() const { return m_ports != nullptr; }
    plat::Clock& Clock() const { return *m_clock; }
    // The serial ports the link runs on; null while unbound.
    plat::SerialPorts* Ports() const { return m_ports; }

    bool OpenPort(const wchar_t* portName, FlashSerialSettings settings, Log* log);
    void ClosePort();
    bool ChangeDcbSettings(FlashDcb dcb, Log* log);
    void PurgePort();
    void DrainInput();
    uint32_t WritePort(const void* buffer, uint32_t length);
    int32_t WritePortPaced(const void* buffer, int32_t count);
    static FlashSerialSettings* InitFlashPortSettings(FlashSerialSettings* settings);

    // Direct access used by the dialogue: one non-blocking read or write on hPort.
    // waitMs bounds how long a read that finds nothing may sleep in the platform. Bytes handed
    // back with Unread are read first. Every write is bounded (by boundMs, or by WriteBoundMs
    // when 0).
    bool ReadDirect(void* buffer, uint32_t length, uint32_t waitMs = 0);
    bool WriteDirect(const void* buffer, uint32_t length, uint32_t boundMs = 0);

    // Bytes read ahead that belong to later reads (at most kUnreadCapacity are kept).
    void Unread(const uint8_t* bytes, uint32_t n);
    uint32_t UnreadCount() const { return m_unreadCount; }
    // Discards what was received and not yet read (PURGE_RXCLEAR), the read-ahead included.
    void PurgeInput();

    // The longest a write of length bytes may take: its line time at 115200 baud four times
    // over, plus two seconds.
    static uint32_t WriteBoundMs(uint32_t length);

    // While a cancel flag is armed, every wait and write on the link ends within
    // kCancelSliceMs once the flag is non-zero, and Cancelled() tells why it ended.
    void ArmCancel(const volatile int32_t* flag) { m_cancel = flag; }
    void DisarmCancel() { m_cancel = nullptr; }
    const volatile int32_t* ArmedCancel() const { return m_cancel; }
    bool Cancelled() const { return CancelFlagSet(m_cancel); }
    // Sleeps ms, in slices, ending early on an armed cancel; false when cancelled.
    bool SleepCancellable(uint32_t ms);
    // The last write ended with bytes left after a slice in which the line carried less than a
    // quarter of what it carries at 115200 baud: the device is holding the line and takes no
    // more bytes now.
    bool WriteHeld() const { return m_writeHeld; }
    // Ends a session at the flash-time line: the host's line settings back (ChangeDcbSettings),
    // a purge, the close delay and the close. The close delay gives way to the cancel flag
    // (when given), so that a cancelled flash ends within a second of the request.
    void CloseWithHostLine(FlashDcb hostDcb, uint32_t closeDelayMs, const volatile int32_t* cancel, Log* log);

    static constexpr uint32_t kCancelSliceMs = 200;
    static constexpr uint32_t kUnreadCapacity = 64;

    bool bOpen;
    plat::Handle hPort;
    uint32_t dwBytesRead;
    uint32_t dwBytesWritten;

  private:
    plat::Clock* m_clock = &UnboundClock();
    plat::SerialPorts* m_ports = nullptr;
    plat::Errors* m_errors = nullptr;
    bool Write(const void* buffer, uint32_t length, uint32_t boundMs = 0);

    const volatile int32_t* m_cancel = nullptr;
    bool m_writeHeld = false;
    uint8_t m_unread[kUnreadCapacity] = {};
    uint32_t m_unreadCount = 0;
};

using SerialCancelScope = CancelScope<Serial>;
