#include "prompt_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cli {

namespace {

// The wake is a pipe: its read end in the low half, its write end in the high half.
int ReadEnd(std::intptr_t wake) {
    return wake < 0 ? -1 : static_cast<int>(wake & 0xFFFF);
}
int WriteEnd(std::intptr_t wake) {
    return wake < 0 ? -1 : static_cast<int>(wake >> 16);
}

} // namespace

std::intptr_t OpenWake() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    if (fds[0] > 0xFFFF || fds[1] > 0x7FFF) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    return static_cast<std::intptr_t>(fds[0]) | (static_cast<std::intptr_t>(fds[1]) << 16);
}

void SignalWake(std::intptr_t wake) {
    if (wake < 0) return;
    const char b = 1;
    (void)!write(WriteEnd(wake), &b, 1);
}

void CloseWake(std::intptr_t wake) {
    if (wake < 0) return;
    close(ReadEnd(wake));
    close(WriteEnd(wake));
}

QuestionChannel::QuestionChannel(std::intptr_t wake) : wake_(wake) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    own_ = tty >= 0;
    in_ = own_ ? tty : STDIN_FILENO;
    out_ = own_ ? tty : STDERR_FILENO;
}

QuestionChannel::~QuestionChannel() {
    if (own_) close(static_cast<int>(in_));
}

void QuestionChannel::Write(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(static_cast<int>(out_), s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

QuestionChannel::Got QuestionChannel::ReadLine(std::string* line, size_t max,
                                               const std::atomic<bool>& interrupted) {
    const int in = static_cast<int>(in_);
    const int wake = ReadEnd(wake_);
    for (;;) {
        if (interrupted) return Got::Woken;
        pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
        const int rc = poll(fds, wake >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || interrupted) return Got::Woken;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c = 0;
        const ssize_t n = read(in, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Got::Ended;
        if (c == '\n') return Got::Line;
        if (line->size() < max) *line += c;
    }
}

} // namespace cli
