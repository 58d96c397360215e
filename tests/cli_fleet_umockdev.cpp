// plovant03 list --probe and flash --all against HID scanners that umockdev presents: each a
// USB device whose interface carries a HID device and its hidraw node, with the HID scanner
// model behind the node, beside a keyboard that is no scanner, and a USB serial scanner whose
// port in the mocked /dev is a pseudo-terminal. The test carries the reports
// between each node's stream and its model in real time, and moves a rebooting scanner to a
// fresh node, as the kernel does. Runs under umockdev-wrapper (see umockdev.cmake); the
// command it starts inherits the mocked /dev and /sys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#define PLOVANT03_CLI_OPTIONAL 1
#include "cli_process.h"
#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "pty/pty_host.h"
#include "umockdev_hid_fake.h"

namespace {

using umockdev_hid::Bytes;
using umockdev_hid::FakeHidraw;

constexpr size_t kReportSize = 64;
constexpr size_t kImageSize = 64 * 1024;
// Far beyond a healthy run (a few seconds), far below the library's 300 s reboot deadline.
constexpr auto kBound = std::chrono::seconds(60);

const Bytes kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08,
                                   0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};

sim::ScannerConfig Corded(const std::string& product, uint32_t compatId) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordedScanner;
    c.flashType = 3;
    c.productName = product;
    c.compatId = compatId;
    c.storeDelayMs = 500;
    c.rebootDelayMs = 300;
    return c;
}

// What a USB device on the bus is: a scanner with its model; one that carries a scanner's
// collection but never answers (its model only records what it is sent); a keyboard.
enum class Kind { Scanner, Silent, Keyboard };

struct Device {
    Device(const sim::ScannerConfig& c, Kind k) : model(c), kind(k) {
        model.inputReportId = 0x02; // as the scanner's descriptor declares
    }
    std::string serial;
    std::string iface; // sysfs path of its USB interface
    std::string node;  // hidraw name now
    std::string sys;   // the node's sysfs path
    std::string hid;   // the HID device above it
    FakeHidraw* fake = nullptr;
    int far = -1;
    bool online = true;
    Bytes fromHost;                 // bytes written to the node, not yet a whole report
    size_t hostBytes = 0;           // all bytes the host wrote to the device's nodes
    std::vector<std::string> nodes; // every node it had

    std::mutex mutex; // the model is also reached from umockdev's thread (feature reports)
    sim::HidScanner model;
    const Kind kind;
};

class CliFleetUmockdev : public testing::Test {
  protected:
    void SetUp() override {
#ifndef PLOVANT03_CLI_BUILT
        GTEST_SKIP() << "the plovant03 command is not built";
#endif
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
    }
    void TearDown() override {
        for (UMockdevIoctlBase* h : handlers_)
            g_object_unref(h);
        if (testbed_) g_object_unref(testbed_);
    }

    std::string Root() {
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        std::string r = root;
        g_free(root);
        return r;
    }

    Device& Add(const char* usbName, const char* productId, const std::string& serial,
                const sim::ScannerConfig& config, Kind kind) {
        devices_.push_back(std::make_unique<Device>(config, kind));
        Device& d = *devices_.back();
        d.serial = serial;
        gchar* usb = umockdev_testbed_add_device(testbed_, "usb", usbName, nullptr, "idVendor", "0c2e",
                                                 "idProduct", productId, "serial", serial.c_str(), nullptr,
                                                 "DEVTYPE", "usb_device", nullptr);
        EXPECT_NE(usb, nullptr);
        const std::string ifaceName = std::string(usbName) + ":1.0";
        gchar* iface =
            umockdev_testbed_add_device(testbed_, "usb", ifaceName.c_str(), usb, "bInterfaceNumber", "00",
                                        nullptr, "DEVTYPE", "usb_interface", nullptr);
        EXPECT_NE(iface, nullptr);
        d.iface = iface ? iface : "";
        g_free(iface);
        g_free(usb);
        Plug(d);
        return d;
    }

