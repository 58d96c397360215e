#include "scanner_report.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "models/mocf_builder.h"
#include "util.h"

namespace cli {
namespace {

constexpr auto kScanInterval = std::chrono::milliseconds(150);

std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

std::string Comm(const std::string& pid) {
    std::FILE* f = std::fopen(("/proc/" + pid + "/comm").c_str(), "r");
    if (!f) return "?";
    char name[64] = {};
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
    std::string s = name;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The other processes that hold the path open: "plovant03 (pid 123)", ...
std::string Holders(const std::string& path) {
    std::set<std::string> found;
    const std::string self = std::to_string(getpid());
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return {};
    while (dirent* p = readdir(proc.get())) {
        if (!IsNumber(p->d_name) || self == p->d_name) continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds) continue;
        while (dirent* f = readdir(fds.get())) {
            if (!IsNumber(f->d_name)) continue;
            if (ReadLink(fdDir + "/" + f->d_name) == path) {
                found.insert(Comm(p->d_name) + " (pid " + p->d_name + ")");
                break;
            }
        }
    }
    std::string s;
    for (const auto& h : found)
        s += (s.empty() ? "" : ", ") + h;
    return s;
}

std::string Speed(speed_t code) {
    static const struct {
        speed_t code;
        const char* text;
    } kSpeeds[] = {{B50, "50"},         {B75, "75"},         {B110, "110"},       {B134, "134"},
                   {B150, "150"},       {B200, "200"},       {B300, "300"},       {B600, "600"},
                   {B1200, "1200"},     {B1800, "1800"},     {B2400, "2400"},     {B4800, "4800"},
                   {B9600, "9600"},     {B19200, "19200"},   {B38400, "38400"},   {B57600, "57600"},
                   {B115200, "115200"}, {B230400, "230400"}, {B460800, "460800"}, {B921600, "921600"}};
    for (const auto& s : kSpeeds)
        if (s.code == code) return s.text;
    return "another speed";
}

std::string LineText(const termios& t) {
    const tcflag_t size = t.c_cflag & CSIZE;
    const char bits = size == CS5 ? '5' : size == CS6 ? '6' : size == CS7 ? '7' : '8';
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    }
    const char stop = (t.c_cflag & CSTOPB) ? '2' : '1';
    return Speed(cfgetospeed(&t)) + " baud, " + bits + parity + stop;
}

} // namespace

ScannerReport::ScannerReport(sim::PtyHost& host, std::FILE* out) : host_(host), out_(out) {}

void ScannerReport::Line(uint32_t atMs, const std::string& text) {
    Say(out_, "[%4u.%03u] %s\n", atMs / 1000, atMs % 1000, text.c_str());
}

void ScannerReport::Poll() {
    PollTrace();
    PollPort();
}

