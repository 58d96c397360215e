// Eight tools flashing at the same time in one process: serial and HID devices mixed, corded
// scanners and bases, each with its own file and log. Each tool's thread has a simulated world
// of its own (its own virtual clock, so that one flash's waits do not shorten another's); what
// the tools share is the library's process-wide state. Every device must hold exactly the image
// meant for it and every port must be let go. The suite also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"

namespace {

enum class Link { Rs232, UsbSerial, Hid };

struct Unit {
    Link link;
    std::wstring name;
    uint32_t compatId;
    bool base = false; // a cordless base with one linked scanner, which is flashed
    std::unique_ptr<sim::SerialScanner> serial;
    std::unique_ptr<sim::HidScanner> hid;
    CFlashTool* tool = nullptr;
    sim::Bytes file;
    std::string filePath, logPath;
    std::wstring logName;
    FlashDllAssistSettings assist{};
    std::unique_ptr<sim::SimPlatform> world;
    int32_t result = -1;
    uint32_t lastSent = 0, lastTotal = 0;

    sim::ScannerModel& Model() { return serial ? serial->Model() : hid->Model(); }
    uint32_t TargetId() const { return base ? compatId + 1000 : compatId; }
};

int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    auto* u = reinterpret_cast<Unit*>(context);
    if (kind == FLASH_PROGRESS_BYTES) {
        u->lastSent = static_cast<uint32_t>(a);
        u->lastTotal = static_cast<uint32_t>(b);
    }
    return 0;
}

// Where the device is after its reboot (HID devices come back under a new path).
int32_t OnAssist(intptr_t context, int32_t, wchar_t* buffer, int32_t capacity) {
    auto* u = reinterpret_cast<Unit*>(context);
    const std::wstring name = u->world->CurrentPortName(u->name);
    if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    return 0;
}

std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConcurrentFlashSim : public testing::Test {
  protected:
    void SetUp() override {
        const struct {
            Link link;
            const wchar_t* name;
            bool base;
        } plan[] = {
            {Link::UsbSerial, L"COM3", false},    {Link::UsbSerial, L"COM13", false},
            {Link::Rs232, L"COM23", false},       {Link::Rs232, L"COM33", true},
            {Link::Hid, L"/dev/hidraw3", false},  {Link::Hid, L"/dev/hidraw13", false},
            {Link::Hid, L"/dev/hidraw23", false}, {Link::Hid, L"/dev/hidraw33", true},
        };
        uint32_t id = 11;
        for (const auto& p : plan) {
            auto u = std::make_unique<Unit>();
            u->link = p.link;
            u->name = p.name;
            u->compatId = id++;
            u->base = p.base;
            u->world = std::make_unique<sim::SimPlatform>();
            sim::ScannerConfig c;
            c.kind = p.base ? sim::DeviceKind::CordlessBase : sim::DeviceKind::CordedScanner;
            c.compatId = u->compatId;
            c.productName = "unit" + std::to_string(u->compatId);
            c.rebootDelayMs = 2000;
            c.storeDelayMs = 300;
            if (p.base) {
                sim::LinkedScanner s;
                s.compatId = u->TargetId();
                c.linked.push_back(s);
            }
            if (p.link == Link::Hid) {
                c.faults.newNameAfterReboot = true;
                u->hid = std::make_unique<sim::HidScanner>(c);
                u->world->AttachHid(u->name, *u->hid);
            } else {
                u->serial = std::make_unique<sim::SerialScanner>(c);
                sim::SerialOptions o;
                o.kind = p.link == Link::Rs232 ? sim::SerialKind::Rs232 : sim::SerialKind::UsbVirtual;
                u->world->AttachSerial(u->name, *u->serial, o);
            }
            // A file of its own, listing only its target's id: a file meant for another
            // device would be refused, an image of another would not match.
            sim::MocfFile f;
            f.compatIds = {u->TargetId()};
            f.AddFirmware(sim::kRecFirmware, "C " + std::to_string(u->compatId),
                          sim::PatternBytes(9000 + 1000 * (u->compatId % 7), u->compatId));
            u->file = f.Build();
            const std::string stem = testing::TempDir() + "concurrent_" + std::to_string(getpid()) + "_" +
                                     std::to_string(u->compatId);
            u->filePath = stem + ".moc";
            ASSERT_TRUE(sim::WriteBytesToFile(u->filePath, u->file));
            u->logPath = stem + ".log";
            u->logName = std::wstring(u->logPath.begin(), u->logPath.end());
            units_.push_back(std::move(u));
        }
    }

    // On the unit's thread, in its world: the tool set up as a host does it.
    static void Configure(Unit* u) {
        u->tool = CreateFlashTool();
        ASSERT_NE(u->tool, nullptr);
        FlashLogSettings log{FLASH_LOG_FILE, u->logName.c_str(), FLASH_LOG_NORMAL};
        ASSERT_EQ(u->tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        int32_t type = u->link == Link::Hid     ? FLASH_INTERFACE_USB_HID
                       : u->link == Link::Rs232 ? FLASH_INTERFACE_RS232
                                                : FLASH_INTERFACE_USB_SERIAL;
        ASSERT_EQ(u->tool->SetSetting(CFS_INTERFACE, &type, sizeof type), CUR_SUCCESS);
        ASSERT_EQ(u->tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(u->name.c_str()),
                                      static_cast<int32_t>(u->name.size())),
                  CUR_SUCCESS);
        if (u->link != Link::Hid) {
            FlashSerialSettings s{};
            s.dcb.DCBlength = 28;
            s.dcb.BaudRate = 9600;
            s.dcb.flags = 0x1;
            s.dcb.ByteSize = 8;
            s.dwInQueue = s.dwOutQueue = 4096;
            ASSERT_EQ(u->tool->SetSetting(CFS_WIN32_232_SETTINGS, &s, sizeof s), CUR_SUCCESS);
        }
        ASSERT_EQ(u->tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress),
                                      static_cast<int32_t>(sizeof(FlashProgressCallback))),
                  CUR_SUCCESS);
        if (u->link == Link::Hid) {
            u->assist = FlashDllAssistSettings{&OnAssist, reinterpret_cast<intptr_t>(u), 1};
            ASSERT_EQ(u->tool->SetSetting(CFS_DLLASSIST_SETTINGS, &u->assist, sizeof u->assist), CUR_SUCCESS);
        }
    }

    void TearDown() override {
        for (auto& u : units_) {
            std::remove(u->filePath.c_str());
            std::remove(u->logPath.c_str());
        }
    }

    // Every unit on a thread of its own, all at once; cancelled: the units whose tool is told
    // to cancel before its flash.
    void FlashAll(const std::vector<size_t>& cancelled = {}) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < units_.size(); ++i) {
            Unit* unit = units_[i].get();
            const bool cancel = std::find(cancelled.begin(), cancelled.end(), i) != cancelled.end();
            threads.emplace_back([unit, cancel] {
                plat::SetCurrentForThread(unit->world.get());
                Configure(unit);
                if (unit->tool) {
                    int32_t one = 1;
                    if (cancel) unit->tool->SetSetting(CFS_CANCELIO, &one, sizeof one);
                    const std::wstring path(unit->filePath.begin(), unit->filePath.end());
                    unit->result = unit->tool->FlashScanner(reinterpret_cast<intptr_t>(unit), path.c_str());
                    DestroyFlashTool(unit->tool);
                    unit->tool = nullptr;
                }
                plat::SetCurrentForThread(nullptr);
            });
        }
        for (auto& t : threads)
            t.join();
    }

    std::vector<std::unique_ptr<Unit>> units_;
};

