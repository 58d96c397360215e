// plovant03 flash with several ports, identify, and the command's signals, against plovant03
// simulate processes on pseudo-terminals, in real time: the summary, the exit status and each
// scanner's bytes; the reason of each failure; Ctrl-C, SIGTERM, SIGHUP and a signal sent to the
// whole process group; refusals before any port is opened; a log that could not be written.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "cli_process.h"
#include "models/mocf_builder.h"

namespace {

using clitest::Attach;
using clitest::Child;
using clitest::CommandPath;
using clitest::TempDir;

constexpr int kStartMs = 10000;
// Has to cover the largest transfer here, 128 KiB at 11520 bytes a second or about 11.4 s, with
// identification, retries and reboot on top.
constexpr int kFlashMs = 90000;

// Zero padding keeps each byte at two digits, so the 40 characters can be compared with the SHA-1
// the scanner prints.
std::string Hex(const std::array<uint8_t, 20>& digest) {
    std::string s;
    for (uint8_t b : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += hex;
    }
    return s;
}

// The JSON objects among the output's lines: every event of the stream (identify: its one object).
std::vector<nlohmann::json> AllJsonLines(const std::string& out) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '{') objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// The result events of a flash's event stream, one per device; the stream ends with its summary.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
    const std::vector<nlohmann::json> all = AllJsonLines(out);
    if (all.empty() || !all.front().contains("event")) return all;
    EXPECT_EQ(all.back().at("event"), "summary") << out;
    std::vector<nlohmann::json> results;
    for (const auto& o : all)
        if (o.at("event") == "result") results.push_back(o);
    return results;
}

// Returns a pointer into the given vector, valid as long as that vector is neither changed nor
// destroyed, or null when no object names the port. An object without a "port" member throws.
const nlohmann::json* ForPort(const std::vector<nlohmann::json>& objects, const std::string& port) {
    for (const auto& o : objects)
        if (o.at("port") == port) return &o;
    return nullptr;
}

// Counts without overlap, since the search goes on after each match: "aa" is found twice in
// "aaaa". The searched text must not be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class CliFleet : public testing::Test {
  protected:
    // A simulated scanner behind dir/ttyNAME; extra JSON members of its scenario may be added.
    // link: where its port is (default dir/ttyNAME).
    std::string StartScanner(const std::string& name, const std::string& extra = "", std::string link = "") {
        // The device comes back at the 9600 8N1 that FlashArgs gives the host.
        const std::string scenario = dir_ / (name + ".json");
        std::ofstream(scenario) << "{\"rebootDelayMs\": 200, \"storeDelayMs\": 100, \"baudAfterReboot\": 9600"
                                << (extra.empty() ? "" : ", ") << extra << "}";
        if (link.empty()) link = dir_ / ("tty" + name);
        scanners_.push_back(std::make_unique<Child>());
        EXPECT_TRUE(
            scanners_.back()->Start({"simulate", "--link", link, "--scenario", scenario}, Attach::Pipe));
        EXPECT_TRUE(scanners_.back()->WaitFor("Stop with Ctrl-C", kStartMs)) << scanners_.back()->Output();
        links_.push_back(link);
        return link;
    }
    // Stops scanner i and returns all it printed.
    std::string StopScanner(size_t i) {
        scanners_[i]->Signal(SIGINT);
        EXPECT_EQ(scanners_[i]->Wait(kStartMs), 0) << scanners_[i]->Output();
        return scanners_[i]->Output();
    }
    void TearDown() override {
        for (auto& s : scanners_) {
            s->Signal(SIGTERM);
            s->Wait(kStartMs);
        }
    }
    std::string Firmware(size_t imageBytes, std::vector<uint32_t> ids = {1, 100},
                         const std::string& name = "firmware.moc") {
        sim::MocfFile file;
        file.compatIds = ids;
        file.AddFirmware(sim::kRecFirmware, "TEST-1.0", sim::PatternBytes(imageBytes, 11));
        bytes_ = file.Build();
        const std::string path = dir_ / name;
        EXPECT_TRUE(sim::WriteBytesToFile(path, bytes_));
        return path;
    }
    std::vector<std::string> FlashArgs(const std::string& firmware) {
        std::vector<std::string> args = {"flash", "--interface", "usb-serial", "--baud", "9600", "--yes"};
        for (const auto& l : links_) {
            args.push_back("--port");
            args.push_back(l);
        }
        args.push_back(firmware);
        return args;
    }
    // The scanner saw the flash's port set back to the host's 9600 baud and let go, and stored nothing.
    void ExpectRestoredAndEmpty(size_t i) {
        EXPECT_TRUE(scanners_[i]->WaitFor("port closed, left at 9600 baud, 8N1", kStartMs))
            << scanners_[i]->Output();
        const std::string seen = StopScanner(i);
        EXPECT_NE(seen.find("images stored: 0"), std::string::npos) << seen;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<Child>> scanners_;
    std::vector<std::string> links_;
    sim::Bytes bytes_;
};