void ScannerReport::PollTrace() {
    struct Event {
        uint32_t at;
        std::string text;
    };
    std::vector<Event> events;
    host_.With([&](sim::SerialScanner& s) {
        const sim::ScannerModel& m = s.Model();
        const auto& trace = m.Trace();
        const auto& blocks = m.Blocks();
        // The blocks of a transfer as one line a second, and one when something else happens.
        auto flushBlocks = [&](uint32_t at) {
            if (blocksPending_ == 0) return;
            events.push_back({at, "blocks received: " + std::to_string(blocksReceived_) + ", " +
                                      std::to_string(bytesTaken_) + " bytes taken"});
            blocksPending_ = 0;
            blocksShownAt_ = at;
        };
        bool blockNow = false;
        for (; traceSeen_ < trace.size(); ++traceSeen_) {
            const sim::TraceEntry& e = trace[traceSeen_];
            if (e.text.rfind("rx BLOCK", 0) == 0) {
                blockNow = true;
                if (blockIndex_ < blocks.size()) {
                    const sim::BlockRecord& b = blocks[blockIndex_++];
                    if (b.answer == 0x06 && !b.duplicate) bytesTaken_ += b.payload;
                }
                ++blocksReceived_;
                if (blocksPending_++ == 0 && blocksReceived_ == 1) blocksShownAt_ = e.at;
                afterBlock_ = true;
                if (e.at - blocksShownAt_ >= 1000) flushBlocks(e.at);
                continue;
            }
            // The ACK of every block says nothing; a NAK or an ESC does.
            if (afterBlock_ && e.text == "tx ACK") {
                afterBlock_ = false;
                continue;
            }
            afterBlock_ = false;
            flushBlocks(e.at);
            std::string text = e.text;
            if (text.rfind("rx NEWAPP", 0) == 0) {
                blocksReceived_ = 0;
                bytesTaken_ = 0;
            } else if (text.rfind("stored ", 0) == 0 && imagesSeen_ < m.Images().size()) {
                const sim::StoredImage& image = m.Images()[imagesSeen_++];
                const auto digest = sim::Sha1Digest(image.bytes);
                text += ", SHA-1 " + HexBytes(digest.data(), digest.size());
            } else if (text == "offline") {
                text = "offline: the scanner reboots";
            } else if (text.rfind("online gen ", 0) == 0) {
                text = "online again after reboot " + text.substr(11);
            }
            events.push_back({e.at, text});
        }
        const uint32_t now = host_.Now();
        // A transfer that stopped (or waits) shows where it is at once.
        if (blocksPending_ && (!blockNow || now - blocksShownAt_ >= 1000)) flushBlocks(now);
        for (; errorsSeen_ < m.Errors().size(); ++errorsSeen_)
            events.push_back({now, "error: " + m.Errors()[errorsSeen_]});
    });
    for (const auto& e : events)
        Line(e.at, e.text);
}

int ScannerReport::MasterFd(const std::string& slave) {
    // The host's master side of the pty is in this process; its termios are the port's.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
    if (!fds) return -1;
    while (dirent* f = readdir(fds.get())) {
        if (!IsNumber(f->d_name)) continue;
        const std::string target = ReadLink(std::string("/proc/self/fd/") + f->d_name);
        if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") continue;
        const int fd = std::atoi(f->d_name);
        unsigned int number = 0;
        if (ioctl(fd, TIOCGPTN, &number) == 0 && "/dev/pts/" + std::to_string(number) == slave) return fd;
    }
    return -1;
}

void ScannerReport::PollPort() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastScan_ < kScanInterval) return;
    lastScan_ = now;
    const uint32_t at = host_.Now();
    const std::string slave = host_.SlavePath();
    if (slave != slave_) {
        slave_ = slave;
        masterFd_ = slave.empty() ? -1 : MasterFd(slave);
        line_.clear();
    }
    if (slave.empty()) {
        if (!holders_.empty()) Line(at, "port closed (the pty went away with the scanner)");
        holders_.clear();
        return;
    }
    const std::string holders = Holders(slave);
    if (holders != holders_) {
        std::string settings;
        termios t{};
        if (masterFd_ >= 0 && tcgetattr(masterFd_, &t) == 0) settings = LineText(t);
        if (holders.empty())
            Line(at, "port closed" + (settings.empty() ? "" : ", left at " + settings));
        else
            Line(at, "port opened by " + holders + (settings.empty() ? "" : ", line " + settings));
        holders_ = holders;
        line_ = settings;
        return;
    }
    termios t{};
    if (masterFd_ >= 0 && tcgetattr(masterFd_, &t) == 0) {
        const std::string text = LineText(t);
        if (text != line_) {
            Line(at, "line settings: " + text);
            line_ = text;
        }
    }
}

void ScannerReport::Summary() {
    std::string text;
    host_.With([&](sim::SerialScanner& s) {
        const sim::ScannerModel& m = s.Model();
        text = "images stored: " + std::to_string(m.Images().size());
        if (!m.Images().empty()) {
            const auto& last = m.Images().back();
            const auto digest = sim::Sha1Digest(last.bytes);
            text += " (the last " + std::to_string(last.bytes.size()) + " bytes, SHA-1 " +
                    HexBytes(digest.data(), digest.size()) + ")";
        }
        text += "; transfers started: " + std::to_string(m.Sessions()) +
                "; reboots: " + std::to_string(m.Reboots()) +
                "; errors: " + std::to_string(m.Errors().size());
    });
    Line(host_.Now(), text + ".");
}

} // namespace cli
