#include "link/usb.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace {

constexpr uint16_t kScannerUsage = 2;
constexpr uint32_t kInputBuffers = 512;
constexpr uint32_t kInputBuffersFallback = 200;

using Lock = std::lock_guard<std::recursive_mutex>;

void Write(Log* log, int level, const wchar_t* text) {
    if (log) log->Printf(level, text);
}

} // namespace

bool SameHidDevice(const HidIdentity& a, const HidIdentity& b) {
    if (!a.known || !b.known) return true;
    if (a.vendorId != b.vendorId || a.productId != b.productId) return false;
    return !a.serialKnown || !b.serialKnown || a.serial == b.serial;
}

Usb::Usb()
    : bOpen(false), outputReport{}, caps{}, hDevice(plat::kInvalidHandle), hReadHandle(plat::kInvalidHandle),
      hWriteHandle(plat::kInvalidHandle), dwBytesRead(0), dwBytesWritten(0), m_inFlight(plat::kInvalidHandle),
      m_inFlightClosed(false) {}

// Every procedure leaves the link closed; this only covers a context torn down mid-flash.
Usb::~Usb() {
    CloseUSBPort();
}

void Usb::Use(plat::Clock& clock, plat::HidDevices& devices, plat::Errors& errors) {
    Lock lock(m_ioLock);
    m_clock = &clock;
    m_devices = &devices;
    m_errors = &errors;
}

bool Usb::OpenUSBPort(const wchar_t* devicePath, Log* log) {
    Lock lock(m_ioLock);
    // A handle still open here would be lost, and would keep the exclusive open from working.
    if (hDevice.load() != plat::kInvalidHandle) CloseUSBPort();
    m_opened = HidIdentity{};
    if (!Bound()) {
        Write(log, LOG_ERROR, L"USB -- OpenUSBPort: the link has no HID devices to open.\n");
        bOpen = false;
        return false;
    }
    plat::HidDevices& p = *m_devices;

    hDevice = devicePath ? p.HidOpen(devicePath, false) : plat::kInvalidHandle;
    if (hDevice.load() == plat::kInvalidHandle) {
        bOpen = false; // the read and write handles were let go above
        return false;
    }

    uint16_t vendorId = 0, productId = 0;
    if (!p.HidGetAttributes(hDevice.load(), &vendorId, &productId)) {
        Write(log, LOG_ERROR, L"USB -- OpenUSBPort: Could not get HID Attributes.\n");
        CloseUSBPort();
        return false;
    }

    // Capabilities that cannot be read leave Usage 0, so the device is refused below rather
    // than judged by those of an earlier device.
    caps = plat::HidCaps{};
    p.HidGetCaps(hDevice.load(), &caps);
    if (caps.Usage != kScannerUsage) {
        Write(log, LOG_ERROR, L"USB -- OpenUSBPort: USAAGEID does not match.\n");
        CloseUSBPort();
        return false;
    }

    Write(log, LOG_INFO, L"close share open handle after GetDeviceCapabilities.\n");
    CloseUSBPort();

    if (!PrepareForOverlappedTransfer(devicePath, log)) {
        Write(log, LOG_ERROR, L"USB -- OpenUSBPort: PrepareForOverlappedTransfer failed.\n");
        CloseUSBPort();
        return false;
    }

    if (!p.HidSetNumInputBuffers(hDevice.load(), kInputBuffers)) {
        Write(log, LOG_ERROR, L"USB -- OpenUSBPort: Win2K Platform, SetBuf Count 512 failed, trying 200.\n");
        if (!p.HidSetNumInputBuffers(hDevice.load(), kInputBuffersFallback))
            Write(log, LOG_ERROR, L"USB -- OpenUSBPort: SetBuf Count 200 failed assuming defaults work.\n");
    }
    m_opened.known = true;
    m_opened.vendorId = vendorId;
    m_opened.productId = productId;
    m_opened.serialKnown = p.HidGetSerial(hDevice.load(), &m_opened.serial);
    bOpen = true;
    return true;
}

HidIdentity Usb::OpenedIdentity() {
    Lock lock(m_ioLock);
    return m_opened;
}

bool Usb::PrepareForOverlappedTransfer(const wchar_t* devicePath, Log* log) {
    Lock lock(m_ioLock);
    if (!Bound()) return false;
    plat::HidDevices& p = *m_devices;
    hDevice = p.HidOpen(devicePath, true);
    if (hDevice.load() == plat::kInvalidHandle) {
        uint32_t error = m_errors->LastError();
        if (log) log->Printf(LOG_ERROR, L"USB: Can not exclusive create device handle, error = %d\n", error);
        LogNativeReason(log, LOG_ERROR, m_errors->LastNativeError());
        return false;
    }
    if (!p.HidSetNumInputBuffers(hDevice.load(), kInputBuffers))
        p.HidSetNumInputBuffers(hDevice.load(), kInputBuffersFallback);
    hReadHandle = hDevice.load();
    hWriteHandle = hDevice.load();
    return true;
}

