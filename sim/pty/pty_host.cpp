#include "pty/pty_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

uint64_t SteadyUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Host bytes a UART takes before the sender has to wait: no burst beyond its FIFO.
constexpr double kFifoBytes = 16;
// Longest sleep between looks at the model when it has nothing scheduled.
constexpr int kIdlePollMs = 50;

// The line settings the host has put on the pty (its slave's termios).
LineSettings LineOfTty(int fd) {
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return LineSettings{0, 0, 0, 0};
    static const struct {
        speed_t code;
        uint32_t baud;
    } kSpeeds[] = {{B50, 50},       {B75, 75},         {B110, 110},      {B134, 134},     {B150, 150},
                   {B200, 200},     {B300, 300},       {B600, 600},      {B1200, 1200},   {B1800, 1800},
                   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200}, {B38400, 38400},
                   {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    LineSettings l{0, 8, 0, 0};
    const speed_t code = cfgetospeed(&t);
    for (const auto& s : kSpeeds)
        if (s.code == code) l.baud = s.baud;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        l.dataBits = 5;
        break;
    case CS6:
        l.dataBits = 6;
        break;
    case CS7:
        l.dataBits = 7;
        break;
    default:
        l.dataBits = 8;
        break;
    }
    if (t.c_cflag & PARENB) {
#ifdef CMSPAR
        if (t.c_cflag & CMSPAR)
            l.parity = (t.c_cflag & PARODD) ? 3 : 4;
        else
#endif
            l.parity = (t.c_cflag & PARODD) ? 1 : 2;
    }
    l.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    return l;
}

} // namespace

PtyHost::PtyHost(ScannerConfig config, PtyHostOptions options)
    : scanner_(std::move(config)), options_(std::move(options)), epochMs_(SteadyUs() / 1000) {
    if (options_.baud) {
        // Adding half the divisor rounds to the nearest microsecond: 115200 baud at 10 bits per
        // byte gives 10057600 / 115200 = 87. The floor of 1 keeps very high rates from becoming a
        // zero byte time.
        const uint64_t us = (1000000ull * options_.bitsPerByte + options_.baud / 2) / options_.baud;
        scanner_.byteTimeUs = static_cast<uint32_t>(std::max<uint64_t>(us, 1));
    }
}

PtyHost::~PtyHost() {
    Stop();
}

// Milliseconds since construction, cut to 32 bits, so the value wraps after about 49.7 days and
// times must be compared by difference.
uint32_t PtyHost::Now() const {
    return static_cast<uint32_t>(SteadyUs() / 1000 - epochMs_);
}

bool PtyHost::Start(std::string* error) {
    if (thread_.joinable()) return true;
    if (options_.linkPath.empty()) {
        if (error) *error = "no link path";
        return false;
    }
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!OpenPty(error)) return false;
    }
    stop_ = false;
    budgetAtUs_ = SteadyUs();
    thread_ = std::thread(&PtyHost::Run, this);
    return true;
}

void PtyHost::Stop() {
    // The flag is set before the wake-up, so the thread sees it when poll returns. The join must
    // come before the lock, because Run takes the same mutex, and before the pipe is closed,
    // because Run polls it.
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ClosePty();
    for (int& fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

std::string PtyHost::PortName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return linkedName_;
}

std::string PtyHost::SlavePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_ >= 0 ? slavePath_ : std::string();
}

uint32_t PtyHost::PtysOpened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ptys_;
}

void PtyHost::With(const std::function<void(SerialScanner&)>& f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback runs with the mutex held, so it must not call PortName, SlavePath,
        // PtysOpened or With on this host: that would deadlock.
        f(scanner_);
    }
    Wake(); // the model may have something to do now
}

void PtyHost::Wake() {
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!write(wake_[1], &b, 1);
    }
}

// Generation 1 takes namesAfterReboot[0]. Once the list runs out, the generation is added to the
// trailing number, so "/tmp/tty3" at generation 2 becomes "/tmp/tty5", and a name without digits
// gets it appended. Digits in directory names are left alone.
std::string PtyHost::NameFor(uint32_t generation) const {
    if (generation == 0 || !scanner_.Model().Config().faults.newNameAfterReboot) return options_.linkPath;
    if (generation <= options_.namesAfterReboot.size()) return options_.namesAfterReboot[generation - 1];
    const std::string& base = options_.linkPath;
    const size_t slash = base.find_last_of('/');
    size_t digits = base.size();
    while (digits > (slash == std::string::npos ? 0 : slash + 1) && base[digits - 1] >= '0' &&
           base[digits - 1] <= '9')
        --digits;
    if (digits == base.size()) return base + std::to_string(generation);
    const unsigned long number = std::stoul(base.substr(digits));
    return base.substr(0, digits) + std::to_string(number + generation);
}

