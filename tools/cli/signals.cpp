/*
 * Turns SIGINT and SIGTERM into values read from a signalfd. The constructor blocks normal
 * delivery and opens the descriptor; the owner then either calls Take itself or lets Watch's
 * thread do so, and Stop ends that thread through a pipe.
 */
#include "signals.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace cli {

SignalEvents::SignalEvents() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalEvents::~SignalEvents() {
    // The thread polls fd_, so it has to be joined before the descriptor closes.
    Stop();
    if (fd_ >= 0) close(fd_);
}

int SignalEvents::Take() {
    signalfd_siginfo info{};
    if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

bool SignalEvents::Watch(std::function<void(int, int)> onSignal) {
    if (fd_ < 0 || thread_.joinable() || pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // Checked before the signals, so a stop leaves those still pending unread.
            if (fds[1].revents) return;
            while (const int signo = Take())
                onSignal(signo, ++count_);
        }
    });
    return true;
}

void SignalEvents::Stop() {
    if (thread_.joinable()) {
        const char b = 1;
        (void)!write(stop_[1], &b, 1);
        thread_.join();
    }
    for (int& fd : stop_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

} // namespace cli