void Usb::CloseUSBPort() {
    Lock lock(m_ioLock);
    plat::Handle h = hDevice.load();
    if (h != plat::kInvalidHandle) {
        if (h == m_inFlight)
            m_inFlightClosed = true;
        else
            m_devices->HidClose(h);
    }
    // The read and write handles are the same handle; it is closed once.
    hDevice = plat::kInvalidHandle;
    hReadHandle = plat::kInvalidHandle;
    hWriteHandle = plat::kInvalidHandle;
    bOpen = false;
}

plat::Handle Usb::BeginIo(plat::Handle h) {
    m_inFlight = h;
    m_inFlightClosed = false;
    return h;
}

void Usb::EndIo() {
    if (m_inFlightClosed) m_devices->HidClose(m_inFlight);
    m_inFlight = plat::kInvalidHandle;
    m_inFlightClosed = false;
}

uint32_t Usb::ReadUSBPort(void* destination, Log* log, uint32_t timeoutMs, size_t capacity) {
    // The platform reads into this buffer only while the call lasts, a cancelled read included.
    uint8_t report[kUsbReportBuffer] = {};
    plat::Handle h;
    size_t reportLength;
    {
        Lock lock(m_ioLock);
        dwBytesRead = 0;
        if (hReadHandle == plat::kInvalidHandle) return 0;
        h = BeginIo(hReadHandle);
        // A report longer than the buffer is read only as far as the buffer goes.
        reportLength = std::min<size_t>(caps.InputReportByteLength, sizeof report);
    }
    const plat::WaitResult outcome =
        m_devices->HidRead(h, report, static_cast<uint32_t>(reportLength), timeoutMs);

    Lock lock(m_ioLock);
    EndIo();
    switch (outcome) {
    case plat::WaitResult::Signalled: {
        // The data bytes and, as far as room allows, the zeros after them; never past the report
        // buffer nor past the caller's room.
        const size_t copied = std::min({static_cast<size_t>(caps.InputReportByteLength),
                                        sizeof report - kUsbReportDataOffset, destination ? capacity : 0});
        if (copied) std::memcpy(destination, report + kUsbReportDataOffset, copied);
        // The count byte is the device's word: no caller is sent past the data it got.
        const size_t data = reportLength > kUsbReportDataOffset ? reportLength - kUsbReportDataOffset : 0;
        dwBytesRead = static_cast<uint32_t>(std::min<size_t>({report[1], data, copied}));
        break;
    }
    case plat::WaitResult::Timeout:
        break;
    case plat::WaitResult::Failed:
        Write(log, LOG_ERROR, L"Default case.\n ");
        break;
    }
    return dwBytesRead;
}

uint32_t Usb::WriteUSBPort(const void* report, uint32_t n, uint32_t timeoutMs) {
    uint32_t length;
    {
        Lock lock(m_ioLock);
        std::memset(outputReport, 0, sizeof outputReport);
        dwBytesWritten = 0;
        m_writeHeld = false;
        if (report && n < sizeof outputReport) std::memcpy(outputReport, report, n);
        if (hWriteHandle == plat::kInvalidHandle) return 0;
        length = std::min<uint32_t>(caps.OutputReportByteLength, sizeof outputReport);
    }
    plat::Clock& p = *m_clock;
    const uint32_t start = p.TickCount();
    for (;;) {
        plat::Handle h;
        {
            Lock lock(m_ioLock);
            if (hWriteHandle == plat::kInvalidHandle) return 0;
            h = BeginIo(hWriteHandle);
        }
        const uint32_t spent = p.TickCount() - start;
        const uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
        const uint32_t wait = m_cancel ? std::min(left, kCancelSliceMs) : left;
        // outputReport is written only by this thread, here.
        uint32_t written = 0;
        const plat::WaitResult outcome = m_devices->HidWrite(h, outputReport, length, wait, &written);

        Lock lock(m_ioLock);
        EndIo();
        if (outcome == plat::WaitResult::Signalled) {
            dwBytesWritten = written;
            return dwBytesWritten;
        }
        // A write that timed out wrote nothing: it goes again until its time is up or a cancel.
        m_writeHeld = outcome == plat::WaitResult::Timeout;
        if (outcome != plat::WaitResult::Timeout || wait >= left || Cancelled()) return 0;
    }
}

bool Usb::SetFeature(const void* report, uint32_t length) {
    Lock lock(m_ioLock);
    plat::Handle h = hDevice.load();
    if (h == plat::kInvalidHandle) return false;
    return m_devices->HidSetFeature(h, report, length);
}

bool Usb::ProbeDevice() {
    Lock lock(m_ioLock);
    plat::Handle h = hDevice.load();
    if (h == plat::kInvalidHandle) return false;
    uint16_t vendorId = 0, productId = 0;
    return m_devices->HidGetAttributes(h, &vendorId, &productId);
}
