// The scanner side of every exchange: device models that check what they receive and record
// what they store. Pure logic over a caller-supplied clock (milliseconds), used by the sim
// platform, by pty hosts in real time, and by the command's simulate and demo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

enum class DeviceKind { CordedScanner, CordlessBase };
enum class StorageReply { Ack, Nak, Silent };

struct LinkedScanner {
    uint32_t compatId = 0;
    std::string productName = "RF-SCANNER";
    int flashType = 3;
};

// Fault knobs. Block numbers count data blocks from 1 (not wrapped).
struct Faults {
    std::vector<uint32_t> nakBlocks;     // NAK these blocks (each nakTimes times)
    uint32_t nakTimes = 1;
    std::vector<uint32_t> silentBlocks;  // no answer to these blocks (once each)
    uint32_t escAtBlock = 0;             // answer ESC to this block
    bool noReady = false;                // never send "C"
    bool escInsteadOfReady = false;
    bool plainXmodem = false;            // ignore the announcement byte and the header block
    bool nakHeader = false;              // NAK the header block
    bool nakFirstEot = false;
    bool noAckCompid = false;            // answer COMPID? without ACK
    bool pinfoRefused = false;           // answer P_INFO with "P_INFO" ENQ "." (RPTSCN fallback)
    bool silentPinfo = false;
    StorageReply storage = StorageReply::Ack; // flash type 5 storage report
    bool qorbBefore = false;             // a QORB packet before each reply
    bool qorbAfter = false;              // a QORB packet after each reply
    bool qorbSplit = false;              // a packet whose header arrives in pieces
    uint32_t qorbPayload = 3;
    bool noAckAfterTransfer = false;     // serial base: no ACK byte after the transfer
    bool nakAfterTransfer = false;       // HID: NAK report after the transfer
    bool neverReturns = false;           // does not come back after the reboot
    bool newNameAfterReboot = false;     // comes back under a new port name / device path
    bool noCompidStarAnswer = false;     // HID: never answers COMPID*.
    bool noBtAcm1Ack = false;            // base: BT_ACM1 not acknowledged (count of times below)
    uint32_t noBtAcm1AckTimes = 0;
};

struct ScannerConfig {
    DeviceKind kind = DeviceKind::CordedScanner;
    int flashType = 3;
    std::string productName = "1950g";
    uint32_t compatId = 1;
    std::vector<LinkedScanner> linked;   // cordless base: its linked scanners
    uint32_t rebootDelayMs = 2000;       // time off line while rebooting
    uint32_t storeDelayMs = 1000;        // flash type 5: time to store before the report
    uint32_t relinkDelayMs = 3000;       // base: time for a linked scanner to drop off and relink
    Faults faults;
};

} // namespace sim