TEST_F(CliFleet, ThreePortsOneIncompatibleOneFailingMidTransfer) {
    const std::string ok = StartScanner("Ok");
    const std::string other = StartScanner("Other", "\"compatId\": 77");
    const std::string failing = StartScanner("Failing", "\"faults\": {\"nakBlocks\": [5], \"nakTimes\": 50}");
    auto args = FlashArgs(Firmware(16 * 1024));
    args.push_back("--json");
    Child flash;
    ASSERT_TRUE(flash.Start(args, Attach::Pipe));
    EXPECT_EQ(flash.Wait(kFlashMs), 1) << "results 0, 4 and 1: not all alike\n" << flash.Output();
    const std::string& out = flash.Output();

    // The summary: one row per port with its result.
    const size_t table = out.find("PORT ");
    ASSERT_NE(table, std::string::npos) << out;
    const std::string whole = std::to_string(bytes_.size()) + " of " + std::to_string(bytes_.size()) + " B";
    const std::string partial = "4096 of " + std::to_string(bytes_.size()) + " B";
    const std::vector<std::vector<std::string>> rows = {
        {ok, "1950g (id 1)", whole, "0 CUR_SUCCESS"},
        {other, "1950g (id 77)", " - ", "4 CUR_NOT_SUPPORTED"},
        {failing, "1950g (id 1)", partial, "1 CUR_FAILURE"}};
    for (const auto& row : rows) {
        const size_t at = out.find("\n" + row[0] + " ", table);
        ASSERT_NE(at, std::string::npos) << row[0] << "\n" << out;
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        size_t column = 0;
        for (size_t i = 1; i < row.size(); ++i) {
            column = line.find(row[i], column);
            EXPECT_NE(column, std::string::npos) << row[i] << " in " << line;
        }
    }
    // A reason for each failure, from the library's log.
    EXPECT_NE(out.find(other + ": the scanner's compatible id is 77; the file lists 1, 100"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(failing + ": no acknowledgement of block 5 after the retries"), std::string::npos)
        << out;

    const auto objects = JsonLines(out);
    ASSERT_EQ(objects.size(), 3u) << out;
    const auto* okJson = ForPort(objects, ok);
    const auto* otherJson = ForPort(objects, other);
    const auto* failingJson = ForPort(objects, failing);
    ASSERT_TRUE(okJson && otherJson && failingJson) << out;
    EXPECT_EQ(okJson->at("result"), 0);
    EXPECT_EQ(okJson->at("bytesSent"), bytes_.size());
    EXPECT_EQ(okJson->at("product"), "1950g");
    EXPECT_EQ(okJson->at("reason"), "");
    EXPECT_EQ(otherJson->at("result"), 4);
    EXPECT_EQ(otherJson->at("compatId"), 77);
    EXPECT_EQ(otherJson->at("bytesSent"), 0);
    EXPECT_EQ(failingJson->at("result"), 1);
    EXPECT_EQ(failingJson->at("bytesSent"), 4 * 1024) << "four blocks acknowledged before block 5";
    EXPECT_EQ(failingJson->at("bytesTotal"), bytes_.size());

    // Each scanner's bytes: the whole image in one, none in the two others.
    const std::string okSeen = StopScanner(0);
    EXPECT_NE(okSeen.find("stored " + std::to_string(bytes_.size()) + " bytes, SHA-1 " +
                          Hex(sim::Sha1Digest(bytes_))),
              std::string::npos)
        << okSeen;
    const std::string otherSeen = StopScanner(1);
    EXPECT_NE(otherSeen.find("images stored: 0"), std::string::npos) << otherSeen;
    EXPECT_EQ(otherSeen.find("rx NEWAPP"), std::string::npos) << otherSeen;
    const std::string failingSeen = StopScanner(2);
    EXPECT_NE(failingSeen.find("images stored: 0"), std::string::npos) << failingSeen;
}

TEST_F(CliFleet, CtrlCDuringAFleetFlashCancelsEveryFlashCleanly) {
    for (const char* name : {"A", "B", "C"})
        StartScanner(name, "\"lineBaud\": 115200"); // about 11 KiB/s: the transfers take seconds
    Child flash;
    // 98304 bytes at 11520 a second take about 8.5 s, so the slowest port can reach 10% before the
    // fastest is done.
    ASSERT_TRUE(flash.Start(FlashArgs(Firmware(96 * 1024)), Attach::Pipe));
    // Waits for each port in turn, so that no flash is still identifying its scanner when the
    // signal comes.
    for (const auto& l : links_)
        ASSERT_TRUE(flash.WaitFor(l + ": progress:  10%", kFlashMs)) << flash.Output();
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(kFlashMs), 2) << flash.Output();
    const std::string& out = flash.Output();
    // One signal gives one message for the whole command, however many ports are being flashed;
    // the line for each port is checked below.
    EXPECT_EQ(Count(out, "plovant03: cancelling"), 1u) << out;
    EXPECT_EQ(out.find("progress: 100%"), std::string::npos) << out;
    for (const auto& l : links_)
        EXPECT_NE(out.find("\n" + l + ": cancelled after "), std::string::npos) << out;
    for (size_t i = 0; i < scanners_.size(); ++i)
        ExpectRestoredAndEmpty(i);
}

