// Serial ports over termios. The descriptor stays non-blocking: reads return at once with what
// the driver holds and wait in poll(2) only as long as the caller allows.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"

namespace plat {
namespace posix {

namespace {

// DCB flag bits.
constexpr uint32_t kFBinary = 1u << 0;
// These masks and the two shifts below address the Win32 DCB bit fields, which FlashDcb packs into
// one flags word.
constexpr uint32_t kFParity = 1u << 1;
constexpr uint32_t kFOutxCtsFlow = 1u << 2;
constexpr uint32_t kFOutX = 1u << 8;
constexpr uint32_t kFInX = 1u << 9;
// DTR and RTS control are two-bit fields, at bits 4-5 and 12-13.
constexpr int kDtrShift = 4;
constexpr int kRtsShift = 12;
// The field can also hold 3, which SerialSetState treats as on, like any value other than disable.
constexpr uint32_t kControlDisable = 0, kControlEnable = 1, kControlHandshake = 2;

// For flags 0x1010 both this and RtsControl give 1, which is enable.
uint32_t DtrControl(uint32_t flags) {
    return (flags >> kDtrShift) & 3u;
}
uint32_t RtsControl(uint32_t flags) {
    return (flags >> kRtsShift) & 3u;
}
// c must fit in two bits or it would spill into neighbouring flags. WithDtr(0x1010, 2) gives
// 0x1020 and leaves the RTS field at 1.
uint32_t WithDtr(uint32_t flags, uint32_t c) {
    return (flags & ~(3u << kDtrShift)) | (c << kDtrShift);
}
uint32_t WithRts(uint32_t flags, uint32_t c) {
    return (flags & ~(3u << kRtsShift)) | (c << kRtsShift);
}

struct SerialObject : Object {
    std::mutex mutex;
    FlashCommTimeouts timeouts{};
    uint32_t commMask = 0;
    bool haveDcb = false;
    FlashDcb dcb{};
    bool pseudo = false; // a pseudo-terminal: no wire, so no word size or parity either
    std::string path;    // as opened, for the reasons of failures
};

struct Speed {
    uint32_t baud;
    speed_t code;
};
// Searched in both directions, by SpeedCode and SpeedBaud. A speed that is not listed goes through
// SetAnySpeed instead.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Leaves *code untouched when the speed is not in the table; SerialSetState relies on that to keep
// its placeholder.
bool SpeedCode(uint32_t baud, speed_t* code) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    return false;
}

// Returns 0 for a code outside the table, B0 included.
uint32_t SpeedBaud(speed_t code) {
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3; // Unix98 and legacy slaves
}

// Lines a pseudo-terminal does not have: the request is not an error there.
bool NoModemLines(int err) {
    return err == ENOTTY || err == EINVAL;
}

// The two requests change only the bit they are given, so setting DTR does not disturb RTS. A
// terminal without modem lines counts as success.
bool SetLine(int fd, int bit, bool on) {
    int bits = bit;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    if (NoModemLines(errno)) return true;
    SetErrno(errno);
    return false;
}

// I/O on a line whose device has gone, as the comm driver reports it.
void SetIoErrno(int err) {
    if (err == EIO || err == ENODEV || err == ENXIO)
        SetLastError(kErrorBadCommand);
    else
        SetErrno(err);
}

// Returns the events found, 0 on time-out, or -1 with errno set. The events may be a hang-up or
// error that was not asked for; callers learn which from their next read or write. The deadline is
// absolute, so signals do not lengthen the wait.
int PollOnce(int fd, short events, uint64_t deadline, bool forever) {
    for (;;) {
        int timeout = -1;
        if (!forever) {
            const uint64_t now = MonotonicMs();
            // The cap keeps the value within int. A huge wait could otherwise turn negative, which
            // poll takes as no limit.
            timeout = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 1u << 30));
        }
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        return p.revents;
    }
}

} // namespace

Handle PosixPlatform::SerialOpen(const wchar_t* name) {
    if (!name || !*name) {
        SetLastError(kErrorFileNotFound);
        return kInvalidHandle;
    }
    const std::string path = ToUtf8(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetErrnoOf(errno, "open", path, errno == EBUSY);
        return kInvalidHandle;
    }
    auto object = std::make_shared<SerialObject>();
    object->fd = fd;
    object->path = path;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        SetErrnoOf(errno, "tcgetattr", path);
        return kInvalidHandle;
    }
    // No sharing: the terminal refuses further opens, and our other opens (root included,
    // whom the terminal lets through) find the lock taken.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetErrnoOf(errno, "flock", path, true);
        return kInvalidHandle;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        SetErrnoOf(errno, "ioctl TIOCEXCL", path);
        return kInvalidHandle;
    }
    object->timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    object->pseudo = IsPseudoTerminal(fd);
    return Handles().Add(std::move(object));
}

