// A whole HID flash with the posix backend, against the HID scanner model behind hidraw nodes
// that umockdev presents: through the exported interface, and through the plovant03 command
// (its own assist callback). The test carries the reports between the node's stream and the
// model in real time, removes the node when the model reboots and adds a new one when it is
// back. Runs under umockdev-wrapper (see umockdev.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#define PLOVANT03_CLI_OPTIONAL 1
#include "cli_process.h"
#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "plovant03/plovant03.h"
#include "umockdev_hid_fake.h"

namespace {

using umockdev_hid::Bytes;
using umockdev_hid::FakeHidraw;
using umockdev_hid::Identity;

constexpr uint32_t kCompatId = 1;
constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kReportSize = 64;
// Far beyond a healthy run (a few seconds) and far below the library's 300 s reboot deadline;
// past it the test cancels the flash instead of hanging.
constexpr auto kFlashBound = std::chrono::seconds(60);

// The scanner's descriptor behind a keyboard collection (report id 1, 64 bytes in) on the
// same node, as a composite device's one interface carries both.
umockdev_hid::Bytes KeyboardThenScanner() {
    umockdev_hid::Bytes d = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26,
                             0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0xC0};
    d.insert(d.end(), umockdev_hid::kScannerDescriptor.begin(), umockdev_hid::kScannerDescriptor.end());
    return d;
}

// A keyboard alone (report id 1, 64 bytes in), the other interface of the scanner's device.
const umockdev_hid::Bytes kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,
                                                 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
                                                 0x3F, 0x09, 0x01, 0x81, 0x02, 0xC0};

// Keys typed on the keyboard collection: report id 1 and bytes a reply would never hold.
umockdev_hid::Bytes KeyReport() {
    umockdev_hid::Bytes r(kReportSize, 0);
    r[0] = 0x01;
    r[1] = 0x04;
    for (size_t i = 2; i < r.size(); ++i)
        r[i] = 0x15;
    return r;
}

sim::ScannerConfig CordedScanner() {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordedScanner;
    c.flashType = 3;
    c.compatId = kCompatId;
    // Storing outlasts the start of the monitor, which must see the device leave.
    c.storeDelayMs = 500;
    c.rebootDelayMs = 300;
    return c;
}

Bytes Feature(uint8_t value) {
    Bytes r(kReportSize, 0);
    r[0] = 0xFE;
    r[1] = value;
    return r;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts appear in the log in this order (others may lie between).
testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
        const size_t found = log.find(t, at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing or out of order: \"" << t << "\" in\n" << log;
        at = found + t.size();
    }
    return testing::AssertionSuccess();
}

// How the device shows itself to the host.
struct Bed {
    bool uevents = true;        // udev events for the node's arrival and removal
    bool keyboardFirst = false; // a keyboard collection before the scanner's on the node, typing
    // A USB device in sysfs with the scanner on interface 01 and a keyboard on interface 00,
    // each with its own node; after the reboot the keyboard takes the scanner's old node.
    bool composite = false;
    // The scanner's node after the reboot is closed to the user (mode 000).
    bool closedAfterReboot = false;
    // The node the scanner comes back on; "" for the next one (hidraw1).
    std::string returnNode{};
    // Each node sits under a HID device of its own, whose uevent tells HID_ID and HID_UNIQ
    // (the composite bed's nodes always do).
    bool hidParents = false;
    // What the flashed scanner tells of itself.
    Identity scanner{0x0C2E, 0x0B61, "S1", false};
    // Another scanner that never answers, on its own node.
    struct Other {
        enum class Comes { Never, FromTheStart, WhileAway } comes = Comes::Never;
        // Its node; when it is the node the flashed scanner comes back on, it comes once the
        // flashed one has been let go, and leaves before that one comes back.
        std::string node{};
        Identity identity{};
    } other{};
};

// How the host tells the library where the scanner is after its reboot.
enum class Host {
    KnowsTheNode, // its assist callback answers the node the scanner is on now
    OldPath,      // its assist callback answers the port name the flash was given
    NoCallback,   // no assist callback: the library opens the old path again
};

