// Serial ports through the comm API on a synchronously opened handle.
//
// Reads: the library opens its ports with read time-outs that return at once. A read that
// must wait for a first byte switches the port, for that one ReadFile, to the time-outs that
// return as soon as a byte is there (ReadIntervalTimeout and ReadTotalTimeoutMultiplier
// MAXDWORD, the wait as ReadTotalTimeoutConstant), then back to those the caller set.
//
// The DSR wait: WaitCommEvent on a synchronous handle cannot be bounded or cancelled, so the
// wait polls the modem status (GetCommModemStatus) and the port's state (ClearCommError)
// every few milliseconds. A DSR change is the event; so is a port whose device has gone (the
// calls then fail), which is how a USB virtual COM port reports its device's reboot.
#include "platform/lasting.h"
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win32/win32_platform.h"

namespace plat {
namespace win32 {

static_assert(sizeof(DCB) == 28, "DCB layout");
static_assert(sizeof(FlashDcb) == sizeof(DCB), "FlashDcb mirrors DCB");
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS layout");
static_assert(sizeof(FlashCommTimeouts) == sizeof(COMMTIMEOUTS), "FlashCommTimeouts mirrors COMMTIMEOUTS");
static_assert(sizeof(FlashSerialSettings) == 56, "serial settings record");

namespace {

constexpr DWORD kDsrPollMs = 10;

// The time-outs the caller set, and those in force on the port now.
struct SerialState {
    COMMTIMEOUTS wanted{};
    COMMTIMEOUTS applied{};
};

class SerialStates {
  public:
    void Add(HANDLE h, const COMMTIMEOUTS& current) {
        auto state = std::make_shared<SerialState>();
        state->wanted = current;
        state->applied = current;
        std::lock_guard<std::mutex> lock(mutex_);
        states_[h] = std::move(state);
    }
    std::shared_ptr<SerialState> Find(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(h);
        return it == states_.end() ? nullptr : it->second;
    }
    void Remove(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.erase(h);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<HANDLE, std::shared_ptr<SerialState>> states_;
};

SerialStates& States() {
    return Lasting<SerialStates>();
}

bool SameReadTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant;
}

// Puts these read time-outs (with the caller's write time-outs) in force.
bool ApplyRead(HANDLE h, SerialState& s, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t = s.wanted;
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    if (SameReadTimeouts(t, s.applied) &&
        t.WriteTotalTimeoutMultiplier == s.applied.WriteTotalTimeoutMultiplier &&
        t.WriteTotalTimeoutConstant == s.applied.WriteTotalTimeoutConstant)
        return true;
    if (!SetCommTimeouts(h, &t)) return false;
    s.applied = t;
    return true;
}

// Back to the caller's time-outs; keeps the error of the read that came before.
void Restore(HANDLE h, SerialState& s) {
    if (std::memcmp(&s.applied, &s.wanted, sizeof s.wanted) == 0) return;
    const DWORD error = GetLastError();
    if (SetCommTimeouts(h, &s.wanted)) s.applied = s.wanted;
    SetLastError(error);
}

bool IsImmediate(const COMMTIMEOUTS& t) {
    return t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
           t.ReadTotalTimeoutConstant == 0;
}

} // namespace

std::wstring SerialDeviceName(const wchar_t* name) {
    auto letter = [](wchar_t c, wchar_t upper) { return c == upper || c == upper - L'A' + L'a'; };
    bool bare = letter(name[0], L'C') && letter(name[1], L'O') && letter(name[2], L'M') && name[3] != 0;
    for (const wchar_t* p = name + 3; bare && *p; ++p)
        bare = *p >= L'0' && *p <= L'9';
    return bare ? L"\\\\.\\" + std::wstring(name) : std::wstring(name);
}

Handle Win32Platform::SerialOpen(const wchar_t* name) {
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return kInvalidHandle;
    }
    HANDLE h = CreateFileW(SerialDeviceName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
    COMMTIMEOUTS current{};
    if (!GetCommTimeouts(h, &current)) current = COMMTIMEOUTS{};
    try {
        States().Add(h, current);
    } catch (...) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidHandle;
    }
    return FromHandle(h);
}

bool Win32Platform::SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) {
    COMMTIMEOUTS timeouts;
    std::memcpy(&timeouts, &t, sizeof timeouts);
    if (!SetCommTimeouts(ToHandle(h), &timeouts)) return false;
    if (auto s = States().Find(ToHandle(h))) {
        s->wanted = timeouts;
        s->applied = timeouts;
    }
    return true;
}

bool Win32Platform::SerialSetupComm(Handle h, uint32_t inQueue, uint32_t outQueue) {
    return SetupComm(ToHandle(h), inQueue, outQueue) != 0;
}

bool Win32Platform::SerialSetState(Handle h, const FlashDcb& dcb) {
    DCB d;
    std::memcpy(&d, &dcb, sizeof d);
    return SetCommState(ToHandle(h), &d) != 0;
}

