// Whole flashes of devices whose product-information lines end in CR LF, a lone CR, a lone LF
// or a mix of them, over USB serial and HID: the device is identified as what it is, so its
// flash type, its block size and its scanners decide the flash as they should.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hid_scenario.h"
#include "support/serial_scenario.h"

namespace {

enum class Road { UsbSerial, Hid };

struct Device {
    const char* name;
    sim::DeviceKind kind;
    int flashType;
    std::string productName;
    bool refusesTheImage; // a flash-type-5 device that NAKs its storage
};

const Device kDevices[] = {
    {"Corded3", sim::DeviceKind::CordedScanner, 3, "1950g", false},
    {"Corded5", sim::DeviceKind::CordedScanner, 5, "1950g", false},
    {"Corded5StorageRefused", sim::DeviceKind::CordedScanner, 5, "1950g", true},
    {"LargeBlockCorded", sim::DeviceKind::CordedScanner, 3, "4418W", false},
    {"Base3ForItsScanner", sim::DeviceKind::CordlessBase, 3, "1950g", false},
    {"Base5ForItsScanner", sim::DeviceKind::CordlessBase, 5, "1950g", false},
};

struct LineEndCase {
    const char* name;
    sim::LineEnd end;
};

const LineEndCase kLineEnds[] = {
    {"CrLf", sim::LineEnd::CrLf},
    {"Cr", sim::LineEnd::Cr},
    {"Lf", sim::LineEnd::Lf},
    {"Mixed", sim::LineEnd::Mixed},
};

constexpr uint32_t kDeviceId = 1;
constexpr uint32_t kScannerId = 7;

sim::ScannerConfig ConfigFor(const Device& d, sim::LineEnd end) {
    sim::ScannerConfig c;
    c.kind = d.kind;
    c.flashType = d.flashType;
    c.productName = d.productName;
    c.compatId = kDeviceId;
    c.pinfoLineEnd = end;
    c.rebootDelayMs = 2000;
    c.storeDelayMs = 100;
    if (d.refusesTheImage) c.faults.storage = sim::StorageReply::Nak;
    if (d.kind == sim::DeviceKind::CordlessBase) {
        sim::LinkedScanner s;
        s.compatId = kScannerId;
        c.linked.push_back(s);
    }
    return c;
}

// A base's file is for its linked scanner only: taken for a corded device, the base's own id
// is not in it.
sim::Bytes FileFor(const Device& d) {
    sim::MocfFile file;
    file.compatIds = {d.kind == sim::DeviceKind::CordlessBase ? kScannerId : kDeviceId};
    file.AddFirmware(sim::kRecFirmware, "LE 1.0",
                     sim::PatternBytes(d.productName == "4418W" ? 300000 : 6000, 3));
    return file.Build();
}

void PrintTo(const Device& d, std::ostream* os) {
    *os << d.name;
}
void PrintTo(const LineEndCase& e, std::ostream* os) {
    *os << e.name;
}

using Param = std::tuple<Road, LineEndCase, Device>;

class PinfoLineEnds : public ::testing::TestWithParam<Param> {};

// What the device holds and saw tells whether it was handled as what it is.
void ExpectHandledAsItIs(const Device& d, const sim::Bytes& file, int32_t result, sim::ScannerModel& model,
                         const std::string& log) {
    const bool base = d.kind == sim::DeviceKind::CordlessBase;
    EXPECT_EQ(result, d.refusesTheImage ? CUR_FAILURE : CUR_SUCCESS) << log;
    EXPECT_TRUE(model.Errors().empty()) << model.TraceText();
    if (d.refusesTheImage) {
        EXPECT_TRUE(model.Images().empty());
    } else {
        ASSERT_EQ(model.Images().size(), 1u) << model.TraceText();
        EXPECT_EQ(model.Images()[0].target, base ? 0 : -1);
        EXPECT_EQ(model.Images()[0].bytes, file);
    }
    ASSERT_FALSE(model.Blocks().empty());
    const uint32_t blockPayload = sim::IsLargeBlockProduct(d.productName) ? 131072 : 1024;
    EXPECT_EQ(model.Blocks()[0].payload, blockPayload);
}

TEST_P(PinfoLineEnds, DeviceIsFlashedAsWhatItIs) {
    const Road road = std::get<0>(GetParam());
    const LineEndCase& end = std::get<1>(GetParam());
    const Device& d = std::get<2>(GetParam());
    const sim::Bytes file = FileFor(d);
    const bool storageReport = d.flashType == 5;
    const int32_t storageStatus = d.refusesTheImage ? FLASH_STORAGE_REFUSED : FLASH_STORAGE_STORED;

    if (road == Road::UsbSerial) {
        serial_scenario::Scenario s;
        s.config = ConfigFor(d, end.end);
        s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
        s.options.kind = sim::SerialKind::UsbVirtual;
        s.Start();
        const int32_t result = s.Flash(file);
        ExpectHandledAsItIs(d, file, result, s.Model(), s.Log());
        s.ExpectProgressFor(file.size(), storageReport, storageStatus);
        EXPECT_FALSE(s.LogHas("PINFO colon separator missing"));
        return;
    }
    hid_scenario::Scenario s;
    s.config = ConfigFor(d, end.end);
    std::vector<std::pair<int32_t, int32_t>> storage;
    s.onProgress = [&](int32_t kind, int32_t a, int32_t) {
        if (kind == FLASH_PROGRESS_STORAGE) storage.emplace_back(kind, a);
    };
    s.Start();
    const int32_t result = s.Flash(file);
    std::string log;
    for (const auto& line : s.LogLines())
        log += line;
    ExpectHandledAsItIs(d, file, result, s.Model(), log);
    if (storageReport) {
        EXPECT_EQ(storage,
                  (std::vector<std::pair<int32_t, int32_t>>{{FLASH_PROGRESS_STORAGE, storageStatus}}));
    } else {
        EXPECT_TRUE(storage.empty());
    }
    EXPECT_EQ(log.find("PINFO colon separator missing"), std::string::npos);
    s.ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(All, PinfoLineEnds,
                         ::testing::Combine(::testing::Values(Road::UsbSerial, Road::Hid),
                                            ::testing::ValuesIn(kLineEnds), ::testing::ValuesIn(kDevices)),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(std::get<0>(info.param) == Road::Hid ? "Hid" : "UsbSerial") +
                                    "_" + std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

} // namespace
