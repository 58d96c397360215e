// The USB HID link: fixed-size HID reports to and from a scanner.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

class Log;

class Usb {
public:
    Usb();
    virtual ~Usb();

    bool OpenUSBPort(const wchar_t* devicePath, Log* log);
    bool PrepareForOverlappedTransfer(const wchar_t* devicePath, Log* log);
    void CloseUSBPort();
    uint32_t ReadUSBPort(void* destination, Log* log, uint32_t timeoutMs);
    uint32_t WriteUSBPort(const void* report, uint32_t n);
    // The feature report on hDevice; result not examined by callers.
    bool SetFeature(const void* report, uint32_t length);
    // Probe used by the device monitor: HidD_GetAttributes on hDevice.
    bool ProbeDevice();
    plat::Handle Device() const { return hDevice.load(); }

    bool bOpen;
    uint8_t outputReport[265];
    plat::HidCaps caps;
    // hDevice is read by the monitor thread and polled by the reboot loop.
    std::atomic<plat::Handle> hDevice;
    plat::Handle hReadHandle;
    plat::Handle hWriteHandle;
    uint32_t dwBytesRead;
    uint32_t dwBytesWritten;

    // Separates the monitor's probe and close from the flash thread's use of the handle.
    std::recursive_mutex m_ioLock;
};
