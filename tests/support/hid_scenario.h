// A whole HID flash from the host's side: a CFlashTool configured as a host does it, a HID
// device model behind the simulated platform, the host's callbacks recorded, and the log read
// back from the debugger output. Header-only, as it needs the sim platform, which only the
// *_sim_test executables link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"
#include "support/temp_name.h"

namespace hid_scenario {

inline const std::wstring kPath = L"/dev/hidraw3";

inline std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Unique per process, so that runs of the same test at once (from several build trees, or
// copies run side by side) never write each other's firmware file while it is read.
inline std::string TestFileStem() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return testsupport::UniqueTempPath(name);
}

// One HID read or write as the flash thread made it.
struct IoEvent {
    enum Kind { Write, Read } kind;
    std::string command; // Write: the command text of a command report ("" for data reports)
    bool data = false;   // Read: a report came
    bool junk = false;   // Read: an injected report
};

// The sim with a few extra faults on the flash thread's reads: reports rewritten, stray
// reports injected, an endless flood. Everything here is touched by the flash thread only.
class HidWorld : public sim::SimPlatform {
  public:
    // Rewrites every report the device sends (e.g. its count byte).
    std::function<void(uint8_t* report, uint32_t len)> rewriteReport;
    // Stray reports queued ahead of the device's when a command report with this text is
    // written, or when a report whose data hold the text has been read.
    std::string junkAfterCommand, junkAfterReply;
    int junkCount = 0;
    // Stray reports queued when the monitor thread is started.
    int junkAtMonitorStart = 0;
    // Called with the text of every command report, before it is written.
    std::function<void(const std::string& command)> onCommand;
    // While it answers true, every read returns a stray report 5 ms after the last.
    std::function<bool()> flood;
    int monitorsStarted = 0;
    std::vector<IoEvent> io;

    plat::Handle StartThread(plat::ThreadProc proc, void* arg) override {
        const plat::Handle h = SimPlatform::StartThread(proc, arg);
        if (h != plat::kInvalidHandle) {
            ++monitorsStarted;
            pendingJunk_ += junkAtMonitorStart;
        }
        return h;
    }

    // The n-th exclusive open of a device, and the n-th file open, fail (0: none).
    int failExclusiveOpenAt = 0;
    int failFileOpenAt = 0;
    // Files open, but as write-only streams: every read of them fails.
    bool fileReadsFail = false;

    plat::Handle HidOpen(const wchar_t* path, bool exclusive) override {
        if (exclusive && ++exclusiveOpens_ == failExclusiveOpenAt) return plat::kInvalidHandle;
        return SimPlatform::HidOpen(path, exclusive);
    }
    std::FILE* OpenFile(const wchar_t* path, const char* mode) override {
        if (++fileOpens_ == failFileOpenAt) return nullptr;
        return SimPlatform::OpenFile(path, fileReadsFail ? "ab" : mode);
    }

    // Runs at the start of every read, before the device is asked.
    std::function<void()> duringRead;

    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override {
        if (duringRead) duringRead();
        if (pendingJunk_ > 0 || (flood && flood())) {
            if (pendingJunk_ > 0)
                --pendingJunk_;
            else
                AdvanceClock(5);
            auto* report = static_cast<uint8_t*>(buf);
            std::fill_n(report, len, uint8_t(0));
            report[0] = 0x01;
            report[1] = 1;
            report[5] = 'x';
            io.push_back({IoEvent::Read, "", true, true});
            return plat::WaitResult::Signalled;
        }
        const plat::WaitResult r = SimPlatform::HidRead(h, buf, len, timeoutMs);
        auto* report = static_cast<uint8_t*>(buf);
        if (r == plat::WaitResult::Signalled && rewriteReport) rewriteReport(report, len);
        io.push_back({IoEvent::Read, "", r == plat::WaitResult::Signalled, false});
        if (r == plat::WaitResult::Signalled && !junkAfterReply.empty() && len > 5 &&
            std::string(reinterpret_cast<char*>(report) + 5, len - 5).find(junkAfterReply) !=
                std::string::npos) {
            pendingJunk_ = junkCount;
            junkAfterReply.clear();
        }
        return r;
    }

    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override {
        const auto* report = static_cast<const uint8_t*>(buf);
        std::string command;
        if (len > 5 && report[0] == 0xFD && report[2] == 0x16 && report[3] == 'M' && report[4] == 0x0D &&
            report[1] >= 5 && report[1] <= len)
            command.assign(reinterpret_cast<const char*>(report) + 5, report[1] - 5u);
        io.push_back({IoEvent::Write, command, false, false});
        if (onCommand && !command.empty()) onCommand(command);
        const plat::WaitResult r = SimPlatform::HidWrite(h, buf, len, timeoutMs, written);
        if (!junkAfterCommand.empty() && command == junkAfterCommand) {
            pendingJunk_ = junkCount;
            junkAfterCommand.clear();
        }
        return r;
    }