    // The device's HID device and a fresh hidraw node under its interface, announced.
    void Plug(Device& d) {
        const int number = hidraws_++;
        d.node = "hidraw" + std::to_string(number);
        d.nodes.push_back(d.node);
        char hidName[32];
        std::snprintf(hidName, sizeof hidName, "0003:0C2E:0B61.%04X", number + 1);
        const Bytes& descriptor =
            d.kind != Kind::Keyboard ? umockdev_hid::kScannerDescriptor : kKeyboardDescriptor;
        gchar* hid = umockdev_testbed_add_device(testbed_, "hid", hidName, d.iface.c_str(), nullptr, "HID_ID",
                                                 "0003:00000C2E:00000B61", "HID_UNIQ", d.serial.c_str(),
                                                 "HID_NAME", "Maker Area Imager", nullptr);
        ASSERT_NE(hid, nullptr);
        umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor",
                                              const_cast<guint8*>(descriptor.data()),
                                              static_cast<gssize>(descriptor.size()));
        d.hid = hid;
        d.sys = d.hid + "/" + d.node;
        g_free(hid);
        fakes_.push_back(std::make_unique<FakeHidraw>(descriptor, 0x0C2E, 0x0B61));
        d.fake = fakes_.back().get();
        if (d.kind != Kind::Keyboard)
            d.fake->OnFeature([&d, this](const Bytes& report) {
                std::lock_guard<std::mutex> lock(d.mutex);
                d.model.SetFeature(report.data(), report.size(), Now());
            });
        UMockdevIoctlBase* handler = umockdev_hid::AddHidrawNode(testbed_, d.node, d.fake, d.sys.substr(4),
                                                                 "246:" + std::to_string(number));
        ASSERT_NE(handler, nullptr);
        handlers_.push_back(handler);
        // The kernel links a class device to its parent; sysfs readers go through it.
        ASSERT_EQ(symlink("..", (Root() + d.sys + "/device").c_str()), 0);
        umockdev_testbed_uevent(testbed_, d.sys.c_str(), "add");
        d.far = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + d.node).c_str());
        ASSERT_GE(d.far, 0);
        d.fromHost.clear();
    }

    // The device left the bus: its node answers no more, udev says so, sysfs and /dev forget it.
    void Unplug(Device& d) {
        d.fake->Unplug();
        umockdev_testbed_uevent(testbed_, d.sys.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, d.sys.c_str());
        umockdev_testbed_remove_device(testbed_, d.hid.c_str());
        const std::string dev = Root() + "/dev/" + d.node;
        EXPECT_TRUE(unlink(dev.c_str()) == 0 || errno == ENOENT) << dev;
        d.far = -1;
        d.fromHost.clear();
    }

    uint32_t Now() const {
        using namespace std::chrono;
        return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
    }

    // One step of every device: output reports to its model, the model's input reports back,
    // its departure and return. A keyboard's stream is only drained and counted.
    void Pump() {
        std::vector<pollfd> polls;
        for (auto& d : devices_)
            if (d->far >= 0) polls.push_back({d->far, POLLIN, 0});
        poll(polls.data(), polls.size(), 5);
        for (auto& dp : devices_) {
            Device& d = *dp;
            if (d.far >= 0) {
                pollfd p{d.far, POLLIN, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                    uint8_t buf[4096];
                    const ssize_t r = read(d.far, buf, sizeof buf);
                    if (r > 0) {
                        d.fromHost.insert(d.fromHost.end(), buf, buf + r);
                        d.hostBytes += static_cast<size_t>(r);
                    }
                }
            }
            if (d.kind == Kind::Keyboard) {
                d.fromHost.clear();
                continue;
            }
            std::vector<Bytes> toHost;
            bool online = false;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                size_t used = 0;
                for (; d.fromHost.size() - used >= kReportSize; used += kReportSize)
                    d.model.WriteOutputReport(d.fromHost.data() + used, kReportSize, Now());
                d.fromHost.erase(d.fromHost.begin(), d.fromHost.begin() + static_cast<std::ptrdiff_t>(used));
                Bytes report;
                while (d.model.TakeInputReport(Now(), &report))
                    toHost.push_back(report);
                online = d.model.Online(Now());
            }
            if (d.kind == Kind::Silent) continue;
            if (d.far >= 0 && online) {
                for (const Bytes& r : toHost) {
                    ASSERT_EQ(write(d.far, r.data(), r.size()), static_cast<ssize_t>(r.size()));
                }
            }
            if (online != d.online) {
                d.online = online;
                if (online)
                    Plug(d);
                else
                    Unplug(d);
            }
        }
    }

    // Runs the command while pumping the devices; its exit status (-1 past the bound).
    int Run(const std::vector<std::string>& args, std::string* out) {
        clitest::Child command;
        if (!command.Start(args, clitest::Attach::Pipe)) {
            ADD_FAILURE() << "cannot start the command";
            return -1;
        }
        const auto bound = std::chrono::steady_clock::now() + kBound;
        int status = -1;
        while ((status = command.Wait(0)) < 0 && std::chrono::steady_clock::now() < bound &&
               !HasFatalFailure()) {
            Pump();
            command.Pump(0);
        }
        if (status < 0) command.Signal(SIGKILL);
        command.Pump(0);
        *out = command.Output();
        return status;
    }

    // A USB serial scanner: its port in the mocked /dev is a link to a pseudo-terminal, which
    // it leaves and comes back to when it reboots.
    // It is configured for 115200 8N1, the line `flash` leaves the port at when --baud is not
    // given, so it answers at that line after its reboot.
    std::unique_ptr<sim::PtyHost> SerialScanner(const std::string& node, sim::ScannerConfig config) {
        config.ownLine.baud = 115200;
        sim::PtyHostOptions options;
        options.linkPath = Root() + "/dev/" + node;
        auto host = std::make_unique<sim::PtyHost>(config, options);
        std::string error;
        if (!host->Start(&error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        PassIoctlsThrough("/dev/" + node);
        return host;
    }

    // The preload answers the ioctls on a node in the mocked /dev itself, and refuses those
    // it does not know; a port that is a link to a pseudo-terminal has them done on the
    // terminal, as without the preload.
    void PassIoctlsThrough(const std::string& node) {
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(
            handler, "handle-ioctl",
            G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) -> gboolean {
                int err = 0;
                const int rc = umockdev_ioctl_client_execute(client, &err, nullptr);
                umockdev_ioctl_client_complete(client, rc, err);
                return TRUE;
            }),
            nullptr);
        EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, nullptr)) << node;
        handlers_.push_back(handler);
    }

    // Asked what it is (by the probe), never sent an image.
    static void ExpectNoImage(Device& d) {
        std::lock_guard<std::mutex> lock(d.mutex);
        EXPECT_FALSE(d.model.CommandReports().empty()) << d.serial << " was not asked";
        for (const auto& r : d.model.OutputReports())
            EXPECT_EQ(r.kind, sim::ReportKind::Command) << "data went to " << d.serial;
        const auto commands = d.model.CommandReports();
        EXPECT_EQ(std::find(commands.begin(), commands.end(), "COMPID*."), commands.end()) << d.serial;
    }

    std::string Firmware(const Bytes& bytes) {
        const std::string path = dir_ / "fw.moc";
        EXPECT_TRUE(sim::WriteBytesToFile(path, bytes));
        return path;
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::unique_ptr<FakeHidraw>> fakes_;
    std::vector<std::unique_ptr<Device>> devices_;
    int hidraws_ = 0;
    clitest::TempDir dir_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Each scanner answers for itself, on a serial port or a hidraw node; one that does not is shown as no
// scanner; the keyboard's node is not a scanner's, so nothing is sent to it.
TEST_F(CliFleetUmockdev, ListProbeIdentifiesEachScannerAndNothingElse) {
    Device& a = Add("1-1", "0b61", "S1", Corded("1950g", 1), Kind::Scanner);
    Device& keyboard = Add("1-2", "0b62", "K1", Corded("", 0), Kind::Keyboard);
    Device& b = Add("1-3", "0b63", "S2", Corded("1902g", 7), Kind::Scanner);
    Add("1-4", "0b64", "S3", Corded("1950g", 1), Kind::Silent);
    ASSERT_FALSE(HasFatalFailure());
    const auto serial = SerialScanner("ttyUSB0", Corded("1950g", 12));
    ASSERT_TRUE(serial);

    std::string out;
    ASSERT_EQ(Run({"list", "--probe"}, &out), 0) << out;
    EXPECT_NE(out.find("  /dev/ttyUSB0  1950g, corded scanner, flash type 3, compatible id 12\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  /dev/hidraw3  no scanner: the scanner did not answer P_INFO, RPTSCN or COMPID?\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  /dev/hidraw0  1950g, corded scanner, flash type 3, compatible id 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  /dev/hidraw2  1902g, corded scanner, flash type 3, compatible id 7\n"),
              std::string::npos)
        << out;
    const size_t probed = out.find("Probed (P_INFO, COMPID?):");
    ASSERT_NE(probed, std::string::npos) << out;
    EXPECT_EQ(out.find("/dev/hidraw1", probed), std::string::npos) << "the keyboard is not probed\n" << out;
    EXPECT_EQ(keyboard.hostBytes, 0u);
    EXPECT_TRUE(keyboard.fake->LastFeature().empty());
    for (Device* d : {&a, &b}) {
        std::lock_guard<std::mutex> lock(d->mutex);
        const auto commands = d->model.CommandReports();
        EXPECT_NE(std::find(commands.begin(), commands.end(), "COMPID?."), commands.end()) << d->serial;
        EXPECT_TRUE(d->model.Model().Images().empty()) << "a probe sends no image";
        EXPECT_EQ(d->model.Model().Reboots(), 0u);
    }
    serial->With([](sim::SerialScanner& s) {
        EXPECT_TRUE(s.Model().Images().empty()) << "a probe sends no image";
        EXPECT_EQ(s.Model().Reboots(), 0u);
    });
}

std::map<std::string, nlohmann::json> EventsByPort(const std::string& out, const std::string& event,
                                                   nlohmann::json* summary) {
    std::map<std::string, nlohmann::json> byPort;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '{') continue;
        const nlohmann::json e = nlohmann::json::parse(line);
        if (e.at("event") == event) byPort[e.at("port")] = e;
        if (e.at("event") == "summary") *summary = e;
    }
    return byPort;
}

