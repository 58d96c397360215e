// What a flash is doing now, for the display and the event stream: told by the library's own
// log lines (read as the library writes them) and by its progress callback.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

enum class Phase { None, Opening, Identifying, Checking, Sending, Storing, Rebooting, Relinking, Closing };

// "opening", "identifying", ... (the event stream's names); "" for None.
const char* PhaseName(Phase phase);

// The phase of one flash, moved on by what it logs and reports. Phases only go forward.
struct PhaseState {
    Phase phase = Phase::None;
    int32_t scanners = 0;   // linked to the base, from the identification
    int32_t relinked = 0;   // of them back on the base while relinking
    int32_t linkedNow = -1; // the count the base last reported, -1 before any
    int32_t deadline = 300; // seconds the reboot loop waits
    double rebootAt = -1;   // when the transfer ended (seconds on the caller's clock), -1 before
};

// Takes one log line; true when the phase (or the relinked count) changed. now: seconds on the
// caller's clock, for the reboot's elapsed time.
bool TakePhaseLine(const std::string& line, double now, PhaseState* state);
// A progress report of the transfer; true when the phase changed.
bool TakeBytes(uint32_t sent, uint32_t total, double now, PhaseState* state);
// The storage status report; true when the phase changed.
bool TakeStorage(int32_t status, double now, PhaseState* state);
// Moves to phase when it is ahead of the current one; true when it moved.
bool Advance(Phase phase, double now, PhaseState* state);

// The phase in words for a display: "identifying", "waiting for the reboot: 12 s of 300 s",
// "relinking: 0 of 1 scanners", ...; empty for None and Sending (the bar tells it).
std::string PhaseText(const PhaseState& state, double now);

// Reads the lines a log file gains, from where the last call stopped; a line not ended yet is
// kept for the next call.
class LogTail {
  public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    template <typename F> void Poll(F&& onLine) {
        std::string chunk = ReadNew();
        for (char c : chunk) {
            if (c == '\n') {
                onLine(pending_);
                pending_.clear();
            } else if (pending_.size() < 4096) {
                pending_ += c;
            }
        }
    }

  private:
    std::string ReadNew();
    std::string path_;
    long long offset_ = 0;
    std::string pending_;
};

} // namespace cli