// A write already running keeps the time-outs it copied at its start; new values apply from the
// next one.
bool PosixPlatform::SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) {
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->timeouts = t;
    return true;
}

bool PosixPlatform::SerialSetupComm(Handle h, uint32_t /*inQueue*/, uint32_t /*outQueue*/) {
    // The tty layer sizes its own buffers.
    return Handles().Find<SerialObject>(h) != nullptr;
}

bool PosixPlatform::SerialSetState(Handle h, const FlashDcb& dcb) {
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 || dcb.StopBits > 2) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    const int fd = s->fd;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        SetErrnoOf(errno, "tcgetattr", s->path);
        return false;
    }
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // Modem status never blocks or ends the session; the reboot loop watches DSR itself.
    t.c_cflag |= CREAD | CLOCAL;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    switch (dcb.Parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb.Parity != 0 && (dcb.flags & kFParity)) t.c_iflag |= INPCK;
    if (dcb.StopBits != 0) t.c_cflag |= CSTOPB; // one and a half is taken as two
    const bool ctsFlow = (dcb.flags & kFOutxCtsFlow) || RtsControl(dcb.flags) == kControlHandshake;
    if (ctsFlow) t.c_cflag |= CRTSCTS;
    if (dcb.flags & kFOutX) t.c_iflag |= IXON;
    if (dcb.flags & kFInX) t.c_iflag |= IXOFF;
    if ((dcb.flags & (kFOutX | kFInX)) && dcb.XonChar != dcb.XoffChar) {
        t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    }
    // One byte wanted and no timer: an empty non-blocking read says EAGAIN, and only a line
    // that has hung up reads as end of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t code = B38400;
    const bool standard = SpeedCode(dcb.BaudRate, &code);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        SetErrnoOf(errno, "tcsetattr", s->path);
        return false;
    }
    if (!standard && !SetAnySpeed(fd, dcb.BaudRate)) {
        SetErrnoOf(errno, "ioctl TCSETS2", s->path);
        return false;
    }
    // tcsetattr succeeds when any part was taken; a driver that dropped the framing refused it.
    // A pseudo-terminal always forces 8 bits without parity.
    termios back{};
    const tcflag_t framing =
        s->pseudo ? (PARODD | CMSPAR | CSTOPB) : (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    if (tcgetattr(fd, &back) != 0) {
        SetErrnoOf(errno, "tcgetattr", s->path);
        return false;
    }
    if ((back.c_cflag & framing) != (t.c_cflag & framing)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const uint32_t dtr = DtrControl(dcb.flags), rts = RtsControl(dcb.flags);
    if (!SetLine(fd, TIOCM_DTR, dtr != kControlDisable)) return false;
    if (!SetLine(fd, TIOCM_RTS, rts != kControlDisable)) return false;
    s->dcb = dcb;
    s->dcb.DCBlength = sizeof(FlashDcb);
    s->haveDcb = true;
    return true;
}

// Starts from the saved DCB and overwrites each field the terminal can report, so the result shows
// what is in force, not only what was asked for. *dcb is written only on success.
bool PosixPlatform::SerialGetState(Handle h, FlashDcb* dcb) {
    if (!dcb) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    const int fd = s->fd;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        SetErrno(errno);
        return false;
    }
    // Fields the line does not keep (limits, special characters) come from the last DCB set.
    FlashDcb d{};
    if (s->haveDcb) {
        d = s->dcb;
    } else {
        d.XonChar = static_cast<char>(t.c_cc[VSTART]);
        d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
        d.flags = WithDtr(WithRts(0, kControlEnable), kControlEnable);
    }
    d.DCBlength = sizeof(FlashDcb);
    d.flags |= kFBinary;
    // Asked first because the table cannot name an arbitrary speed such as 250000. BaudRate ends
    // up 0 if both ways fail.
    uint32_t baud = GetAnySpeed(fd);
    if (baud == 0) baud = SpeedBaud(cfgetospeed(&t));
    d.BaudRate = baud;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        d.ByteSize = 5;
        break;
    case CS6:
        d.ByteSize = 6;
        break;
    case CS7:
        d.ByteSize = 7;
        break;
    default:
        d.ByteSize = 8;
        break;
    }
    if (!(t.c_cflag & PARENB))
        d.Parity = 0;
    else if (t.c_cflag & CMSPAR)
        d.Parity = (t.c_cflag & PARODD) ? 3 : 4;
    else
        d.Parity = (t.c_cflag & PARODD) ? 1 : 2;
    if (s->pseudo && s->haveDcb) { // what was asked for; the terminal does not keep it
        d.ByteSize = s->dcb.ByteSize;
        d.Parity = s->dcb.Parity;
    }
    // termios knows only one or two stop bits. A saved request for one and a half (1) is therefore
    // kept while CSTOPB is set, and anything else becomes 2.
    if (!(t.c_cflag & CSTOPB))
        d.StopBits = 0;
    else if (d.StopBits != 1)
        d.StopBits = 2;
    d.flags = (t.c_iflag & INPCK) ? d.flags | kFParity : d.flags & ~kFParity;
    d.flags = (t.c_iflag & IXON) ? d.flags | kFOutX : d.flags & ~kFOutX;
    d.flags = (t.c_iflag & IXOFF) ? d.flags | kFInX : d.flags & ~kFInX;
    // With software flow control off, the characters of the saved DCB stay, even those
    // SerialSetState did not pass to the terminal.
    if (t.c_iflag & (IXON | IXOFF)) {
        d.XonChar = static_cast<char>(t.c_cc[VSTART]);
        d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    }
    const bool ctsFlow = (t.c_cflag & CRTSCTS) != 0;
    const bool dcbCtsFlow = (d.flags & kFOutxCtsFlow) || RtsControl(d.flags) == kControlHandshake;
    // Corrected only on disagreement. A DCB with CTS flow and plain RTS enable also sets CRTSCTS,
    // and comes back here as it was given.
    if (ctsFlow != dcbCtsFlow) {
        d.flags = ctsFlow ? (d.flags | kFOutxCtsFlow) : (d.flags & ~kFOutxCtsFlow);
        d.flags = WithRts(d.flags, ctsFlow ? kControlHandshake : kControlEnable);
    }
    int lines = 0;
    // If the lines cannot be read, as on a pseudo-terminal, the DTR and RTS fields stay as they
    // are.
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        const uint32_t dtr = DtrControl(d.flags);
        if (!(lines & TIOCM_DTR))
            d.flags = WithDtr(d.flags, kControlDisable);
        else if (dtr == kControlDisable)
            d.flags = WithDtr(d.flags, kControlEnable);
        const uint32_t rts = RtsControl(d.flags);
        // Under hardware flow control the driver moves RTS by itself, so its level says nothing
        // about the setting.
        if (!ctsFlow) {
            if (!(lines & TIOCM_RTS))
                d.flags = WithRts(d.flags, kControlDisable);
            else if (rts == kControlDisable || rts == kControlHandshake)
                d.flags = WithRts(d.flags, kControlEnable);
        }
    }
    *dcb = d;
    return true;
}

