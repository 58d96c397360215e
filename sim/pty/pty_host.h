// A serial device model behind a real pseudo-terminal, in real time on a thread of its own.
//
// The library opens the port by a stable path: a symlink to the current pty slave. When the
// model goes off line (a reboot), a USB virtual COM port vanishes: the host closes the master,
// so the open slave hangs up (reads fail, the DSR wait ends), and removes the link; when the
// model comes back, a new pty is opened and the link repointed at it (atomically, by rename).
// An RS-232 port stays: the line is kept and the device just falls silent.
//
// Optional pacing at a baud rate models the wire for benchmarks: the device's bytes leave at
// the line rate and the host's bytes are taken off the pty no faster than it, so the host's
// writes back up as they would on a real port.
//
// Usage:
//   sim::PtyHost host(config, {dir + "/ttyScanner0"});
//   ASSERT_TRUE(host.Start(&error));
//   ... open host.PortName() with the library ...
//   host.With([&](sim::SerialScanner& s) { EXPECT_EQ(s.Model().Images().size(), 1u); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/scanner_model.h"

namespace sim {

enum class PtyPortKind { UsbVirtual, Rs232 };

struct PtyHostOptions {
    std::string linkPath; // the port name; its directory must exist
    PtyPortKind kind = PtyPortKind::UsbVirtual;
    uint32_t baud = 0;         // 0: no pacing
    uint32_t bitsPerByte = 10; // start, 8 data, stop (8N1)
    // With baud 0: paced at the line the host has set on the pty now (its speed, data, parity
    // and stop bits), so a line whose settings change during a run keeps its true pace.
    bool paceAtHostLine = false;
    // Names after the i-th return (with faults.newNameAfterReboot); when missing, a trailing
    // number of the link name is raised by the generation ("ttyS0" -> "ttyS1"), else the
    // generation is appended.
    std::vector<std::string> namesAfterReboot;
};

class PtyHost {
  public:
    PtyHost(ScannerConfig config, PtyHostOptions options);
    ~PtyHost();
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    // Opens the first pty, points the link at it and starts the thread.
    bool Start(std::string* error);
    // Stops the thread, closes the pty and removes the link. Idempotent.
    void Stop();

    // The name the device answers to now; empty while a USB virtual port is away.
    std::string PortName();
    // The current pty slave (for diagnostics); empty while away.
    std::string SlavePath();
    // The host's clock: milliseconds since construction, as the model sees them.
    uint32_t Now() const;
    // The steady clock (std::chrono::steady_clock, in ms) at which Now() was 0, so that the
    // model's trace times can be set against another process's view of the same clock.
    uint64_t EpochMs() const { return epochMs_; }
    // Ptys opened so far (1 after Start, +1 per return of a USB virtual port).
    uint32_t PtysOpened();

    // Runs f on the model under the host's lock (the host thread is not inside the model then).
    void With(const std::function<void(SerialScanner&)>& f);

  private:
    void Run();
    bool OpenPty(std::string* error);
    void ClosePty();
    std::string NameFor(uint32_t generation) const;
    void Wake();

    SerialScanner scanner_;
    const PtyHostOptions options_;
    const uint64_t epochMs_;

    std::mutex mutex_; // guards everything below and the model
    int master_ = -1;
    int slave_ = -1; // held open so the master never sees a hang-up
    std::string slavePath_;
    std::string linkedName_; // where the link currently is; empty when none
    uint32_t ptys_ = 0;
    std::vector<uint8_t> toHost_; // device bytes not yet written to the master

    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    double readBudget_ = 0; // pacing: host bytes the line has carried by now
    uint64_t budgetAtUs_ = 0;
};

} // namespace sim
