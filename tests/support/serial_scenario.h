// A whole serial flash from the host's side: a CFlashTool configured as a host does it, a
// device model behind a simulated serial port, the host's callbacks recorded, and the log read
// back from its file. Header-only, as it needs the sim platform, which only the *_sim_test
// executables link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"
#include "support/temp_name.h"

namespace serial_scenario {

inline const std::wstring kPort = L"COM3";

struct ProgressCall {
    int32_t kind, a, b;
    bool operator==(const ProgressCall& o) const { return kind == o.kind && a == o.a && b == o.b; }
};

inline void PrintTo(const ProgressCall& c, std::ostream* os) {
    *os << "{" << c.kind << ", " << c.a << ", " << c.b << "}";
}

// The host's own line settings: 9600 baud, 7 data bits, even parity, so that a restore is
// told apart from the flash-time settings (115200 8N1).
inline FlashSerialSettings HostSettings() {
    FlashSerialSettings s{};
    s.dcb.DCBlength = 28;
    s.dcb.BaudRate = 9600;
    s.dcb.flags = 0x1;
    s.dcb.ByteSize = 7;
    s.dcb.Parity = 2;
    s.dcb.StopBits = 0;
    s.dwInQueue = 4096;
    s.dwOutQueue = 4096;
    return s;
}

inline std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Unique per process, so that runs of the same test from several build trees do not meet.
inline std::string TestFileStem() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return testsupport::UniqueTempPath(name);
}

// One host, one device, one simulated world.
class Scenario {
  public:
    // What the host is given before Start().
    sim::ScannerConfig config;
    sim::SerialOptions options;
    int32_t interfaceType = FLASH_INTERFACE_RS232;
    FlashSerialSettings hostSettings = HostSettings();
    std::wstring portName = kPort; // also the name the device is attached under
    // The device runs at the host's line settings after its reboot (what the host's record is
    // for); false keeps config.ownLine as set.
    bool deviceAtHostSettings = true;
    bool withProgressCallback = true;
    // The assist callback: (buffer, capacity) -> result. Unset: no assist record is given.
    std::function<int32_t(wchar_t*, int32_t)> assist;
    // Called on every progress report, after it is recorded (may cancel or change knobs).
    std::function<void(const ProgressCall&)> onProgress;

    std::unique_ptr<sim::SerialScanner> device;
    std::unique_ptr<sim::SimPlatform> world;
    CFlashTool* tool = nullptr;
    std::vector<ProgressCall> progress;
    int assistCalls = 0;
    std::string logPath;

