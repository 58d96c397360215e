#include "link/serial.h"

#include "log/log.h"

namespace {

// DrainInput gives up on a device that never falls silent: after this long, or after this many
// bytes (a source faster than the clock), whichever comes first.
constexpr uint32_t kDrainMaxMs = 10000;
constexpr uint32_t kDrainMaxBytes = 256 * 1024;
constexpr int kDrainEmptyReads = 12;
constexpr uint32_t kDrainPauseMs = 50;

// fDtrControl and fRtsControl occupy bits 4-5 and 12-13 of the DCB flag word.
constexpr uint32_t kDcbClearBits = (1u << 5) | (1u << 13);
constexpr uint32_t kDcbSetBits = (1u << 0) | (1u << 4) | (1u << 12);

bool Valid(plat::Handle h) {
    return h != plat::kInvalidHandle;
}

void Error(Log* log, const wchar_t* format, uint32_t code) {
    if (log) log->Printf(LOG_ERROR, format, static_cast<int>(code));
}

} // namespace

Serial::Serial() : bOpen(false), hPort(plat::kInvalidHandle), dwBytesRead(0), dwBytesWritten(0) {}

Serial::~Serial() {
    ClosePort();
}

bool Serial::OpenPort(const wchar_t* portName, FlashSerialSettings settings, Log* log) {
    plat::Platform& p = plat::Current();
    if (Valid(hPort)) {
        if (log) log->Printf(LOG_ERROR, L"Serial -- OpenPort: the handle has already been initialized.\n");
        return false;
    }
    hPort = p.SerialOpen(portName);
    if (!Valid(hPort)) {
        Error(log, L"Serial -- OpenPort: CreateFile error, value = %d.\n", p.LastError());
        return false;
    }
    if (!p.SerialSetTimeouts(hPort, settings.timeouts)) {
        Error(log, L"Serial -- OpenPort: SetCommTimeouts error, value = %d.\n", p.LastError());
        ClosePort();
        return false;
    }
    p.Sleep(0);
    if (!p.SerialSetupComm(hPort, settings.dwInQueue, settings.dwOutQueue)) {
        Error(log, L"Serial -- OpenPort: SetupComm dwInQueue and dwOutQueue error, value = %d.\n",
              p.LastError());
        ClosePort();
        return false;
    }
    p.Sleep(0);
    if (!p.SerialSetState(hPort, settings.dcb)) {
        Error(log, L"Serial -- OpenPort: SetCommState, value = %d.\n", p.LastError());
        ClosePort();
        return false;
    }
    bOpen = true;
    return true;
}

void Serial::ClosePort() {
    if (Valid(hPort)) {
        plat::Platform& p = plat::Current();
        p.SerialPurge(hPort, plat::kPurgeAll);
        p.SerialClose(hPort);
        hPort = plat::kInvalidHandle;
    }
    bOpen = false;
}

bool Serial::ChangeDcbSettings(FlashDcb dcb, Log* log) {
    if (!Valid(hPort)) return false;
    plat::Platform& p = plat::Current();
    FlashDcb current{};
    if (!p.SerialGetState(hPort, &current)) {
        if (log) log->Printf(LOG_ERROR, L"Serial -- ChangeDcbSettings: GetCommState error.\n");
        return false;
    }
    current = dcb; // the whole record, DCBlength included
    if (!p.SerialSetState(hPort, current)) {
        Error(log, L"Serial -- ChangeDcbSettings: SetCommState DCB  settings error, value = %d. \n",
              p.LastError());
        return false;
    }
    p.Sleep(200);
    return true;
}

void Serial::PurgePort() {
    if (Valid(hPort)) plat::Current().SerialPurge(hPort, plat::kPurgeAll);
}

void Serial::DrainInput() {
    dwBytesRead = 0;
    if (!Valid(hPort)) return;
    plat::Platform& p = plat::Current();
    const uint32_t start = p.TickCount();
    uint32_t drained = 0;
    int emptyReads = 0;
    uint8_t scratch;
    while (emptyReads < kDrainEmptyReads) {
        if (ReadDirect(&scratch, 1) && dwBytesRead > 0) {
            emptyReads = 0;
            if (++drained >= kDrainMaxBytes) return;
        } else {
            p.Sleep(kDrainPauseMs);
            ++emptyReads;
        }
        if (static_cast<int32_t>(p.TickCount() - start) > static_cast<int32_t>(kDrainMaxMs)) return;
    }
}

uint32_t Serial::WritePort(const void* buffer, uint32_t length) {
    dwBytesWritten = 0;
    if (!Valid(hPort)) return 0;
    if (!plat::Current().SerialWrite(hPort, buffer, length, &dwBytesWritten)) return 0;
    return dwBytesWritten;
}

int32_t Serial::WritePortPaced(const void* buffer, int32_t count) {
    dwBytesWritten = 0;
    if (!Valid(hPort) || count < 1) return 0;
    plat::Platform& p = plat::Current();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) {
        if (!p.SerialWrite(hPort, bytes + i, 1, &dwBytesWritten)) return 0;
        p.Sleep(10);
    }
    return count;
}

FlashSerialSettings* Serial::InitFlashPortSettings(FlashSerialSettings* settings) {
    FlashDcb& dcb = settings->dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = 115200;
    dcb.flags = (dcb.flags & ~kDcbClearBits) | kDcbSetBits;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 0;
    settings->timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    settings->timeouts.ReadTotalTimeoutMultiplier = 0;
    settings->timeouts.ReadTotalTimeoutConstant = 0;
    settings->timeouts.WriteTotalTimeoutMultiplier = 0;
    settings->timeouts.WriteTotalTimeoutConstant = 0;
    settings->dwInQueue = 25600;
    settings->dwOutQueue = 8192;
    return settings;
}

bool Serial::ReadDirect(void* buffer, uint32_t length, uint32_t waitMs) {
    dwBytesRead = 0;
    if (!Valid(hPort)) return false;
    return plat::Current().SerialRead(hPort, buffer, length, &dwBytesRead, waitMs);
}

bool Serial::WriteDirect(const void* buffer, uint32_t length) {
    dwBytesWritten = 0;
    if (!Valid(hPort)) return false;
    return plat::Current().SerialWrite(hPort, buffer, length, &dwBytesWritten);
}
