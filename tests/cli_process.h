// Runs the plovant03 command as a child process for the command's tests: with its output on a
// pipe (no controlling terminal, standard input a pipe the test writes to) or on a
// pseudo-terminal that is its controlling terminal.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace clitest {

#if !defined(PLOVANT03_CLI_BUILT) && !defined(PLOVANT03_CLI_OPTIONAL)
// Built without the command (PLOVANT03_BUILD_TOOLS=OFF): nothing to run. A suite whose other
// tests need no command defines PLOVANT03_CLI_OPTIONAL and skips its command tests itself.
class NoCommand : public testing::Environment {
  public:
    void SetUp() override { GTEST_SKIP() << "the plovant03 command is not built"; }
};
inline testing::Environment* const kNoCommand = testing::AddGlobalTestEnvironment(new NoCommand);
#endif

inline std::string CommandPath() {
    return std::string(PLOVANT03_BINARY_DIR) + "/plovant03";
}

enum class Attach { Pipe, Terminal };
inline void PrintTo(Attach a, std::ostream* os) {
    *os << (a == Attach::Pipe ? "pipe" : "terminal");
}

class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        for (int fd : {out_, in_})
            if (fd >= 0) close(fd);
    }

    // prefix: a program that runs the command (its absolute path and arguments), or none.
    bool Start(const std::vector<std::string>& args, Attach attach,
               const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(CommandPath());
        argv.insert(argv.end(), args.begin(), args.end());
        if (attach == Attach::Terminal) {
            winsize ws{};
            ws.ws_col = 100;
            ws.ws_row = 30;
            int master = -1;
            pid_ = forkpty(&master, nullptr, nullptr, &ws);
            if (pid_ == 0) Exec(argv);
            out_ = master;
            in_ = dup(master);
        } else {
            int outPipe[2], inPipe[2];
            if (pipe(outPipe) != 0 || pipe(inPipe) != 0) return false;
            pid_ = fork();
            if (pid_ == 0) {
                setsid(); // no controlling terminal: questions go to standard input
                dup2(inPipe[0], 0);
                dup2(outPipe[1], 1);
                dup2(outPipe[1], 2);
                Exec(argv);
            }
            close(outPipe[1]);
            close(inPipe[0]);
            out_ = outPipe[0];
            in_ = inPipe[1];
        }
        if (pid_ < 0) return false;
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Reads what is there, waiting at most ms for something.
    void Pump(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits until the output holds text (after position from).
    bool WaitFor(const std::string& text, int timeoutMs, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (Reap(0)) {
                Pump(50);
                return output_.find(text, from) != std::string::npos;
            }
            Pump(50);
        }
        return true;
    }

    // The exit status (or 128 + signal), -1 when it has not ended within the time.
    int Wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!Reap(0)) {
            if (std::chrono::steady_clock::now() >= end) return -1;
            Pump(50);
        }
        Pump(0);
        Pump(100);
        return status_;
    }

    void Write(const std::string& text) { (void)!write(in_, text.data(), text.size()); }
    void Signal(int signo) {
        if (pid_ > 0 && !exited_) kill(pid_, signo);
    }
    const std::string& Output() const { return output_; }

  private:
    [[noreturn]] static void Exec(const std::vector<std::string>& argv) {
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }

    bool Reap(int) {
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// Runs the command to its end; returns the exit status and fills *output.
inline int RunCommand(const std::vector<std::string>& args, std::string* output, int timeoutMs = 60000,
                      const std::vector<std::string>& prefix = {}) {
    Child child;
    if (!child.Start(args, Attach::Pipe, prefix)) return -1;
    const int status = child.Wait(timeoutMs);
    *output = child.Output();
    return status;
}

// A fresh directory under /tmp, removed with its files.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/plovant03-cli-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace clitest
