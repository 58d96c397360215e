#include "link/serial.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace {

// DrainInput gives up on a device that never falls silent: after this long, or after this many
// bytes (a source faster than the clock), whichever comes first.
constexpr uint32_t kDrainMaxMs = 10000;
constexpr uint32_t kDrainMaxBytes = 256 * 1024;
// Empty reads must come in a row: 12 of them with a 50 ms pause after each make about 600 ms of
// silence.
constexpr int kDrainEmptyReads = 12;
constexpr uint32_t kDrainPauseMs = 50;

// The close delay looks at the host's cancel at least this often.
constexpr uint32_t kCloseDelaySliceMs = 500;

// What the flash-time line carries: 10 bits a byte at 115200 baud.
constexpr uint64_t kLineBytesPerSec = 115200 / 10;

// fDtrControl and fRtsControl occupy bits 4-5 and 12-13 of the DCB flag word.
constexpr uint32_t kDcbClearBits = (1u << 5) | (1u << 13);
// Each field is two bits wide, so clearing the upper bit and setting the lower one gives the value
// 1 (enable). Bit 0 is fBinary, which Windows requires.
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

void Serial::Use(plat::Clock& clock, plat::SerialPorts& ports, plat::Errors& errors) {
    m_clock = &clock;
    m_ports = &ports;
    m_errors = &errors;
}

bool Serial::OpenPort(const wchar_t* portName, FlashSerialSettings settings, Log* log) {
    if (Valid(hPort)) {
        if (log) log->Printf(LOG_ERROR, L"Serial -- OpenPort: the handle has already been initialized.\n");
        return false;
    }
    if (!Bound()) {
        if (log) log->Printf(LOG_ERROR, L"Serial -- OpenPort: the link has no serial ports to open.\n");
        return false;
    }
    plat::SerialPorts& p = *m_ports;
    plat::Errors& e = *m_errors;
    hPort = p.SerialOpen(portName);
    if (!Valid(hPort)) {
        Error(log, L"Serial -- OpenPort: CreateFile error, value = %d.\n", e.LastError());
        LogNativeReason(log, LOG_ERROR, e.LastNativeError());
        return false;
    }
    if (!p.SerialSetTimeouts(hPort, settings.timeouts)) {
        Error(log, L"Serial -- OpenPort: SetCommTimeouts error, value = %d.\n", e.LastError());
        LogNativeReason(log, LOG_ERROR, e.LastNativeError());
        ClosePort();
        return false;
    }
    m_clock->Sleep(0);
    if (!p.SerialSetupComm(hPort, settings.dwInQueue, settings.dwOutQueue)) {
        Error(log, L"Serial -- OpenPort: SetupComm dwInQueue and dwOutQueue error, value = %d.\n",
              e.LastError());
        LogNativeReason(log, LOG_ERROR, e.LastNativeError());
        ClosePort();
        return false;
    }
    m_clock->Sleep(0);
    if (!p.SerialSetState(hPort, settings.dcb)) {
        Error(log, L"Serial -- OpenPort: SetCommState, value = %d.\n", e.LastError());
        LogNativeReason(log, LOG_ERROR, e.LastNativeError());
        ClosePort();
        return false;
    }
    bOpen = true;
    return true;
}

void Serial::ClosePort() {
    m_unreadCount = 0;
    if (Valid(hPort)) {
        m_ports->SerialPurge(hPort, plat::kPurgeAll);
        m_ports->SerialClose(hPort);
        hPort = plat::kInvalidHandle;
    }
    bOpen = false;
}

bool Serial::ChangeDcbSettings(FlashDcb dcb, Log* log) {
    if (!Valid(hPort)) return false;
    plat::SerialPorts& p = *m_ports;
    FlashDcb current{};
    if (!p.SerialGetState(hPort, &current)) {
        if (log) log->Printf(LOG_ERROR, L"Serial -- ChangeDcbSettings: GetCommState error.\n");
        return false;
    }
    current = dcb; // the whole record, DCBlength included
    if (!p.SerialSetState(hPort, current)) {
        Error(log, L"Serial -- ChangeDcbSettings: SetCommState DCB  settings error, value = %d. \n",
              m_errors->LastError());
        LogNativeReason(log, LOG_ERROR, m_errors->LastNativeError());
        return false;
    }
    m_clock->Sleep(200);
    return true;
}

void Serial::CloseWithHostLine(FlashDcb hostDcb, uint32_t closeDelayMs, const volatile int32_t* cancel,
                               Log* log) {
    ChangeDcbSettings(hostDcb, log);
    PurgePort();
    plat::Clock& p = *m_clock;
    const uint32_t start = p.TickCount();
    for (;;) {
        const uint32_t spent = p.TickCount() - start;
        if (CancelFlagSet(cancel) || spent >= closeDelayMs) break;
        p.Sleep(std::min(closeDelayMs - spent, kCloseDelaySliceMs));
    }
    ClosePort();
}

void Serial::PurgePort() {
    m_unreadCount = 0;
    if (Valid(hPort)) m_ports->SerialPurge(hPort, plat::kPurgeAll);
}

void Serial::PurgeInput() {
    m_unreadCount = 0;
    if (Valid(hPort)) m_ports->SerialPurge(hPort, plat::kPurgeRxClear);
}

