// Whole serial flashes in real time with the posix backend: a corded scanner model behind a
// pseudo-terminal takes a 1 MiB image, reboots, comes back under the same stable name and
// answers the probe. Short happy paths; the serial reboot loop pauses 5 s with the port closed,
// so each takes several seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "plovant03/plovant03.h"
#include "pty/pty_host.h"
#include "support/forwarding_platform.h"

namespace {

// The native backend, with the line settings of every port handle recorded: which settings
// were in force when each handle was closed.
class LineRecorder : public testsupport::ForwardingPlatform {
  public:
    struct Closed {
        FlashDcb dcb;
        bool stateSet;
    };

    bool SerialSetState(plat::Handle h, const FlashDcb& dcb) override {
        const bool ok = ForwardingPlatform::SerialSetState(h, dcb);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
            current_[h] = dcb;
            if (firstState_.count(h) == 0) firstState_[h] = dcb;
        }
        return ok;
    }
    void SerialClose(plat::Handle h) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = current_.find(h);
            closed_.push_back({it == current_.end() ? FlashDcb{} : it->second, it != current_.end()});
            if (it != current_.end()) current_.erase(it);
        }
        ForwardingPlatform::SerialClose(h);
    }

    std::vector<Closed> ClosedPorts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    std::vector<FlashDcb> OpeningStates() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<FlashDcb> out;
        for (const auto& entry : firstState_)
            out.push_back(entry.second);
        return out;
    }

  private:
    std::mutex mutex_;
    std::map<plat::Handle, FlashDcb> current_;
    std::map<plat::Handle, FlashDcb> firstState_;
    std::vector<Closed> closed_;
};

FlashSerialSettings HostSettings() {
    FlashSerialSettings s{};
    s.dcb.DCBlength = 28;
    s.dcb.BaudRate = 9600;
    s.dcb.flags = 0x1;
    s.dcb.ByteSize = 8;
    return s;
}

class SerialFlashPty : public ::testing::Test {
  protected:
    void SetUp() override {
        // A directory of our own, also when the same test runs from another build tree.
        std::random_device seed;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() / ("plovant03-serialflash-" + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty());
        plat::SetCurrent(&platform_);
    }
    void TearDown() override {
        if (tool_) DestroyFlashTool(tool_);
        plat::SetCurrent(nullptr);
        if (host_) host_->Stop();
        host_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Flashes a 1 MiB image into a corded scanner behind a pty of the given kind.
    void FlashThroughPty(sim::PtyPortKind kind, int32_t interfaceType,
                         const std::function<void(sim::Faults&)>& faults = {}) {
        sim::ScannerConfig config;
        config.compatId = 1;
        config.storeDelayMs = 100;
        config.rebootDelayMs = 300;
        if (faults) faults(config.faults);
        sim::PtyHostOptions options;
        options.linkPath = (dir_ / "ttyScanner0").string();
        options.kind = kind;
        host_ = std::make_unique<sim::PtyHost>(config, options);
        std::string error;
        ASSERT_TRUE(host_->Start(&error)) << error;

        tool_ = CreateFlashTool();
        ASSERT_NE(tool_, nullptr);
        logPath_ = (dir_ / "flash.log").string();
        const std::wstring logName(logPath_.begin(), logPath_.end());
        FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
        ASSERT_EQ(tool_->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        ASSERT_EQ(tool_->SetSetting(CFS_INTERFACE, &interfaceType, sizeof interfaceType), CUR_SUCCESS);
        const std::wstring port(options.linkPath.begin(), options.linkPath.end());
        ASSERT_EQ(tool_->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                                    static_cast<int32_t>(port.size())),
                  CUR_SUCCESS);
        FlashSerialSettings host = HostSettings();
        ASSERT_EQ(tool_->SetSetting(CFS_WIN32_232_SETTINGS, &host, sizeof host), CUR_SUCCESS);

        const sim::Bytes file = sim::MakeFirmwareFile(1, "PTY 1.0", 1u << 20, 5);
        const std::string firmware = (dir_ / "firmware.moc").string();
        ASSERT_TRUE(sim::WriteBytesToFile(firmware, file));
        const std::wstring firmwareName(firmware.begin(), firmware.end());

        EXPECT_EQ(tool_->FlashScanner(0, firmwareName.c_str()), CUR_SUCCESS) << Log();

        host_->With([&](sim::SerialScanner& device) {
            ASSERT_EQ(device.Model().Images().size(), 1u) << device.Model().TraceText();
            EXPECT_EQ(device.Model().Images()[0].bytes, file);
            EXPECT_GE(device.Model().Reboots(), 1u);
            EXPECT_GE(device.Model().CountCommand("COMPID?."), 2u); // the gate's and the probe's
        });
        const std::string text = Log();
        EXPECT_NE(text.find("  Corded Device is Ready to Communicate\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  Device Port Name is " + options.linkPath + "\n"), std::string::npos);

        // Opened at 115200 8N1 every time; handed back at the host's 9600 baud.
        for (const FlashDcb& dcb : platform_.OpeningStates())
            EXPECT_EQ(dcb.BaudRate, 115200u);
        const auto closed = platform_.ClosedPorts();
        ASSERT_FALSE(closed.empty());
        EXPECT_TRUE(closed.back().stateSet);
        EXPECT_EQ(closed.back().dcb.BaudRate, 9600u);
    }

    std::string Log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LineRecorder platform_;
    std::filesystem::path dir_;
    std::unique_ptr<sim::PtyHost> host_;
    CFlashTool* tool_ = nullptr;
    std::string logPath_;
};

TEST_F(SerialFlashPty, Rs232DeviceIsFlashedAndAnswersAfterItsReboot) {
    FlashThroughPty(sim::PtyPortKind::Rs232, FLASH_INTERFACE_RS232);
    EXPECT_EQ(host_->PtysOpened(), 1u);
}

// A device that acknowledges one block 2.1 s late and cuts its P_INFO reply with a QORB packet
// is flashed as a sound one: nothing is taken for the wrong answer and no line is lost.
TEST_F(SerialFlashPty, LateAckAndAPacketInsideTheIdentificationReply) {
    FlashThroughPty(sim::PtyPortKind::Rs232, FLASH_INTERFACE_RS232, [](sim::Faults& f) {
        f.lateAckBlocks = {700};
        f.lateAckMs = 2100;
        f.qorbInsideAt = 20;
        f.qorbOnly = "P_INFO.";
    });
    host_->With([&](sim::SerialScanner& device) {
        const std::string trace = device.Model().TraceText();
        EXPECT_NE(trace.find("tx QORB packet(s)"), std::string::npos);
        EXPECT_NE(trace.find("rx BLOCK 701 type 0x02 #188 (again)"), std::string::npos) << trace;
    });
    const std::string text = Log();
    EXPECT_NE(text.find("Received ACK after Retransmission"), std::string::npos);
}

TEST_F(SerialFlashPty, UsbSerialDeviceHangsUpAndComesBackUnderTheSameName) {
    FlashThroughPty(sim::PtyPortKind::UsbVirtual, FLASH_INTERFACE_USB_SERIAL);
    EXPECT_EQ(host_->PtysOpened(), 2u);
    const std::string text = Log();
    EXPECT_NE(text.find("  Starting the Serial Port Monitor\n"), std::string::npos);
    EXPECT_EQ(text.find("WaitCommEvent Failed"), std::string::npos);
}

} // namespace