    Scenario() { QuickDevice(config); }
    // The device stores quickly and goes away, so that a probe made right after the transfer
    // (after the 200 ms line settle) finds it rebooting rather than still answering.
    static sim::ScannerConfig& QuickDevice(sim::ScannerConfig& c) {
        c.rebootDelayMs = 2000;
        c.storeDelayMs = 100;
        return c;
    }
    ~Scenario() { Stop(); }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    void Start() {
        if (deviceAtHostSettings && hostSettings.dcb.BaudRate != 0) {
            const FlashDcb& d = hostSettings.dcb;
            config.ownLine = sim::LineSettings{d.BaudRate, d.ByteSize, d.Parity, d.StopBits};
        }
        device = std::make_unique<sim::SerialScanner>(config);
        world = std::make_unique<sim::SimPlatform>();
        world->AttachSerial(portName, *device, options);
        plat::SetCurrent(world.get());
        tool = CreateFlashTool();
        ASSERT_NE(tool, nullptr);
        logPath = TestFileStem() + ".log";
        std::remove(logPath.c_str());
        logName_ = std::wstring(logPath.begin(), logPath.end());
        FlashLogSettings log{FLASH_LOG_FILE, logName_.c_str(), FLASH_LOG_ALL};
        ASSERT_EQ(tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        ASSERT_EQ(tool->SetSetting(CFS_INTERFACE, &interfaceType, sizeof interfaceType), CUR_SUCCESS);
        ASSERT_EQ(tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(portName.c_str()),
                                   static_cast<int32_t>(portName.size())),
                  CUR_SUCCESS);
        if (hostSettings.dcb.BaudRate != 0) {
            ASSERT_EQ(tool->SetSetting(CFS_WIN32_232_SETTINGS, &hostSettings, sizeof hostSettings),
                      CUR_SUCCESS);
        }
        if (withProgressCallback) {
            ASSERT_EQ(tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress),
                                       static_cast<int32_t>(sizeof(FlashProgressCallback))),
                      CUR_SUCCESS);
        }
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
    }

    // Writes the file and flashes it; the callback context is this scenario.
    int32_t Flash(const sim::Bytes& file) {
        firmwarePath_ = TestFileStem() + ".moc";
        EXPECT_TRUE(sim::WriteBytesToFile(firmwarePath_, file));
        const std::wstring wide(firmwarePath_.begin(), firmwarePath_.end());
        return tool->FlashScanner(reinterpret_cast<intptr_t>(this), wide.c_str());
    }
    int32_t FlashPath(const wchar_t* path) {
        return tool->FlashScanner(reinterpret_cast<intptr_t>(this), path);
    }

    void Cancel(int32_t value = 1) { tool->SetSetting(CFS_CANCELIO, &value, sizeof value); }

    // --- what happened
    sim::ScannerModel& Model() { return device->Model(); }
    const std::vector<sim::StoredImage>& Stored() { return device->Model().Images(); }
    std::vector<sim::SerialCall> History() { return world->SerialHistory(portName); }

    std::string Log() const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    size_t LogCount(const std::string& text) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }
    // Timestamped event lines end in the message and a line feed.
    bool EventLogged(const std::string& message) const { return LogHas("  " + message + "\n"); }

    // When the first event line with the message was written, in ms of the virtual clock from
    // the world's start (event lines carry the local time, which starts at 06:07:08.000); -1
    // when there is none.
    int64_t EventAt(const std::string& message) const {
        const std::string log = Log();
        const size_t at = log.find("  " + message + "\n");
        if (at == std::string::npos) return -1;
        const size_t lineEnd = log.rfind('\n', at);
        const size_t line = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        int thread = 0, h = 0, m = 0, sec = 0, ms = 0;
        if (std::sscanf(log.c_str() + line, "%d  %d:%d:%d:%d", &thread, &h, &m, &sec, &ms) != 5) return -1;
        return ((h * 60 + m) * 60 + sec) * 1000 + ms - (6 * 3600 + 7 * 60 + 8) * 1000;
    }
    // When the port was last closed, in ms from the world's start; -1 when it never was.
    int64_t LastCloseAt() {
        const auto history = History();
        auto last = std::find_if(history.rbegin(), history.rend(),
                                 [](const sim::SerialCall& c) { return c.kind == sim::SerialCall::Close; });
        return last == history.rend() ? -1 : static_cast<int64_t>(last->at - world->StartTick());
    }

    size_t Opens() {
        size_t n = 0;
        for (const auto& c : History())
            if (c.kind == sim::SerialCall::Open && c.ok) ++n;
        return n;
    }

    // The port was handed back at the host's line settings and nothing is left open.
    void ExpectClosedAtHostSettings() {
        const auto history = History();
        auto last = std::find_if(history.rbegin(), history.rend(),
                                 [](const sim::SerialCall& c) { return c.kind == sim::SerialCall::Close; });
        ASSERT_NE(last, history.rend()) << "the port was never closed";
        EXPECT_EQ(last->dcb.BaudRate, hostSettings.dcb.BaudRate);
        EXPECT_EQ(last->dcb.ByteSize, hostSettings.dcb.ByteSize);
        EXPECT_EQ(last->dcb.Parity, hostSettings.dcb.Parity);
        EXPECT_EQ(world->OpenHandles(portName), 0);
    }

    // Every open of the port used the flash-time settings.
    void ExpectOpenedAtFlashSettings() {
        const auto history = History();
        for (size_t i = 0; i < history.size(); ++i) {
            if (history[i].kind != sim::SerialCall::Open || !history[i].ok) continue;
            auto state =
                std::find_if(history.begin() + static_cast<long>(i), history.end(),
                             [](const sim::SerialCall& c) { return c.kind == sim::SerialCall::SetState; });
            ASSERT_NE(state, history.end());
            EXPECT_EQ(state->dcb.BaudRate, 115200u);
            EXPECT_EQ(state->dcb.ByteSize, 8);
            EXPECT_EQ(state->dcb.Parity, 0);
        }
    }

    std::vector<ProgressCall> ProgressOfKind(int32_t kind) const {
        std::vector<ProgressCall> out;
        for (const auto& c : progress)
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    // Kind 0 reports grow to the image size; for flash type 5 exactly one kind 2 report follows.
    void ExpectProgressFor(size_t imageSize, bool storageReport, int32_t storageStatus = 0) {
        ASSERT_FALSE(progress.empty());
        size_t i = 0;
        int32_t last = 0;
        for (; i < progress.size() && progress[i].kind == FLASH_PROGRESS_BYTES; ++i) {
            EXPECT_GT(progress[i].a, last);
            EXPECT_EQ(progress[i].b, static_cast<int32_t>(imageSize));
            last = progress[i].a;
        }
        EXPECT_EQ(last, static_cast<int32_t>(imageSize));
        if (storageReport) {
            ASSERT_EQ(progress.size(), i + 1);
            EXPECT_EQ(progress[i], (ProgressCall{FLASH_PROGRESS_STORAGE, storageStatus, 0}));
        } else {
            EXPECT_EQ(progress.size(), i);
        }
    }

  private:
    static int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
        auto* self = reinterpret_cast<Scenario*>(context);
        self->progress.push_back({kind, a, b});
        if (self->onProgress) self->onProgress(self->progress.back());
        return 0;
    }
    static int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
        auto* self = reinterpret_cast<Scenario*>(context);
        ++self->assistCalls;
        EXPECT_EQ(request, 1);
        EXPECT_EQ(capacity, 512);
        return self->assist(buffer, capacity);
    }

    std::wstring logName_;
    std::string firmwarePath_;
    FlashDllAssistSettings assistRecord_{};
};

// The host's assist callback that reports where the device is now (1 while it is away).
inline std::function<int32_t(wchar_t*, int32_t)> CurrentNameAssist(Scenario& s) {
    return [&s](wchar_t* buffer, int32_t capacity) -> int32_t {
        const std::wstring name = s.world->CurrentPortName(s.portName);
        if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = L'\0';
        return 0;
    };
}

} // namespace serial_scenario
