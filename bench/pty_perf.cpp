// Real-time measurements for bench/perf_table.sh, each a whole process of its own so that its
// resource usage is the flash's alone. The device model runs in a child process behind a
// pseudo-terminal (sim::PtyHost); the library flashes it through the posix backend.
//
//   pty_perf flash FILE BAUD DIR   flash FILE into a corded scanner on a pty paced at BAUD (0: as
//                                  fast as the pty goes); prints key=value lines: result,
//                                  stored (1 when the device holds FILE exactly), transfer_ms
//                                  (the device's view: start command to the acknowledged EOT),
//                                  flash_wall_ms, flash_cpu_ms (user + system of this process over
//                                  FlashScanner), maxrss_kb (peak resident size of this process)
//   pty_perf flash FILE BAUD DIR LATE_MS
//                                  the same with the middle block acknowledged LATE_MS late
//   pty_perf fleet FILE BAUD DIR N  flash FILE into N corded scanners at once, each on a pty of
//                                  its own paced at BAUD, one tool per device on its own thread in
//                                  this process; prints results_ok and stored_ok (devices that
//                                  succeeded and that hold FILE exactly), max_transfer_ms (the
//                                  slowest device's view of its transfer), wall_ms and cpu_ms of
//                                  this process over the whole run, maxrss_kb
//   pty_perf return ROAD TYPE DIR RUNS
//                                  RUNS flashes of a small file into a corded scanner of flash
//                                  TYPE (3 or 5) that stores and reboots, each on a pty paced at
//                                  the line the host has set; ROAD is rs232 (host at 115200 8N1,
//                                  the flash-time line, on a port that stays), rs232-19200 (host
//                                  at 19200 8N1, the device too after its reboot) or usb-serial
//                                  (host at 115200 8N1, a port that vanishes while the device is
//                                  away and comes back). Prints results_ok, stored_ok, and the
//                                  largest over the runs of answer_to_return_ms (from the device's
//                                  first answer after its reboot, as its trace has it, to
//                                  FlashScanner returning) and back_to_return_ms (from its return
//                                  on line)
//   pty_perf lrzsz FILE BAUD DIR   FILE sent by lrzsz's sx -k to rx over the same pacing: sx on a
//                                  pty, rx on pipes, a paced relay between them; prints result
//                                  (sx's exit status), stored, transfer_ms (first block byte into
//                                  the receiver to its last acknowledgement)
//
// Pacing as sim::PtyHost paces: bytes leave the sender's pty no faster than the line carries
// them (BAUD, 10 bits a byte), with a 16-byte receive FIFO.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "plovant03/plovant03.h"
#include "pty/pty_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCompatId = 0x1234; // the id bench/make_firmware writes
constexpr double kFifoBytes = 16;

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuMs(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// ---------------------------------------------------------------- flash

// The device side: runs the model on a pty until the parent asks, then reports what it stored
// and when the transfer began and ended.
// The host's line, set back on the port after the flash: 115200 8N1.
void SetHostLine(CFlashTool* tool) {
    FlashSerialSettings host{};
    host.dcb.DCBlength = 28;
    host.dcb.BaudRate = 115200;
    host.dcb.flags = 0x1;
    host.dcb.ByteSize = 8;
    host.dwInQueue = 4096;
    host.dwOutQueue = 4096;
    tool->SetSetting(CFS_WIN32_232_SETTINGS, &host, sizeof host);
}

// The benchmark's device: configured for the host's line, which the flash leaves the port at.
sim::ScannerConfig BenchDevice() {
    sim::ScannerConfig config;
    config.compatId = kCompatId;
    config.storeDelayMs = 200;
    config.rebootDelayMs = 1000;
    config.ownLine.baud = 115200;
    return config;
}

// A device model on the pty at link, started; the parent hears of a failure and the child ends.
std::unique_ptr<sim::PtyHost> StartDevice(const sim::ScannerConfig& config, const std::string& link,
                                          uint32_t baud, int toParent) {
    sim::PtyHostOptions options;
    options.linkPath = link;
    options.kind = sim::PtyPortKind::Rs232;
    options.baud = baud;
    auto host = std::make_unique<sim::PtyHost>(config, options);
    std::string error;
    if (!host->Start(&error)) {
        const std::string line = "error " + error + "\n";
        WriteAll(toParent, line.data(), line.size());
        _exit(1);
    }
    return host;
}

// Tells the parent the devices are up, then waits for its word that the flash is over.
void ReadyThenWait(int toParent, int fromParent) {
    WriteAll(toParent, "ready\n", 6);
    char c;
    while (read(fromParent, &c, 1) < 0 && errno == EINTR) {
    }
}

// The transfer as the device saw it: from the start command to its ACK of the EOT; -1 when it
// did not see both.
int64_t TransferMs(const sim::ScannerModel& model) {
    int64_t start = -1, end = -1;
    bool afterEot = false;
    for (const auto& e : model.Trace()) {
        if (start < 0 && e.text.rfind("rx NEWAPP", 0) == 0) start = e.at;
        if (e.text == "rx EOT") afterEot = true;
        if (afterEot && e.text == "tx ACK" && end < 0) end = e.at;
    }
    return start >= 0 && end >= 0 ? end - start : -1;
}

[[noreturn]] void RunDevice(const std::string& link, uint32_t baud, const std::string& file, int toParent,
                            int fromParent, uint32_t lateMs) {
    const std::vector<uint8_t> expected = ReadFile(file);
    sim::ScannerConfig config = BenchDevice();
    if (lateMs) { // one block in the middle acknowledged late
        config.faults.lateAckBlocks = {uint32_t(expected.size() / 2048) + 1};
        config.faults.lateAckMs = lateMs;
    }
    const auto host = StartDevice(config, link, baud, toParent);
    ReadyThenWait(toParent, fromParent);
    std::string report;
    host->With([&](sim::SerialScanner& s) {
        const auto& model = s.Model();
        const bool stored = model.Images().size() == 1 && model.Images()[0].bytes == expected;
        // With a late block: what it cost, as the device saw it. From the late block's arrival to
        // the next new block's, less the block before's interval.
        int64_t lateCost = -1;
        if (lateMs) {
            const uint32_t late = config.faults.lateAckBlocks.front();
            int64_t before = -1, at = -1, next = -1;
            for (const auto& b : model.Trace()) {
                unsigned index = 0;
                if (std::sscanf(b.text.c_str(), "rx BLOCK %u ", &index) != 1 ||
                    b.text.find("(again)") != std::string::npos)
                    continue;
                if (index == late - 1 && before < 0) before = b.at;
                if (index == late && at < 0) at = b.at;
                if (index == late + 1 && next < 0) next = b.at;
            }
            if (before >= 0 && at >= 0 && next >= 0) lateCost = (next - at) - (at - before);
        }
        report = "stored=" + std::to_string(stored ? 1 : 0) +
                 " transfer_ms=" + std::to_string(TransferMs(model)) +
                 " device_errors=" + std::to_string(model.Errors().size()) +
                 " late_cost_ms=" + std::to_string(lateCost) + "\n";
    });
    host->Stop();
    WriteAll(toParent, report.data(), report.size());
    _exit(0);
}

int Flash(const std::string& file, uint32_t baud, const std::string& dir, uint32_t lateMs) {
    // This process never holds the file's bytes itself: its peak is the flash's own.
    if (access(file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
    }
    const std::string link = dir + "/ttyPerf0";
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        RunDevice(link, baud, file, up[1], down[0], lateMs);
    }
    close(up[1]);
    close(down[0]);
    const std::string ready = ReadLine(up[0]);
    if (ready != "ready") {
        std::fprintf(stderr, "device: %s\n", ready.c_str());
        return 2;
    }

    CFlashTool* tool = CreateFlashTool();
    const std::string logPath = dir + "/flash.log";
    const std::wstring logName(logPath.begin(), logPath.end());
    FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
    tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
    int32_t type = FLASH_INTERFACE_RS232;
    tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
    const std::wstring port(link.begin(), link.end());
    tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()), static_cast<int32_t>(port.size()));
    SetHostLine(tool);
    const std::wstring path(file.begin(), file.end());

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    const int32_t result = tool->FlashScanner(0, path.c_str());
    const auto t1 = Clock::now();
    getrusage(RUSAGE_SELF, &after);
    DestroyFlashTool(tool);

    WriteAll(down[1], "q", 1);
    const std::string device = ReadLine(up[0]);
    waitpid(child, nullptr, 0);
    std::printf("result=%d\n", result);
    for (size_t at = 0; at < device.size();) {
        size_t end = device.find(' ', at);
        if (end == std::string::npos) end = device.size();
        std::printf("%s\n", device.substr(at, end - at).c_str());
        at = end + 1;
    }
    std::printf("flash_wall_ms=%.1f\nflash_cpu_ms=%.1f\nmaxrss_kb=%ld\n", Ms(t1 - t0),
                CpuMs(after) - CpuMs(before), after.ru_maxrss);
    return 0;
}

