// Asking scanners what they are without flashing them, through the library's own
// identification (Plovant03IdentifyScanner): `identify`, `list --probe` and `flash --all`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plovant03/plovant03_linux.h"

namespace cli {

// A port a scanner may be on and the interface it would be flashed through.
struct CandidatePort {
    std::string port;
    int32_t interfaceType = 2;
};

// The serial ports and HID devices `plovant03 list` shows.
std::vector<CandidatePort> CandidatePorts();

struct ProbedPort {
    std::string port;
    int32_t interfaceType = 2;
    int32_t result = -1; // of Plovant03IdentifyScanner
    Plovant03ScannerIdentity identity{};
    std::string reason; // why it did not answer
};

// Identifies the scanner on one port; logFile empty: a log of our own for the reason.
ProbedPort IdentifyPort(const std::string& port, int32_t interfaceType, uint32_t baud,
                        const std::string& firmware, const std::string& logFile, int32_t logLevel);

// Probes every candidate port at once, one tool per port on its own thread; every port probed
// (identity.answered tells where a scanner answered). Each is told on out.
std::vector<ProbedPort> ProbeAllPorts(uint32_t baud, std::FILE* out);

// Probes every candidate port at once; all of them, answered or not (list --probe).
std::vector<ProbedPort> ProbeCandidates(uint32_t baud);

// Probes the given ports at once, each with the firmware file (may be empty) judged against it.
std::vector<ProbedPort> ProbePorts(const std::vector<CandidatePort>& ports, uint32_t baud,
                                   const std::string& firmware);

// What identify --json told of a port before the event stream: its identity and, with a
// firmware file, the gate's decision (the plan events carry these fields too).
nlohmann::ordered_json IdentityJson(const ProbedPort& probe, const std::string& firmware);

// Whether the file fits, in words, from the gate's decision over the scanner's replies.
std::string FileVerdict(const Plovant03ScannerIdentity& id);

// Whether a Ctrl-C (or SIGTERM, SIGHUP) cancelled the probing.
bool ProbeCancelled();

// The table of list --probe.
void PrintProbes(const std::vector<ProbedPort>& probed);

// The interface a node is flashed through when none is named (list_posix.cpp, list_win32.cpp):
// hid for hidraw nodes, rs232 for /dev/ttyS*, usb-serial otherwise; on Windows hid for a HID
// device path, rs232 for a COM port without USB ids, usb-serial otherwise.
int32_t GuessInterface(const std::string& port);

// "corded scanner", "cordless base with 1 linked scanner", ...
std::string DeviceKindText(const Plovant03ScannerIdentity& id);

} // namespace cli
