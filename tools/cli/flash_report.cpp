/*
 * Turns the library's log into facts, and the facts with the result code into what the user and
 * scripts are told. Lines go in log order through TakeLogLine, which gathers them in a LogFacts;
 * ReadLogFacts does this for a whole file. RetryWorthy and FailureReason then judge the gathered
 * facts, and finished outcomes are laid out as a table or as JSON. The facts rest on the exact
 * wording of the log, misspellings included: a text that changes there leaves its fact unset
 * without any error.
 */
#include "flash_report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "plovant03/plovant03.h"
#include "util.h"

namespace cli {
namespace {

constexpr size_t kMaxLine = 4096;

bool Has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// The number after text in the line, or -1.
int32_t NumberAfter(const std::string& line, const char* text) {
    // Only the first occurrence in the line counts. Spaces before the number are skipped, but a
    // sign or a letter gives -1, so a result of 0 or more means a number was really there. Larger
    // values stop at INT32_MAX.
    const size_t at = line.find(text);
    if (at == std::string::npos) return -1;
    const char* p = line.c_str() + at + std::strlen(text);
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9') return -1;
    const long v = std::strtol(p, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

} // namespace

// Called once a line, in order, on the same facts: several fields carry meaning from one line to
// the next. Most flags are only ever set, so an early trouble stays recorded even if the flash
// later got past it; the functions that judge the facts allow for that.
void TakeLogLine(const std::string& line, LogFacts* f) {
    const char* kProduct = "Current device name is, app-p_name = ";
    if (const size_t at = line.find(kProduct); at != std::string::npos) {
        f->product = line.substr(at + std::strlen(kProduct));
        while (!f->product.empty() && (f->product.back() == '\n' || f->product.back() == '\r'))
            f->product.pop_back();
    }
    // -2 is a mark that lasts only until the next id line. After this line, "Compatible Id is: 7"
    // sets scannerId to 7 and leaves compatId alone; the id line after that goes to compatId
    // again, unless it names the RF Scanner.
    if (Has(line, "Checking compatability for RF Scanner")) f->scannerId = -2; // the next id is the scanner's
    if (const int32_t id = NumberAfter(line, "Compatible Id is:"); id >= 0) {
        if (f->scannerId == -2 || Has(line, "RF Scanner reported"))
            f->scannerId = id;
        else
            f->compatId = id;
    }
    // Opens that fail while the reboot loop looks for the scanner are its waiting, not the cause.
    if (f->rebootSeconds < 0) {
        if (const int32_t e = NumberAfter(line, "CreateFile error, value ="); e >= 0) f->openError = e;
        if (const int32_t e = NumberAfter(line, "Can not exclusive create device handle, error ="); e >= 0)
            f->openError = e;
        if (Has(line, "Could not open the entered")) f->openFailed = true;
        if (Has(line, "OpenUSBPort: USAAGEID does not match")) f->notScanner = true;
    }
    if (Has(line, "PINFO valid format")) f->pinfoOk = true;
    if (Has(line, "Error while Reading PINFO complete reply") || Has(line, "RPTSCN read failure") ||
        Has(line, "Error while Reading RPTSCN complete reply"))
        f->pinfoFailed = true;
    if (Has(line, "Error in reading response for COMPID? command")) f->compidSilent = true;
    if (Has(line, "Given Firmware File is Incompatible with Product")) f->incompatible = true;
    if (Has(line, "Given Firmware File is Not Aligned")) f->notAligned = true;
    // The keys run in this order, so if a line held several, the last one found would decide. Sent
    // blocks count too, which means lastBlock alone is no sign of trouble.
    for (const char* k : {"NAK_RECEIVED for Block:", "TERMINATE_RECEIVED for Block:", "Send Block Number:"})
        if (const int32_t b = NumberAfter(line, k); b >= 0) f->lastBlock = b;
    if (const int32_t b = NumberAfter(line, "ACK_RECEIVED for Block:"); b >= 0 && !Has(line, "NAK_"))
        f->lastAcked = b;
    if (Has(line, "NumberOfRetries >= MaximumNumberOfRetries") ||
        Has(line, "after Retransmission and terminate"))
        f->retriesExhausted = true;
    if (Has(line, "Veltran receiver is unresponsive")) f->receiverSilent = true;
    if (Has(line, "Receive ASCIIESC") || Has(line, "Receiver terminated VELTRAN")) f->receiverEnded = true;
    if (Has(line, "Do not receive ACK after send HEADER") || Has(line, "VELTRAN header not acknowledged"))
        f->headerRefused = true;
    if (Has(line, "STORAGE receive NAK")) f->storageRefused = true;
    if (Has(line, "STORAGE is not responding")) f->storageSilent = true;
    if (const int32_t s = NumberAfter(line, "Reboot Loop with threshold as :"); s >= 0) f->rebootSeconds = s;
    // Used only if no threshold has been read: the line above must run first, so that a number in
    // the log wins over 300.
    if (Has(line, "Entering USB Reboot Loop") && f->rebootSeconds < 0) f->rebootSeconds = 300;
    if (Has(line, "Error in Setting :*:BT_ACM1") || Has(line, "Error in setting :*:BT_ACM1") ||
        Has(line, "Error in reading response for setting :*:BT_ACM1"))
        f->linkSettingFailed = true;
    if (Has(line, "Upgrade has been cancelled by the user")) f->cancelledByUser = true;
    // Each check starts its own count of images; 10 stands for the device and 20 for the linked
    // scanner, and the value is copied to target on a match.
    if (Has(line, "Checking compatability for device")) {
        f->checking = 10;
        f->imagesChecked = 0;
    } else if (Has(line, "Checking compatability for RF Scanner")) {
        f->checking = 20;
        f->imagesChecked = 0;
    }
    // Counting comes before the match test, so the image index starts at 0: a match after the
    // second id line gives imagesChecked 2 and image 1. "Did not Found" has to be ruled out
    // because the line for no match may contain the same words.
    if (f->checking && Has(line, "Device reported Compatible Id is:")) ++f->imagesChecked;
    if (f->checking && Has(line, "Found reported Compat Id") && !Has(line, "Did not Found")) {
        f->image = f->imagesChecked - 1;
        f->target = f->checking;
    }
    // Without an acknowledged id there is no match to read, so the first image and the device are
    // taken. A target already found by a match is kept.
    if (Has(line, "No ACK for COMPID") && f->target == 0) {
        f->unchecked = true;
        f->image = 0;
        f->target = 10;
    }
    // Ends the check, so that id lines logged once the scanner is back do not change the image
    // count.
    if (Has(line, "Entering Serial Reboot Loop") || Has(line, "Entering USB Reboot Loop")) f->checking = 0;
}

// Says whether another try could end differently. Only the general failure qualifies: cancels,
// file errors and an unsuitable file have result codes of their own and would come out the same.
bool RetryWorthy(int32_t result, const LogFacts& f) {
    if (result != CUR_FAILURE) return false;
    if (f.notScanner || f.notAligned || f.incompatible || f.cancelledByUser) return false;
    // Once an open has failed, its error alone decides: in use (32), not working (31) and not
    // connected (1167) may pass, while a missing port or a denied permission is not tried again.
    // An open that failed without a number is not retried either.
    if (f.openFailed || f.openError >= 0)
        return f.openError == 32 || f.openError == 31 || f.openError == 1167;
    return f.rebootSeconds >= 0 || f.storageSilent || f.retriesExhausted || f.lastBlock >= 0 ||
           f.receiverSilent || f.headerRefused || f.receiverEnded || f.compidSilent ||
           (f.pinfoFailed && !f.pinfoOk) || f.linkSettingFailed;
}

// An empty path or a file that cannot be opened gives the default facts, the same as a log that
// says nothing.
LogFacts ReadLogFacts(const std::string& path) {
    LogFacts facts;
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return facts;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            TakeLogLine(line, &facts);
            line.clear();
        } else if (line.size() < kMaxLine) {
            // Characters past kMaxLine are dropped up to the next newline, so a huge line costs
            // little memory and the line after it still starts clean.
            line += static_cast<char>(c);
        }
    }
    // A log cut off in mid-write may end without a newline; its last line can be the one that
    // tells the cause.
    if (!line.empty()) TakeLogLine(line, &facts);
    std::fclose(f);
    // The mark is still there if the log ended before the scanner's id came; to callers that is
    // simply unknown, -1.
    if (facts.scannerId == -2) facts.scannerId = -1;
    return facts;
}

// The codes are Windows error numbers. Both 2 (file not found) and 3 (path not found) mean that
// the named port does not exist.
std::string PortErrorText(int32_t code) {
    switch (code) {
    case 2:
    case 3:
        return "no such device (error " + std::to_string(code) + ")";
    case 5:
        return "permission denied (error 5; the dialout or plugdev group usually grants it)";
    case 32:
        return "it is in use by another program (error 32)";
    case 1:
        return "it is not a serial port (error 1)";
    case 31:
        return "the device does not work (error 31)";
    case 1167:
        return "the device is not connected (error 1167)";
    default:
        return "error " + std::to_string(code);
    }
}

// The wrong HID device is told first, since that explains the failure better than an error number.
// An empty string means that the log shows no failed open, and FailureReason goes on looking.
std::string OpenFailureReason(const LogFacts& f) {
    if (f.notScanner)
        return "the HID device is not a scanner: it has no scanner's collection (a keyboard or a mouse?); "
               "plovant03 list shows the scanners found";
    if (f.openFailed || f.openError >= 0)
        return "the port cannot be opened" +
               (f.openError >= 0 ? ": " + PortErrorText(f.openError) : std::string());
    return {};
}

// Result codes with one clear meaning are answered in the switch; the general failure falls
// through to the facts. Those are tried roughly from the last stage of a flash back to the first,
// because traces of earlier stages stay set: a run that reached the reboot loop may also hold a
// refused block that was sent again with success.
std::string FailureReason(int32_t result, const LogFacts& f, const std::vector<uint32_t>& fileIds,
                          uint32_t bytesSent, uint32_t bytesTotal, int32_t interfaceType) {
    // A HID device has no line settings: it is let go.
    const std::string closed = interfaceType == FLASH_INTERFACE_USB_HID
                                   ? "the HID device was closed"
                                   : "the port was set back to its line settings and closed";
    const std::string ids = "the scanner's compatible id is " +
                            (f.compatId >= 0 ? std::to_string(f.compatId) : "unknown") +
                            (f.scannerId >= 0 ? ", its linked scanner's " + std::to_string(f.scannerId) : "");
    switch (result) {
    case CUR_SUCCESS:
        return {};
    case CUR_USER_CANCELLED:
        return "cancelled at the notice; nothing was sent";
    case CUR_CANCELLED:
        // bytesTotal is 0 until a transfer is known, which tells a cancel before it from one
        // during it.
        return bytesTotal ? "cancelled after " + std::to_string(bytesSent) + " of " +
                                std::to_string(bytesTotal) + " bytes; " + closed
                          : "cancelled before the transfer; " + closed;
    case CUR_NO_DEVICE_FOUND:
        return "the file is for the cordless scanner and no scanner is linked to the base";
    case CUR_FILE_ERROR:
        return "the firmware file could not be read as firmware";
    case CUR_NOT_SUPPORTED:
        // This result covers two cases, so the alignment fact has to be tested before the ids are
        // blamed.
        if (f.notAligned) return "the firmware file's size is not a multiple of 4 bytes";
        return ids + "; the file lists " + JoinIds(fileIds);
    default:
        break;
    }
    if (std::string open = OpenFailureReason(f); !open.empty()) return open;
    if (f.rebootSeconds >= 0)
        return "the scanner did not come back within " + std::to_string(f.rebootSeconds) +
               " s after the transfer";
    if (f.storageRefused) return "the scanner refused the image after storing it";
    if (f.storageSilent) return "the scanner did not answer while storing the image";
    // lastBlock is set in a healthy transfer too, so it counts only while bytes are missing. If no
    // block was noted, the one after the last acknowledged is named: lastAcked 41 gives block 42.
    if (f.retriesExhausted || (f.lastBlock >= 0 && bytesTotal && bytesSent < bytesTotal))
        return "no acknowledgement of block " +
               std::to_string(f.lastBlock >= 0 ? f.lastBlock : f.lastAcked + 1) + " after the retries (" +
               std::to_string(bytesSent) + " of " + std::to_string(bytesTotal) + " bytes acknowledged)";
    if (f.receiverEnded) return "the scanner ended the transfer";
    if (f.headerRefused) return "the scanner did not acknowledge the transfer's header";
    if (f.receiverSilent) return "the scanner did not get ready to receive the image";
    if (f.linkSettingFailed) return "the base did not take the link setting :*:BT_ACM1";
    // A P_INFO failure counts only if no valid reply was logged at any time, since one good reply
    // shows that the scanner does answer.
    if (f.pinfoFailed && !f.pinfoOk) return "the scanner did not answer P_INFO (nor RPTSCN)";
    if (f.compidSilent) return "the scanner did not answer COMPID?";
    return "the library's log names no cause";
}

// Works in two passes, as a column's width is known only after every row is built. Each row must
// have as many cells as the header, from which the width list takes its size.
void PrintSummary(std::FILE* out, const std::vector<DeviceOutcome>& outcomes) {
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "DEVICE", "IMAGE SENT", "RESULT", "TIME", "BYTES/S"}};
    for (const DeviceOutcome& o : outcomes) {
        std::string device = o.product.empty() ? "-" : o.product;
        if (o.compatId >= 0) device += " (id " + std::to_string(o.compatId) + ")";
        if (o.scannerId >= 0) device += " + scanner id " + std::to_string(o.scannerId);
        const std::string image =
            o.bytesTotal ? std::to_string(o.bytesSent) + " of " + std::to_string(o.bytesTotal) + " B" : "-";
        char time[32], rate[32];
        std::snprintf(time, sizeof time, "%.1f s", o.seconds);
        if (o.bytesPerSecond > 0)
            std::snprintf(rate, sizeof rate, "%.0f B/s", o.bytesPerSecond);
        else
            std::snprintf(rate, sizeof rate, "-");
        rows.push_back(
            {o.port, device, image, std::to_string(o.result) + " " + ResultName(o.result), time, rate});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string text;
    for (const auto& r : rows) {
        std::string line;
        // Cells are padded to the column's width plus two: a cell of 4 in a column of 6 gets 4
        // spaces. The last cell gets none, so lines have no trailing blanks.
        for (size_t i = 0; i < r.size(); ++i)
            line += r[i] + (i + 1 < r.size() ? std::string(width[i] - r[i].size() + 2, ' ') : "");
        text += line + "\n";
    }
    Say(out, "%s", text.c_str());
}