// ---------------------------------------------------------------- fleet

// The devices' side of a fleet: n models on n ptys in one child process.
[[noreturn]] void RunDevices(const std::string& dir, uint32_t baud, size_t n, const std::string& file,
                             int toParent, int fromParent) {
    const std::vector<uint8_t> expected = ReadFile(file);
    std::vector<std::unique_ptr<sim::PtyHost>> hosts;
    for (size_t i = 0; i < n; ++i)
        hosts.push_back(StartDevice(BenchDevice(), dir + "/ttyFleet" + std::to_string(i), baud, toParent));
    ReadyThenWait(toParent, fromParent);
    size_t stored = 0, errors = 0;
    int64_t slowest = -1;
    for (auto& host : hosts) {
        host->With([&](sim::SerialScanner& s) {
            const auto& model = s.Model();
            if (model.Images().size() == 1 && model.Images()[0].bytes == expected) ++stored;
            errors += model.Errors().size();
            const int64_t transfer = TransferMs(model);
            slowest = std::max(slowest, transfer >= 0 ? transfer : int64_t(1) << 40);
        });
        host->Stop();
    }
    const std::string report = "stored_ok=" + std::to_string(stored) +
                               " max_transfer_ms=" + std::to_string(slowest) +
                               " device_errors=" + std::to_string(errors) + "\n";
    WriteAll(toParent, report.data(), report.size());
    _exit(0);
}