bool PtyHost::OpenPty(std::string* error) {
    termios t{};
    // Raw mode keeps the terminal layer from echoing or translating binary data. The speed set
    // below does not slow a pty; Run does the pacing.
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, &t, nullptr) != 0) {
        if (error) *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Run writes to the master with the mutex held, so a full pty must return at once instead of
    // blocking.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    char path[128] = {};
    if (ttyname_r(s, path, sizeof path) != 0) {
        if (error) *error = "ttyname_r failed";
        close(m);
        close(s);
        return false;
    }
    // Repoint the link atomically: a reader sees the old target or the new one, never none.
    const std::string name = NameFor(scanner_.Generation());
    const std::string tmp = name + ".new";
    // symlink fails if the name exists, so a leftover temporary link has to go first.
    unlink(tmp.c_str());
    if (symlink(path, tmp.c_str()) != 0 || rename(tmp.c_str(), name.c_str()) != 0) {
        if (error) *error = "cannot link " + name + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        close(m);
        close(s);
        return false;
    }
    if (!linkedName_.empty() && linkedName_ != name) unlink(linkedName_.c_str());
    linkedName_ = name;
    master_ = m;
    // The slave stays open here so that the master does not report a hang-up whenever no client
    // has the port open.
    slave_ = s;
    slavePath_ = path;
    ++ptys_;
    return true;
}

void PtyHost::ClosePty() {
    // The name goes first, so whoever sees the hang-up also finds the port gone. Closing the
    // master hangs up every open slave: the library's port sees the device leave.
    if (!linkedName_.empty()) unlink(linkedName_.c_str());
    linkedName_.clear();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
    toHost_.clear();
}

void PtyHost::Run() {
    std::vector<uint8_t> buf(4096);
    const double fixedBytesPerUs =
        options_.baud ? static_cast<double>(options_.baud) / options_.bitsPerByte / 1e6 : 0;
    while (!stop_) {
        int master;
        bool wantOut;
        int timeout = kIdlePollMs;
        size_t readRoom = buf.size();
        double bytesPerUs = fixedBytesPerUs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint32_t now = Now();
            if (!options_.baud && options_.paceAtHostLine && slave_ >= 0) {
                // The host's bytes come at the host's line; the device's go at its own (the
                // model's byte time follows the device's line settings).
                const LineSettings host = LineOfTty(slave_);
                if (host.baud) bytesPerUs = 1.0 / ByteTimeUs(host);
            }
            const bool online = scanner_.Online(now);
            if (options_.kind == PtyPortKind::UsbVirtual) {
                if (master_ >= 0 && !online) {
                    ClosePty();
                } else if (master_ < 0 && online) {
                    std::string error;
                    if (!OpenPty(&error)) timeout = 10; // try again shortly
                }
            }
            if (master_ >= 0) {
                scanner_.TakeDue(now, &toHost_, LineOfTty(slave_));
                while (!toHost_.empty()) {
                    const ssize_t w = write(master_, toHost_.data(), toHost_.size());
                    if (w <= 0) break;
                    toHost_.erase(toHost_.begin(), toHost_.begin() + w);
                }
            } else {
                std::vector<uint8_t> lost; // nobody is on the line
                scanner_.TakeDue(now, &lost, scanner_.DeviceLine());
            }
            if (auto next = scanner_.NextEventTime(now)) {
                const int32_t due = static_cast<int32_t>(*next - now);
                timeout = std::clamp(due, 0, timeout);
            }
            master = master_;
            wantOut = !toHost_.empty();
            // A device that stops reading leaves the host's bytes in the pty.
            readRoom = std::min(readRoom, scanner_.Room());
        }
        if (bytesPerUs > 0) {
            const uint64_t nowUs = SteadyUs();
            readBudget_ = std::min(kFifoBytes, readBudget_ + (nowUs - budgetAtUs_) * bytesPerUs);
            budgetAtUs_ = nowUs;
            readRoom = std::min(readRoom, static_cast<size_t>(readBudget_));
            if (readRoom == 0) {
                const int untilByte = static_cast<int>((1 - readBudget_) / bytesPerUs / 1000) + 1;
                timeout = std::min(timeout, untilByte);
            }
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master, 0, 0}};
        if (readRoom > 0) fds[1].events |= POLLIN;
        if (wantOut) fds[1].events |= POLLOUT;
        const int rc = poll(fds, master >= 0 ? 2 : 1, timeout);
        if (rc <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (master >= 0 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN))
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // no busy loop on a bad line
        if (master >= 0 && (fds[1].revents & POLLIN)) {
            const ssize_t r = read(master, buf.data(), std::min(readRoom, buf.size()));
            if (r > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                scanner_.Write(buf.data(), static_cast<size_t>(r), Now(), LineOfTty(slave_));
                if (bytesPerUs > 0) readBudget_ -= static_cast<double>(r);
            }
        }
    }
}

} // namespace sim
