/*
 * Delivers SIGINT, SIGTERM and SIGHUP as reads from a signalfd and drops repeats that one process
 * sends in quick succession. The owner either calls Take itself or starts Watch, whose thread
 * calls it; the memory of the last signal has no lock, so one thread at a time should take. Stop
 * wakes that thread through a pipe.
 */
#include "signals.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace cli {

const char* SignalName(int signo) {
    return strsignal(signo);
}

SignalEvents::SignalEvents() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalEvents::~SignalEvents() {
    Stop();
    if (fd_ >= 0) close(fd_);
}

int SignalEvents::Take() {
    for (;;) {
        signalfd_siginfo info{};
        if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
        const int signo = static_cast<int>(info.ssi_signo);
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        // Only a process names itself as the sender; the terminal's Ctrl-C comes from the kernel.
        const bool fromProcess = (info.ssi_code == SI_USER || info.ssi_code == SI_QUEUE) && info.ssi_pid != 0;
        const int sender = fromProcess ? static_cast<int>(info.ssi_pid) : 0;
        const bool echo =
            fromProcess && signo == lastSigno_ && sender == lastSender_ && now - lastAtMs_ < kEchoMs;
        // Recorded for a dropped copy too, so the window slides: the same signal from one process
        // at 0, 400 and 800 ms is returned once, as each gap is under 500 ms.
        lastSigno_ = signo;
        lastSender_ = sender;
        lastAtMs_ = now;
        if (!echo) return signo;
    }
}

bool SignalEvents::Watch(std::function<void(int, int)> onSignal) {
    if (fd_ < 0 || thread_.joinable() || pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // The stop byte wins over signals that are still pending.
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
    // After the join nothing polls the pipe; the -1 lets Stop run twice and Watch start again.
    for (int& fd : stop_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

} // namespace cli
