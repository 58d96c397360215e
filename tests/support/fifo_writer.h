// Keeps opening a FIFO for writing for as long as it lives, so that a reader's open which waits
// for a writer returns: a fault then shows as a wrong result, not as a test that never ends.
#pragma once

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

class FifoWriterStandIn {
  public:
    explicit FifoWriterStandIn(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~FifoWriterStandIn() {
        stop_ = true;
        thread_.join();
    }
    FifoWriterStandIn(const FifoWriterStandIn&) = delete;
    FifoWriterStandIn& operator=(const FifoWriterStandIn&) = delete;

  private:
    void Run() {
        while (!stop_) {
            // Succeeds only while a reader has the FIFO open; closing at once gives it an end.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
