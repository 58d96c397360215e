// plovant03 flash against plovant03 simulate over a pseudo-terminal, both run as processes, in
// real time: the notice answered by --yes and through a terminal, Ctrl-C during the transfer,
// the progress output on a terminal and off one, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli_process.h"
#include "models/mocf_builder.h"

namespace {

using clitest::Attach;
using clitest::Child;
using clitest::RunCommand;
using clitest::TempDir;

// An upper limit for waits, not a fixed delay. It covers the scanner's start, its exit after a
// signal and its report of a closed port.
constexpr int kStartMs = 10000;
constexpr int kFlashMs = 60000;

// Gives two lowercase digits per byte, zero padded, so 0x0a becomes "0a" and 20 bytes become 40
// characters. The result is searched for in the scanner's output, so case and padding have to
// match what it prints.
std::string Hex(const std::array<uint8_t, 20>& digest) {
    std::string s;
    for (uint8_t b : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += hex;
    }
    return s;
}

// Each test has its own directory, link and scanner process. StartScanner comes before the command
// is run, and Firmware before bytes_ is read. Members are destroyed from bytes_ back to dir_, so
// the directory outlives the scanner that uses it.
class CliFlash : public testing::Test {
  protected:
    // A scanner with short reboot and store times; extra JSON members may be added.
    void StartScanner(const std::string& extra = "", const std::string& interfaceName = "usb-serial") {
        // The device comes back at the 9600 8N1 that FlashArgs gives the host.
        std::ofstream(dir_ / "scenario.json")
            << "{\"rebootDelayMs\": 200, \"storeDelayMs\": 100, \"baudAfterReboot\": 9600"
            << (extra.empty() ? "" : ", ") << extra << "}";
        // The temporary ofstream is destroyed at the end of its statement, so the scenario is
        // flushed and closed before the scanner process can read it.
        ASSERT_TRUE(scanner_.Start({"simulate", "--link", Link(), "--interface", interfaceName, "--scenario",
                                    dir_ / "scenario.json"},
                                   Attach::Pipe));
        // The command must not look for the link before the scanner is up, so the helper waits for
        // its start-up text. A failed ASSERT ends this helper, not the test that called it.
        ASSERT_TRUE(scanner_.WaitFor("Stop with Ctrl-C", kStartMs)) << scanner_.Output();
    }
    // Stops the scanner and returns all it printed.
    std::string StopScanner() {
        // SIGINT is the scanner's regular stop, hence status 0. The output is taken after Wait, so
        // it includes what the scanner prints while it ends, such as the count of stored images.
        scanner_.Signal(SIGINT);
        EXPECT_EQ(scanner_.Wait(kStartMs), 0) << scanner_.Output();
        return scanner_.Output();
    }
    // Runs after a failed assertion too, and ends a scanner that is still running. A test may have
    // stopped it already, so the signal and the wait can also reach a process that has ended; the
    // status is not checked.
    void TearDown() override {
        scanner_.Signal(SIGTERM);
        scanner_.Wait(kStartMs);
    }

    std::string Link() const { return dir_ / "ttyScanner0"; }
    // A small firmware file for compatible id 1 (the scanner's by default).
    std::string Firmware(size_t imageBytes = 8192, std::vector<uint32_t> ids = {1, 100}) {
        sim::MocfFile file;
        file.compatIds = ids;
        file.AddFirmware(sim::kRecFirmware, "TEST-1.0", sim::PatternBytes(imageBytes, 11));
        // Kept in the fixture because the tests compare progress totals, stored size and SHA-1
        // with the whole file, not with the imageBytes of its payload.
        bytes_ = file.Build();
        const std::string path = dir_ / "firmware.moc";
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns one.
        EXPECT_TRUE(sim::WriteBytesToFile(path, bytes_));
        return path;
    }
    std::vector<std::string> FlashArgs(const std::string& firmware) {
        // The prompt test needs these arguments without --yes, so tests that want it append it
        // after the firmware path. The rate has to stay equal to baudAfterReboot in the scenario.
        return {"flash", "--port", Link(), "--interface", "usb-serial", "--baud", "9600", firmware};
    }

