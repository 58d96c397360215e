// What a flash's log tells about the device and about why the flash failed, read back after
// the flash; and the end of a run: the summary table and the JSON object of each device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli {

// Facts gathered from the library's log of one flash.
struct LogFacts {
    std::string product;    // the product name the scanner reported
    int32_t compatId = -1;  // the device's compatible id
    int32_t scannerId = -1; // the linked scanner's
    int32_t openError = -1; // the error code of a port that could not be opened
    bool openFailed = false;
    bool notScanner = false; // the HID device opened has no scanner's collection (a keyboard, a mouse)
    bool pinfoOk = false, pinfoFailed = false, compidSilent = false;
    bool incompatible = false, notAligned = false;
    int32_t lastBlock = -1; // the block a NAK, a termination or a failed write was about
    int32_t lastAcked = -1;
    bool retriesExhausted = false, receiverSilent = false, receiverEnded = false, headerRefused = false;
    bool storageRefused = false, storageSilent = false;
    int32_t rebootSeconds = -1; // the reboot loop's limit once it was entered
    bool linkSettingFailed = false;
    bool cancelledByUser = false;
    // What the gate chose: the image (its place among the images checked) and whom for.
    int32_t checking = 0;      // 10 the device's check runs, 20 the linked scanner's
    int32_t imagesChecked = 0; // in the running check
    int32_t image = -1;        // the image that went, -1 none
    int32_t target = 0;        // 10 the device, 20 the linked scanner, 0 none
    bool unchecked = false;    // the device did not acknowledge COMPID?: flashed without a check
};

// Reads the log file line by line (a line is cut at 4 KiB, the file is read to its end).
LogFacts ReadLogFacts(const std::string& path);
// Gathers what one log line tells.
void TakeLogLine(const std::string& line, LogFacts* facts);

// The reason for a result, in one sentence without its final full stop; empty for success.
// fileIds: the compatible ids the firmware file lists; interfaceType: FLASH_INTERFACE_*.
std::string FailureReason(int32_t result, const LogFacts& facts, const std::vector<uint32_t>& fileIds,
                          uint32_t bytesSent, uint32_t bytesTotal, int32_t interfaceType);

// Whether a failure is worth another try: no answer, a block not acknowledged, the scanner not
// back in time; never a file that does not fit, a cancel or a port that cannot be opened.
bool RetryWorthy(int32_t result, const LogFacts& facts);

// Why the port could not be opened, from the log; empty when it was opened.
std::string OpenFailureReason(const LogFacts& facts);

// A Win32-style error code of the platform layer in words ("no such device", ...).
std::string PortErrorText(int32_t code);

// One device's line of the summary and its JSON object.
struct DeviceOutcome {
    std::string port;
    std::string interfaceName;
    std::string product; // empty when unknown
    int32_t compatId = -1;
    int32_t scannerId = -1;
    uint32_t bytesSent = 0, bytesTotal = 0;
    double seconds = 0;        // the whole flash, reboot included
    double bytesPerSecond = 0; // during the transfer
    int32_t result = -1;
    std::string reason;  // empty on success
    std::string logFile; // the --log file of this device, empty when none was asked for
    bool logIncomplete = false;
    std::string device; // the real path of the port
    int32_t image = -1; // the image that went
    std::string target; // "device", "scanner" or empty
    bool retryable = false;
    int attempt = 1;
    bool flashed = false; // the whole image went and was taken
    bool told = false;    // its result line is printed already (a refusal before the flash)
};

// The table: port, device, image sent, result, time, bytes per second.
void PrintSummary(std::FILE* out, const std::vector<DeviceOutcome>& outcomes);
// Its fields as the result event carries them, and as one line of JSON.
nlohmann::ordered_json OutcomeFields(const DeviceOutcome& outcome);
std::string OutcomeJson(const DeviceOutcome& outcome);

} // namespace cli
