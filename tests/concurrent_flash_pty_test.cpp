// Four tools flashing at the same time in one process with the posix backend, each a scanner
// model behind a pseudo-terminal of its own, in real time: what they share is the process's
// notice handler (called from their four threads), the console that two of them log to, and
// the platform. A short happy path; the suite also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "plovant03/plovant03.h"
#include "plovant03/plovant03_linux.h"
#include "pty/pty_host.h"

namespace {

std::atomic<int> g_notices{0};

// Answers OK at once, so that no flash waits for a person; the counter comes through context, and
// is atomic because the tools' threads call this at the same time.
int32_t CountingNotice(void* context, const wchar_t*, const wchar_t*, uint32_t) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return PLOVANT03_IDOK;
}

class ConcurrentFlashPty : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        // create_directory returns false when the name is taken, so another random name is tried,
        // up to 100 times; dir_ stays empty if none could be made.
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() / ("plovant03-concurrent-" + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty());
        Plovant03SetNoticeHandler(&CountingNotice, &g_notices);
    }
    // Runs even when SetUp failed, hence the check for an empty dir_. The hosts are stopped before
    // the directory that holds their links is removed.
    void TearDown() override {
        Plovant03SetNoticeHandler(nullptr, nullptr);
        for (auto& h : hosts_)
            h->Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    std::vector<std::unique_ptr<sim::PtyHost>> hosts_;
};

TEST_F(ConcurrentFlashPty, FourWholeFlashesAtOnceEachScannerHoldsItsOwnImage) {
    constexpr int kTools = 4;
    std::vector<sim::Bytes> files;
    std::vector<std::string> links, logs, firmware;
    for (int i = 0; i < kTools; ++i) {
        // Ids, links, files and sizes differ by tool, so that a mix-up shows: tool 2 has id 42,
        // link ttyScanner2 and a firmware size of 48 * 1024 + 1024 * 2 = 51200.
        sim::ScannerConfig config;
        config.compatId = 40 + i;
        config.storeDelayMs = 100;
        config.rebootDelayMs = 300;
        sim::PtyHostOptions options;
        options.linkPath = (dir_ / ("ttyScanner" + std::to_string(i))).string();
        options.kind = i % 2 ? sim::PtyPortKind::UsbVirtual : sim::PtyPortKind::Rs232;
        // Kept by the fixture, so that TearDown stops the hosts already started if an ASSERT
        // leaves the test early.
        hosts_.push_back(std::make_unique<sim::PtyHost>(config, options));
        std::string error;
        ASSERT_TRUE(hosts_.back()->Start(&error)) << error;
        links.push_back(options.linkPath);
        files.push_back(
            sim::MakeFirmwareFile(40 + i, "PTY " + std::to_string(i), 48 * 1024 + 1024 * i, 3 + i));
        firmware.push_back((dir_ / ("firmware" + std::to_string(i) + ".moc")).string());
        ASSERT_TRUE(sim::WriteBytesToFile(firmware.back(), files.back()));
        logs.push_back((dir_ / ("flash" + std::to_string(i) + ".log")).string());
    }

    // Sized before the threads start and not resized: each thread writes its own element, which
    // needs no lock. -1 remains if no tool could be created.
    std::vector<int32_t> results(kTools, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTools; ++i) {
        // i is copied because the loop goes on changing it; the vectors are taken by reference and
        // outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            CFlashTool* tool = CreateFlashTool();
            if (!tool) return;
            // Two log to the one console of the process, two to files of their own.
            const std::wstring logName(logs[i].begin(), logs[i].end());
            FlashLogSettings log{i < 2 ? FLASH_LOG_CONSOLE : FLASH_LOG_FILE,
                                 i < 2 ? nullptr : logName.c_str(), FLASH_LOG_NORMAL};
            tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
            // Parity picks the interface and i < 2 the log, so the four tools cover each pairing
            // once: tool 0 is RS232 with the console, tool 3 USB with a file.
            int32_t type = i % 2 ? FLASH_INTERFACE_USB_SERIAL : FLASH_INTERFACE_RS232;
            tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
            const std::wstring port(links[i].begin(), links[i].end());
            // The length here counts characters without the terminator, where the other settings
            // pass a size in bytes.
            tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                             static_cast<int32_t>(port.size()));
            FlashSerialSettings host{};
            host.dcb.DCBlength = 28;
            host.dcb.BaudRate = 9600;
            host.dcb.flags = 0x1;
            host.dcb.ByteSize = 8;
            tool->SetSetting(CFS_WIN32_232_SETTINGS, &host, sizeof host);
            const std::wstring path(firmware[i].begin(), firmware[i].end());
            results[i] = tool->FlashScanner(0, path.c_str());
            DestroyFlashTool(tool);
        });
    }
    // The results, the devices and the log files are read only after every flash has ended.
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < kTools; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], CUR_SUCCESS);
        hosts_[i]->With([&](sim::SerialScanner& device) {
            // Fatal only within the lambda: it keeps Images()[0] from being read on an empty list,
            // and the loop goes on.
            ASSERT_EQ(device.Model().Images().size(), 1u) << device.Model().TraceText();
            EXPECT_EQ(device.Model().Images()[0].bytes, files[i]);
            EXPECT_TRUE(device.Model().Errors().empty());
        });
        if (i < 2) continue;
        std::ifstream in(logs[i]);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("Device Port Name is " + links[i] + "\n"), std::string::npos) << text.str();
    }
    EXPECT_EQ(g_notices.load(), kTools) << "the one handler answered each tool's notice";
}

} // namespace