// Abort and clear have the same effect here: either one discards the queue of its direction. Flags
// that name neither direction succeed without touching the port.
bool PosixPlatform::SerialPurge(Handle h, uint32_t flags) {
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    const bool rx = flags & (kPurgeRxAbort | kPurgeRxClear);
    const bool tx = flags & (kPurgeTxAbort | kPurgeTxClear);
    if (!rx && !tx) return true;
    if (tcflush(s->fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

// Returns as soon as there is any data, so *got may be less than n. A time-out is a success with
// *got at 0.
bool PosixPlatform::SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    if (got) *got = 0;
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    if (n == 0) return true;
    if (!buf) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const uint64_t deadline = MonotonicMs() + waitMs;
    // Allows one wait at most, and none when waitMs is 0. With 50 ms and an empty line, the first
    // read finds nothing, poll waits, and a byte arriving after 20 ms is taken by the second read.
    bool waited = waitMs == 0;
    for (;;) {
        const ssize_t r = ::read(s->fd, buf, n);
        if (r > 0) {
            if (got) *got = static_cast<uint32_t>(r);
            return true;
        }
        if (r == 0) { // hung up: the device has gone
            SetLastError(kErrorBadCommand);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetIoErrno(errno);
            return false;
        }
        if (waited) return true;
        waited = true;
        // A hang-up also ends this wait, and the next read then reports it as a lost device.
        const int rc = PollOnce(s->fd, POLLIN, deadline, false);
        if (rc < 0) {
            SetErrno(errno);
            return false;
        }
        if (rc == 0) return true; // nothing came in time
    }
}

bool PosixPlatform::SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) {
    return SerialWriteLimited(h, buf, n, written, nullptr);
}

bool PosixPlatform::SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                   uint32_t maxWaitMs) {
    const uint64_t limit = maxWaitMs;
    return SerialWriteLimited(h, buf, n, written, &limit);
}

