// The one-line reason the command gives for a failed flash, read from the log the library
// really writes: whole serial flashes on the sim platform (its virtual clock lets the 300 s
// reboot wait pass at once), each with a fault, and the command's log reader on their logs.
#include <gtest/gtest.h>

#include <functional>

#include "flash_report.h"
#include "support/serial_scenario.h"

namespace {

using serial_scenario::Scenario;

// One row of the table: setup bends the scenario before it starts, result is what the flash must
// return, and reason is the whole line the command must then give.
struct ReasonCase {
    const char* name;
    std::function<void(Scenario&)> setup;
    // Used twice: written into the firmware file as its compatible ids, and handed to
    // FailureReason, which lists them when the scanner's own id is not among them.
    std::vector<uint32_t> fileIds;
    int32_t result;
    const char* reason; // {size}: the file's size
};

// gtest finds this by argument-dependent lookup and uses it to show a parameter; without it a
// failing case would be printed as raw bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class CliReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(CliReason, NamesWhatWentWrongFromTheLibrarysLog) {
    const ReasonCase& c = GetParam();
    Scenario s;
    // Set ahead of setup, so that a row can still override it; both come before Start, which gets
    // the finished configuration.
    s.config.storeDelayMs = 100;
    c.setup(s);
    s.Start();
    sim::MocfFile file;
    file.compatIds = c.fileIds;
    file.AddFirmware(sim::kRecFirmware, "R 1.0", sim::PatternBytes(6000, 3));
    const sim::Bytes bytes = file.Build();
    const int32_t result = s.Flash(bytes);
    // Fatal, because a reason for another result than the expected one would only add a misleading
    // second failure.
    ASSERT_EQ(result, c.result) << s.Log();
    // What the progress callback last told, as the command sees it.
    uint32_t sent = 0, total = 0;
    // Each byte report overwrites the one before, so the last one counts; a flash that reports no
    // bytes leaves both at 0.
    for (const auto& p : s.progress)
        if (p.kind == FLASH_PROGRESS_BYTES) {
            sent = static_cast<uint32_t>(p.a);
            total = static_cast<uint32_t>(p.b);
        }
    DestroyFlashTool(s.tool); // the log is closed and whole
    s.tool = nullptr;
    const cli::LogFacts facts = cli::ReadLogFacts(s.logPath);
    std::string expected = c.reason;
    // The size is known only once the file is built, as the 6000 pattern bytes are not all of it;
    // 6 is the length of the placeholder.
    if (const size_t at = expected.find("{size}"); at != std::string::npos)
        expected.replace(at, 6, std::to_string(bytes.size()));
    EXPECT_EQ(cli::FailureReason(result, facts, c.fileIds, sent, total), expected) << s.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliReason,
    testing::Values(
        ReasonCase{
            "PortCannotBeOpened",
            [](Scenario& s) {
                s.options.failOpen = true;
                s.options.errorCode = 5;
            },
            {1},
            CUR_FAILURE,
            "the port cannot be opened: permission denied (error 5; the dialout or plugdev group usually "
            "grants it)"},
        ReasonCase{"NoAnswerAtAll",
                   [](Scenario& s) {
                       // All three queries go unanswered, yet the reason names only P_INFO and
                       // RPTSCN; the next row silences COMPID? alone to get its own reason.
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
                       // A hundred refusals must outlast the retries, or the block would get
                       // through in the end; 2048 bytes are acknowledged by then.
                       s.config.faults.nakBlocks = {3};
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
                       s.config.flashType = 5;
                       s.config.faults.storage = sim::StorageReply::Nak;
                   },
                   {1},
                   CUR_FAILURE,
                   "the scanner refused the image after storing it"}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

} // namespace
