// The command's retries and its details, against plovant03 simulate processes in real time:
// --retry flashes again a port that failed for a reason worth another try and never an
// incompatible one, the paste-back line, -q, -v, --version and the single flash's success line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_process.h"
#include "models/mocf_builder.h"

namespace {

using clitest::Attach;
using clitest::Child;
using clitest::TempDir;

// Each test starts simulate children, runs the command to its end against their links, and judges
// it by its exit status, its captured output and, for retries, what the scanners printed.
// StartScanner hands back the link path that goes after --port and keeps the child in scanners_,
// so the order of those calls gives the index that Sessions takes. Firmware writes a file that
// lists only compatible id 1, so the scenario's compatId decides whether a port fits. TearDown
// stops the children while the directory with their links still exists.
constexpr int kStartMs = 10000;
constexpr int kFlashMs = 90000;

// Keeps only lines that open with a brace, so plain messages mixed into the output are passed
// over. A malformed event line, or one without an event field, throws and so fails the test.
std::vector<nlohmann::json> Events(const std::string& out, const std::string& event) {
    std::vector<nlohmann::json> events;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '{') {
            nlohmann::json e = nlohmann::json::parse(line);
            if (e.at("event") == event) events.push_back(e);
        }
    return events;
}

class CliRetry : public testing::Test {
  protected:
    // extra is a run of JSON members without the outer braces, spliced in after the two delays:
    // "compatId": 77 gives {"rebootDelayMs": 200, "storeDelayMs": 100, "compatId": 77}.
    std::string StartScanner(const std::string& name, const std::string& extra = "") {
        const std::string scenario = dir_ / (name + ".json");
        // The stream is a temporary, closed at the end of this statement, so the scenario is fully
        // written before the child is started to read it.
        std::ofstream(scenario) << "{\"rebootDelayMs\": 200, \"storeDelayMs\": 100"
                                << (extra.empty() ? "" : ", ") << extra << "}";
        const std::string link = dir_ / ("tty" + name);
        scanners_.push_back(std::make_unique<Child>());
        EXPECT_TRUE(
            scanners_.back()->Start({"simulate", "--link", link, "--scenario", scenario}, Attach::Pipe));
        // The link is handed out only after the simulator has printed its prompt. The checks here
        // are EXPECT because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(scanners_.back()->WaitFor("Stop with Ctrl-C", kStartMs)) << scanners_.back()->Output();
        return link;
    }
    void TearDown() override {
        for (auto& s : scanners_) {
            s->Signal(SIGTERM);
            s->Wait(kStartMs);
        }
    }
    std::string Firmware() {
        sim::MocfFile file;
        file.compatIds = {1};
        file.AddFirmware(sim::kRecFirmware, "TEST-1.0", sim::PatternBytes(8192, 11));
        const std::string path = dir_ / "fw.moc";
        EXPECT_TRUE(sim::WriteBytesToFile(path, file.Build()));
        return path;
    }
    // Counts the transfers a scanner saw begin, by the "rx NEWAPP" marks in its output. The output
    // comes through a pipe, so it is pumped first to collect lines still on their way.
    size_t Sessions(size_t scanner) {
        scanners_[scanner]->Pump(200);
        const std::string& out = scanners_[scanner]->Output();
        size_t n = 0;
        for (size_t at = out.find("rx NEWAPP"); at != std::string::npos; at = out.find("rx NEWAPP", at + 1))
            ++n;
        return n;
    }
    // Declared before scanners_, so it is destroyed after them: the directory outlives the
    // children that use files in it.
    TempDir dir_;
    std::vector<std::unique_ptr<Child>> scanners_;
};