std::string OutcomeJson(const DeviceOutcome& o) {
    // Port names and product names are outside input: invalid UTF-8 is replaced, not thrown on.
    return OutcomeFields(o).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The keys keep the order in which they are set. Unknown ids, image, target and log become null
// rather than -1 or an empty string, so a script need not know the marks used inside; product
// alone stays an empty string.
nlohmann::ordered_json OutcomeFields(const DeviceOutcome& o) {
    nlohmann::ordered_json j;
    j["port"] = o.port;
    j["interface"] = o.interfaceName;
    j["device"] = o.device.empty() ? o.port : o.device;
    j["product"] = o.product;
    // Both arms are wrapped because a number and nullptr have no common type for the conditional
    // operator.
    j["compatId"] = o.compatId >= 0 ? nlohmann::ordered_json(o.compatId) : nlohmann::ordered_json(nullptr);
    j["scannerCompatId"] =
        o.scannerId >= 0 ? nlohmann::ordered_json(o.scannerId) : nlohmann::ordered_json(nullptr);
    j["result"] = o.result;
    j["resultName"] = ResultName(o.result);
    j["ok"] = o.result == CUR_SUCCESS;
    j["reason"] = o.reason;
    j["bytesSent"] = o.bytesSent;
    j["bytesTotal"] = o.bytesTotal;
    j["seconds"] = o.seconds;
    j["bytesPerSecond"] = o.bytesPerSecond;
    j["log"] = o.logFile.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o.logFile);
    j["logComplete"] = !o.logIncomplete;
    // The event stream's names of the same facts.
    j["name"] = ResultName(o.result);
    j["flashed"] = o.flashed;
    j["retryable"] = o.retryable;
    j["attempt"] = o.attempt;
    j["bytes"] = o.bytesSent;
    j["image"] = o.image >= 0 ? nlohmann::ordered_json(o.image) : nlohmann::ordered_json(nullptr);
    j["target"] = o.target.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o.target);
    return j;
}

} // namespace cli