TEST_F(ConcurrentFlashSim, EightWholeFlashesAtOnceEachDeviceHoldsItsOwnImage) {
    FlashAll();
    for (auto& u : units_) {
        SCOPED_TRACE(Narrow(u->name));
        EXPECT_EQ(u->result, CUR_SUCCESS);
        const auto& images = u->Model().Images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bytes, u->file) << "the device holds exactly its own file";
        EXPECT_EQ(images[0].target, u->base ? 0 : -1);
        EXPECT_EQ(u->lastSent, u->file.size());
        EXPECT_EQ(u->lastTotal, u->file.size());
        EXPECT_EQ(u->world->OpenHandles(u->name), 0) << "every port is let go";
        EXPECT_EQ(u->world->Notices().size(), 1u) << "one notice per flash, answered for itself";
        // Its own log holds its own flash, and nobody else's.
        const std::string log = ReadText(u->logPath);
        EXPECT_NE(log.find("FlashScanner result: 0."), std::string::npos) << log;
        EXPECT_NE(log.find("Device reported Compatible Id is: " + std::to_string(u->compatId)),
                  std::string::npos);
        for (auto& other : units_) {
            if (other == u) continue;
            EXPECT_EQ(log.find("Compatible Id is: " + std::to_string(other->compatId) + "\n"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(ConcurrentFlashSim, OneFileIntoEightDevicesAtOnce) {
    // The tools share one read-only copy of the file; each device must still get all of it.
    sim::MocfFile f;
    for (auto& u : units_)
        f.compatIds.push_back(u->TargetId());
    f.AddFirmware(sim::kRecFirmware, "ONE 1.0", sim::PatternBytes(15000, 99));
    const sim::Bytes one = f.Build();
    const std::string path = testing::TempDir() + "concurrent_one_" + std::to_string(getpid()) + ".moc";
    ASSERT_TRUE(sim::WriteBytesToFile(path, one));
    for (auto& u : units_) {
        std::remove(u->filePath.c_str());
        u->filePath = path;
        u->file = one;
    }
    FlashAll();
    for (auto& u : units_) {
        SCOPED_TRACE(Narrow(u->name));
        EXPECT_EQ(u->result, CUR_SUCCESS);
        ASSERT_EQ(u->Model().Images().size(), 1u);
        EXPECT_EQ(u->Model().Images()[0].bytes, one);
    }
    std::remove(path.c_str());
}

TEST_F(ConcurrentFlashSim, ACancelStopsOnlyItsOwnTool) {
    // The cancel comes before the flash starts; the tool that has it must stop without a
    // transfer, and the others must not notice.
    FlashAll({1, 5});
    for (size_t i = 0; i < units_.size(); ++i) {
        SCOPED_TRACE(i);
        const bool cancelled = i == 1 || i == 5;
        EXPECT_EQ(units_[i]->result, cancelled ? CUR_CANCELLED : CUR_SUCCESS);
        EXPECT_EQ(units_[i]->Model().Images().size(), cancelled ? 0u : 1u);
        EXPECT_EQ(units_[i]->world->OpenHandles(units_[i]->name), 0);
    }
}

} // namespace