int Fleet(const std::string& file, uint32_t baud, const std::string& dir, size_t n) {
    if (access(file.c_str(), R_OK) != 0 || n == 0) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
    }
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        RunDevices(dir, baud, n, file, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    const std::string ready = ReadLine(up[0]);
    if (ready != "ready") {
        std::fprintf(stderr, "devices: %s\n", ready.c_str());
        return 2;
    }

    // As plovant03 flash runs a fleet: a tool per device, each on its own thread, each with a
    // log of its own at the normal level.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    std::vector<int32_t> results(n, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            CFlashTool* tool = CreateFlashTool();
            if (!tool) return;
            const std::string logPath = dir + "/fleet" + std::to_string(i) + ".log";
            const std::wstring logName(logPath.begin(), logPath.end());
            FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_NORMAL};
            tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
            int32_t type = FLASH_INTERFACE_RS232;
            tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
            const std::string link = dir + "/ttyFleet" + std::to_string(i);
            const std::wstring port(link.begin(), link.end());
            tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                             static_cast<int32_t>(port.size()));
            SetHostLine(tool);
            const std::wstring path(file.begin(), file.end());
            results[i] = tool->FlashScanner(0, path.c_str());
            DestroyFlashTool(tool);
        });
    }
    for (auto& t : threads)
        t.join();
    const auto t1 = Clock::now();
    getrusage(RUSAGE_SELF, &after);

    WriteAll(down[1], "q", 1);
    const std::string devices = ReadLine(up[0]);
    waitpid(child, nullptr, 0);
    std::printf("devices=%zu\nresults_ok=%zu\n", n,
                static_cast<size_t>(std::count(results.begin(), results.end(), CUR_SUCCESS)));
    for (size_t at = 0; at < devices.size();) {
        size_t end = devices.find(' ', at);
        if (end == std::string::npos) end = devices.size();
        std::printf("%s\n", devices.substr(at, end - at).c_str());
        at = end + 1;
    }
    std::printf("wall_ms=%.1f\ncpu_ms=%.1f\nmaxrss_kb=%ld\n", Ms(t1 - t0), CpuMs(after) - CpuMs(before),
                after.ru_maxrss);
    return 0;
}

// ---------------------------------------------------------------- return

// One road of the serial reboot: the interface, the port, the host's line settings (the device
// speaks them after its reboot).
struct Road {
    const char* name;
    int32_t interfaceType;
    sim::PtyPortKind port;
    uint32_t hostBaud;
};

