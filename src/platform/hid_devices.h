// HID devices: open by path, probe, report reads and writes with time-outs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace plat {

// Outcome of a HID read or write wait.
enum class WaitResult { Signalled, Timeout, Failed };

// Top-level collection capabilities of a HID device (the fields the logic reads).
struct HidCaps {
    uint16_t Usage = 0;
    uint16_t UsagePage = 0;
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
    uint16_t FeatureReportByteLength = 0;
};

class HidDevices {
  public:
    virtual ~HidDevices() = default;
    // exclusive false: the probing open (no access, shared); true: read/write, no sharing,
    // overlapped.
    virtual Handle HidOpen(const wchar_t* path, bool exclusive) = 0;
    virtual bool HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) = 0;
    virtual bool HidGetCaps(Handle h, HidCaps* caps) = 0;
    // The device's serial number string ("" for a device without one); false when the
    // platform cannot tell.
    virtual bool HidGetSerial(Handle h, std::wstring* serial) {
        (void)h;
        (void)serial;
        return false;
    }
    virtual bool HidSetNumInputBuffers(Handle h, uint32_t count) = 0;
    // Reads one input report of len bytes into buf, waiting at most timeoutMs. A timed-out
    // read is cancelled; buf is not written after the call returns.
    virtual WaitResult HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) = 0;
    // Writes one output report, waiting at most timeoutMs; *written receives the count.
    virtual WaitResult HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                uint32_t* written) = 0;
    virtual bool HidSetFeature(Handle h, const void* buf, uint32_t len) = 0;
    virtual bool HidPurge(Handle h, uint32_t flags) = 0;
    virtual bool HidFlush(Handle h) = 0;
    virtual void HidClose(Handle h) = 0;
};

} // namespace plat