class UmockdevHidFlash : public testing::Test {
  protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
        device_.inputReportId = 0x02; // as the descriptor declares
    }

    void TearDown() override {
        if (tool_) DestroyFlashTool(tool_);
        for (UMockdevIoctlBase* h : handlers_)
            g_object_unref(h);
        if (testbed_) g_object_unref(testbed_);
        testbed_ = nullptr;
        for (const auto& path : files_)
            std::remove(path.c_str());
    }

    void Start(const Bed& bed) {
        bed_ = bed;
        if (bed_.composite) {
            gchar* usb = umockdev_testbed_add_device(testbed_, "usb", "1-2", nullptr, "idVendor", "0c2e",
                                                     "idProduct", "0b61", "serial", "S1", nullptr, "DEVTYPE",
                                                     "usb_device", nullptr);
            ASSERT_NE(usb, nullptr);
            for (const char* number : {"00", "01"}) {
                const std::string name = std::string("1-2:1.") + (number[1] == '0' ? "0" : "1");
                gchar* iface =
                    umockdev_testbed_add_device(testbed_, "usb", name.c_str(), usb, "bInterfaceNumber",
                                                number, nullptr, "DEVTYPE", "usb_interface", nullptr);
                ASSERT_NE(iface, nullptr);
                interfaces_.push_back(iface);
                g_free(iface);
            }
            g_free(usb);
        }
        ASSERT_NO_FATAL_FAILURE(Plug());
        if (bed_.other.comes == Bed::Other::Comes::FromTheStart) {
            ASSERT_NO_FATAL_FAILURE(PlugOther());
        }
    }

    uint32_t Now() const {
        using namespace std::chrono;
        return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
    }

    struct Node {
        std::string name;
        std::string sys;  // its sysfs path
        std::string hid;  // the HID device above it (composite bed), removed with it
        FakeHidraw* fake; // owned by fakes_
    };

    std::string Root() {
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        std::string r = root;
        g_free(root);
        return r;
    }

    // Adds /dev/<name>; in the composite bed under a HID device of the given interface. A name
    // used before keeps its stream and ioctl handler (umockdev makes a node only once), and
    // the fake behind it answers for the new device.
    Node AddNode(const std::string& name, const Bytes& descriptor, int interface, const Identity& identity) {
        Node n{name, umockdev_hid::SysPath(name), "", nullptr};
        auto reused = made_.find(name);
        if (reused == made_.end()) {
            fakes_.push_back(std::make_unique<FakeHidraw>(descriptor, identity));
            n.fake = fakes_.back().get();
        } else {
            n.fake = reused->second;
            n.fake->Replug(descriptor, identity);
        }
        std::string number;
        const bool hidParent = bed_.composite || bed_.hidParents;
        if (hidParent) {
            char hidName[32], hidId[32];
            std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", identity.vendor, identity.product,
                          ++hidDevices_);
            std::snprintf(hidId, sizeof hidId, "0003:0000%04X:0000%04X", identity.vendor, identity.product);
            gchar* hid = umockdev_testbed_add_device(
                testbed_, "hid", hidName, bed_.composite ? interfaces_[interface].c_str() : nullptr, nullptr,
                "HID_ID", hidId, "HID_UNIQ", identity.serial.c_str(), "HID_NAME", "Maker Area Imager",
                nullptr);
            EXPECT_NE(hid, nullptr);
            if (!hid) return n;
            umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor",
                                                  const_cast<guint8*>(descriptor.data()),
                                                  static_cast<gssize>(descriptor.size()));
            n.hid = hid;
            n.sys = n.hid + "/" + name;
            g_free(hid);
            number = "246:" + name.substr(6);
        }
        const std::string devicePath = hidParent ? n.sys.substr(4) : "";
        if (reused == made_.end()) {
            UMockdevIoctlBase* handler =
                umockdev_hid::AddHidrawNode(testbed_, name, n.fake, devicePath, number);
            EXPECT_NE(handler, nullptr);
            if (handler) handlers_.push_back(handler);
            made_[name] = n.fake;
            links_[name] = ReadLink(Root() + "/dev/" + name);
        } else {
            const std::string record = umockdev_hid::HidrawRecord(name, devicePath, number, false);
            EXPECT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), nullptr)) << record;
            // Back in /dev, on the stream it had.
            const std::string dev = Root() + "/dev/" + name;
            if (access(dev.c_str(), F_OK) != 0) {
                EXPECT_EQ(symlink(links_[name].c_str(), dev.c_str()), 0) << dev;
            }
        }
        if (hidParent) {
            // The kernel links a class device to its parent; sysfs readers go through it.
            const std::string link = Root() + n.sys + "/device";
            EXPECT_EQ(symlink("..", link.c_str()), 0) << link << ": " << std::strerror(errno);
        }
        if (bed_.uevents) umockdev_testbed_uevent(testbed_, n.sys.c_str(), "add");
        return n;
    }

    static std::string ReadLink(const std::string& path) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }

    // As the kernel removes a departed device: its node answers no more ioctls, the uevent
    // goes out (when the bed has udev events), sysfs forgets it and devtmpfs drops the node.
    void RemoveNode(const Node& n) {
        n.fake->Unplug();
        if (bed_.uevents) umockdev_testbed_uevent(testbed_, n.sys.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, n.sys.c_str());
        if (!n.hid.empty()) umockdev_testbed_remove_device(testbed_, n.hid.c_str());
        // umockdev drops the node itself only when it knows the device number.
        const std::string dev = Root() + "/dev/" + n.name;
        EXPECT_TRUE(unlink(dev.c_str()) == 0 || errno == ENOENT) << dev;
    }

    // The device is on the bus: hidraw0 at first, hidraw1 after the reboot. In the composite
    // bed the keyboard is hidraw1 at first; after the reboot it comes first and takes hidraw0.
    void Plug() {
        const Bytes descriptor =
            bed_.keyboardFirst ? KeyboardThenScanner() : umockdev_hid::kScannerDescriptor;
        nodes_.clear();
        if (bed_.composite && plugs_ > 0)
            nodes_.push_back(AddNode("hidraw0", kKeyboardDescriptor, 0, bed_.scanner));
        const std::string scanner = plugs_ == 0 ? "hidraw0" : ReturnNode();
        nodes_.insert(nodes_.begin(), AddNode(scanner, descriptor, 1, bed_.scanner));
        if (bed_.composite && plugs_ == 0)
            nodes_.push_back(AddNode("hidraw1", kKeyboardDescriptor, 0, bed_.scanner));
        ++plugs_;
        ASSERT_FALSE(HasFailure());
        Node& n = nodes_.front();
        if (bed_.closedAfterReboot && plugs_ > 1) {
            ASSERT_EQ(chmod((Root() + "/dev/" + n.name).c_str(), 0), 0);
        }
        n.fake->OnFeature([this](const Bytes& report) {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            device_.SetFeature(report.data(), report.size(), Now());
        });
        node_ = n.name;
        far_ = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + node_).c_str());
        ASSERT_GE(far_, 0);
        fromHost_.clear();
        std::lock_guard<std::mutex> lock(pathMutex_);
        const std::string dev = "/dev/" + node_;
        devicePath_.assign(dev.begin(), dev.end());
    }

    std::string ReturnNode() const {
        return bed_.returnNode.empty() ? "hidraw" + std::to_string(plugs_) : bed_.returnNode;
    }

    // The other scanner comes on its node. It never answers: what the host writes to it is
    // only counted, the feature reports set on it only kept.
    void PlugOther() {
        other_ = AddNode(bed_.other.node, umockdev_hid::kScannerDescriptor, 0, bed_.other.identity);
        ASSERT_FALSE(HasFailure());
        other_.fake->OnFeature([this](const Bytes& report) {
            std::lock_guard<std::mutex> lock(otherMutex_);
            otherFeatures_.push_back(report);
        });
        otherFar_ = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + other_.name).c_str());
        ASSERT_GE(otherFar_, 0);
        otherCame_ = true;
        otherSince_ = Now();
    }

    void UnplugOther() {
        DrainOther();
        otherLooks_ = other_.fake->InfoRequests();
        // From here the node's feature reports are the flashed scanner's again.
        other_.fake->OnFeature({});
        RemoveNode(other_);
        otherFar_ = -1;
        otherGone_ = true;
    }

    void DrainOther() {
        uint8_t buf[4096];
        pollfd p{otherFar_, POLLIN, 0};
        while (otherFar_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t r = read(otherFar_, buf, sizeof buf);
            if (r <= 0) break;
            otherBytes_ += static_cast<size_t>(r);
        }
    }

    // Whether the library's log shows the text yet (read at most every 20 ms).
    bool Logged(const std::string& text) {
        if (logPath_.empty() || Now() < nextLogRead_) return false;
        nextLogRead_ = Now() + 20;
        return ReadFile(logPath_).find(text) != std::string::npos;
    }

    // The other scanner's comings and goings while the flashed one is away: it comes once the
    // library has let the flashed one go (so no handle of the flashed one reaches it); on the
    // node the flashed one comes back on, it leaves once the library has opened it twice (it
    // went on waiting after the first), or after 5 s; elsewhere it stays.
    void PumpOther() {
        using Comes = Bed::Other::Comes;
        if (otherFar_ >= 0) DrainOther();
        if (bed_.other.comes == Comes::WhileAway && !otherCame_ && !online_ && Logged("Scanner Dettached"))
            PlugOther();
        if (OtherHoldsTheReturnNode() && otherCame_ && !otherGone_ &&
            (other_.fake->InfoRequests() >= 2 || Now() - otherSince_ > 5000))
            UnplugOther();
    }

    bool OtherHoldsTheReturnNode() const {
        return bed_.other.comes == Bed::Other::Comes::WhileAway && bed_.other.node == ReturnNode();
    }

    // The flashed scanner, back on line, shows on the bus only after the other scanner has
    // come and gone from its node, or has been on its own node for a second.
    bool ReturnHeldBack() const {
        if (bed_.other.comes != Bed::Other::Comes::WhileAway) return false;
        if (OtherHoldsTheReturnNode()) return !otherGone_;
        return !otherCame_ || Now() - otherSince_ < 1000;
    }

    // The device left the bus: its nodes answer no more ioctls, udev reports the removal (when
    // the bed has udev events), and the nodes are gone.
    void Unplug() {
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            devicePath_.clear();
        }
        for (const Node& n : nodes_)
            RemoveNode(n);
        far_ = -1;
        fromHost_.clear();
    }

    // One step of the device side: output reports from the node to the model, the model's
    // input reports back over the node, and the model's departure and return on the bus.
    void Pump() {
        int waitMs = 5;
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            const uint32_t now = Now();
            if (auto next = device_.NextEventTime(now))
                waitMs = std::clamp(static_cast<int>(static_cast<int32_t>(*next - now)), 0, waitMs);
        }
        if (far_ >= 0) {
            pollfd p{far_, POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                const ssize_t r = read(far_, buf, sizeof buf);
                if (r > 0) fromHost_.insert(fromHost_.end(), buf, buf + r);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }

        std::vector<Bytes> toHost;
        bool online = false;
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            size_t used = 0;
            for (; fromHost_.size() - used >= kReportSize; used += kReportSize)
                device_.WriteOutputReport(fromHost_.data() + used, kReportSize, Now());
            fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<std::ptrdiff_t>(used));
            const uint32_t now = Now();
            Bytes report;
            while (device_.TakeInputReport(now, &report))
                toHost.push_back(report);
            online = device_.Online(now);
        }
        // The keyboard collection types now and then, between the scanner's replies.
        if (bed_.keyboardFirst && online && Now() >= nextKey_) {
            toHost.insert(toHost.begin(), KeyReport());
            nextKey_ = Now() + 40;
            ++keys_;
        }
        if (far_ >= 0 && online) {
            for (const Bytes& r : toHost) {
                ASSERT_EQ(write(far_, r.data(), r.size()), static_cast<ssize_t>(r.size()));
            }
        }
        PumpOther();
        if (online != online_ && !(online && ReturnHeldBack())) {
            online_ = online;
            if (online)
                Plug();
            else
                Unplug();
        }
    }

    // The host's assist callback: the node the device is on now; 1 while it is away.
    static int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
        auto* self = reinterpret_cast<UmockdevHidFlash*>(context);
        ++self->assistCalls_;
        std::lock_guard<std::mutex> lock(self->pathMutex_);
        const std::wstring& path = self->devicePath_;
        if (request != 1 || path.empty() || path.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return 0;
    }

    // A host's assist callback that answers the port name the flash was given.
    static int32_t OnOldPath(intptr_t, int32_t request, wchar_t* buffer, int32_t capacity) {
        const std::wstring path = L"/dev/hidraw0";
        if (request != 1 || path.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return 0;
    }

    std::string TempFile(const std::string& suffix) {
        files_.push_back(testing::TempDir() + "umockdev_hid_flash_" + std::to_string(getpid()) + suffix);
        return files_.back();
    }

    // Runs a whole flash through the exported interface while pumping the device; returns
    // the result and the log.
    int32_t FlashThroughTheLibrary(const Bytes& file, std::string* logText, Host host = Host::KnowsTheNode) {
        const std::string firmwarePath = TempFile(".moc");
        EXPECT_TRUE(sim::WriteBytesToFile(firmwarePath, file));
        const std::string logPath = TempFile(".log");
        logPath_ = logPath;
        const std::wstring logName(logPath.begin(), logPath.end());
        std::wstring portName;
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            portName = devicePath_;
        }
        EXPECT_EQ(portName, L"/dev/hidraw0");

        tool_ = CreateFlashTool();
        if (!tool_) {
            ADD_FAILURE() << "no tool";
            return -1;
        }
        FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
        EXPECT_EQ(tool_->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        int32_t type = FLASH_INTERFACE_USB_HID;
        EXPECT_EQ(tool_->SetSetting(CFS_INTERFACE, &type, sizeof type), CUR_SUCCESS);
        EXPECT_EQ(tool_->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(portName.c_str()),
                                    static_cast<int32_t>(portName.size())),
                  CUR_SUCCESS);
        // Kept by the tool while it lives.
        if (host != Host::NoCallback) {
            FlashDllAssistSettings assist{host == Host::OldPath ? &OnOldPath : &OnAssist,
                                          reinterpret_cast<intptr_t>(this), 1};
            EXPECT_EQ(tool_->SetSetting(CFS_DLLASSIST_SETTINGS, &assist, sizeof assist), CUR_SUCCESS);
        }

        const std::wstring firmware(firmwarePath.begin(), firmwarePath.end());
        std::atomic<bool> finished{false};
        int32_t result = -1;
        std::thread flash([&] {
            result = tool_->FlashScanner(0, firmware.c_str());
            finished = true;
        });
        const auto bound = std::chrono::steady_clock::now() + kFlashBound;
        bool cancelled = false;
        while (!finished) {
            Pump();
            if (HasFatalFailure() || (!cancelled && std::chrono::steady_clock::now() > bound)) {
                int32_t cancel = 1;
                tool_->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
                cancelled = true;
            }
        }
        flash.join();
        DestroyFlashTool(tool_);
        tool_ = nullptr;
        EXPECT_FALSE(cancelled) << "the flash did not end in time";
        *logText = ReadFile(logPath);
        return result;
    }

    // What every whole flash must show: the image stored once, the reboot followed to the new
    // node, FE 01 there right after the reopen and FE 00 as the flash's last act.
    void ExpectFlashedAndFollowed(const Bytes& file, const std::string& text, const std::string& newNode) {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        const sim::ScannerModel& model = device_.Model();
        ASSERT_EQ(model.Images().size(), 1u) << model.TraceText() << text;
        EXPECT_EQ(model.Images()[0].target, -1);
        EXPECT_TRUE(model.Images()[0].bytes == file) << "the stored image differs from the file";
        EXPECT_TRUE(model.Errors().empty()) << model.TraceText();
        EXPECT_EQ(model.Reboots(), 1u);
        EXPECT_EQ(model.Generation(), 1u);
        std::vector<Bytes> features;
        for (const auto& f : device_.FeatureReports())
            features.push_back(f.raw);
        EXPECT_EQ(features, (std::vector<Bytes>{Feature(1), Feature(0)}));
        ASSERT_GE(fakes_.size(), 1u);
        // None reached the old node, unless the scanner came back on it.
        if (fakes_.front().get() != nodes_.front().fake) {
            EXPECT_TRUE(fakes_.front()->LastFeature().empty());
        }
        EXPECT_EQ(nodes_.front().fake->LastFeature(), Feature(0));
        EXPECT_EQ(nodes_.front().name, newNode);
        for (size_t i = 1; i < nodes_.size(); ++i)
            EXPECT_TRUE(nodes_[i].fake->LastFeature().empty()) << nodes_[i].name << " is not the scanner";
        const auto commands = device_.CommandReports();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "COMPID*.");
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::unique_ptr<FakeHidraw>> fakes_;
    std::vector<std::string> files_;
    std::vector<std::string> interfaces_;      // sysfs paths of the composite device's interfaces
    std::map<std::string, FakeHidraw*> made_;  // nodes umockdev has made, by name
    std::map<std::string, std::string> links_; // their stream, where /dev/<name> points
    CFlashTool* tool_ = nullptr;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Bed bed_;

    // The device side; the model is also reached from umockdev's thread (feature reports).
    std::mutex deviceMutex_;
    sim::HidScanner device_{CordedScanner()};
    // Touched by the pumping thread only.
    std::vector<Node> nodes_; // the scanner's node first
    std::string node_;
    int plugs_ = 0;
    int hidDevices_ = 0;
    int far_ = -1;
    bool online_ = true;
    Bytes fromHost_;
    uint32_t nextKey_ = 0;
    int keys_ = 0;

    // The other scanner; touched by the pumping thread only, but for the feature reports.
    Node other_{};
    int otherFar_ = -1;
    bool otherCame_ = false;
    bool otherGone_ = false;
    uint32_t otherSince_ = 0;
    int otherLooks_ = 0;    // opens of its node, counted when it left
    size_t otherBytes_ = 0; // all the host wrote to it
    std::mutex otherMutex_;
    std::vector<Bytes> otherFeatures_; // under otherMutex_
    std::string logPath_;              // set before the flash starts
    uint32_t nextLogRead_ = 0;

    // What the assist callback reports, read on the flash thread.
    std::mutex pathMutex_;
    std::wstring devicePath_;
    std::atomic<int> assistCalls_{0};
};

