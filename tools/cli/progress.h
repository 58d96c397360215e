// Transfer progress on a terminal (one bar redrawn with \r) or as plain lines when standard
// output is not a terminal (one about every 10%).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace cli {

class Progress {
  public:
    explicit Progress(std::FILE* out);

    bool OnTerminal() const { return tty_; }
    void Bytes(uint32_t sent, uint32_t total); // kind 0 reports
    void Storage(int32_t status);              // kind 2 report
    // Ends a bar that is on screen with a line feed (before anything else is printed).
    void Break();
    int32_t StorageStatus() const { return storage_; }

  private:
    using Clock = std::chrono::steady_clock;
    void Draw(uint32_t sent, uint32_t total, bool force);
    double Rate(uint32_t sent) const;

    std::FILE* out_;
    bool tty_;
    bool barShown_ = false;
    bool started_ = false;
    Clock::time_point start_{}, lastDraw_{};
    uint32_t startBytes_ = 0;
    uint32_t lastTotal_ = 0;
    int nextStep_ = 10; // percent of the next plain line
    int32_t storage_ = -1;
};

} // namespace cli