// A device that had failed before the Ctrl-C keeps its result and its reason; the others are
// cancelled; the exit status follows the mix of results, not the cancel.
TEST_F(CliFleet, ADeviceThatFailedBeforeTheCtrlCKeepsItsOwnResult) {
    const std::string failing =
        StartScanner("Failing", "\"faults\": {\"nakBlocks\": [1], \"nakTimes\": 100}");
    const std::string a = StartScanner("A", "\"lineBaud\": 115200");
    const std::string b = StartScanner("B", "\"lineBaud\": 115200");
    auto args = FlashArgs(Firmware(96 * 1024));
    args.push_back("--json");
    Child flash;
    ASSERT_TRUE(flash.Start(args, Attach::Pipe));
    ASSERT_TRUE(flash.WaitFor(failing + ": failed: result 1", kFlashMs)) << flash.Output();
    for (const auto& l : {a, b})
        ASSERT_TRUE(flash.WaitFor(l + ": progress:  10%", kFlashMs)) << flash.Output();
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(kFlashMs), 1) << "results 1, 2 and 2: not alike\n" << flash.Output();
    const std::string& out = flash.Output();
    EXPECT_NE(out.find("\n" + failing + ": no acknowledgement of block 1 after the retries"),
              std::string::npos)
        << out;
    const auto objects = JsonLines(out);
    ASSERT_EQ(objects.size(), 3u) << out;
    const auto* failingJson = ForPort(objects, failing);
    ASSERT_TRUE(failingJson) << out;
    EXPECT_EQ(failingJson->at("result"), 1) << out;
    EXPECT_NE(failingJson->at("reason").get<std::string>().find("no acknowledgement of block 1"),
              std::string::npos)
        << out;
    for (const auto& l : {a, b}) {
        const auto* j = ForPort(objects, l);
        ASSERT_TRUE(j) << out;
        EXPECT_EQ(j->at("result"), 2) << l << "\n" << out;
    }
    for (size_t i = 1; i < scanners_.size(); ++i)
        ExpectRestoredAndEmpty(i);
}

// Two ports with one base name in different directories: each device writes a log of its own
// and is flashed; each row shows its own device.
TEST_F(CliFleet, PortsWithOneBaseNameWriteLogsOfTheirOwn) {
    ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "b").c_str(), 0700), 0);
    const std::string first = StartScanner("First", "\"productName\": \"1950g\"", dir_ / "a/ttyScanner");
    const std::string second = StartScanner("Second", "\"productName\": \"1902g\"", dir_ / "b/ttyScanner");
    auto args = FlashArgs(Firmware(8192));
    const std::string log = dir_ / "flash.log";
    args.insert(args.end(), {"--log", log, "--json"});
    Child flash;
    ASSERT_TRUE(flash.Start(args, Attach::Pipe));
    EXPECT_EQ(flash.Wait(kFlashMs), 0) << flash.Output();
    const std::string& out = flash.Output();
    const auto objects = JsonLines(out);
    ASSERT_EQ(objects.size(), 2u) << out;
    std::vector<std::string> logs;
    for (const auto& [port, product] : {std::pair{first, "1950g"}, std::pair{second, "1902g"}}) {
        const auto* j = ForPort(objects, port);
        ASSERT_TRUE(j) << out;
        EXPECT_EQ(j->at("result"), 0) << port << "\n" << out;
        EXPECT_EQ(j->at("product"), product) << port << "\n" << out;
        ASSERT_TRUE(j->at("log").is_string()) << out;
        logs.push_back(j->at("log").get<std::string>());
        std::ifstream in(logs.back());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(product), std::string::npos)
            << logs.back() << " is not " << port << "'s log";
    }
    EXPECT_NE(logs[0], logs[1]) << out;
}

