// The USB HID link: fixed-size HID reports to and from a scanner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/cancel_scope.h"
#include "link/unbound_clock.h"
#include "platform/platform.h"

class Log;

// Every caller of a read supplies at least this much room.
inline constexpr size_t kUsbReadMinimum = 64;
inline constexpr size_t kUsbReportBuffer = 256; // one input report, read whole
inline constexpr size_t kUsbReportDataOffset = 5;

// What a HID device tells of itself: vendor id, product id and, where the platform can read it,
// its serial number ("" for a device without one).
struct HidIdentity {
    bool known = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool serialKnown = false;
    std::wstring serial;
};

// Whether two identities can be one device: all that both tell agrees. Two devices that tell
// the same (twins without serial numbers) cannot be told apart.
bool SameHidDevice(const HidIdentity& a, const HidIdentity& b);

class Usb {
  public:
    Usb();
    virtual ~Usb();
    Usb(const Usb&) = delete;
    Usb& operator=(const Usb&) = delete;

    // The services the link runs on. A link is bound before it opens a device: an unbound link
    // refuses to open, and its waits run on UnboundClock.
    void Use(plat::Clock& clock, plat::HidDevices& devices, plat::Errors& errors);
    void Use(const plat::Services& services) { Use(services.clock, services.hid, services.errors); }
    bool Bound() const { return m_devices != nullptr; }
    plat::Clock& Clock() const { return *m_clock; }
    // The HID devices the link runs on; null while unbound.
    plat::HidDevices* Devices() const { return m_devices; }

    bool OpenUSBPort(const wchar_t* devicePath, Log* log);
    bool PrepareForOverlappedTransfer(const wchar_t* devicePath, Log* log);
    void CloseUSBPort();
    // Copies one report from its data bytes on into destination, never more than capacity
    // bytes; returns the report's count, bounded by the data bytes copied.
    uint32_t ReadUSBPort(void* destination, Log* log, uint32_t timeoutMs, size_t capacity = kUsbReadMinimum);
    // Waits at most timeoutMs for the device to take the report.
    uint32_t WriteUSBPort(const void* report, uint32_t n, uint32_t timeoutMs = kWriteTimeoutMs);
    // The feature report on hDevice; result not examined by callers. Nothing when closed.
    bool SetFeature(const void* report, uint32_t length);
    // Probe used by the device monitor: HidD_GetAttributes on hDevice; false when closed.
    bool ProbeDevice();
    plat::Handle Device() const { return hDevice.load(); }
    // The identity of the device the last OpenUSBPort opened (unknown after one that failed).
    HidIdentity OpenedIdentity();

    // While a cancel flag is armed, a report write waits in slices of kCancelSliceMs and gives
    // up once the flag is non-zero (a write that timed out wrote nothing, so it may go again).
    void ArmCancel(const volatile int32_t* flag) { m_cancel = flag; }
    void DisarmCancel() { m_cancel = nullptr; }
    const volatile int32_t* ArmedCancel() const { return m_cancel; }
    bool Cancelled() const { return CancelFlagSet(m_cancel); }
    static constexpr uint32_t kCancelSliceMs = 200;
    // The last report write ended on its time-out or a cancel while the device would not take
    // it: the device takes no reports now.
    bool WriteHeld() const { return m_writeHeld; }
    // The longest one report write waits for the device.
    static constexpr uint32_t kWriteTimeoutMs = 5000;

    bool bOpen;
    uint8_t outputReport[265];
    plat::HidCaps caps;
    // hDevice is read by the monitor thread and polled by the reboot loop.
    std::atomic<plat::Handle> hDevice;
    plat::Handle hReadHandle;
    plat::Handle hWriteHandle;
    uint32_t dwBytesRead;
    uint32_t dwBytesWritten;

    // Separates the monitor's probe and close from the flash thread's use of the handle; guards
    // every field below and all but the atomic above. Never held across a wait.
    std::recursive_mutex m_ioLock;

  private:
    plat::Clock* m_clock = &UnboundClock();
    plat::HidDevices* m_devices = nullptr;
    plat::Errors* m_errors = nullptr;
    // Reads and writes wait outside m_ioLock, so the monitor can probe meanwhile. A close that
    // meets the call in flight leaves its handle to the call, which closes it on the way out.
    plat::Handle BeginIo(plat::Handle h);
    void EndIo();

    HidIdentity m_opened;
    plat::Handle m_inFlight; // handle of the read or write in progress
    bool m_inFlightClosed;   // the link was closed during that call
    const volatile int32_t* m_cancel = nullptr;
    bool m_writeHeld = false;
};

using UsbCancelScope = CancelScope<Usb>;
