// The progress display as a person sees it: the command runs in a tmux pane of its own (a
// private tmux server), and the pane's screen is read while the flash runs and at the end.
// A fleet has one line per scanner, redrawn in place: a port's line is on screen once, however
// often it was drawn. Each flash tells its phase in place (identifying, the bar while sending,
// storing, the wait for the reboot with its seconds, the relink of a base's scanners, closing),
// and leaves no line of a phase behind but the last.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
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

    // A simulated scanner on a link of its own, from a scenario's JSON; its link.
    std::string StartScanner(const std::string& name, const std::string& scenario) {
        const std::string path = dir_ / (name + ".json");
        std::ofstream(path) << scenario;
        const std::string link = dir_ / ("tty" + name);
        scanners_.push_back(std::make_unique<Child>());
        EXPECT_TRUE(scanners_.back()->Start({"simulate", "--link", link, "--scenario", path}, Attach::Pipe));
        EXPECT_TRUE(scanners_.back()->WaitFor("Stop with Ctrl-C", kStartMs)) << scanners_.back()->Output();
        return link;
    }
    // A firmware file for compatible id 1.
    std::string Firmware(size_t bytes) {
        const std::string path = dir_ / "firmware.moc";
        EXPECT_TRUE(sim::WriteBytesToFile(path, sim::MakeFirmwareFile(1, "TEST-1.0", bytes)));
        return path;
    }
    // Runs plovant03 flash --yes on the ports in a pane wide enough for the result line. Every
    // byte written to the pane is kept as well (Stream()): a phase may be on screen too briefly
    // for a read of the screen to see it.
    void RunFlash(const std::vector<std::string>& links, const std::string& firmware) {
        const std::string tmux = "tmux -L " + socket_;
        std::string command =
            tmux + " wait-for go; " + Quote(CommandPath()) + " flash --interface usb-serial --yes";
        for (const auto& l : links)
            command += " --port " + Quote(l);
        command += " " + Quote(firmware) + "; echo EXIT=$?; sleep 60";
        Shell(tmux + " new-session -d -s board -x 200 -y 50 " + Quote(command));
        Shell(tmux + " pipe-pane -t board " + Quote("cat > " + std::string(dir_ / "pane.raw")));
        Shell(tmux + " wait-for -S go");
    }
    std::string Stream() {
        std::ifstream in(dir_ / "pane.raw", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Screen() { return Shell("tmux -L " + socket_ + " capture-pane -p -t board"); }
    // Reads the screen until done(screen) or the time is up; calls seen(screen) at each read.
    template <typename Seen, typename Done> std::string Watch(int seconds, Seen&& seen, Done&& done) {
        std::string screen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            screen = Screen();
            seen(screen);
            if (done(screen)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return screen;
    }

    TempDir dir_;
    std::string socket_;
    std::vector<std::unique_ptr<Child>> scanners_;
};

std::vector<std::string> Lines(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The lines below the notice's answer: what the flash drew after it.
std::vector<std::string> LinesAfterNotice(const std::string& screen) {
    const std::vector<std::string> lines = Lines(screen);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("Answered OK (--yes).") != std::string::npos)
            return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end());
    return {};
}

// The distinct texts a line showed, in the order it showed them.
class History {
  public:
    void Take(const std::string& text) {
        if (!text.empty() && (texts_.empty() || texts_.back() != text)) texts_.push_back(text);
    }
    // The index of the first text from `from` on that holds what, or -1.
    int Find(const std::string& what, int from = 0) const {
        for (size_t i = static_cast<size_t>(std::max(from, 0)); i < texts_.size(); ++i)
            if (texts_[i].find(what) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    // True when each of whats is shown, one after another.
    bool InOrder(const std::vector<std::string>& whats) const {
        int at = 0;
        for (const auto& what : whats) {
            at = Find(what, at);
            if (at < 0) return false;
        }
        return true;
    }
    std::string Text() const {
        std::string out;
        for (const auto& t : texts_)
            out += "  | " + t + "\n";
        return out;
    }

  private:
    std::vector<std::string> texts_;
};

// In the bytes written to the pane: the bar drawn full, then the storing in its place, then the
// wait for the reboot in place of that.
void ExpectStoringAfterTheFullBar(const std::string& stream) {
    const size_t full = stream.find("] 100%");
    ASSERT_NE(full, std::string::npos) << stream;
    EXPECT_EQ(stream.find("\rstoring"),
              stream.find("\rstoring the image\x1b[K\rwaiting for the reboot: 0 s of 300 s"))
        << stream;
    EXPECT_EQ(stream.find('\r', full), stream.find("\rstoring the image\x1b[K")) << stream;
    EXPECT_EQ(Count(stream, "storing"), 1u) << stream;
}

bool Exited(const std::string& screen) {
    return screen.find("EXIT=") != std::string::npos;
}

// The text a single flash shows in place: the last line on screen once the notice is answered.
std::string PhaseLine(const std::string& screen) {
    const std::vector<std::string> after = LinesAfterNotice(screen);
    return after.empty() ? std::string() : after.back();
}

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

// One scanner: each phase in place of the one before, the bar while sending, and at the end
// only the last phase and the result below the notice.
TEST_F(CliBoardTmux, ASingleFlashShowsEachPhaseInPlace) {
    const std::string link =
        StartScanner("A", "{\"rebootDelayMs\": 1500, \"storeDelayMs\": 700, \"lineBaud\": 115200}");
    RunFlash({link}, Firmware(8 * 1024));
    History phases;
    bool identifying = false;
    const std::string screen = Watch(
        60,
        [&](const std::string& screen) {
            const std::vector<std::string> lines = Lines(screen);
            // Told before the notice, so it stays on the line above it.
            for (size_t i = 0; i + 1 < lines.size(); ++i)
                identifying = identifying || (lines[i] == "identifying" && lines[i + 1] == "Warning:");
            phases.Take(PhaseLine(screen));
        },
        Exited);
    ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_TRUE(identifying) << screen;
    // The closing is told below: it stays on screen above the result.
    EXPECT_TRUE(phases.InOrder(
        {"% ", "waiting for the reboot: 0 s of 300 s", "waiting for the reboot: 1 s of 300 s"}))
        << phases.Text();
    EXPECT_NE(phases.Find("[#"), -1) << phases.Text();
    // The storing lasts from the last block to its acknowledgement: too short for the screen.
    ExpectStoringAfterTheFullBar(Stream());

    // Below the notice: the last phase, the result, and nothing else of the flash.
    const std::vector<std::string> after = LinesAfterNotice(screen);
    ASSERT_EQ(after.size(), 3u) << screen;
    EXPECT_EQ(after[0], "closing the port") << screen;
    EXPECT_EQ(after[1].rfind("Result 0 (CUR_SUCCESS): the firmware is written", 0), 0u) << screen;
    EXPECT_EQ(after[2], "EXIT=0") << screen;
    EXPECT_EQ(Count(screen, link), 1u) << "the port is named once, in the first line\n" << screen;
    EXPECT_EQ(screen.find("progress:"), std::string::npos) << screen;
}

// Two scanners: each line tells its own device's phase, from identifying to done.
TEST_F(CliBoardTmux, AFleetShowsEachDevicesPhaseOnItsLine) {
    std::vector<std::string> links;
    for (const char* name : {"A", "B"})
        links.push_back(
            StartScanner(name, "{\"rebootDelayMs\": 1500, \"storeDelayMs\": 700, \"lineBaud\": 115200}"));
    RunFlash(links, Firmware(8 * 1024));
    std::map<std::string, History> phases;
    const std::string screen = Watch(
        60,
        [&](const std::string& screen) {
            // The board drawn last: the one the notice left above it stays as it was, and the
            // summary at the end names the ports again.
            std::map<std::string, std::string> shown;
            for (const std::string& line : Lines(screen)) {
                if (line.rfind("PORT ", 0) == 0) break;
                for (const auto& l : links)
                    if (line.rfind(l + "  ", 0) == 0) shown[l] = line.substr(l.size() + 2);
            }
            for (const auto& l : shown)
                phases[l.first].Take(l.second);
        },
        Exited);
    ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    const std::string answered = screen.substr(screen.find("Answered OK (--yes)."));
    for (const auto& l : links) {
        const History& h = phases[l];
        EXPECT_TRUE(h.InOrder({"identifying", "% ", "waiting for the reboot: 0 s of 300 s",
                               "waiting for the reboot: 1 s of 300 s", "done: result 0 (CUR_SUCCESS)"}))
            << l << "\n"
            << h.Text();
        EXPECT_NE(h.Find("["), -1) << h.Text();
        // The phases too brief for the screen, in the bytes drawn: the bar full, then storing, the
        // wait, and the closing before done.
        const std::string stream = Stream();
        const size_t storing = stream.find(l + "  storing the image\x1b[K");
        ASSERT_NE(storing, std::string::npos) << stream;
        const size_t bar = stream.rfind(l + "  [", storing);
        ASSERT_NE(bar, std::string::npos) << stream;
        EXPECT_NE(stream.substr(bar, stream.find('\n', bar) - bar).find("] 100%"), std::string::npos)
            << stream;
        EXPECT_LT(storing, stream.find(l + "  waiting for the reboot: 0 s of 300 s")) << stream;
        const size_t closing = stream.find(l + "  closing the port\x1b[K");
        EXPECT_NE(closing, std::string::npos) << stream;
        EXPECT_LT(closing, stream.find(l + "  done: result 0 (CUR_SUCCESS)")) << stream;
        // On the board once and in the summary once: no line of an earlier phase is left.
        EXPECT_EQ(Count(answered, l), 2u) << answered;
        EXPECT_NE(answered.find(l + "  done: result 0 (CUR_SUCCESS)"), std::string::npos) << answered;
    }
    EXPECT_EQ(answered.find("waiting"), std::string::npos) << answered;
    EXPECT_EQ(screen.find("progress:"), std::string::npos) << screen;
}

// A base that takes the image itself: back from its reboot before its scanner, it is waited for
// while its scanner relinks.
TEST_F(CliBoardTmux, ACordlessBaseShowsItsScannerRelinking) {
    const std::string link =
        StartScanner("base", "{\"kind\": \"base\", \"linked\": [{\"compatId\": 77}], \"rebootDelayMs\": 500, "
                             "\"storeDelayMs\": 500, \"relinkDelayMs\": 1500, \"lineBaud\": 115200}");
    RunFlash({link}, Firmware(4 * 1024));
    History phases;
    const std::string screen = Watch(
        60, [&](const std::string& screen) { phases.Take(PhaseLine(screen)); }, Exited);
    ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_TRUE(phases.InOrder({"% ", "waiting for the reboot: 0 s of 300 s", "relinking: 0 of 1 scanner"}))
        << phases.Text();
    ExpectStoringAfterTheFullBar(Stream());
    EXPECT_EQ(phases.Find("scanners"), -1) << "one scanner\n" << phases.Text();
    const std::vector<std::string> after = LinesAfterNotice(screen);
    ASSERT_EQ(after.size(), 3u) << screen;
    EXPECT_EQ(after[0], "closing the port") << screen;
    EXPECT_EQ(after[1].rfind("Result 0 (CUR_SUCCESS): ", 0), 0u) << screen;
}

// A scanner that never comes back: the wait's seconds count up against the 300 s, and Ctrl-C
// ends it at once with the port set back and closed.
TEST_F(CliBoardTmux, ADeviceThatNeverReturnsShowsTheWaitCountingUntilCtrlC) {
    const std::string link = StartScanner(
        "A", "{\"rebootDelayMs\": 200, \"lineBaud\": 115200, \"faults\": {\"neverReturns\": true}}");
    RunFlash({link}, Firmware(4 * 1024));
    History phases;
    std::string screen = Watch(
        30, [&](const std::string& screen) { phases.Take(PhaseLine(screen)); },
        [&](const std::string& screen) {
            return Exited(screen) || phases.Find("waiting for the reboot: 2 s of 300 s") >= 0;
        });
    ASSERT_TRUE(
        phases.InOrder({"waiting for the reboot: 0 s of 300 s", "waiting for the reboot: 1 s of 300 s",
                        "waiting for the reboot: 2 s of 300 s"}))
        << phases.Text() << screen;
    ASSERT_FALSE(Exited(screen)) << screen;
    Shell("tmux -L " + socket_ + " send-keys -t board C-c");
    screen = Watch(
        30, [](const std::string&) {}, Exited);
    ASSERT_NE(screen.find("EXIT=2"), std::string::npos) << screen;
    const std::vector<std::string> after = LinesAfterNotice(screen);
    ASSERT_EQ(after.size(), 4u) << screen;
    // The wait as it was when the key came (the terminal echoes the key after it).
    EXPECT_EQ(after[0].rfind("waiting for the reboot: 2 s of 300 s", 0), 0u) << screen;
    EXPECT_EQ(after[1].rfind("plovant03: cancelling (Interrupt)", 0), 0u) << screen;
    EXPECT_EQ(after[2].rfind("Result 2 (CUR_CANCELLED): cancelled after ", 0), 0u) << screen;
    EXPECT_NE(after[2].find("the port was set back to its line settings and closed."), std::string::npos)
        << screen;
    EXPECT_EQ(after[3], "EXIT=2") << screen;
    EXPECT_EQ(Stream().find("closing the port"), std::string::npos) << Stream();
}

} // namespace