const Road kRoads[] = {
    {"rs232", FLASH_INTERFACE_RS232, sim::PtyPortKind::Rs232, 115200},
    {"rs232-19200", FLASH_INTERFACE_RS232, sim::PtyPortKind::Rs232, 19200},
    {"usb-serial", FLASH_INTERFACE_USB_SERIAL, sim::PtyPortKind::UsbVirtual, 115200},
};

// A sound corded scanner: it stores for a second, reboots for two and comes back at the host's
// line settings.
sim::ScannerConfig ReturningDevice(int flashType, uint32_t hostBaud) {
    sim::ScannerConfig config;
    config.compatId = kCompatId;
    config.flashType = flashType;
    config.storeDelayMs = 1000;
    config.rebootDelayMs = 2000;
    config.ownLine = sim::LineSettings{hostBaud, 8, 0, 0};
    return config;
}

// The device side of one return run: reports whether it holds the file, and on the steady clock
// when it came back on line and when it first answered a command after that (-1: never).
[[noreturn]] void RunReturningDevice(const Road& road, int flashType, const std::string& link,
                                     const std::string& file, int toParent, int fromParent) {
    const std::vector<uint8_t> expected = ReadFile(file);
    sim::PtyHostOptions options;
    options.linkPath = link;
    options.kind = road.port;
    options.paceAtHostLine = true;
    sim::PtyHost host(ReturningDevice(flashType, road.hostBaud), options);
    std::string error;
    if (!host.Start(&error)) {
        const std::string line = "error " + error + "\n";
        WriteAll(toParent, line.data(), line.size());
        _exit(1);
    }
    ReadyThenWait(toParent, fromParent);
    std::string report;
    host.With([&](sim::SerialScanner& s) {
        const auto& model = s.Model();
        const bool stored = model.Images().size() == 1 && model.Images()[0].bytes == expected;
        int64_t back = -1, answer = -1;
        std::string answerText;
        for (const auto& e : model.Trace()) {
            if (back < 0 && e.text == "online gen 1") back = e.at;
            // A reply or control byte the device sends: its first word after the return.
            if (back >= 0 && answer < 0 && e.text.rfind("tx ", 0) == 0 && e.text.rfind("tx QORB", 0) != 0) {
                answer = e.at;
                answerText = e.text.substr(3);
            }
        }
        const int64_t epoch = static_cast<int64_t>(host.EpochMs());
        for (char& c : answerText)
            if (c == ' ') c = '_';
        report = "stored=" + std::to_string(stored ? 1 : 0) +
                 " back_at_ms=" + std::to_string(back < 0 ? -1 : epoch + back) +
                 " answer_at_ms=" + std::to_string(answer < 0 ? -1 : epoch + answer) +
                 " answer=" + answerText + " device_errors=" + std::to_string(model.Errors().size()) + "\n";
    });
    host.Stop();
    WriteAll(toParent, report.data(), report.size());
    _exit(0);
}

// The value of key=... in a line of space-separated pairs ("" when missing).
std::string Field(const std::string& line, const std::string& key) {
    const std::string k = key + "=";
    for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (line.compare(at, k.size(), k) == 0) return line.substr(at + k.size(), end - at - k.size());
        at = end + 1;
    }
    return std::string();
}

