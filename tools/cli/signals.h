// SIGINT and SIGTERM as events read from a file descriptor (signalfd), so that the reaction
// runs on an ordinary thread and may call into the library and write output.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace cli {

class SignalEvents {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread; every thread started after it inherits
    // the mask, so the signals reach only the descriptor. Call before starting any thread.
    SignalEvents();
    ~SignalEvents();
    SignalEvents(const SignalEvents&) = delete;
    SignalEvents& operator=(const SignalEvents&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The next signal number, or 0 when none is pending.
    int Take();

    // Runs onSignal(signo, count) on a thread of its own for each signal until Stop().
    bool Watch(std::function<void(int, int)> onSignal);
    void Stop();

  private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> count_{0};
};

} // namespace cli
