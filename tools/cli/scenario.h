// Scenario files of `simulate`: which device the pseudo-terminal plays and how it misbehaves.
//
//   {
//     "kind": "corded",              corded | base
//     "flashType": 3,                3 | 5
//     "productName": "1950g",
//     "compatId": 1,
//     "linked": [{"compatId": 2, "productName": "RF-SCANNER", "flashType": 3}],
//     "rebootDelayMs": 2000, "storeDelayMs": 1000, "relinkDelayMs": 8000, "replyDelayMs": 0,
//     "lineBaud": 0,                 pace the line at this rate (0: as fast as the pty goes)
//     "faults": {"nakBlocks": [3], "storage": "nak", ...}
//   }
#pragma once

#include <string>

#include "models/scanner_model.h"

namespace cli {

struct Scenario {
    // After its reboot the device talks at 115200 8N1, the flash command's default --baud.
    Scenario() { config.ownLine = sim::LineSettings{115200, 8, 0, 0}; }
    sim::ScannerConfig config;
    uint32_t lineBaud = 0;
};

// Reads a scenario file; false with a sentence in *error.
bool LoadScenario(const std::string& path, Scenario* out, std::string* error);
// The same from text (path only names it in errors).
bool ParseScenario(const std::string& text, const std::string& path, Scenario* out, std::string* error);

} // namespace cli