    // Reads between the first write of `from` and the next write of `to` (a command text, or
    // "" for the first data report).
    int ReadsBetween(const std::string& from, const std::string& to) const {
        auto start = std::find_if(io.begin(), io.end(), [&](const IoEvent& e) {
            return e.kind == IoEvent::Write && e.command == from;
        });
        if (start == io.end()) return -1;
        int reads = 0;
        for (auto it = start + 1; it != io.end(); ++it) {
            if (it->kind == IoEvent::Write && it->command == to) return reads;
            if (it->kind == IoEvent::Read) ++reads;
        }
        return -1;
    }

  private:
    int pendingJunk_ = 0;
    int exclusiveOpens_ = 0;
    int fileOpens_ = 0;
};

// One host, one HID device, one simulated world.
class Scenario {
  public:
    sim::ScannerConfig config;
    sim::HidOptions options;
    std::wstring portName = kPath;
    // The assist callback: (buffer, capacity) -> result. Unset: no assist record is given.
    std::function<int32_t(wchar_t*, int32_t)> assist;
    // Called on every progress report, after it is recorded.
    std::function<void(int32_t kind, int32_t a, int32_t b)> onProgress;
    std::function<void(HidWorld&)> setupWorld;

    std::unique_ptr<sim::HidScanner> device;
    std::unique_ptr<HidWorld> world;
    CFlashTool* tool = nullptr;
    int progressReports = 0;
    int assistCalls = 0;