    TempDir dir_;
    Child scanner_;
    sim::Bytes bytes_;
};

TEST_F(CliFlash, WithYesOffATerminalPrintsProgressLinesAndTheScannerHoldsTheImage) {
    StartScanner();
    auto args = FlashArgs(Firmware());
    args.push_back("--yes");
    std::string out;
    EXPECT_EQ(RunCommand(args, &out, kFlashMs), 0) << out;
    EXPECT_NE(out.find("Answered OK (--yes)."), std::string::npos) << out;
    // The total is the size of the file, so the last progress line shows the same number twice.
    // The percentage is three columns wide: one space stands before 100%, two before the 10% that
    // the cancel tests wait for.
    EXPECT_NE(
        out.find("progress: 100%  " + std::to_string(bytes_.size()) + " of " + std::to_string(bytes_.size())),
        std::string::npos)
        << out;
    // The bar goes back to the start of its line with a carriage return, which the terminal test
    // looks for as "\r[".
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no bar off a terminal";
    EXPECT_NE(out.rfind("Result 0 (CUR_SUCCESS): "), std::string::npos) << out;

    const std::string seen = StopScanner();
    // The size and digest are the scanner's own, so they show what arrived independently of what
    // the command reports.
    EXPECT_NE(seen.find("stored " + std::to_string(bytes_.size()) + " bytes, SHA-1 " +
                        Hex(sim::Sha1Digest(bytes_))),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("online again after reboot 1"), std::string::npos) << seen;
    EXPECT_NE(seen.find("images stored: 1"), std::string::npos) << seen;
}

// Off a terminal each phase is a plain line of its own, in the order the flash goes through
// them: the storing follows the transfer's last progress line.
TEST_F(CliFlash, OffATerminalThePhasesFollowOneAnotherAsPlainLines) {
    StartScanner();
    auto args = FlashArgs(Firmware());
    args.push_back("--yes");
    std::string out;
    ASSERT_EQ(RunCommand(args, &out, kFlashMs), 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        const size_t end = std::min(out.find('\n', at), out.size());
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    auto first = [&](const std::string& start) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(start, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    auto count = [&](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    const int identifying = first("identifying");
    const int progress = first("progress: ");
    const int last = first("progress: 100%");
    const int storing = first("storing the image");
    const int rebooting = first("waiting for the reboot: 0 s of 300 s");
    const int closing = first("closing the port");
    const int result = first("Result 0 (CUR_SUCCESS): ");
    ASSERT_GE(identifying, 0) << out;
    EXPECT_LT(identifying, progress) << out;
    ASSERT_GE(last, 0) << out;
    EXPECT_EQ(storing, last + 1) << out;
    EXPECT_EQ(rebooting, storing + 1) << out;
    EXPECT_LT(rebooting, closing) << out;
    EXPECT_EQ(result, closing + 1) << out;
    for (const char* phase :
         {"identifying", "progress: 100%", "storing the image", "waiting for the reboot", "closing the port"})
        EXPECT_EQ(count(phase), 1) << phase << "\n" << out;
}

// The status is both the exit status and the result code in the command's output: 0 for OK, 14 for
// Cancel.
struct PromptCase {
    const char* name;
    const char* answer;
    int status;
    bool stored;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure message would show the parameter as raw bytes.
void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds GetParam without a second testing::Test base, which TestWithParam would
// bring in beside the one from CliFlash.
class CliFlashPrompt : public CliFlash, public testing::WithParamInterface<PromptCase> {};

TEST_P(CliFlashPrompt, OnATerminalAsksAndDrawsTheBar) {
    const PromptCase& c = GetParam();
    StartScanner();
    Child flash;
    ASSERT_TRUE(flash.Start(FlashArgs(Firmware()), Attach::Terminal));
    // The answer is written after the prompt has appeared, so the test proves that the command
    // asked before it read.
    ASSERT_TRUE(flash.WaitFor("[ok/cancel]: ", kFlashMs)) << flash.Output();
    EXPECT_NE(flash.Output().find("Warning:"), std::string::npos) << flash.Output();
    flash.Write(std::string(c.answer) + "\n");
    EXPECT_EQ(flash.Wait(kFlashMs), c.status) << flash.Output();
    const std::string& out = flash.Output();
    if (c.stored) {
        // A full bar is 40 marks between brackets, drawn from the start of the line.
        EXPECT_NE(out.find("\r[" + std::string(40, '#') + "] 100%"), std::string::npos) << out;
        EXPECT_NE(out.find("Result 0 (CUR_SUCCESS)"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Answered Cancel."), std::string::npos) << out;
        EXPECT_NE(out.find("Result 14 (CUR_USER_CANCELLED): cancelled at the notice"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("\r["), std::string::npos) << out;
    }
    const std::string seen = StopScanner();
    EXPECT_NE(seen.find(c.stored ? "images stored: 1" : "images stored: 0"), std::string::npos) << seen;
    if (!c.stored) {
        EXPECT_EQ(seen.find("rx NEWAPP"), std::string::npos) << "no transfer after Cancel\n" << seen;
    }
}

// The name function gives names such as Answers/CliFlashPrompt.OnATerminalAsksAndDrawsTheBar/Ok.
// Typing "OK" where the prompt says "ok" also shows that capitals are accepted.
INSTANTIATE_TEST_SUITE_P(Answers, CliFlashPrompt,
                         testing::Values(PromptCase{"Ok", "OK", 0, true},
                                         PromptCase{"Cancel", "cancel", 14, false}),
                         [](const testing::TestParamInfo<PromptCase>& info) {
                             return std::string(info.param.name);
                         });

// Ctrl-C as a signal to a command off a terminal, and as the key typed on its terminal.

class CliFlashCtrlC : public CliFlash, public testing::WithParamInterface<Attach> {};

TEST_P(CliFlashCtrlC, DuringTheTransferCancelsAndLeavesThePortRestoredAndClosed) {
    const Attach attach = GetParam();
    StartScanner("\"lineBaud\": 115200"); // about 11 KiB/s: the transfer takes seconds
    // An 8N1 byte takes ten bits, so 115200 baud carries 11520 bytes a second and 65536 bytes take
    // about 5.7 s. A much smaller image could be through before the cancel arrives.
    auto args = FlashArgs(Firmware(64 * 1024));
    args.push_back("--yes");
    Child flash;
    ASSERT_TRUE(flash.Start(args, attach));
    if (attach == Attach::Pipe) {
        ASSERT_TRUE(flash.WaitFor("progress:  10%", kFlashMs)) << flash.Output();
        flash.Signal(SIGINT);
    } else {
        ASSERT_TRUE(flash.WaitFor("[#", kFlashMs)) << flash.Output();
        // Byte 3 is what the Ctrl-C key sends. The terminal turns it into SIGINT for its
        // foreground process group, so the test sends no signal itself here.
        flash.Write("\x03");
    }
    EXPECT_EQ(flash.Wait(kFlashMs), 2) << flash.Output();
    EXPECT_NE(flash.Output().find("plovant03: cancelling"), std::string::npos) << flash.Output();
    EXPECT_EQ(flash.Output().find("100%"), std::string::npos) << flash.Output();
    EXPECT_NE(flash.Output().rfind("Result 2 (CUR_CANCELLED): "), std::string::npos) << flash.Output();

    // The scanner saw its line set back to the host's 9600 baud, then the port let go.
    ASSERT_TRUE(scanner_.WaitFor("port closed, left at 9600 baud, 8N1", kStartMs)) << scanner_.Output();
    const std::string seen = StopScanner();
    const size_t opened = seen.find("port opened by plovant03");
    // Searching from the opening skips any 9600 line printed before it. If the opening is missing,
    // the search starts at npos and fails as well.
    const size_t restored = seen.find("line settings: 9600 baud, 8N1", opened);
    EXPECT_NE(opened, std::string::npos) << seen;
    EXPECT_NE(restored, std::string::npos) << seen;
    // A missing closing line would give npos, the largest value, and let this comparison pass; the
    // WaitFor above has already made sure that the line is there.
    EXPECT_LT(restored, seen.find("port closed, left at 9600 baud")) << seen;
    EXPECT_NE(seen.find("images stored: 0"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(How, CliFlashCtrlC, testing::Values(Attach::Pipe, Attach::Terminal),
                         [](const testing::TestParamInfo<Attach>& info) {
                             return std::string(info.param == Attach::Pipe ? "Signal" : "KeyOnTheTerminal");
                         });

TEST_F(CliFlash, ASecondCtrlCQuitsAtOnce) {
    StartScanner("\"lineBaud\": 115200");
    auto args = FlashArgs(Firmware(64 * 1024));
    args.push_back("--yes");
    Child flash;
    ASSERT_TRUE(flash.Start(args, Attach::Terminal));
    ASSERT_TRUE(flash.WaitFor("[#", kFlashMs)) << flash.Output();
    flash.Write("\x03");
    ASSERT_TRUE(flash.WaitFor("plovant03: cancelling", kFlashMs)) << flash.Output();
    // The key typed on the terminal comes from the kernel, so it is never taken for a copy of
    // the first request; it comes while the library is still ending the cancelled session.
    flash.Write("\x03");
    EXPECT_EQ(flash.Wait(kFlashMs), 128 + SIGINT) << flash.Output();
    EXPECT_NE(flash.Output().find("interrupted again"), std::string::npos) << flash.Output();
    EXPECT_EQ(flash.Output().find("Result "), std::string::npos) << flash.Output();
}

TEST_F(CliFlash, FirmwareForAnotherProductIsRefused) {
    StartScanner();
    auto args = FlashArgs(Firmware(4096, {77}));
    args.push_back("--yes");
    std::string out;
    EXPECT_EQ(RunCommand(args, &out, kFlashMs), 4) << out;
    EXPECT_NE(out.rfind("Result 4 (CUR_NOT_SUPPORTED): the scanner's compatible id is "), std::string::npos)
        << out;
    EXPECT_NE(out.rfind("; the file lists 77.\n"), std::string::npos) << out;
    EXPECT_NE(StopScanner().find("images stored: 0"), std::string::npos);
}

TEST_F(CliFlash, HidInterfaceOnASerialPortIsRefused) {
    StartScanner();
    std::string out;
    // The port exists and a scanner answers behind it; the refusal rests on the kind of port
    // alone.
    EXPECT_EQ(RunCommand({"flash", "--port", Link(), "--interface", "hid", "--yes", Firmware()}, &out), 1)
        << out;
    EXPECT_NE(out.find("is a serial port, not a HID device"), std::string::npos) << out;
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args; // {firmware} and {dir} are replaced
    int status;
    // A fragment of the expected message, searched for anywhere in the output, so the words around
    // it may change freely.
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no scanner: each row ends before a device would have to answer.
class CliRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(CliRefusal, EndsWithASentenceAndItsStatus) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "firmware.moc", sim::MakeFirmwareFile(1, "TEST-1.0", 1024)));
    std::ofstream(dir / "plain-file") << "not a port";
    std::ofstream(dir / "settings.ini") << "init-string-rs232:x\n";
    std::ofstream(dir / "bad.json") << "{\"kind\": \"corded\",}";
    std::ofstream(dir / "unknown.json") << "{\"flashType\": 3, \"color\": \"red\"}";
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (const std::string key : {"{firmware}", "{dir}"}) {
            const size_t at = a.find(key);
            if (at != std::string::npos)
                a.replace(at, key.size(), key == "{dir}" ? dir.Path() : dir / "firmware.moc");
        }
        args.push_back(a);
    }
    std::string out;
    EXPECT_EQ(RunCommand(args, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (c.args[0] == "flash" && c.status != 64) {
        // One reason, on the result line, and not the list of what can go wrong.
        const size_t line = out.find("Result " + std::to_string(c.status) + " (");
        ASSERT_NE(line, std::string::npos) << out;
        EXPECT_NE(out.substr(line, out.find('\n', line) - line).find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("the flash failed: the port could not be opened"), std::string::npos) << out;
        EXPECT_EQ(out.find(c.says), out.rfind(c.says)) << "told once\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliRefusal,
    testing::Values(
        RefusalCase{"MissingFirmware",
                    {"flash", "--port", "/dev/null", "--interface", "rs232", "{dir}/none.moc"},
                    3,
                    "cannot open the firmware file"},
        RefusalCase{"NoSuchPort",
                    {"flash", "--port", "{dir}/ttyNone", "--interface", "usb-serial", "{firmware}"},
                    1,
                    "there is no port"},
        RefusalCase{"PortIsAFile",
                    {"flash", "--port", "{dir}/plain-file", "--interface", "rs232", "{firmware}"},
                    1,
                    "is not a device"},
        RefusalCase{"PortIsAnotherDevice",
                    {"flash", "--port", "/dev/null", "--interface", "rs232", "{firmware}"},
                    1,
                    "neither a serial port nor a HID device"},
        RefusalCase{"SettingsFileNotNamedTxt",
                    {"flash", "--port", "/dev/ptmx", "--interface", "usb-serial", "--settings",
                     "{dir}/settings.ini", "{firmware}"},
                    1,
                    "must be named *.txt"},
        RefusalCase{"LogCannotBeOpened",
                    {"flash", "--port", "/dev/ptmx", "--interface", "usb-serial", "--log",
                     "{dir}/none/flash.log", "{firmware}"},
                    1,
                    "cannot open the log file"},
        RefusalCase{"UnknownInterface",
                    {"flash", "--port", "/dev/null", "--interface", "usb", "{firmware}"},
                    64,
                    "--interface"},
        RefusalCase{"BaudOutOfRange",
                    {"flash", "--port", "/dev/null", "--interface", "rs232", "--baud", "0", "{firmware}"},
                    64,
                    "--baud"},
        RefusalCase{"SimulateBadJson",
                    {"simulate", "--link", "{dir}/tty0", "--scenario", "{dir}/bad.json"},
                    1,
                    "line 1, column 19"},
        RefusalCase{"SimulateUnknownKey",
                    {"simulate", "--link", "{dir}/tty0", "--scenario", "{dir}/unknown.json"},
                    1,
                    "unknown key \"color\""},
        RefusalCase{"SimulateLinkOverAFile",
                    {"simulate", "--link", "{dir}/plain-file"},
                    1,
                    "exists and is not a link"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// One command plays both sides here, so there is no separate scanner process to start or stop, and
// the scanner's facts are read from the same output.
TEST(CliDemo, FlashesItsSampleIntoItsSimulatedScanner) {
    std::string out;
    EXPECT_EQ(RunCommand({"demo"}, &out, kFlashMs), 0) << out;
    EXPECT_NE(out.find("Answered OK (--yes)."), std::string::npos) << out;
    EXPECT_NE(out.find("progress: 100%"), std::string::npos) << out;
    EXPECT_NE(out.find("Result 0 (CUR_SUCCESS)"), std::string::npos) << out;
    EXPECT_NE(out.find("identical to the firmware file"), std::string::npos) << out;
    EXPECT_NE(out.find("reboots: 1"), std::string::npos) << out;
}

} // namespace
