// What a simulated scanner on a pseudo-terminal sees, as lines for a person: the commands and
// replies, the transfer, the stored image, reboots; and, from the terminal side, who holds the
// port open and at which line settings.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "pty/pty_host.h"

namespace cli {

class ScannerReport {
  public:
    ScannerReport(sim::PtyHost& host, std::FILE* out);

    // Prints what happened since the last call.
    void Poll();
    // The totals: images stored, reboots, errors.
    void Summary();

  private:
    void Line(uint32_t atMs, const std::string& text);
    void PollTrace();
    void PollPort();
    int MasterFd(const std::string& slave);

    sim::PtyHost& host_;
    std::FILE* out_;
    size_t traceSeen_ = 0, errorsSeen_ = 0, imagesSeen_ = 0;
    bool afterBlock_ = false;
    size_t blockIndex_ = 0;     // into the model's block records
    size_t blocksReceived_ = 0; // in this transfer
    size_t blocksPending_ = 0;  // not yet on a line
    uint64_t bytesTaken_ = 0;
    uint32_t blocksShownAt_ = 0;
    // port side
    std::string slave_;
    int masterFd_ = -1;
    std::string holders_;
    std::string line_;
    std::chrono::steady_clock::time_point lastScan_{};
};

} // namespace cli
