// The pty host with the posix serial backend on the other side: a device model behind a real
// pseudo-terminal, in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "models/scanner_model.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "pty/pty_host.h"

namespace {

using plat::Handle;
using plat::kInvalidHandle;
using plat::Native;

class PtyHostTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plovant03-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, so whatever is still open is released here:
        // the port first, then the host at its other end, then the directory with the link.
        if (port_ != kInvalidHandle) Native().SerialClose(port_);
        host_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void StartHost(sim::ScannerConfig config, sim::PtyHostOptions options = {}) {
        // A link inside the test's own directory keeps the port name apart from those of other
        // tests and of real devices.
        if (options.linkPath.empty()) options.linkPath = dir_ + "/ttyScanner0";
        host_ = std::make_unique<sim::PtyHost>(std::move(config), std::move(options));
        std::string error;
        ASSERT_TRUE(host_->Start(&error)) << error;
    }

    // Opens at the flash-time line (the device's until its reboot), or at the given speed, 8N1.
    static Handle Open(const std::string& name, uint32_t baud = 115200) {
        const Handle h = Native().SerialOpen(plat::posix::FromUtf8(name).c_str());
        if (h == kInvalidHandle) return h;
        FlashDcb d{};
        d.DCBlength = sizeof d;
        d.BaudRate = baud;
        d.flags = 0x1011;
        d.ByteSize = 8;
        EXPECT_TRUE(Native().SerialSetState(h, d));
        return h;
    }