// list --probe FILE plans the flash on every port it finds, as flash --all --dry-run does, one
// decision for both: the scanner whose id the file lists fits, the other and the silent one do
// not; nothing beyond the identification is sent; the exit status is 0 only when all fit.
TEST_F(CliFleetUmockdev, ListProbeWithAFilePlansEachPortAsTheDryRunDoes) {
    Device& a = Add("1-1", "0b61", "S1", Corded("1950g", 1), Kind::Scanner);
    Device& b = Add("1-3", "0b63", "S2", Corded("1902g", 7), Kind::Scanner);
    Device& silent = Add("1-4", "0b64", "S3", Corded("1950g", 1), Kind::Silent);
    ASSERT_FALSE(HasFatalFailure());
    const std::string fw = Firmware(sim::MakeFirmwareFile(1, "fw 2.0", kImageSize));

    std::string out;
    EXPECT_NE(Run({"list", "--probe", "--json", fw}, &out), 0) << out;
    nlohmann::json summary;
    const auto listed = EventsByPort(out, "port", &summary);
    const auto plans = EventsByPort(out, "plan", &summary);
    EXPECT_EQ(listed.size(), 3u) << out;
    EXPECT_EQ(listed.count("/dev/hidraw0"), 1u) << out;
    ASSERT_EQ(plans.size(), 3u) << out;
    EXPECT_EQ(plans.at("/dev/hidraw0").at("fits"), true) << out;
    EXPECT_EQ(plans.at("/dev/hidraw0").at("image"), 0) << out;
    EXPECT_EQ(plans.at("/dev/hidraw0").at("target"), "device") << out;
    EXPECT_EQ(plans.at("/dev/hidraw1").at("fits"), false) << out;
    EXPECT_EQ(plans.at("/dev/hidraw1").at("device_ids"), nlohmann::json({7})) << out;
    EXPECT_EQ(plans.at("/dev/hidraw2").at("fits"), false) << out;
    ASSERT_FALSE(summary.is_null()) << out;
    EXPECT_EQ(summary.at("dry_run"), true);
    EXPECT_EQ(summary.at("failed"), nlohmann::json({"/dev/hidraw1", "/dev/hidraw2"})) << out;
    EXPECT_EQ(summary.at("exit"), 1);

    std::string dry;
    EXPECT_NE(Run({"flash", "--all", "--dry-run", "--json", fw}, &dry), 0) << dry;
    nlohmann::json drySummary;
    const auto dryPlans = EventsByPort(dry, "plan", &drySummary);
    ASSERT_EQ(dryPlans.size(), plans.size()) << dry;
    for (const auto& [port, plan] : plans) {
        EXPECT_EQ(dryPlans.at(port).at("fits"), plan.at("fits")) << port;
        EXPECT_EQ(dryPlans.at(port).at("result"), plan.at("result")) << port;
        EXPECT_EQ(dryPlans.at(port).at("image"), plan.at("image")) << port;
    }

    // Without --json: the table, the fitting port's row first among its lines.
    EXPECT_NE(Run({"list", "--probe", fw}, &out), 0) << out;
    EXPECT_NE(out.find("What a flash of " + fw + " would do"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/hidraw0  1950g, corded scanner  yes"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/hidraw1  1902g, corded scanner  no"), std::string::npos) << out;
    for (Device* d : {&a, &b}) {
        std::lock_guard<std::mutex> lock(d->mutex);
        EXPECT_TRUE(d->model.Model().Images().empty()) << "a probe sends no image";
        EXPECT_EQ(d->model.Model().Reboots(), 0u);
    }
    ExpectNoImage(silent);
}

