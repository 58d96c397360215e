// Transfer progress on a terminal (one bar redrawn with \r) or as plain lines when standard
// output is not a terminal (one about every 10%).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

class Progress {
  public:
    explicit Progress(std::FILE* out);

    bool OnTerminal() const { return tty_; }
    void Bytes(uint32_t sent, uint32_t total); // kind 0 reports
    void Storage(int32_t status);              // kind 2 report
    // Ends a bar that is on screen with a line feed (before anything else is printed).
    void Break();
    // What the flash does now, in place of the bar on a terminal, a plain line otherwise.
    void Status(const std::string& text);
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

#include <mutex>
#include <string>
#include <vector>

namespace cli {

// The progress of several flashes at once: on a terminal one line per device, the block of
// lines redrawn in place; otherwise plain lines, each named by its device, one about every 10%
// of a transfer and one at every change of state.
class Board {
  public:
    Board(std::FILE* out, const std::vector<std::string>& names);

    bool OnTerminal() const { return tty_; }
    void Bytes(size_t row, uint32_t sent, uint32_t total);
    void State(size_t row, const std::string& text); // "identifying", "storing", "done", ...
    // Under the output lock, before someone else writes to the terminal: the block stays on
    // screen and is drawn afresh below what they write.
    void Detach() { drawn_ = false; }
    // Draws the last state of every line (a terminal) and leaves the cursor below the block.
    void Finish();

  private:
    using Clock = std::chrono::steady_clock;
    struct Row {
        std::string name;
        std::string state = "waiting";
        uint32_t sent = 0, total = 0;
        bool started = false;
        Clock::time_point start{};
        uint32_t startBytes = 0;
        int nextStep = 10;
    };
    std::string Line(const Row& row, int width) const;
    void DrawLocked(bool force);

    std::FILE* out_;
    bool tty_;
    std::vector<Row> rows_;
    size_t nameWidth_ = 0;
    bool drawn_ = false;
    Clock::time_point lastDraw_{};
};

} // namespace cli