    // Sends a device command and returns its reply (what came within a few seconds). Paced: each
    // byte goes 10 ms after the device has taken the one before, so that the gap the device
    // sees never shrinks when its thread is late to read.
    std::string Ask(Handle h, const std::string& command, bool paced = false) {
        const std::string frame = "\x16M\r" + command;
        uint32_t n = 0;
        if (paced) {
            size_t taken = 0;
            host_->With([&](sim::SerialScanner& s) { taken = s.HostBytes().size(); });
            for (char c : frame) {
                EXPECT_TRUE(Native().SerialWrite(h, &c, 1, &n));
                const size_t want = taken + 1;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (taken < want && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    host_->With([&](sim::SerialScanner& s) { taken = s.HostBytes().size(); });
                }
                EXPECT_EQ(taken, want) << "the device did not take a byte";
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else {
            EXPECT_TRUE(Native().SerialWrite(h, frame.data(), static_cast<uint32_t>(frame.size()), &n));
        }
        std::string reply;
        char buf[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\x06.") != 0) &&
               std::chrono::steady_clock::now() < deadline) {
            if (!Native().SerialRead(h, buf, sizeof buf, &n, 100)) break;
            reply.append(buf, n);
        }
        return reply;
    }

    // The name is empty while the device is away. Polls up to 500 times with 10 ms between, about
    // five seconds, and returns an empty string if no name appears.
    std::string WaitForName() {
        for (int i = 0; i < 500; ++i) {
            const std::string name = host_->PortName();
            if (!name.empty()) return name;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    std::string dir_;
    std::unique_ptr<sim::PtyHost> host_;
    // The invalid value means there is nothing to close. A test that closes the port itself must
    // set it back, or TearDown would close the handle a second time.
    Handle port_ = kInvalidHandle;
};

TEST_F(PtyHostTest, AnswersACommandThroughTheLink) {
    StartHost({});
    EXPECT_EQ(host_->PortName(), dir_ + "/ttyScanner0");
    port_ = Open(host_->PortName());
    ASSERT_NE(port_, kInvalidHandle) << Native().LastError();
    EXPECT_EQ(Ask(port_, "COMPID?."), "COMPID1\x06.");
    // The model must have seen the command exactly once, so the reply did not come from a repeated
    // send.
    host_->With([](sim::SerialScanner& s) { EXPECT_EQ(s.Model().CountCommand("COMPID?."), 1u); });
}

TEST_F(PtyHostTest, RebootHangsUpTheLineAndComesBackOnANewPty) {
    sim::ScannerConfig config;
    config.rebootDelayMs = 600000; // away until the test plugs it back, however slow the machine
    StartHost(config);
    const std::string name = host_->PortName();
    port_ = Open(name);
    ASSERT_NE(port_, kInvalidHandle);
    ASSERT_TRUE(Native().SerialSetCommMask(port_, plat::kEvDsr));

    EXPECT_EQ(Ask(port_, "RESET_.", true), "RESET_\x06."); // the device reboots after answering
    uint32_t events = 0;
    ASSERT_TRUE(Native().SerialWaitCommEvent(port_, &events, 5000));
    EXPECT_EQ(events, plat::kEvDsr);
    char buf[4];
    uint32_t n = 0;
    EXPECT_FALSE(Native().SerialRead(port_, buf, sizeof buf, &n, 0));
    // A USB virtual port is gone while its device is away.
    EXPECT_EQ(Native().SerialOpen(plat::posix::FromUtf8(name).c_str()), kInvalidHandle);
    EXPECT_EQ(Native().LastError(), 2u);
    Native().SerialClose(port_);
    port_ = kInvalidHandle;

    host_->With([this](sim::SerialScanner& s) { s.Model().Plug(host_->Now()); });
    EXPECT_EQ(WaitForName(), name);
    EXPECT_EQ(host_->PtysOpened(), 2u);
    port_ = Open(name, 9600);
    ASSERT_NE(port_, kInvalidHandle);
    EXPECT_EQ(Ask(port_, "COMPID?."), "COMPID1\x06.") << "back at its own 9600 8N1";
}

TEST_F(PtyHostTest, ComesBackUnderANewName) {
    sim::ScannerConfig config;
    config.rebootDelayMs = 100;
    config.faults.newNameAfterReboot = true;
    StartHost(config);
    // Reboots the model directly, without a command over the line, so no port needs to be open.
    host_->With([this](sim::SerialScanner& s) { s.Model().Reboot(host_->Now()); });
    // Waits for the second pseudo-terminal rather than for a name, since the old name may still be
    // reported until the reboot takes effect.
    for (int i = 0; i < 500 && host_->PtysOpened() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(host_->PortName(), dir_ + "/ttyScanner1");
    // The link under the old name must no longer lead anywhere; access follows links, so a
    // dangling one fails here as well.
    EXPECT_NE(access((dir_ + "/ttyScanner0").c_str(), F_OK), 0);
    port_ = Open(host_->PortName(), 9600);
    ASSERT_NE(port_, kInvalidHandle);
    EXPECT_EQ(Ask(port_, "COMPID?."), "COMPID1\x06.");
}

TEST_F(PtyHostTest, PacedLineTakesTheHostBytesAtTheBaudRate) {
    sim::PtyHostOptions options;
    // One start bit, eight data bits and one stop bit make 10 bits a byte. This host option sets
    // the pace, although the port below is opened at 115200.
    options.baud = 19200; // 1920 bytes/s with 8N1
    StartHost({}, options);
    port_ = Open(host_->PortName());
    ASSERT_NE(port_, kInvalidHandle);
    const std::string fill(480, '\0'); // command fill bytes, ignored by the device
    const auto start = std::chrono::steady_clock::now();
    uint32_t n = 0;
    ASSERT_TRUE(Native().SerialWrite(port_, fill.data(), static_cast<uint32_t>(fill.size()), &n));
    size_t seen = 0;
    // The write may return before the device has the bytes, so the test watches the count on the
    // device's side. The number of rounds is limited so that a stalled line fails the test instead
    // of hanging it.
    for (int i = 0; i < 300 && seen < fill.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        host_->With([&](sim::SerialScanner& s) { seen = s.HostBytes().size(); });
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(seen, fill.size());
    // 480 bytes at 1920 bytes/s is 250 ms; the UART FIFO may take a few at once.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // The fill bytes must not have upset the device's command parsing: the next command is
    // answered as usual.
    EXPECT_EQ(Ask(port_, "COMPID?."), "COMPID1\x06.");
}

} // namespace