// The preloaded library that denies the removal watcher its sources (umockdev.cmake); null
// when the test was started without it.
void (*DenyWatch())(int) {
    return reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "plovant03_deny_watch"));
}

// Arms the denial for the scope.
class WatcherDenied {
  public:
    WatcherDenied() : deny_(DenyWatch()) {
        if (deny_) deny_(1);
    }
    ~WatcherDenied() {
        if (deny_) deny_(0);
    }
    bool Armed() const { return deny_ != nullptr; }

  private:
    void (*deny_)(int);
};

const std::vector<std::string> kFollowed = {"VELTRAN Transmission Successfull",
                                            "Entering USB Reboot Loop",
                                            "HidThreadProc: ENTER",
                                            "Our Device Disconnected",
                                            "HidThreadProc: EXIT",
                                            "Scanner Dettached",
                                            "Corded Scanner. Reboot Loop Done",
                                            "HID Monitor Thread Terminated",
                                            "Corded Device is Ready to Communicate",
                                            "Device Port Name is /dev/hidraw1",
                                            "FlashScanner result: 0."};

TEST_F(UmockdevHidFlash, WholeFlashFollowsTheScannerToItsNewNode) {
    ASSERT_NO_FATAL_FAILURE(Start(Bed{}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    std::string text;
    EXPECT_EQ(FlashThroughTheLibrary(file, &text), CUR_SUCCESS);
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_GE(assistCalls_.load(), 1);
    EXPECT_TRUE(InOrder(text, kFollowed));
}

// No udevd: not one uevent for the departure or the return. The removal of the node from
// /dev tells the monitor, so the flash ends as soon as the device is back, not at the
// reboot deadline.
TEST_F(UmockdevHidFlash, WithoutUdevEventsTheDepartureIsStillSeen) {
    ASSERT_NO_FATAL_FAILURE(Start(Bed{false, false, false}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    std::string text;
    EXPECT_EQ(FlashThroughTheLibrary(file, &text), CUR_SUCCESS);
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_TRUE(InOrder(text, kFollowed));
}

// The node carries a keyboard collection before the scanner's, and the keyboard types
// during the whole flash: the scanner's collection is taken, and its reports alone.
TEST_F(UmockdevHidFlash, AKeyboardCollectionBeforeTheScannersOnOneNode) {
    ASSERT_NO_FATAL_FAILURE(Start(Bed{true, true, false}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    std::string text;
    EXPECT_EQ(FlashThroughTheLibrary(file, &text), CUR_SUCCESS);
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_GT(keys_, 10) << "the keyboard typed during the flash";
    EXPECT_EQ(text.find("USAAGEID does not match"), std::string::npos) << text;
    EXPECT_TRUE(InOrder(text, kFollowed));
}

// plovant03 flash on the scanner interface of a composite device. After the reboot the
// keyboard interface of the same device (same HID_ID and serial number) comes first and
// takes the old node; the command's own callback must answer the scanner's new node.
TEST_F(UmockdevHidFlash, TheCommandFindsTheScannerWhenAnotherInterfaceTakesItsNode) {
#ifndef PLOVANT03_CLI_BUILT
    GTEST_SKIP() << "the plovant03 command is not built";
#endif
    ASSERT_NO_FATAL_FAILURE(Start(Bed{true, false, true}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    const std::string firmwarePath = TempFile(".moc");
    ASSERT_TRUE(sim::WriteBytesToFile(firmwarePath, file));
    const std::string logPath = TempFile(".log");
    clitest::Child command;
    ASSERT_TRUE(command.Start(
        {"flash", "--interface", "hid", "--port", "/dev/hidraw0", "--yes", "--log", logPath, firmwarePath},
        clitest::Attach::Pipe));
    const auto bound = std::chrono::steady_clock::now() + kFlashBound;
    int status = -1;
    while ((status = command.Wait(0)) < 0 && std::chrono::steady_clock::now() < bound && !HasFatalFailure()) {
        Pump();
        command.Pump(0);
    }
    if (status < 0) command.Signal(SIGKILL);
    ASSERT_EQ(status, 0) << command.Output() << ReadFile(logPath);
    EXPECT_NE(command.Output().find("Result 0 (CUR_SUCCESS)"), std::string::npos) << command.Output();
    const std::string text = ReadFile(logPath);
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_EQ(text.find("USAAGEID does not match"), std::string::npos) << "the keyboard's node was offered\n"
                                                                       << text;
    EXPECT_TRUE(InOrder(text, kFollowed));
}

// The same, but the node the scanner comes back on is closed to the user (a chmod on the old
// node does not carry over): the command says so at once instead of leaving the library to
// refuse the node until its deadline.
TEST_F(UmockdevHidFlash, TheCommandTellsWhenTheNodeAfterTheRebootIsClosed) {
#ifndef PLOVANT03_CLI_BUILT
    GTEST_SKIP() << "the plovant03 command is not built";
#endif
    ASSERT_NO_FATAL_FAILURE(Start(Bed{true, false, true, true}));
    const std::string firmwarePath = TempFile(".moc");
    ASSERT_TRUE(sim::WriteBytesToFile(firmwarePath, sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize)));
    // A user without root; root keeps its uid but loses its power to override file modes.
    std::vector<std::string> asUser;
    if (geteuid() == 0)
        asUser = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search", "--"};
    clitest::Child command;
    ASSERT_TRUE(
        command.Start({"flash", "--interface", "hid", "--port", "/dev/hidraw0", "--yes", firmwarePath},
                      clitest::Attach::Pipe, asUser));
    const std::string told =
        "plovant03: the scanner is back on '/dev/hidraw1', but no permission: hidraw nodes "
        "belong to root unless a udev rule grants access";
    const auto bound = std::chrono::steady_clock::now() + kFlashBound;
    while (command.Output().find(told) == std::string::npos && command.Wait(0) < 0 &&
           std::chrono::steady_clock::now() < bound && !HasFatalFailure()) {
        Pump();
        command.Pump(0);
    }
    command.Pump(0);
    if (!asUser.empty() && command.Output().find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot drop root's override of file modes here: " << command.Output();
    EXPECT_NE(command.Output().find(told), std::string::npos) << command.Output();
    EXPECT_EQ(command.Output().find(told, command.Output().find(told) + 1), std::string::npos) << "told once";
    command.Signal(SIGKILL);
}

// No netlink and no inotify (a sandbox that denies both): the removal watcher starts but
// cannot watch, and ends at once. It counts as no watcher: the loop probes its own handle, so
// the flash ends as soon as the device is back, not at the reboot deadline.
const std::vector<std::string> kFollowedWithoutWatcher = {"VELTRAN Transmission Successfull",
                                                          "Entering USB Reboot Loop",
                                                          "HidThreadProc: ENTER",
                                                          "RegisterDeviceNotification Failed with err = 5",
                                                          "Our Device Disconnected",
                                                          "Scanner Dettached",
                                                          "Corded Scanner. Reboot Loop Done",
                                                          "HID Monitor Thread Terminated",
                                                          "Corded Device is Ready to Communicate",
                                                          "Device Port Name is /dev/hidraw1",
                                                          "FlashScanner result: 0."};

TEST_F(UmockdevHidFlash, AWatcherThatCannotWatchIsNoWatcher) {
    ASSERT_NO_FATAL_FAILURE(Start(Bed{}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    std::string text;
    {
        WatcherDenied denied;
        ASSERT_TRUE(denied.Armed()) << "run with the deny-watch library preloaded (umockdev.cmake)";
        EXPECT_EQ(FlashThroughTheLibrary(file, &text), CUR_SUCCESS);
    }
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_TRUE(InOrder(text, kFollowedWithoutWatcher));
    EXPECT_EQ(text.find("HidThreadProc: EXIT"), std::string::npos) << text;
}

// The same through the command, which runs with the watcher denied from its start.
TEST_F(UmockdevHidFlash, TheCommandFollowsTheScannerWhenTheWatcherCannotWatch) {
#ifndef PLOVANT03_CLI_BUILT
    GTEST_SKIP() << "the plovant03 command is not built";
#endif
    ASSERT_TRUE(DenyWatch()) << "run with the deny-watch library preloaded (umockdev.cmake)";
    ASSERT_NO_FATAL_FAILURE(Start(Bed{true, false, true}));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", kImageSize);
    const std::string firmwarePath = TempFile(".moc");
    ASSERT_TRUE(sim::WriteBytesToFile(firmwarePath, file));
    const std::string logPath = TempFile(".log");
    clitest::Child command;
    ASSERT_TRUE(command.Start(
        {"flash", "--interface", "hid", "--port", "/dev/hidraw0", "--yes", "--log", logPath, firmwarePath},
        clitest::Attach::Pipe, {"/usr/bin/env", "PLOVANT03_DENY_WATCH=1"}));
    const auto bound = std::chrono::steady_clock::now() + kFlashBound;
    int status = -1;
    while ((status = command.Wait(0)) < 0 && std::chrono::steady_clock::now() < bound && !HasFatalFailure()) {
        Pump();
        command.Pump(0);
    }
    if (status < 0) command.Signal(SIGKILL);
    ASSERT_EQ(status, 0) << command.Output() << ReadFile(logPath);
    EXPECT_NE(command.Output().find("Result 0 (CUR_SUCCESS)"), std::string::npos) << command.Output();
    const std::string text = ReadFile(logPath);
    ExpectFlashedAndFollowed(file, text, "hidraw1");
    EXPECT_TRUE(InOrder(text, kFollowedWithoutWatcher));
}

// A host of the library flashes a scanner; while it is away another scanner shows up: on the
// old node (another serial number or product id), or on a node of its own (a twin that tells
// all the flashed one tells). The library sends it nothing, goes on waiting, and the flash
// ends when the flashed scanner is back on its old node.
struct OtherScannerCase {
    const char* name;
    Host host;
    Bed::Other::Comes comes;
    const char* node; // the other scanner's
    Identity flashed;
    Identity other;
    // The nodes sit under HID devices whose uevent tells HID_UNIQ; without, only a node that
    // answers HIDIOCGRAWUNIQ tells a serial number.
    bool hidParents = true;
};

void PrintTo(const OtherScannerCase& c, std::ostream* os) {
    *os << c.name;
}

class UmockdevHidOtherScanner : public UmockdevHidFlash,
                                public testing::WithParamInterface<OtherScannerCase> {};

constexpr bool kUniqIoctl = true; // the serial number from HIDIOCGRAWUNIQ, else from sysfs
const Identity kS1{0x0C2E, 0x0B61, "S1", kUniqIoctl};

TEST_P(UmockdevHidOtherScanner, GetsNothingAndTheFlashEndsWhenTheScannerIsBack) {
    const OtherScannerCase& c = GetParam();
    Bed bed;
    bed.returnNode = "hidraw0";
    bed.hidParents = c.hidParents;
    bed.scanner = c.flashed;
    bed.other.comes = c.comes;
    bed.other.node = c.node;
    bed.other.identity = c.other;
    ASSERT_NO_FATAL_FAILURE(Start(bed));
    const Bytes file = sim::MakeFirmwareFile(kCompatId, "fw 2.0", 64 * 1024);
    std::string text;
    EXPECT_EQ(FlashThroughTheLibrary(file, &text, c.host), CUR_SUCCESS);
    ASSERT_TRUE(otherCame_) << "the other scanner never came\n" << text;
    EXPECT_EQ(otherBytes_, 0u) << "the host wrote to the other scanner\n" << text;
    {
        std::lock_guard<std::mutex> lock(otherMutex_);
        EXPECT_TRUE(otherFeatures_.empty())
            << otherFeatures_.size() << " feature reports went to the other scanner";
    }
    ExpectFlashedAndFollowed(file, text, "hidraw0");
    const std::string refused = "Another device is on the port. Waiting for the flashed one";
    if (std::string(c.node) == "hidraw0") {
        EXPECT_GE(otherLooks_, 2) << "the library did not go on waiting after it saw the other scanner\n"
                                  << text;
        EXPECT_TRUE(InOrder(text, {"Our Device Disconnected", "Scanner Dettached", refused,
                                   "Corded Scanner. Reboot Loop Done", "Device Port Name is /dev/hidraw0",
                                   "FlashScanner result: 0."}));
        EXPECT_EQ(text.find(refused, text.find(refused) + 1), std::string::npos) << "told once\n" << text;
    } else {
        EXPECT_TRUE(
            InOrder(text, {"Our Device Disconnected", "Scanner Dettached", "Corded Scanner. Reboot Loop Done",
                           "Device Port Name is /dev/hidraw0", "FlashScanner result: 0."}));
    }
}

using Comes = Bed::Other::Comes;

INSTANTIATE_TEST_SUITE_P(
    Hosts, UmockdevHidOtherScanner,
    testing::Values(
        // On the old node, without an assist callback.
        OtherScannerCase{"OtherSerialToldByTheNodeOnly",
                         Host::NoCallback,
                         Comes::WhileAway,
                         "hidraw0",
                         kS1,
                         {0x0C2E, 0x0B61, "S2", kUniqIoctl},
                         false},
        OtherScannerCase{"OtherSerial",
                         Host::NoCallback,
                         Comes::WhileAway,
                         "hidraw0",
                         kS1,
                         {0x0C2E, 0x0B61, "S2", kUniqIoctl}},
        OtherScannerCase{"OtherSerialToldBySysfsOnly",
                         Host::NoCallback,
                         Comes::WhileAway,
                         "hidraw0",
                         {0x0C2E, 0x0B61, "S1", !kUniqIoctl},
                         {0x0C2E, 0x0B61, "S2", !kUniqIoctl}},
        // Neither has a serial number, as many have not: the product id tells them apart.
        OtherScannerCase{"OtherProductNoSerials",
                         Host::NoCallback,
                         Comes::WhileAway,
                         "hidraw0",
                         {0x0C2E, 0x0B61, "", kUniqIoctl},
                         {0x0C2E, 0x0B62, "", kUniqIoctl}},
        OtherScannerCase{"OtherSerialAndProduct",
                         Host::NoCallback,
                         Comes::WhileAway,
                         "hidraw0",
                         kS1,
                         {0x0C2E, 0x0B62, "S2", kUniqIoctl}},
        // A host whose assist callback answers the port name it gave.
        OtherScannerCase{"OtherSerialOldPathCallback",
                         Host::OldPath,
                         Comes::WhileAway,
                         "hidraw0",
                         kS1,
                         {0x0C2E, 0x0B61, "S2", kUniqIoctl}},
        OtherScannerCase{"OtherProductOldPathCallback",
                         Host::OldPath,
                         Comes::WhileAway,
                         "hidraw0",
                         {0x0C2E, 0x0B61, "", kUniqIoctl},
                         {0x0C2E, 0x0B62, "", kUniqIoctl}},
        // A twin (same vendor, product and serial number) on another node: there from the
        // start, or new since the flashed one left.
        OtherScannerCase{"TwinThereFromTheStart", Host::NoCallback, Comes::FromTheStart, "hidraw1", kS1, kS1},
        OtherScannerCase{"TwinComesWhileAway", Host::NoCallback, Comes::WhileAway, "hidraw1", kS1, kS1},
        OtherScannerCase{"TwinComesWhileAwayOldPathCallback", Host::OldPath, Comes::WhileAway, "hidraw1", kS1,
                         kS1}),
    [](const testing::TestParamInfo<OtherScannerCase>& info) { return std::string(info.param.name); });

} // namespace