bool Win32Platform::SerialGetState(Handle h, FlashDcb* dcb) {
    if (!dcb) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(ToHandle(h), &d)) return false;
    std::memcpy(dcb, &d, sizeof d);
    return true;
}

bool Win32Platform::SerialPurge(Handle h, uint32_t flags) {
    return PurgeComm(ToHandle(h), flags) != 0;
}

bool Win32Platform::SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    if (got) *got = 0;
    HANDLE port = ToHandle(h);
    auto s = States().Find(port);
    if (!s) { // not a port of ours: the caller's time-outs decide
        DWORD read = 0;
        const BOOL ok = ReadFile(port, buf, n, &read, nullptr);
        if (got) *got = read;
        return ok != 0;
    }
    if (n == 0) return true;
    if (!buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD read = 0;
    if (!IsImmediate(s->applied) && !ApplyRead(port, *s, MAXDWORD, 0, 0)) return false;
    BOOL ok = ReadFile(port, buf, n, &read, nullptr);
    if (ok && read == 0 && waitMs != 0) {
        // Nothing there yet: wait for the first byte, and no longer than asked.
        const DWORD wait = std::min<DWORD>(waitMs, MAXDWORD - 1);
        ok = ApplyRead(port, *s, MAXDWORD, MAXDWORD, wait) && ReadFile(port, buf, n, &read, nullptr);
    }
    Restore(port, *s);
    if (got) *got = read;
    return ok != 0;
}

bool Win32Platform::SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) {
    if (written) *written = 0;
    DWORD count = 0;
    const BOOL ok = WriteFile(ToHandle(h), buf, n, &count, nullptr);
    if (written) *written = count;
    return ok != 0;
}

bool Win32Platform::SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                   uint32_t maxWaitMs) {
    if (written) *written = 0;
    HANDLE port = ToHandle(h);
    auto s = States().Find(port);
    if (!s) return SerialWrite(h, buf, n, written);
    // For this one WriteFile the driver ends the write after maxWaitMs, whatever the caller's
    // write time-outs; a write that ran out of time succeeds with fewer bytes.
    COMMTIMEOUTS t = s->wanted;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = std::max<DWORD>(1, std::min<DWORD>(maxWaitMs, MAXDWORD - 1));
    if (std::memcmp(&t, &s->applied, sizeof t) != 0) {
        if (!SetCommTimeouts(port, &t)) return false;
        s->applied = t;
    }
    DWORD count = 0;
    BOOL ok = WriteFile(port, buf, n, &count, nullptr);
    // A time-out may be reported as a failure with the count of what went out.
    if (!ok && GetLastError() == ERROR_TIMEOUT) ok = TRUE;
    Restore(port, *s);
    if (written) *written = count;
    return ok != 0;
}

bool Win32Platform::SerialOutQueue(Handle h, uint32_t* outQueue) {
    if (outQueue) *outQueue = 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(ToHandle(h), &errors, &status)) return false;
    if (outQueue) *outQueue = status.cbOutQue;
    return true;
}

bool Win32Platform::SerialFlush(Handle h) {
    return FlushFileBuffers(ToHandle(h)) != 0;
}

bool Win32Platform::SerialSetCommMask(Handle h, uint32_t mask) {
    return SetCommMask(ToHandle(h), mask) != 0;
}

bool Win32Platform::SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) {
    if (events) *events = 0;
    HANDLE port = ToHandle(h);
    DWORD mask = 0;
    if (!GetCommMask(port, &mask)) return false;
    if (!(mask & EV_DSR)) { // the only event the library waits for
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A port without modem lines (or a driver that does not report them) is watched through
    // its state alone.
    DWORD status0 = 0;
    const bool modem = GetCommModemStatus(port, &status0) != 0;
    if (!modem && GetLastError() == ERROR_INVALID_HANDLE) return false;
    const DWORD start = GetTickCount();
    for (;;) {
        bool changed = false, failed = false;
        DWORD status = 0, errors = 0;
        COMSTAT comstat{};
        if (modem) {
            failed = !GetCommModemStatus(port, &status);
            changed = !failed && ((status ^ status0) & MS_DSR_ON);
        }
        if (!failed && !changed) failed = !ClearCommError(port, &errors, &comstat);
        if (failed && GetLastError() == ERROR_INVALID_HANDLE) return false;
        if (changed || failed) {
            if (events) *events = EV_DSR;
            return true;
        }
        const DWORD spent = GetTickCount() - start;
        if (spent >= maxWaitMs) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        ::Sleep(std::min<DWORD>(kDsrPollMs, maxWaitMs - spent));
    }
}

void Win32Platform::SerialClose(Handle h) {
    HANDLE port = ToHandle(h);
    if (port == INVALID_HANDLE_VALUE || port == nullptr) return;
    States().Remove(port);
    CloseHandle(port);
}

} // namespace win32
} // namespace plat