// Both scanners the probe finds are flashed at once, each followed to its new node after its
// reboot, each storing the file's image whole; the node that did not answer and the keyboard
// get no image; the node is a row with its reason and fails the run, the keyboard is no
// scanner and is left out.
TEST_F(CliFleetUmockdev, FlashAllFlashesEveryScannerTheProbeFinds) {
    Device& a = Add("1-1", "0b61", "S1", Corded("1950g", 1), Kind::Scanner);
    Device& keyboard = Add("1-2", "0b62", "K1", Corded("", 0), Kind::Keyboard);
    Device& b = Add("1-3", "0b63", "S2", Corded("1902g", 1), Kind::Scanner);
    Device& silent = Add("1-4", "0b64", "S3", Corded("1950g", 1), Kind::Silent);
    ASSERT_FALSE(HasFatalFailure());
    const auto serial = SerialScanner("ttyUSB0", Corded("1950g", 1));
    ASSERT_TRUE(serial);
    const Bytes file = sim::MakeFirmwareFile(1, "fw 2.0", kImageSize);

    std::string out;
    ASSERT_EQ(Run({"flash", "--all", "--yes", Firmware(file)}, &out), 1) << out;
    EXPECT_NE(out.find("Found 1950g (corded scanner) on /dev/hidraw0 (hid)."), std::string::npos) << out;
    EXPECT_NE(out.find("Found 1902g (corded scanner) on /dev/hidraw2 (hid)."), std::string::npos) << out;
    EXPECT_NE(out.find("Found 1950g (corded scanner) on /dev/ttyUSB0 (usb-serial)."), std::string::npos)
        << out;
    // The summary: one row per scanner, the whole file sent, success.
    const std::string sent =
        std::to_string(file.size()) + " of " + std::to_string(file.size()) + " B  0 CUR_SUCCESS";
    EXPECT_NE(out.find("/dev/hidraw0  1950g (id 1)  " + sent), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/hidraw2  1902g (id 1)  " + sent), std::string::npos) << out;
    for (Device* d : {&a, &b}) {
        std::lock_guard<std::mutex> lock(d->mutex);
        const sim::ScannerModel& m = d->model.Model();
        ASSERT_EQ(m.Images().size(), 1u) << d->serial << "\n" << m.TraceText() << out;
        EXPECT_TRUE(m.Images()[0].bytes == file) << d->serial << ": the stored image differs from the file";
        EXPECT_TRUE(m.Errors().empty()) << m.TraceText();
        EXPECT_EQ(m.Reboots(), 1u) << d->serial;
        ASSERT_EQ(d->nodes.size(), 2u) << d->serial;
        // FE 00 on the node it came back on, as the flash's last act.
        Bytes fe00(kReportSize, 0);
        fe00[0] = 0xFE;
        EXPECT_EQ(d->fake->LastFeature(), fe00) << d->serial;
        const auto commands = d->model.CommandReports();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "COMPID*.") << d->serial;
    }
    const size_t row = out.find("\n/dev/hidraw3  -");
    ASSERT_NE(row, std::string::npos) << "the silent one is a row of the summary\n" << out;
    EXPECT_NE(out.substr(row, out.find('\n', row + 1) - row).find(" 1 CUR_FAILURE "), std::string::npos)
        << out;
    EXPECT_NE(out.find("\n/dev/hidraw3: not flashed: the scanner did not answer P_INFO, RPTSCN or COMPID?"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("/dev/hidraw1"), std::string::npos) << "the keyboard is no scanner\n" << out;
    ExpectNoImage(silent);
    EXPECT_EQ(keyboard.hostBytes, 0u);
    EXPECT_TRUE(keyboard.fake->LastFeature().empty());
    EXPECT_NE(out.find("/dev/ttyUSB0  1950g (id 1)  " + sent), std::string::npos) << out;
    serial->With([&](sim::SerialScanner& s) {
        const sim::ScannerModel& m = s.Model();
        ASSERT_EQ(m.Images().size(), 1u) << m.TraceText();
        EXPECT_TRUE(m.Images()[0].bytes == file) << "the serial scanner's image differs from the file";
        EXPECT_TRUE(m.Errors().empty()) << m.TraceText();
        EXPECT_EQ(m.Reboots(), 1u);
    });
}

// No scanner answers, and a keyboard is no scanner: the command says so, sends no image and
// fails.
TEST_F(CliFleetUmockdev, FlashAllWithNoScannerSendsNothing) {
    Device& keyboard = Add("1-2", "0b62", "K1", Corded("", 0), Kind::Keyboard);
    Device& silent = Add("1-4", "0b64", "S3", Corded("1950g", 1), Kind::Silent);
    ASSERT_FALSE(HasFatalFailure());
    std::string out;
    const int status =
        Run({"flash", "--all", "--yes", Firmware(sim::MakeFirmwareFile(1, "fw 2.0", kImageSize))}, &out);
    EXPECT_NE(status, 0) << out;
    EXPECT_GT(status, 0) << out;
    EXPECT_NE(out.find("plovant03: no scanner answered on any port (plovant03 list --probe shows them)."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Result"), std::string::npos) << "nothing was flashed\n" << out;
    ExpectNoImage(silent);
    EXPECT_EQ(keyboard.hostBytes, 0u);
    EXPECT_TRUE(keyboard.fake->LastFeature().empty());
}

// What the flashed scanner must show: the image stored once, followed to its node after the
// reboot, FE 00 there as the flash's last act after the readiness check.
void ExpectFlashedAndFollowed(Device& d, const Bytes& file, const std::string& out) {
    std::lock_guard<std::mutex> lock(d.mutex);
    const sim::ScannerModel& m = d.model.Model();
    ASSERT_EQ(m.Images().size(), 1u) << m.TraceText() << out;
    EXPECT_TRUE(m.Images()[0].bytes == file);
    EXPECT_EQ(m.Reboots(), 1u);
    ASSERT_EQ(d.nodes.size(), 2u);
    Bytes fe00(kReportSize, 0);
    fe00[0] = 0xFE;
    EXPECT_EQ(d.fake->LastFeature(), fe00) << "FE 00 on the node it came back on";
    const auto commands = d.model.CommandReports();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "COMPID*.");
}

sim::ScannerConfig SlowToReboot(sim::ScannerConfig c) {
    c.rebootDelayMs = 3000; // away for several passes of the reboot loop
    return c;
}

// A twin of the flashed scanner (same vendor, product and serial number) on another port.
// While the flashed one is away its twin is not taken for it: the twin is sent nothing.
TEST_F(CliFleetUmockdev, FlashFollowsTheScannerNotItsTwin) {
    Device& a = Add("1-1", "0b61", "S1", SlowToReboot(Corded("1950g", 1)), Kind::Scanner);
    Device& twin = Add("1-3", "0b61", "S1", Corded("1950g", 1), Kind::Scanner);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes file = sim::MakeFirmwareFile(1, "fw 2.0", kImageSize);
    std::string out;
    ASSERT_EQ(Run({"flash", "--interface", "hid", "--port", "/dev/" + a.node, "--yes", Firmware(file)}, &out),
              0)
        << out;
    ExpectFlashedAndFollowed(a, file, out);
    EXPECT_EQ(twin.hostBytes, 0u) << "the twin was written to\n" << out;
    EXPECT_TRUE(twin.fake->LastFeature().empty()) << "a feature report went to the twin";
}

// flash --all with a twin that does not answer (so it is not flashed): the flashed scanner's
// reboot is not followed to the twin.
TEST_F(CliFleetUmockdev, FlashAllDoesNotTakeATwinForTheFlashedScanner) {
    Device& a = Add("1-1", "0b61", "S1", SlowToReboot(Corded("1950g", 1)), Kind::Scanner);
    Device& twin = Add("1-3", "0b61", "S1", Corded("1950g", 1), Kind::Silent);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes file = sim::MakeFirmwareFile(1, "fw 2.0", kImageSize);
    std::string out;
    // The twin that did not answer is a row of its own, which fails the run.
    ASSERT_EQ(Run({"flash", "--all", "--yes", Firmware(file)}, &out), 1) << out;
    const std::string sent =
        std::to_string(file.size()) + " of " + std::to_string(file.size()) + " B  0 CUR_SUCCESS";
    EXPECT_NE(out.find("/dev/" + a.nodes.front() + "  1950g (id 1)  " + sent), std::string::npos) << out;
    ExpectFlashedAndFollowed(a, file, out);
    ExpectNoImage(twin);
    EXPECT_TRUE(twin.fake->LastFeature().empty()) << "a feature report went to the twin";
}

} // namespace