enum class Sender {
    Direct,      // the signal to the command
    AndItsGroup, // to the command, then 100 ms later to its process group, as timeout(1) may
    Timeout      // timeout(1) itself
};

struct SignalCase {
    const char* name;
    // Sent by the test for Direct and AndItsGroup. For Timeout it is not read, because the -s INT
    // argument decides there.
    int signo;
    Sender sender;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class CliSignal : public CliFleet, public testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignal, OneDeliveryIsOneCancelAndThePortIsRestored) {
    const SignalCase& c = GetParam();
    StartScanner("0", "\"lineBaud\": 115200");
    auto args = FlashArgs(Firmware(128 * 1024));
    Child flash;
    if (c.sender == Sender::Timeout) {
        // --preserve-status makes timeout return the command's status instead of its own 124. The
        // 4 s run out in mid-transfer, as 131072 bytes take about 11.4 s. CommandPath() has to
        // stand directly before "flash", where timeout expects the program.
        args.insert(args.begin(), {"timeout", "--preserve-status", "-s", "INT", "4", CommandPath()});
        ASSERT_TRUE(flash.StartProgram(args, Attach::Pipe));
        // The moment of the signal is up to timeout here, so the test waits for its effect instead
        // of for a progress line.
        ASSERT_TRUE(flash.WaitFor("plovant03: cancelling", kFlashMs)) << flash.Output();
    } else {
        ASSERT_TRUE(flash.Start(args, Attach::Pipe));
        ASSERT_TRUE(flash.WaitFor("progress:  10%", kFlashMs)) << flash.Output();
        flash.Signal(c.signo);
        if (c.sender == Sender::AndItsGroup) {
            // The command leads its own process group (it was started in a session of its own).
            usleep(100 * 1000);
            // A negative process id makes kill address the whole group. The second copy comes 100
            // ms after the first and must count as the same request, not as a second Ctrl-C that
            // quits at once.
            kill(-flash.Pid(), c.signo);
        }
    }
    EXPECT_EQ(flash.Wait(kFlashMs), 2) << flash.Output();
    const std::string& out = flash.Output();
    EXPECT_EQ(Count(out, "plovant03: cancelling"), 1u) << out;
    EXPECT_EQ(out.find("interrupted again"), std::string::npos) << out;
    EXPECT_NE(out.find("Result 2 (CUR_CANCELLED)"), std::string::npos) << out;
    ExpectRestoredAndEmpty(0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliSignal,
    testing::Values(SignalCase{"Term", SIGTERM, Sender::Direct}, SignalCase{"Hangup", SIGHUP, Sender::Direct},
                    SignalCase{"IntToTheCommandAndItsGroup", SIGINT, Sender::AndItsGroup},
                    SignalCase{"IntFromTimeout", SIGINT, Sender::Timeout}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST_F(CliFleet, CtrlCBeforeTheNoticeIsAnsweredSendsNothingEvenWithYes) {
    // Slow replies: the identification takes seconds, and the Ctrl-C comes during it, before
    // --yes has answered the notice.
    StartScanner("0", "\"replyDelayMs\": 1500");
    Child flash;
    ASSERT_TRUE(flash.Start(FlashArgs(Firmware(8192)), Attach::Pipe));
    ASSERT_TRUE(flash.WaitFor("Flashing ", kFlashMs)) << flash.Output();
    usleep(300 * 1000);
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(kFlashMs), 2) << flash.Output();
    const std::string& out = flash.Output();
    EXPECT_NE(out.find("Result 2 (CUR_CANCELLED): cancelled before the transfer; the port was set back"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Answered OK"), std::string::npos) << out;
    ExpectRestoredAndEmpty(0);
    EXPECT_EQ(scanners_[0]->Output().find("rx NEWAPP"), std::string::npos) << scanners_[0]->Output();
}

struct FileCase {
    const char* name;
    // Gets the bytes of a valid file and returns what is to be written in their place, so a row
    // can damage a real file or ignore it.
    std::function<sim::Bytes(const sim::Bytes& good)> make;
    const char* reason;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class CliFileRefusal : public CliFleet, public testing::WithParamInterface<FileCase> {};

TEST_P(CliFileRefusal, ComesBeforeAnyPortIsOpenedWithTheParsersReason) {
    const FileCase& c = GetParam();
    // A working scanner is there although it must not be contacted; without it, the missing "port
    // opened by" below would prove nothing.
    StartScanner("0");
    const std::string good = Firmware(8192);
    // Overwrites the valid file at the same path. bytes_ keeps the valid content.
    ASSERT_TRUE(sim::WriteBytesToFile(good, c.make(bytes_)));
    auto args = FlashArgs(good);
    args.push_back("--json");
    Child flash;
    ASSERT_TRUE(flash.Start(args, Attach::Pipe));
    EXPECT_EQ(flash.Wait(kFlashMs), 3) << flash.Output();
    EXPECT_NE(flash.Output().find("is refused before any port is opened: " + std::string(c.reason)),
              std::string::npos)
        << flash.Output();
    const auto objects = JsonLines(flash.Output());
    // The port was named on the command line, so it gets its object even though it was never
    // opened.
    ASSERT_EQ(objects.size(), 1u) << flash.Output();
    EXPECT_EQ(objects[0].at("result"), 3);
    EXPECT_NE(objects[0].at("reason").get<std::string>().find(c.reason), std::string::npos);
    // StopScanner and not ExpectRestoredAndEmpty, which would wait for a closing line that cannot
    // come when the port was never opened.
    const std::string seen = StopScanner(0);
    EXPECT_EQ(seen.find("port opened by"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFileRefusal,
    testing::Values(FileCase{"NotFirmware",
                             [](const sim::Bytes&) {
                                 const std::string text = "#!/bin/sh\necho this is no firmware\n";
                                 return sim::Bytes(text.begin(), text.end());
                             },
                             "the file does not begin with \"MOCF\""},
                    FileCase{"Truncated",
                             [](const sim::Bytes& good) {
                                 // The first half still begins with the right four letters, so it
                                 // passes that check and fails on its length.
                                 return sim::Bytes(good.begin(), good.begin() + good.size() / 2);
                             },
                             "the file is truncated: its container holds"}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(CliFleet, ALogThatCouldNotBeWrittenWholeIsReportedAtTheEnd) {
    StartScanner("0");
    auto args = FlashArgs(Firmware(8192));
    const std::string log = dir_ / "flash.log";
    args.insert(args.end(), {"--log", log, "--log-level", "3", "--json"});
    // A file size limit of 2 blocks stands for a full disk.
    args.insert(args.begin(), {"sh", "-c", "ulimit -f 2 && exec \"$0\" \"$@\"", CommandPath()});
    Child flash;
    // The shell sets the limit and then becomes the command through exec: CommandPath() lands in
    // $0 and the flash arguments in "$@", so the status below is the command's own. The firmware
    // file was written by the test process, which the limit does not touch.
    ASSERT_TRUE(flash.StartProgram(args, Attach::Pipe));
    // The flash itself went well, so a log cut short changes neither the exit status nor the
    // result; it shows in the message and in logComplete.
    EXPECT_EQ(flash.Wait(kFlashMs), 0) << flash.Output();
    const std::string& out = flash.Output();
    EXPECT_NE(out.find("plovant03: the log " + log + " could not be written whole"), std::string::npos)
        << out;
    const auto objects = JsonLines(out);
    ASSERT_EQ(objects.size(), 1u) << out;
    EXPECT_EQ(objects[0].at("logComplete"), false);
    EXPECT_EQ(objects[0].at("result"), 0);
}

struct IdentifyCase {
    const char* name;
    // Members to add to the scanner's scenario, without the outer braces; StartScanner puts them
    // after its own.
    const char* scenario;
    std::vector<uint32_t> fileIds; // empty: no file
    int status;
    // Gets the one JSON object that the command printed for the port.
    std::function<void(const nlohmann::json&)> check;
};

void PrintTo(const IdentifyCase& c, std::ostream* os) {
    *os << c.name;
}

class CliIdentify : public CliFleet, public testing::WithParamInterface<IdentifyCase> {};

TEST_P(CliIdentify, TellsWhatIsOnThePortAndSendsNoImage) {
    const IdentifyCase& c = GetParam();
    const std::string link = StartScanner("0", c.scenario);
    std::vector<std::string> args = {"identify", "--port", link, "--baud", "9600", "--json"};
    if (!c.fileIds.empty()) args.push_back(Firmware(8192, c.fileIds));
    Child identify;
    ASSERT_TRUE(identify.Start(args, Attach::Pipe));
    EXPECT_EQ(identify.Wait(kFlashMs), c.status) << identify.Output();
    // The stream: start, the port's plan with its identity, the summary with the exit status.
    const auto objects = AllJsonLines(identify.Output());
    ASSERT_EQ(objects.size(), 3u) << identify.Output();
    EXPECT_EQ(objects[0].at("event"), "start");
    EXPECT_EQ(objects[1].at("event"), "plan");
    EXPECT_EQ(objects[2].at("event"), "summary");
    EXPECT_EQ(objects[2].at("exit"), c.status);
    EXPECT_EQ(objects[1].at("fits"), c.status == 0) << objects[1];
    EXPECT_EQ(objects[1].at("answered"), true);
    c.check(objects[1]);
    ExpectRestoredAndEmpty(0);
    EXPECT_EQ(scanners_[0]->Output().find("rx NEWAPP"), std::string::npos) << scanners_[0]->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliIdentify,
    testing::Values(
        IdentifyCase{"CordedScannerAndAFileThatFits",
                     "\"productName\": \"1950g\", \"compatId\": 1",
                     {1, 100},
                     0,
                     [](const nlohmann::json& j) {
                         EXPECT_EQ(j.at("product"), "1950g");
                         EXPECT_EQ(j.at("flashType"), 3);
                         EXPECT_EQ(j.at("cordlessBase"), false);
                         EXPECT_EQ(j.at("compatId"), 1);
                         EXPECT_TRUE(j.at("scannerCompatId").is_null());
                         EXPECT_EQ(j.at("file").at("fits"), true);
                         EXPECT_EQ(j.at("file").at("selectedImage"), 0);
                         EXPECT_EQ(j.at("file").at("selectedFor"), "device");
                     }},
        IdentifyCase{
            "BaseWithOneLinkedScanner",
            "\"kind\": \"base\", \"compatId\": 5, \"linked\": [{\"compatId\": 2, \"productName\": \"RS-7\"}]",
            {2},
            0,
            [](const nlohmann::json& j) {
                EXPECT_EQ(j.at("cordlessBase"), true);
                EXPECT_EQ(j.at("linkedScanners"), 1);
                EXPECT_EQ(j.at("compatId"), 5);
                EXPECT_EQ(j.at("scannerCompatId"), 2);
                EXPECT_EQ(j.at("file").at("selectedFor"), "linkedScanner");
            }},
        // The file lists the base's id and its scanner's: the flash writes the scanner.
        IdentifyCase{
            "BaseAndItsScannerBothListed",
            "\"kind\": \"base\", \"compatId\": 5, \"linked\": [{\"compatId\": 2, \"productName\": \"RS-7\"}]",
            {5, 2},
            0,
            [](const nlohmann::json& j) {
                EXPECT_EQ(j.at("file").at("fits"), true);
                EXPECT_EQ(j.at("file").at("selectedImage"), 0);
                EXPECT_EQ(j.at("file").at("selectedFor"), "linkedScanner");
            }},
        IdentifyCase{"AFileThatDoesNotFit",
                     "\"compatId\": 1",
                     {77},
                     4,
                     [](const nlohmann::json& j) {
                         EXPECT_EQ(j.at("compatId"), 1);
                         EXPECT_EQ(j.at("file").at("fits"), false);
                         EXPECT_EQ(j.at("file").at("result"), 4);
                         EXPECT_TRUE(j.at("file").at("selectedImage").is_null());
                     }}),
    [](const testing::TestParamInfo<IdentifyCase>& info) { return std::string(info.param.name); });

TEST_F(CliFleet, IdentifyInWordsNamesTheDeviceKind) {
    const std::string link = StartScanner("0", "\"kind\": \"base\", \"linked\": [{\"compatId\": 2}]");
    Child identify;
    ASSERT_TRUE(identify.Start({"identify", "--port", link}, Attach::Pipe));
    EXPECT_EQ(identify.Wait(kFlashMs), 0) << identify.Output();
    // The line break inside the expected text ties the check to the end of the line, so a plural
    // "scanners" for one linked device would fail.
    EXPECT_NE(identify.Output().find("Device:          cordless base with 1 linked scanner\n"),
              std::string::npos)
        << identify.Output();
    EXPECT_NE(identify.Output().find("Linked scanner:  compatible id 2\n"), std::string::npos)
        << identify.Output();
}

} // namespace