    Scenario() {
        config.rebootDelayMs = 2000;
        config.storeDelayMs = 500;
    }
    ~Scenario() { Stop(); }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    void Start() {
        device = std::make_unique<sim::HidScanner>(config);
        world = std::make_unique<HidWorld>();
        world->AttachHid(kPath, *device, options);
        if (setupWorld) setupWorld(*world);
        plat::SetCurrent(world.get());
        tool = CreateFlashTool();
        ASSERT_NE(tool, nullptr);
        FlashLogSettings log{FLASH_LOG_DEBUGGER, nullptr, FLASH_LOG_ALL};
        ASSERT_EQ(tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        int32_t type = FLASH_INTERFACE_USB_HID;
        ASSERT_EQ(tool->SetSetting(CFS_INTERFACE, &type, sizeof type), CUR_SUCCESS);
        ASSERT_EQ(tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(portName.c_str()),
                                   static_cast<int32_t>(portName.size())),
                  CUR_SUCCESS);
        ASSERT_EQ(tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress),
                                   static_cast<int32_t>(sizeof(FlashProgressCallback))),
                  CUR_SUCCESS);
        if (assist) {
            assistRecord_ = FlashDllAssistSettings{&OnAssist, reinterpret_cast<intptr_t>(this), 1};
            ASSERT_EQ(tool->SetSetting(CFS_DLLASSIST_SETTINGS, &assistRecord_, sizeof assistRecord_),
                      CUR_SUCCESS);
        }
    }

    void Stop() {
        if (tool) DestroyFlashTool(tool);
        tool = nullptr;
        plat::SetCurrent(nullptr);
        world.reset();
        device.reset();
        if (!firmwarePath_.empty()) std::remove(firmwarePath_.c_str());
        firmwarePath_.clear();
    }

    int32_t Flash(const sim::Bytes& file) {
        firmwarePath_ = TestFileStem() + ".moc";
        EXPECT_TRUE(sim::WriteBytesToFile(firmwarePath_, file));
        const std::wstring wide(firmwarePath_.begin(), firmwarePath_.end());
        return tool->FlashScanner(reinterpret_cast<intptr_t>(this), wide.c_str());
    }
    int32_t FlashPath(const std::wstring& path) {
        return tool->FlashScanner(reinterpret_cast<intptr_t>(this), path.c_str());
    }
    void Cancel() {
        int32_t value = 1;
        tool->SetSetting(CFS_CANCELIO, &value, sizeof value);
    }

    // --- what the device holds and saw (read after the flash, when no monitor runs)
    sim::ScannerModel& Model() { return device->Model(); }
    const std::vector<sim::StoredImage>& Stored() { return device->Model().Images(); }
    std::vector<sim::HostReport> Features() { return device->FeatureReports(); }
    std::vector<std::string> Commands() { return device->CommandReports(); }
    size_t CountCommand(const std::string& text) {
        const auto all = Commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }
    std::vector<sim::HidCall> History() { return world->HidHistory(kPath); }

    // --- the log
    std::vector<std::string> LogLines() const {
        std::vector<std::string> out;
        for (const auto& line : world->DebugLines())
            out.push_back(Narrow(line));
        return out;
    }
    // The event lines' messages, in order.
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        for (const auto& line : LogLines()) {
            // "%d  %02d:%02d:%02d:%03d  message\n"
            const size_t first = line.find("  ");
            const size_t second = first == std::string::npos ? first : line.find("  ", first + 2);
            if (second == std::string::npos || line.empty() || line.back() != '\n') continue;
            out.push_back(line.substr(second + 2, line.size() - second - 3));
        }
        return out;
    }
    size_t EventCount(const std::string& message) const {
        const auto events = Events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), message));
    }
    bool EventLogged(const std::string& message) const { return EventCount(message) != 0; }
    size_t LineCount(const std::string& text) const {
        const auto lines = LogLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
    // The messages appear in this order among the events (others may lie between).
    ::testing::AssertionResult EventsInOrder(const std::vector<std::string>& wanted) const {
        const auto events = Events();
        auto at = events.begin();
        for (const auto& w : wanted) {
            at = std::find(at, events.end(), w);
            if (at == events.end()) {
                std::string all;
                for (const auto& e : events)
                    all += "  " + e + "\n";
                return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in\n"
                                                     << all;
            }
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    // Every monitor started was ended and its end logged; nothing is left open.
    void ExpectCleanEnd() {
        EXPECT_EQ(EventCount("HidThreadProc: ENTER"), EventCount("HID Monitor Thread Terminated"));
        EXPECT_EQ(world->WatchersOpen(), 0);
        EXPECT_EQ(world->OpenHandles(kPath), 0);
    }

    static std::vector<uint8_t> Feature(uint8_t value) {
        std::vector<uint8_t> r(64, 0);
        r[0] = 0xFE;
        r[1] = value;
        return r;
    }
    std::vector<std::vector<uint8_t>> FeatureBytes() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : Features())
            out.push_back(f.raw);
        return out;
    }

  private:
    static int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
        auto* self = reinterpret_cast<Scenario*>(context);
        ++self->progressReports;
        if (self->onProgress) self->onProgress(kind, a, b);
        return 0;
    }
    static int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
        auto* self = reinterpret_cast<Scenario*>(context);
        ++self->assistCalls;
        return self->assist(buffer, capacity);
    }

    std::string firmwarePath_;
    FlashDllAssistSettings assistRecord_{};
};

// The host's assist callback that reports where the device is now (1 while it is away).
inline std::function<int32_t(wchar_t*, int32_t)> CurrentPathAssist(Scenario& s) {
    return [&s](wchar_t* buffer, int32_t capacity) -> int32_t {
        const std::wstring name = s.world->CurrentPortName(kPath);
        if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = L'\0';
        return 0;
    };
}

// The command report of a command text: FD, length + 2, SYN 'M' CR, the text, zeros to 64.
inline std::vector<uint8_t> CommandReport(const std::string& text) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0xFD;
    r[1] = static_cast<uint8_t>(text.size() + 5);
    r[2] = 0x16;
    r[3] = 'M';
    r[4] = 0x0D;
    std::copy(text.begin(), text.end(), r.begin() + 5);
    return r;
}

} // namespace hid_scenario