int Return(const std::string& roadName, int flashType, const std::string& dir, size_t runs) {
    const Road* road = nullptr;
    for (const auto& r : kRoads)
        if (roadName == r.name) road = &r;
    if (!road || (flashType != 3 && flashType != 5) || runs == 0) {
        std::fprintf(stderr, "return: ROAD rs232 | rs232-19200 | usb-serial, TYPE 3 | 5, RUNS > 0\n");
        return 2;
    }
    // A small image: the transfer is not what is measured.
    const std::string file = dir + "/return.moc";
    if (!sim::WriteBytesToFile(file, sim::MakeFirmwareFile(kCompatId, "BENCH1.0.0", 16 << 10, 7))) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 2;
    }
    size_t resultsOk = 0, storedOk = 0;
    double worstAnswer = -1, worstBack = -1;
    for (size_t run = 0; run < runs; ++run) {
        const std::string link = dir + "/ttyReturn" + std::to_string(run);
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return 2;
        const pid_t child = fork();
        if (child == 0) {
            close(up[0]);
            close(down[1]);
            RunReturningDevice(*road, flashType, link, file, up[1], down[0]);
        }
        close(up[1]);
        close(down[0]);
        const std::string ready = ReadLine(up[0]);
        if (ready != "ready") {
            std::fprintf(stderr, "device: %s\n", ready.c_str());
            return 2;
        }

        CFlashTool* tool = CreateFlashTool();
        const std::string logPath = dir + "/return" + std::to_string(run) + ".log";
        const std::wstring logName(logPath.begin(), logPath.end());
        FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
        tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
        int32_t type = road->interfaceType;
        tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
        const std::wstring port(link.begin(), link.end());
        tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                         static_cast<int32_t>(port.size()));
        FlashSerialSettings hostLine{};
        hostLine.dcb.DCBlength = 28;
        hostLine.dcb.BaudRate = road->hostBaud;
        hostLine.dcb.flags = 0x1;
        hostLine.dcb.ByteSize = 8;
        hostLine.dwInQueue = 4096;
        hostLine.dwOutQueue = 4096;
        tool->SetSetting(CFS_WIN32_232_SETTINGS, &hostLine, sizeof hostLine);
        const std::wstring path(file.begin(), file.end());
        const auto t0 = Clock::now();
        const int32_t result = tool->FlashScanner(0, path.c_str());
        const auto t1 = Clock::now();
        DestroyFlashTool(tool);

        WriteAll(down[1], "q", 1);
        const std::string device = ReadLine(up[0]);
        waitpid(child, nullptr, 0);
        close(up[0]);
        close(down[1]);
        const double returnedMs = std::chrono::duration<double, std::milli>(t1.time_since_epoch()).count();
        const long long backAt = std::atoll(Field(device, "back_at_ms").c_str());
        const long long answerAt = std::atoll(Field(device, "answer_at_ms").c_str());
        const double answerToReturn = answerAt > 0 ? returnedMs - static_cast<double>(answerAt) : -1;
        const double backToReturn = backAt > 0 ? returnedMs - static_cast<double>(backAt) : -1;
        const bool stored = Field(device, "stored") == "1";
        if (result == CUR_SUCCESS) ++resultsOk;
        if (stored) ++storedOk;
        // A run without an answer after the return counts as unbounded.
        worstAnswer = std::max(worstAnswer, answerToReturn >= 0 ? answerToReturn : 1e9);
        worstBack = std::max(worstBack, backToReturn >= 0 ? backToReturn : 1e9);
        std::printf("run%zu: result=%d stored=%d answer=%s answer_to_return_ms=%.1f back_to_return_ms=%.1f "
                    "flash_wall_ms=%.1f\n",
                    run, result, stored ? 1 : 0, Field(device, "answer").c_str(), answerToReturn,
                    backToReturn, Ms(t1 - t0));
    }
    std::printf("runs=%zu\nresults_ok=%zu\nstored_ok=%zu\nanswer_to_return_ms=%.1f\nback_to_return_ms=%.1f\n",
                runs, resultsOk, storedOk, worstAnswer, worstBack);
    return 0;
}

// ---------------------------------------------------------------- lrzsz

// Bytes from `from` to `to` no faster than the line: a budget that grows at the line rate and
// holds at most a FIFO's worth.
class PacedPipe {
  public:
    PacedPipe(int from, int to, double bytesPerUs) : from_(from), to_(to), rate_(bytesPerUs) {}

    // Reads what the budget allows when `from` is readable; returns bytes moved (-1 at its end).
    ssize_t Move(uint64_t nowUs) {
        Refill(nowUs);
        const size_t room = rate_ > 0 ? static_cast<size_t>(budget_) : sizeof buf_;
        if (room == 0) return 0;
        const ssize_t r = read(from_, buf_, std::min(room, sizeof buf_));
        if (r == 0) return -1;
        if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (!WriteAll(to_, buf_, static_cast<size_t>(r))) return -1;
        budget_ -= static_cast<double>(r);
        return r;
    }
    // Milliseconds until one more byte may pass (0: now).
    int WaitMs(uint64_t nowUs) {
        Refill(nowUs);
        if (rate_ <= 0 || budget_ >= 1) return 0;
        return static_cast<int>((1 - budget_) / rate_ / 1000) + 1;
    }

  private:
    void Refill(uint64_t nowUs) {
        if (rate_ > 0) budget_ = std::min(kFifoBytes, budget_ + (nowUs - lastUs_) * rate_);
        lastUs_ = nowUs;
    }
    int from_, to_;
    double rate_;
    double budget_ = 0;
    uint64_t lastUs_ = 0;
    char buf_[4096];
};