bool PosixPlatform::SerialWriteLimited(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                       const uint64_t* maxWaitMs) {
    if (written) *written = 0;
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    if (n == 0) return true;
    if (!buf) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    FlashCommTimeouts t;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        t = s->timeouts;
    }
    // Write time-outs as the comm driver applies them (none set means no limit), unless the
    // caller gives its own bound.
    const uint64_t limit =
        maxWaitMs ? *maxWaitMs
                  : static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant;
    const bool forever = !maxWaitMs && limit == 0;
    const uint64_t deadline = MonotonicMs() + limit;
    const auto* p = static_cast<const uint8_t*>(buf);
    uint32_t total = 0;
    while (total < n) {
        const ssize_t r = ::write(s->fd, p + total, n - total);
        if (r > 0) {
            total += static_cast<uint32_t>(r);
            if (written) *written = total;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetIoErrno(errno);
            return false;
        }
        const int rc = PollOnce(s->fd, POLLOUT, deadline, forever);
        if (rc < 0) {
            SetErrno(errno);
            return false;
        }
        if (rc == 0) return true; // time-out: the count tells how far it got
    }
    return true;
}

bool PosixPlatform::SerialOutQueue(Handle h, uint32_t* outQueue) {
    if (outQueue) *outQueue = 0;
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    int queued = 0;
    if (ioctl(s->fd, TIOCOUTQ, &queued) != 0) {
        SetErrno(errno);
        return false;
    }
    if (outQueue) *outQueue = queued > 0 ? static_cast<uint32_t>(queued) : 0;
    return true;
}

// Waits until the output has been sent, without a time limit, and resumes after a signal.
bool PosixPlatform::SerialFlush(Handle h) {
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    while (tcdrain(s->fd) != 0) {
        if (errno == EINTR) continue;
        SetErrno(errno);
        return false;
    }
    return true;
}

// Only stored; SerialWaitCommEvent reads it once at its start, so a change does not affect a wait
// in progress.
bool PosixPlatform::SerialSetCommMask(Handle h, uint32_t mask) {
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->commMask = mask;
    return true;
}

bool PosixPlatform::SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) {
    if (events) *events = 0;
    auto s = Handles().Find<SerialObject>(h);
    if (!s) return false;
    uint32_t mask;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        mask = s->commMask;
    }
    if (!(mask & kEvDsr)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const int fd = s->fd;
    // A DSR change, or the line hanging up when the device leaves the bus. TIOCMIWAIT cannot
    // be bounded, so the transition counters (or, without them, the line level) are sampled
    // between short waits for the hang-up; a terminal without modem lines just waits for it.
    serial_icounter_struct count0{};
    const bool counters = ioctl(fd, TIOCGICOUNT, &count0) == 0;
    int lines0 = 0;
    const bool levels = !counters && ioctl(fd, TIOCMGET, &lines0) == 0;
    const uint64_t deadline = MonotonicMs() + maxWaitMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        const uint64_t slice = (counters || levels) ? std::min<uint64_t>(left, 10) : left;
        pollfd p{fd, 0, 0};
        const int rc = poll(&p, 1, static_cast<int>(std::min<uint64_t>(slice, 1u << 30)));
        if (rc < 0 && errno != EINTR) {
            SetErrnoOf(errno, "poll", s->path);
            return false;
        }
        bool changed = rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
        if (!changed && counters) {
            serial_icounter_struct c{};
            changed = ioctl(fd, TIOCGICOUNT, &c) != 0 || c.dsr != count0.dsr;
        } else if (!changed && levels) {
            int lines = 0;
            changed = ioctl(fd, TIOCMGET, &lines) != 0 || ((lines ^ lines0) & TIOCM_DSR);
        }
        if (changed) {
            if (events) *events = kEvDsr;
            return true;
        }
        if (left == 0) {
            SetLastError(kErrorTimeout);
            return false;
        }
    }
}

void PosixPlatform::SerialClose(Handle h) {
    // Checks the type before removal, so a handle of another kind stays in the table.
    if (!Handles().Find<SerialObject>(h)) return;
    auto object = std::static_pointer_cast<SerialObject>(Handles().Remove(h));
    // Covers another thread having removed the handle since the check above.
    if (!object) return;
    // Unsent output is dropped, not drained; call SerialFlush first if it matters.
    tcflush(object->fd, TCIOFLUSH);
    // Cleared here because another thread may still hold the object, and exclusive mode would
    // otherwise last until it lets go. The file lock stays until the descriptor closes.
    ioctl(object->fd, TIOCNXCL);
    // The descriptor closes with the last user of the object.
}

} // namespace posix
} // namespace plat
