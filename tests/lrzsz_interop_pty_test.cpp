// The transmitter against an XMODEM receiver no one here wrote: lrzsz's rx on a pair of pipes,
// the library on a pseudo-terminal through the posix backend, a relay between the pipes and the
// pty master. (rx on a terminal of its own flushes it as it exits, a few milliseconds after its
// last acknowledgement; a pty loses that byte, a wire would not.) rx takes none of the start
// command, the announcement byte or the header, so the transmitter falls back to plain blocks;
// the file rx writes must be the image and the zero fill of its last block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/context.h"
#include "api/flash_tool_internal.h"
#include "models/mocf_builder.h"
#include "platform/posix/posix_platform.h"
#include "support/context_calls.h"
#include "transfer/veltran.h"

namespace {

std::string FindOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Up to four descriptors, closed at the end of the test.
struct Fds {
    int fd[4] = {-1, -1, -1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// Copies what comes from `line` to `out` and what comes from `in` to `line`, until stopped.
class Relay {
  public:
    Relay(int line, int in, int out) : line_(line), in_(in), out_(out), thread_([this] { Run(); }) {}
    ~Relay() {
        stop_ = true;
        thread_.join();
    }

  private:
    void Run() {
        char buf[4096];
        while (!stop_) {
            pollfd fds[2] = {{line_, POLLIN, 0}, {in_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t r = read(fds[i].fd, buf, sizeof buf);
                const int to = i == 0 ? out_ : line_;
                for (ssize_t at = 0; r > 0 && at < r;) {
                    const ssize_t w = write(to, buf + at, static_cast<size_t>(r - at));
                    if (w <= 0) break;
                    at += w;
                }
            }
        }
    }
    int line_, in_, out_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// rx reading `in` and writing `out`; its own messages go to a file.
class Receiver {
  public:
    // file is a name in dir: rx writes only below its working directory.
    Receiver(const std::string& rx, int in, int out, const std::string& dir, const std::string& file,
             const std::string& messages) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            const int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            // XMODEM with CRC-16, binary, overwriting, 1K and 128-byte blocks both accepted.
            execl(rx.c_str(), rx.c_str(), "--delay-startup", "1", "--xmodem", "--with-crc", "--binary",
                  "--overwrite", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Receiver() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when rx has not ended within the time.
    int Wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
};

class LrzszInterop : public testing::TestWithParam<size_t> {};

TEST_P(LrzszInterop, RxStoresTheImageAndTheFillOfItsLastBlock) {
    const std::string rx = FindOnPath("rx");
    if (rx.empty()) GTEST_SKIP() << "lrzsz's rx is not installed";

    const std::string dir = testing::TempDir();
    const std::string stem = "lrzsz_" + std::to_string(GetParam()) + "_" + std::to_string(getpid());
    const std::string out = dir + stem + ".bin", messages = dir + stem + ".rx.log", log = dir + stem + ".log";
    std::remove(out.c_str());

    Fds pty, toRx, fromRx; // pty: master, slave; pipes: read end, write end
    char name[256] = {};
    ASSERT_EQ(openpty(&pty.fd[0], &pty.fd[1], name, nullptr, nullptr), 0);
    ASSERT_EQ(pipe2(toRx.fd, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromRx.fd, O_CLOEXEC), 0);
    Relay relay(pty.fd[0], fromRx.fd[0], toRx.fd[1]);

    const sim::Bytes image = sim::PatternBytes(GetParam(), 7);
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    const std::wstring wideLog(log.begin(), log.end());
    FlashLogSettings settings{FLASH_LOG_FILE, wideLog.c_str(), FLASH_LOG_ALL};
    tool->SetSetting(CFS_LOG_SETTINGS, &settings, sizeof settings);
    int32_t type = FLASH_INTERFACE_RS232;
    ASSERT_EQ(tool->SetSetting(CFS_INTERFACE, &type, sizeof type), CUR_SUCCESS);
    CFlashContext* ctx = FlashToolContext(tool);
    Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
    ASSERT_TRUE(ctx->flash.m_serial.OpenPort(plat::posix::FromUtf8(name).c_str(),
                                             ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
    ResetVeltranParams(&ctx->settings.m_veltranParams);
    ctx->flash.m_bytesTotal = static_cast<uint32_t>(image.size());
    ctx->flash.m_bytesSent = 0;

    // rx calls for the first block once, at its start: it starts a second late, so the call comes
    // after the transmitter has purged its input and sent the start command.
    Receiver receiver(rx, toRx.fd[0], fromRx.fd[1], dir, stem + ".bin", messages);
    ASSERT_TRUE(receiver.Started());
    const int32_t result = TransmitProcessor(&ctx->settings.m_veltranParams, ctx, image.data(),
                                             static_cast<uint32_t>(image.size()), false);
    ctx->flash.m_serial.ClosePort();
    DestroyFlashTool(tool);
    const int status = receiver.Wait(std::chrono::seconds(20));

    const std::string rxMessages = [&] {
        const auto bytes = ReadFile(messages);
        return std::string(bytes.begin(), bytes.end());
    }();
    EXPECT_EQ(result, static_cast<int32_t>(TransferOutcome::Success)) << rxMessages;
    EXPECT_EQ(status, 0) << rxMessages;
    // Blocks of 1024 bytes while more than 128 remain, then one of 128; zeros after the image.
    size_t sent = 0;
    while (sent < image.size() && image.size() - sent > 128)
        sent += 1024;
    if (sent < image.size()) sent += 128;
    sim::Bytes expected = image;
    expected.resize(sent, 0);
    const std::vector<uint8_t> stored = ReadFile(out);
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected) << "the file rx wrote differs from the image and its fill";
    std::remove(out.c_str());
    if (!HasFailure()) std::remove(messages.c_str());
    if (!HasFailure()) std::remove(log.c_str());
}

// A last block of 128 bytes (2100 = 2 x 1024 + 52) and of 1024 (3000 = 2 x 1024 + 952).
INSTANTIATE_TEST_SUITE_P(Sizes, LrzszInterop, testing::Values(size_t(2100), size_t(3000)),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "Bytes";
                         });

} // namespace