// A block never acknowledged in the first session fails the port for a reason worth another
// try: --retry 2 flashes it again and it succeeds on the second attempt; the incompatible port
// is never flashed again and is the only one the paste-back line names.
TEST_F(CliRetry, RetriesAPortThatFailedForAGoodReasonAndNeverAnIncompatibleOne) {
    // nakSessions 1 confines the fault to the first session. That is what lets a second attempt on
    // the same scanner succeed.
    const std::string flaky =
        StartScanner("Flaky", "\"faults\": {\"nakBlocks\": [2], \"nakTimes\": 50, \"nakSessions\": 1}");
    const std::string other = StartScanner("Other", "\"compatId\": 77");
    std::string out;
    const int status = clitest::RunCommand({"flash", "--interface", "usb-serial", "--yes", "--json",
                                            "--retry", "2", "--port", flaky, "--port", other, Firmware()},
                                           &out, kFlashMs);
    // The flaky port ends well, so the exit status comes from the port that still fails.
    EXPECT_EQ(status, 4) << "the incompatible port's result\n" << out;
    const auto results = Events(out, "result");
    std::vector<std::pair<std::string, int>> attempts;
    for (const auto& r : results)
        attempts.push_back({r.at("port"), r.at("attempt")});
    // The first round may finish in either order, but the retry must come last. So only the first
    // two entries are sorted on both sides: {other,1}, {flaky,1}, {flaky,2} becomes {flaky,1},
    // {other,1}, {flaky,2}, while a retry reported too early still fails the comparison.
    const std::vector<std::pair<std::string, int>> expected = {{flaky, 1}, {other, 1}, {flaky, 2}};
    std::vector<std::pair<std::string, int>> sorted = attempts;
    // The min keeps the sort inside the vector when fewer than two results came; the comparison
    // below then reports the shortage.
    std::sort(sorted.begin(), sorted.begin() + std::min<size_t>(2, sorted.size()));
    std::vector<std::pair<std::string, int>> want = expected;
    std::sort(want.begin(), want.begin() + 2);
    EXPECT_EQ(sorted, want) << out;
    for (const auto& r : results) {
        if (r.at("port") == flaky && r.at("attempt") == 1) {
            EXPECT_EQ(r.at("result"), 1) << r;
            EXPECT_EQ(r.at("retryable"), true) << r;
        }
        if (r.at("port") == flaky && r.at("attempt") == 2) {
            EXPECT_EQ(r.at("flashed"), true) << r;
        }
        if (r.at("port") == other) {
            EXPECT_EQ(r.at("retryable"), false) << r;
        }
    }
    // --retry counts the tries after the first, so 2 allows 1 + 2 = 3 attempts. The count of ports
    // is 1 because the incompatible one is left out of the round.
    EXPECT_NE(out.find("Retrying 1 port that failed for a reason worth another try (attempt 2 of 3)"),
              std::string::npos)
        << out;
    // The newline directly after the path proves that no second port is named on the line.
    EXPECT_NE(out.find("Still failed: --port " + other + "\n"), std::string::npos) << out;
    const auto summary = Events(out, "summary");
    ASSERT_EQ(summary.size(), 1u) << out;
    // A port that failed once and then succeeded is not listed: failed holds the ports whose last
    // attempt failed.
    EXPECT_EQ(summary[0].at("failed"), nlohmann::json({other}));
    EXPECT_EQ(summary[0].at("retry_command"), "--port " + other);
    EXPECT_EQ(summary[0].at("exit"), 4);
    // One session for each attempt on the flaky scanner. The other is turned down on its
    // compatible id, before any transfer begins.
    EXPECT_EQ(Sessions(0), 2u) << scanners_[0]->Output();
    EXPECT_EQ(Sessions(1), 0u) << "an incompatible file is never sent\n" << scanners_[1]->Output();
}