void Serial::Unread(const uint8_t* bytes, uint32_t n) {
    if (!bytes || n == 0) return;
    // The new bytes come before those kept already; what does not fit is the latest.
    n = std::min(n, kUnreadCapacity);
    // With 60 bytes kept and 10 new ones, keep is 54: the last 6 old bytes are dropped and the
    // store holds 64. The old bytes must move before the new ones are copied over their place.
    const uint32_t keep = std::min(m_unreadCount, kUnreadCapacity - n);
    std::memmove(m_unread + n, m_unread, keep);
    std::memcpy(m_unread, bytes, n);
    m_unreadCount = n + keep;
}

bool Serial::SleepCancellable(uint32_t ms) {
    plat::Clock& p = *m_clock;
    const uint32_t start = p.TickCount();
    for (;;) {
        if (Cancelled()) return false;
        const uint32_t spent = p.TickCount() - start;
        if (spent >= ms) return true;
        p.Sleep(std::min(ms - spent, kCancelSliceMs));
    }
}

uint32_t Serial::WriteBoundMs(uint32_t length) {
    // 10 bits a byte at 115200 baud.
    const uint64_t lineMs = (uint64_t(length) * 10 * 1000 + 115199) / 115200;
    // For 11520 bytes the line time is 1000 ms, so the bound is 6000 ms; a single byte rounds up
    // to 1 ms and gets 2004 ms.
    return static_cast<uint32_t>(std::min<uint64_t>(lineMs * 4 + 2000, UINT32_MAX));
}

bool Serial::Write(const void* buffer, uint32_t length, uint32_t boundMs) {
    dwBytesWritten = 0;
    m_writeHeld = false;
    if (!Valid(hPort)) return false;
    plat::Clock& p = *m_clock;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint32_t bound = boundMs ? boundMs : WriteBoundMs(length);
    const uint32_t start = p.TickCount();
    uint32_t total = 0;
    // In slices, so that a cancel is seen while a stalled line holds the write.
    do {
        if (Cancelled()) break;
        const uint32_t spent = p.TickCount() - start;
        if (spent >= bound) break;
        uint32_t got = 0;
        const uint32_t asked = length - total;
        const uint32_t sliceStart = p.TickCount();
        const bool ok = m_ports->SerialWriteFor(hPort, bytes + total, asked, &got,
                                                std::min(bound - spent, kCancelSliceMs));
        const uint64_t sliceMs = p.TickCount() - sliceStart;
        got = std::min(got, asked);
        total += got;
        dwBytesWritten = total;
        if (!ok) return false;
        m_writeHeld = got < asked && uint64_t(got) * 1000 * 4 < sliceMs * kLineBytesPerSec;
    } while (total < length);
    return true;
}

void Serial::DrainInput() {
    dwBytesRead = 0;
    if (!Valid(hPort)) return;
    plat::Clock& p = *m_clock;
    const uint32_t start = p.TickCount();
    uint32_t drained = 0;
    int emptyReads = 0;
    uint8_t scratch;
    while (emptyReads < kDrainEmptyReads) {
        if (ReadDirect(&scratch, 1) && dwBytesRead > 0) {
            emptyReads = 0;
            if (++drained >= kDrainMaxBytes) return;
        } else {
            if (!SleepCancellable(kDrainPauseMs)) return;
            ++emptyReads;
        }
        if (static_cast<int32_t>(p.TickCount() - start) > static_cast<int32_t>(kDrainMaxMs)) return;
    }
}

uint32_t Serial::WritePort(const void* buffer, uint32_t length) {
    if (!Write(buffer, length)) return 0;
    return dwBytesWritten;
}

int32_t Serial::WritePortPaced(const void* buffer, int32_t count) {
    dwBytesWritten = 0;
    if (!Valid(hPort) || count < 1) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) {
        if (!Write(bytes + i, 1)) return 0;
        // The pause follows the last byte too, so 5 bytes take at least 50 ms.
        if (!SleepCancellable(10)) return 0;
    }
    return count;
}

FlashSerialSettings* Serial::InitFlashPortSettings(FlashSerialSettings* settings) {
    FlashDcb& dcb = settings->dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = 115200;
    // Other flag bits keep the caller's values, so dcb.flags must be initialised before this call.
    dcb.flags = (dcb.flags & ~kDcbClearBits) | kDcbSetBits;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 0;
    // On Windows this value with both read totals at 0 makes a read return at once with whatever
    // has arrived. Zero write totals mean no driver timeout, which leaves the limit to Write.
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
    if (m_unreadCount && length) {
        const uint32_t n = std::min(length, m_unreadCount);
        std::memcpy(buffer, m_unread, n);
        std::memmove(m_unread, m_unread + n, m_unreadCount - n);
        m_unreadCount -= n;
        dwBytesRead = n;
        return true;
    }
    plat::Clock& p = *m_clock;
    if (!m_cancel) return m_ports->SerialRead(hPort, buffer, length, &dwBytesRead, waitMs);
    // Armed: wait in slices and give up the wait on a cancel.
    const uint32_t start = p.TickCount();
    for (;;) {
        if (Cancelled()) return true;
        const uint32_t spent = p.TickCount() - start;
        const uint32_t left = spent >= waitMs ? 0 : waitMs - spent;
        if (!m_ports->SerialRead(hPort, buffer, length, &dwBytesRead, std::min(left, kCancelSliceMs)))
            return false;
        if (dwBytesRead || left <= kCancelSliceMs) return true;
    }
}

bool Serial::WriteDirect(const void* buffer, uint32_t length, uint32_t boundMs) {
    return Write(buffer, length, boundMs);
}
