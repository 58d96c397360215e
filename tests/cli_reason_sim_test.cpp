// The one-line reason the command gives for a failed flash, read from the log the library
// really writes: whole serial flashes on the sim platform (its virtual clock lets the 300 s
// reboot wait pass at once), each with a fault, and the command's log reader on their logs.
#include <gtest/gtest.h>

#include <functional>

#include "flash_report.h"
#include "support/hid_scenario.h"
#include "support/serial_scenario.h"

namespace {

using serial_scenario::Scenario;

// The same fileIds go into the built file and into FailureReason, so the ids a reason quotes are
// those the scanner was offered.
struct ReasonCase {
    const char* name;
    // Runs after the test's own defaults and before Start, so a case can override them and its
    // faults are in place when the device starts.
    std::function<void(Scenario&)> setup;
    std::vector<uint32_t> fileIds;
    int32_t result;
    const char* reason; // {size}: the file's size
};

// gtest finds this by argument-dependent lookup, so it stays in the namespace of ReasonCase;
// without it a failing case would print as raw bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class CliReason : public testing::TestWithParam<ReasonCase> {};

// Flashes once with the case's fault, then feeds FailureReason from three sources: the result
// code, the facts read from the log file and the last byte counts. The text must match whole, not
// in part.
TEST_P(CliReason, NamesWhatWentWrongFromTheLibrarysLog) {
    const ReasonCase& c = GetParam();
    Scenario s;
    s.config.storeDelayMs = 100;
    c.setup(s);
    s.Start();
    sim::MocfFile file;
    file.compatIds = c.fileIds;
    // 6000 bytes make the transfer long enough to have a block 3, which BlockNeverAcknowledged
    // refuses.
    file.AddFirmware(sim::kRecFirmware, "R 1.0", sim::PatternBytes(6000, 3));
    const sim::Bytes bytes = file.Build();
    const int32_t result = s.Flash(bytes);
    // Stops here on another result, since the reason is built from it and a comparison would only
    // mislead.
    ASSERT_EQ(result, c.result) << s.Log();
    // What the progress callback last told, as the command sees it.
    uint32_t sent = 0, total = 0;
    // Each byte report overwrites the one before, so the last stays. Both counts remain 0 when the
    // flash fails before any report.
    for (const auto& p : s.progress)
        if (p.kind == FLASH_PROGRESS_BYTES) {
            sent = static_cast<uint32_t>(p.a);
            total = static_cast<uint32_t>(p.b);
        }
    DestroyFlashTool(s.tool); // the log is closed and whole
    // Keeps the scenario from holding a handle that is already destroyed.
    s.tool = nullptr;
    const cli::LogFacts facts = cli::ReadLogFacts(s.logPath);
    std::string expected = c.reason;
    // The size is known only after Build, so the table holds a placeholder. Only the first one is
    // replaced, and a reason without one stays as it is.
    if (const size_t at = expected.find("{size}"); at != std::string::npos)
        expected.replace(at, 6, std::to_string(bytes.size()));
    EXPECT_EQ(cli::FailureReason(result, facts, c.fileIds, sent, total, FLASH_INTERFACE_USB_SERIAL), expected)
        << s.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliReason,
    testing::Values(
        ReasonCase{
            "PortCannotBeOpened",
            [](Scenario& s) {
                // The error code reappears in the expected text as "error 5".
                s.options.failOpen = true;
                s.options.errorCode = 5;
            },
            {1},
            CUR_FAILURE,
            "the port cannot be opened: permission denied (error 5; the dialout or plugdev group usually "
            "grants it)"},
        ReasonCase{"NoAnswerAtAll",
                   [](Scenario& s) {
                       // P_INFO, COMPID? and RPTSCN are all silenced, yet the reason names only
                       // the first and the last. With COMPID? alone silent, as in the next case,
                       // the reason names that command.
                       s.config.faults.silentPinfo = true;
                       s.config.faults.silentCommands = {"COMPID?.", "RPTSCN."};
                   },
                   {1},
                   CUR_FAILURE,
                   "the scanner did not answer P_INFO (nor RPTSCN)"},
        ReasonCase{"NoAnswerToCompid",
                   [](Scenario& s) { s.config.faults.silentCommands = {"COMPID?."}; },
                   {1},
                   CUR_FAILURE,
                   "the scanner did not answer COMPID?"},
        ReasonCase{"Incompatible",
                   [](Scenario&) {},
                   {77, 78},
                   CUR_NOT_SUPPORTED,
                   "the scanner's compatible id is 1; the file lists 77, 78"},
        ReasonCase{"BlockNeverAcknowledged",
                   [](Scenario& s) {
                       s.config.faults.nakBlocks = {3};
                       // Far more refusals than the sender has retries, so it gives up on block 3
                       // with the 2048 bytes before it acknowledged.
                       s.config.faults.nakTimes = 100;
                   },
                   {1},
                   CUR_FAILURE,
                   "no acknowledgement of block 3 after the retries (2048 of {size} bytes acknowledged)"},
        ReasonCase{"NeverBackAfterTheReboot",
                   [](Scenario& s) { s.config.faults.neverReturns = true; },
                   {1},
                   CUR_FAILURE,
                   "the scanner did not come back within 300 s after the transfer"},
        ReasonCase{"StorageRefused",
                   [](Scenario& s) {
                       // The result is the same CUR_FAILURE as for a lost block, so only the log
                       // can tell that the image was refused after the transfer.
                       s.config.flashType = 5;
                       s.config.faults.storage = sim::StorageReply::Nak;
                   },
                   {1},
                   CUR_FAILURE,
                   "the scanner refused the image after storing it"}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// The same over HID: a device that is no scanner, and cancels, whose reasons name what a HID
// link has (no line settings to set back) and whose log tells the cancel.
struct HidReasonCase {
    const char* name;
    std::function<void(hid_scenario::Scenario&)> setup;
    int32_t result;
    const char* reason; // {sent} and {total}: what the progress callback last told
    // False means the log is not checked for the cancel, not that the line must be absent.
    bool cancelLogged;  // the log tells the cancel ("Upgrade has been cancelled by the user")
};

void PrintTo(const HidReasonCase& c, std::ostream* os) {
    *os << c.name;
}

// A fixture of its own, because TestWithParam is bound to one parameter type.
class CliReasonHid : public testing::TestWithParam<HidReasonCase> {};

TEST_P(CliReasonHid, NamesWhatWentWrongFromTheLibrarysLog) {
    const HidReasonCase& c = GetParam();
    hid_scenario::Scenario s;
    uint32_t sent = 0, total = 0;
    // Set before the case's setup, which may wrap this callback; the other order would drop the
    // wrapper and its cancel.
    s.onProgress = [&](int32_t kind, int32_t a, int32_t b) {
        if (kind != FLASH_PROGRESS_BYTES) return;
        sent = static_cast<uint32_t>(a);
        total = static_cast<uint32_t>(b);
    };
    c.setup(s);
    s.Start();
    const int32_t result = s.Flash(sim::MakeFirmwareFile(1, "H 1.0", 6000));
    ASSERT_EQ(result, c.result) << ::testing::PrintToString(s.LogLines());
    cli::LogFacts facts;
    // The facts build up line by line in log order, here from the scenario's lines instead of a
    // file.
    for (const std::string& line : s.LogLines())
        cli::TakeLogLine(line, &facts);
    std::string expected = c.reason;
    // Replaces every occurrence, as a reason may hold {total} twice. The search can restart from
    // the beginning because the digits put in never contain a key.
    for (const auto& [key, value] : {std::pair<std::string, uint32_t>{"{sent}", sent}, {"{total}", total}})
        for (size_t at = expected.find(key); at != std::string::npos; at = expected.find(key))
            expected.replace(at, key.size(), std::to_string(value));
    EXPECT_EQ(cli::FailureReason(result, facts, {1}, sent, total, FLASH_INTERFACE_USB_HID), expected);
    if (c.cancelLogged) {
        EXPECT_TRUE(facts.cancelledByUser);
        // Exactly one such event: a cancel reported twice fails as well.
        EXPECT_EQ(s.EventCount("Upgrade has been cancelled by the user"), 1u)
            << ::testing::PrintToString(s.Events());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliReasonHid,
    testing::Values(
        HidReasonCase{"AKeyboardIsNoScanner",
                      [](hid_scenario::Scenario& s) {
                          // Usage 6 on page 1 is a keyboard in the HID usage tables.
                          s.options.caps.Usage = 6;
                          s.options.caps.UsagePage = 1;
                      },
                      CUR_FAILURE,
                      "the HID device is not a scanner: it has no scanner's collection (a keyboard or a "
                      "mouse?); plovant03 list shows the scanners found",
                      false},
        HidReasonCase{"CancelDuringTheTransfer",
                      [](hid_scenario::Scenario& s) {
                          // Copied before the assignment below; calling s.onProgress from inside
                          // its own replacement would recurse without end.
                          auto told = s.onProgress;
                          s.onProgress = [&s, told](int32_t kind, int32_t a, int32_t b) {
                              // The counts are stored before the cancel, so {sent} includes the
                              // report that triggered it.
                              told(kind, a, b);
                              // A threshold, not an exact count, so the cancel does not depend on
                              // the report sizes; later reports would ask for it again.
                              if (kind == FLASH_PROGRESS_BYTES && a >= 2048) s.Cancel();
                          };
                      },
                      CUR_CANCELLED, "cancelled after {sent} of {total} bytes; the HID device was closed",
                      false},
        HidReasonCase{"CancelInTheReadinessCheck",
                      [](hid_scenario::Scenario& s) {
                          s.setupWorld = [&s](hid_scenario::HidWorld& w) {
                              w.onCommand = [&s](const std::string& command) {
                                  // Cancels when the device receives this command. The expected
                                  // text has {total} in both places, so it also checks that all
                                  // bytes had been sent by then.
                                  if (command == "COMPID*.") s.Cancel();
                              };
                          };
                      },
                      CUR_CANCELLED, "cancelled after {total} of {total} bytes; the HID device was closed",
                      true}),
    [](const testing::TestParamInfo<HidReasonCase>& info) { return std::string(info.param.name); });

} // namespace