// Without --retry the same port fails once and the paste-back line names it.
TEST_F(CliRetry, WithoutRetryThePortFailsOnceAndIsNamedForPastingBack) {
    const std::string flaky =
        StartScanner("Flaky", "\"faults\": {\"nakBlocks\": [2], \"nakTimes\": 50, \"nakSessions\": 1}");
    const std::string ok = StartScanner("Ok");
    std::string out;
    // One port succeeds and one fails; the status must be the failure's, not that of the port
    // named last.
    EXPECT_EQ(clitest::RunCommand(
                  {"flash", "--interface", "usb-serial", "--yes", "--port", flaky, "--port", ok, Firmware()},
                  &out, kFlashMs),
              1)
        << out;
    EXPECT_NE(out.find("Still failed: --port " + flaky + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Retrying"), std::string::npos) << out;
    // The fault would have spared a second session, so the count of one, with the failing status,
    // shows that no further attempt was made.
    EXPECT_EQ(Sessions(0), 1u);
}

// The single flash's success line tells the time, the bytes, the rate, the image and the target.
TEST_F(CliRetry, TheSuccessLineTellsWhatWasWritten) {
    const std::string link = StartScanner("A", "\"productName\": \"1950g\"");
    const std::string fw = Firmware();
    std::string out;
    ASSERT_EQ(clitest::RunCommand({"flash", "--interface", "usb-serial", "--yes", "--port", link, fw}, &out,
                                  kFlashMs),
              0)
        << out;
    // Cuts out just the success line, so the parts checked below cannot be found elsewhere in the
    // output. Without a newline after it, substr stops at the end of the text.
    const size_t at =
        out.find("Result 0 (CUR_SUCCESS): the firmware is written and the scanner is back on line: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // Opened at its end, so tellg gives the file's size. The line must report the whole built
    // file, not just the 8192 bytes of pattern inside it.
    std::ifstream file(fw, std::ios::binary | std::ios::ate);
    const std::string bytes = std::to_string(static_cast<long long>(file.tellg()));
    // Time and rate differ from run to run, so only their units are matched; the byte count, image
    // and target are exact.
    for (const std::string& part : {std::string(" s, "), bytes + " bytes at ", std::string("/s, "),
                                    std::string("image 0 into the device (1950g)")})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

// -q: the result lines only (the success line still tells the bytes); -v: the log's level 3 on
// standard error, never on standard output, where the event stream is.
TEST_F(CliRetry, QuietShowsOnlyTheResultAndVerboseTheLog) {
    const std::string link = StartScanner("A");
    const std::string fw = Firmware();
    // The last "sh" becomes $0, which leaves the whole command in "$@". exec replaces the shell
    // with it, so the status RunCommand returns is the command's own, and the redirection leaves
    // one stream to capture.
    const std::vector<std::string> stdoutOnly = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
    const std::vector<std::string> stderrOnly = {"/bin/sh", "-c", "exec \"$@\" >/dev/null", "sh"};
    std::ifstream file(fw, std::ios::binary | std::ios::ate);
    const std::string bytes = std::to_string(static_cast<long long>(file.tellg()));
    std::string out;
    ASSERT_EQ(clitest::RunCommand({"flash", "-q", "--interface", "usb-serial", "--yes", "--port", link, fw},
                                  &out, kFlashMs, stdoutOnly),
              0)
        << out;
    EXPECT_EQ(out.rfind("Result 0 (CUR_SUCCESS)", 0), 0u) << "the result line only\n" << out;
    // The first newline must also be the last character. For empty output both sides would be
    // npos, so it is the check before this one that catches that case.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line\n" << out;
    EXPECT_NE(out.find(" " + bytes + " bytes at "), std::string::npos) << out;

    // Run twice with the same arguments, because each run captures one stream and discards the
    // other. The scanner stays up between runs and takes the same file again.
    const std::vector<std::string> verbose = {"flash",  "-v", "--json", "--interface", "usb-serial", "--yes",
                                              "--port", link, fw};
    ASSERT_EQ(clitest::RunCommand(verbose, &out, kFlashMs, stdoutOnly), 0) << out;
    std::istringstream in(out);
    std::string line;
    // A blank line fails too: indexing an empty string at 0 yields the null character, not a
    // brace.
    while (std::getline(in, line))
        EXPECT_EQ(line[0], '{') << "only events on standard output: " << line;
    ASSERT_EQ(clitest::RunCommand(verbose, &out, kFlashMs, stderrOnly), 0) << out;
    EXPECT_NE(out.find("Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 2."), std::string::npos)
        << "the log on standard error\n"
        << out;
    // --log - with --json: the log goes to standard error too.
    ASSERT_EQ(clitest::RunCommand(
                  {"flash", "--json", "--log", "-", "--interface", "usb-serial", "--yes", "--port", link, fw},
                  &out, kFlashMs, stdoutOnly),
              0)
        << out;
    std::istringstream json(out);
    while (std::getline(json, line))
        EXPECT_EQ(line[0], '{') << "only events on standard output: " << line;
}

// The version text is joined to its neighbours as a string literal at compile time. The library's
// own version is left open, so only the text up to it is compared.
TEST(CliVersion, NamesTheProgramItsVersionAndTheLibrarys) {
    std::string out;
    ASSERT_EQ(clitest::RunCommand({"--version"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("plovant03 " PLOVANT03_VERSION_TEXT " (library ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

} // namespace
