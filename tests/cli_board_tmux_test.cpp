// The multi-line progress display of a fleet flash as a person sees it: the command runs in a
// tmux pane of its own (a private tmux server), and the pane's screen is read while the
// transfers run and at the end. One line per scanner, redrawn in place: a port's line is on
// screen once, however often it was drawn.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_process.h"
#include "models/mocf_builder.h"

namespace {

using clitest::Attach;
using clitest::Child;
using clitest::CommandPath;
using clitest::TempDir;

constexpr int kStartMs = 10000;

std::string Shell(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

class CliBoardTmux : public testing::Test {
  protected:
    void SetUp() override {
        if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        socket_ = "plovant03-test-" + std::to_string(getpid());
    }
    void TearDown() override {
        if (!socket_.empty()) Shell("tmux -L " + socket_ + " kill-server 2>/dev/null");
        for (auto& s : scanners_) {
            s->Signal(SIGTERM);
            s->Wait(kStartMs);
        }
    }

    TempDir dir_;
    std::string socket_;
    std::vector<std::unique_ptr<Child>> scanners_;
};

TEST_F(CliBoardTmux, OneLinePerScannerRedrawnInPlace) {
    std::vector<std::string> links;
    for (const char* name : {"A", "B"}) {
        const std::string scenario = dir_ / (std::string(name) + ".json");
        std::ofstream(scenario) << "{\"rebootDelayMs\": 200, \"storeDelayMs\": 100, \"lineBaud\": 115200}";
        links.push_back(dir_ / ("tty" + std::string(name)));
        scanners_.push_back(std::make_unique<Child>());
        ASSERT_TRUE(scanners_.back()->Start({"simulate", "--link", links.back(), "--scenario", scenario},
                                            Attach::Pipe));
        ASSERT_TRUE(scanners_.back()->WaitFor("Stop with Ctrl-C", kStartMs)) << scanners_.back()->Output();
    }
    const std::string firmware = dir_ / "firmware.moc";
    ASSERT_TRUE(sim::WriteBytesToFile(firmware, sim::MakeFirmwareFile(1, "TEST-1.0", 48 * 1024)));
    std::string command = Quote(CommandPath()) + " flash --interface usb-serial --yes";
    for (const auto& l : links)
        command += " --port " + Quote(l);
    command += " " + Quote(firmware) + "; echo EXIT=$?; sleep 60";
    Shell("tmux -L " + socket_ + " new-session -d -s board -x 120 -y 40 " + Quote(command));

    // While the transfers run: each port's bar once, below the notice.
    bool sawBars = false;
    std::string screen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && screen.find("EXIT=") == std::string::npos) {
        screen = Shell("tmux -L " + socket_ + " capture-pane -p -t board");
        const size_t answered = screen.find("Answered OK (--yes).");
        if (answered != std::string::npos && screen.find("%", answered) != std::string::npos &&
            screen.find("PORT ") == std::string::npos) {
            const std::string board = screen.substr(answered);
            bool allBars = true;
            for (const auto& l : links) {
                EXPECT_EQ(Count(board, l), 1u) << board;
                const size_t at = board.find(l);
                const std::string line = board.substr(at, board.find('\n', at) - at);
                allBars =
                    allBars && line.find("% ") != std::string::npos && line.find('[') != std::string::npos;
            }
            sawBars = sawBars || allBars;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_TRUE(sawBars) << "never saw both bars at once\n" << screen;
    ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;

    // At the end: each line says done, once, and the summary lists each port once more.
    const size_t answered = screen.find("Answered OK (--yes).");
    ASSERT_NE(answered, std::string::npos) << screen;
    const std::string after = screen.substr(answered);
    for (const auto& l : links) {
        EXPECT_EQ(Count(after, l), 2u) << after;
        EXPECT_NE(after.find(l + "  done: result 0 (CUR_SUCCESS)"), std::string::npos) << after;
    }
    EXPECT_EQ(screen.find("progress:"), std::string::npos) << "no plain lines on a terminal\n" << screen;
}

} // namespace
