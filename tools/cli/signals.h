// SIGINT, SIGTERM and SIGHUP as events read from a file descriptor (signalfd), so that the
// reaction runs on an ordinary thread and may call into the library and write output. Each
// delivery is one request, also when a sender signals both the process and its process group.
// On Windows the console's Ctrl-C, Ctrl-Break and close events, taken by SetConsoleCtrlHandler,
// are those requests (as SIGINT, SIGBREAK and SIGTERM); Fd() is -1 there.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace cli {

class SignalEvents {
  public:
    // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; every thread started after it inherits
    // the mask, so the signals reach only the descriptor. Call before starting any thread.
    SignalEvents();
    ~SignalEvents();
    SignalEvents(const SignalEvents&) = delete;
    SignalEvents& operator=(const SignalEvents&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The next signal number, or 0 when none is pending. A second copy of the same signal from
    // the same sending process within kEchoMs of the first is the same request (a sender such as
    // timeout(1) signals the child and then the whole group): it is dropped and Take goes on.
    int Take();
    static constexpr int kEchoMs = 500;

    // Runs onSignal(signo, count) on a thread of its own for each request until Stop().
    bool Watch(std::function<void(int, int)> onSignal);
    void Stop();

  private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> count_{0};
    int lastSigno_ = 0;
    int lastSender_ = 0;
    long long lastAtMs_ = 0;
};

// How the request is named in the cancel message ("Interrupt", "Ctrl-Break", ...).
const char* SignalName(int signo);

} // namespace cli