uint64_t NowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int in, int out,
            const std::string& dir, const std::string& messages) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    const int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
}

int Lrzsz(const std::string& file, uint32_t baud, const std::string& dir) {
    const std::vector<uint8_t> image = ReadFile(file);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int toRx[2], fromRx[2];
    if (pipe(toRx) != 0 || pipe(fromRx) != 0) return 2;
    for (int fd : {master, fromRx[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string out = "lrzsz_received.bin";
    std::remove((dir + "/" + out).c_str());

    const pid_t sx = Spawn("sx", {"-k", "-q", file}, slave, slave, dir, dir + "/sx.log");
    // rx calls for the first block once, at its start: sx must be listening by then.
    const pid_t rx = Spawn("rx", {"--delay-startup", "1", "-c", "-b", "-y", "-q", out}, toRx[0], fromRx[1],
                           dir, dir + "/rx.log");
    close(toRx[0]);
    close(fromRx[1]);

    const double rate = baud ? baud / 10.0 / 1e6 : 0;
    PacedPipe toReceiver(master, toRx[1], rate), toSender(fromRx[0], master, rate);
    int64_t firstBlockUs = -1, lastAckUs = -1;
    int sxStatus = -1;
    bool rxOpen = true;
    const auto deadline = Clock::now() + std::chrono::seconds(baud ? 20 + image.size() * 20 / baud : 60);
    while (Clock::now() < deadline) {
        int status = 0;
        if (sxStatus < 0 && waitpid(sx, &status, WNOHANG) == sx) {
            sxStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            break;
        }
        const uint64_t now = NowUs();
        pollfd fds[2] = {{master, 0, 0}, {fromRx[0], 0, 0}};
        int timeout = 20;
        for (int i = 0; i < 2; ++i) {
            PacedPipe& p = i == 0 ? toReceiver : toSender;
            const int wait = p.WaitMs(now);
            if (wait == 0)
                fds[i].events = POLLIN;
            else
                timeout = std::min(timeout, wait);
        }
        if (!rxOpen) fds[1].fd = -1;
        if (poll(fds, 2, timeout) <= 0) continue;
        const uint64_t t = NowUs();
        if (fds[0].revents & POLLIN) {
            if (toReceiver.Move(t) > 0 && firstBlockUs < 0) firstBlockUs = static_cast<int64_t>(t);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = toSender.Move(t);
            if (n > 0) lastAckUs = static_cast<int64_t>(t);
            if (n < 0) rxOpen = false;
        }
    }
    if (sxStatus < 0) kill(sx, SIGKILL);
    waitpid(sx, nullptr, 0);
    close(toRx[1]);
    const auto rxEnd = Clock::now() + std::chrono::seconds(15);
    int rxStatus = -1;
    while (Clock::now() < rxEnd) {
        int status = 0;
        if (waitpid(rx, &status, WNOHANG) == rx) {
            rxStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rxStatus < 0) {
        kill(rx, SIGKILL);
        waitpid(rx, nullptr, 0);
    }
    close(master);
    close(slave);
    const std::vector<uint8_t> received = ReadFile(dir + "/" + out);
    std::printf("result=%d\nrx_status=%d\nstored=%d\ntransfer_ms=%.1f\n", sxStatus, rxStatus,
                received == image ? 1 : 0, (lastAckUs - firstBlockUs) / 1e3);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 6 && mode == "return")
        return Return(argv[2], std::atoi(argv[3]), argv[4], std::strtoul(argv[5], nullptr, 10));
    if (argc == 6 && mode == "fleet")
        return Fleet(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4],
                     std::strtoul(argv[5], nullptr, 10));
    if ((argc == 5 || (argc == 6 && mode == "flash")) && (mode == "flash" || mode == "lrzsz")) {
        const uint32_t baud = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        const uint32_t lateMs = argc == 6 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 0;
        return mode == "flash" ? Flash(argv[2], baud, argv[4], lateMs) : Lrzsz(argv[2], baud, argv[4]);
    }
    std::fprintf(stderr,
                 "usage: %s flash FILE BAUD DIR [LATE_MS] | lrzsz FILE BAUD DIR | fleet FILE BAUD DIR N | "
                 "return ROAD TYPE DIR RUNS\n",
                 argv[0]);
    return 2;
}
