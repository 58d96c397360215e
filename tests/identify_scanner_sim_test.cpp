// Plovant03IdentifyScanner on the sim platform: what the scanner is, told by the flash's own
// identification and COMPID? queries, and which image of a file the gate would send, without
// a notice, a link setting or a byte of an image; the port handed back at the host's settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plovant03/plovant03_linux.h"
#include "support/hid_scenario.h"
#include "support/serial_scenario.h"

namespace {

using serial_scenario::Scenario;

// The one image is number 0 in the expected rows. The ids passed in are its whole list of fitting
// devices, so {77} against a device of id 1 must select nothing.
sim::Bytes SingleFile(std::vector<uint32_t> ids) {
    sim::MocfFile f;
    f.compatIds = ids;
    f.AddFirmware(sim::kRecFirmware, "ID 1.0", sim::PatternBytes(4000, 5));
    return f.Build();
}

// Outer part for outerIds, then one nested image per entry of nestedIds.
sim::Bytes MultiFile(std::vector<uint32_t> outerIds, std::vector<std::vector<uint32_t>> nestedIds) {
    sim::MocfFile outer;
    outer.compatIds = outerIds;
    outer.AddFirmware(sim::kRecFirmware, "OUTER 1.0", sim::PatternBytes(3000, 3));
    std::vector<sim::Bytes> nested;
    // The seed moves on with each nested image, so size and content differ from one to the next:
    // PatternBytes(2800, 20), then PatternBytes(2840, 21).
    uint32_t seed = 20;
    for (const auto& ids : nestedIds) {
        sim::MocfFile inner;
        inner.compatIds = ids;
        inner.AddFirmware(sim::kRecFirmware, "NESTED", sim::PatternBytes(2000 + seed * 40, seed));
        nested.push_back(inner.Build());
        ++seed;
    }
    return sim::BuildMultiImage(outer, nested);
}

// noAck arms the compid fault of the simulated scanner; the rows that set it expect -1 for
// compatId even though the configuration holds an id.
sim::ScannerConfig Corded(uint32_t id, bool noAck = false) {
    sim::ScannerConfig c;
    c.compatId = id;
    c.faults.noAckCompid = noAck;
    return c;
}

sim::ScannerConfig SilentToCompid(uint32_t id) {
    sim::ScannerConfig c = Corded(id);
    c.faults.silentCommands = {"COMPID?."};
    return c;
}

sim::ScannerConfig Base(uint32_t id, std::vector<uint32_t> linked) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordlessBase;
    c.compatId = id;
    for (uint32_t l : linked) {
        sim::LinkedScanner s;
        s.compatId = l;
        c.linked.push_back(s);
    }
    return c;
}

struct IdentityCase {
    const char* name;
    sim::ScannerConfig config;
    sim::Bytes file;
    // Expected identity (compared field by field).
    int32_t cordlessBase, linkedScanners, compatId, scannerCompatId;
    // fileResult is used twice, for the verdict of the identification and for the return of the
    // real flash. selectedImage counts the outer part as 0 and nested ones from 1, with -1 for
    // none. selectedFor is 10 where the device's own id picks the image, 20 where its linked
    // scanner's does, 0 where no match was made.
    int32_t fileResult, imageCount, selectedImage, selectedFor;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

const IdentityCase kCases[] = {
    {.name = "CordedSingleImageFits",
     .config = Corded(1),
     .file = SingleFile({1, 100}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = 1,
     .scannerCompatId = -1,
     .fileResult = CUR_SUCCESS,
     .imageCount = 1,
     .selectedImage = 0,
     .selectedFor = 10},
    {.name = "CordedNestedImageForTheDevice",
     .config = Corded(2),
     .file = MultiFile({1}, {{2}}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = 2,
     .scannerCompatId = -1,
     .fileResult = CUR_SUCCESS,
     .imageCount = 2,
     .selectedImage = 1,
     .selectedFor = 10},
    {.name = "BaseNestedImageForItsScanner",
     .config = Base(5, {7}),
     .file = MultiFile({1}, {{7}}),
     .cordlessBase = 1,
     .linkedScanners = 1,
     .compatId = 5,
     .scannerCompatId = 7,
     .fileResult = CUR_SUCCESS,
     .imageCount = 2,
     .selectedImage = 1,
     .selectedFor = 20},
    {.name = "BaseWithoutScannerFileForTheScannerLine",
     .config = Base(1, {}),
     .file = MultiFile({1}, {{5}, {2}}),
     .cordlessBase = 1,
     .linkedScanners = 0,
     .compatId = 1,
     .scannerCompatId = -1,
     .fileResult = CUR_NO_DEVICE_FOUND,
     .imageCount = 3,
     .selectedImage = -1,
     .selectedFor = 0},
    {.name = "NothingFits",
     .config = Corded(1),
     .file = SingleFile({77}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = 1,
     .scannerCompatId = -1,
     .fileResult = CUR_NOT_SUPPORTED,
     .imageCount = 1,
     .selectedImage = -1,
     .selectedFor = 0},
    {.name = "NoAckSingleImageGoesUnchecked",
     .config = Corded(1, true),
     .file = SingleFile({42}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = -1,
     .scannerCompatId = -1,
     .fileResult = CUR_SUCCESS,
     .imageCount = 1,
     .selectedImage = 0,
     .selectedFor = 0},
    {.name = "NoAckMultiImageWouldFail",
     .config = Corded(1, true),
     .file = MultiFile({1}, {{2}}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = -1,
     .scannerCompatId = -1,
     .fileResult = CUR_FAILURE,
     .imageCount = 2,
     .selectedImage = -1,
     .selectedFor = 0},
    // Both ids listed: the flash writes the linked scanner.
    {.name = "BaseAndScannerBothListedSingleImageGoesToTheScanner",
     .config = Base(5, {7}),
     .file = SingleFile({5, 7}),
     .cordlessBase = 1,
     .linkedScanners = 1,
     .compatId = 5,
     .scannerCompatId = 7,
     .fileResult = CUR_SUCCESS,
     .imageCount = 1,
     .selectedImage = 0,
     .selectedFor = 20},
    {.name = "BaseOuterPartForTheBaseNestedForTheScanner",
     .config = Base(5, {7}),
     .file = MultiFile({5}, {{7}}),
     .cordlessBase = 1,
     .linkedScanners = 1,
     .compatId = 5,
     .scannerCompatId = 7,
     .fileResult = CUR_SUCCESS,
     .imageCount = 2,
     .selectedImage = 1,
     .selectedFor = 20},
    {.name = "BaseAndScannerBothListedInOneNestedImage",
     .config = Base(5, {7}),
     .file = MultiFile({1}, {{9}, {5, 7}}),
     .cordlessBase = 1,
     .linkedScanners = 1,
     .compatId = 5,
     .scannerCompatId = 7,
     .fileResult = CUR_SUCCESS,
     .imageCount = 3,
     .selectedImage = 2,
     .selectedFor = 20},
    // A device silent to COMPID? fails the flash; it does not go unchecked.
    {.name = "SilentToCompidWouldFail",
     .config = SilentToCompid(1),
     .file = SingleFile({1}),
     .cordlessBase = 0,
     .linkedScanners = 0,
     .compatId = -1,
     .scannerCompatId = -1,
     .fileResult = CUR_FAILURE,
     .imageCount = 1,
     .selectedImage = -1,
     .selectedFor = 0},
};

class IdentifyScannerSerial : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentifyScannerSerial, TellsTheDeviceAndTheImageAndSendsNone) {
    const IdentityCase& c = GetParam();
    Scenario s;
    s.config = c.config;
    s.Start();
    const std::string path = serial_scenario::TestFileStem() + ".moc";
    ASSERT_TRUE(sim::WriteBytesToFile(path, c.file));
    const std::wstring wide(path.begin(), path.end());
    Plovant03ScannerIdentity id{};
    ASSERT_EQ(Plovant03IdentifyScanner(s.tool, wide.c_str(), &id), CUR_SUCCESS) << s.Log();
    EXPECT_EQ(id.answered, 1);
    EXPECT_STREQ(id.productName, "1950g");
    EXPECT_EQ(id.flashType, 3);
    EXPECT_EQ(id.cordlessBase, c.cordlessBase);
    EXPECT_EQ(id.linkedScanners, c.linkedScanners);
    EXPECT_EQ(id.compatId, c.compatId);
    EXPECT_EQ(id.scannerCompatId, c.scannerCompatId);
    EXPECT_EQ(id.fileResult, c.fileResult);
    EXPECT_EQ(id.imageCount, c.imageCount);
    EXPECT_EQ(id.selectedImage, c.selectedImage);
    EXPECT_EQ(id.selectedFor, c.selectedFor);

    // Asked, not flashed: no notice, no link setting, no image; the port back and closed.
    EXPECT_TRUE(s.world->Notices().empty());
    EXPECT_EQ(s.Model().CountCommand(":*:BT_ACM1."), 0u);
    // A linked scanner is asked through its own prefix, and once; a base with none linked, like a
    // corded device, must not be sent this form.
    EXPECT_EQ(s.Model().CountCommand(":*:COMPID?."), c.scannerCompatId >= 0 ? 1u : 0u);
    EXPECT_TRUE(s.Model().Blocks().empty());
    EXPECT_TRUE(s.Stored().empty());
    s.ExpectClosedAtHostSettings();
    std::remove(path.c_str());

    // The verdict is the flash's own: the same device, flashed with the same file, ends so.
    Scenario flash;
    flash.config = c.config;
    Scenario::QuickDevice(flash.config);
    flash.Start();
    EXPECT_EQ(flash.Flash(c.file), c.fileResult) << flash.Log();
    EXPECT_EQ(flash.Stored().size(), c.fileResult == CUR_SUCCESS ? 1u : 0u);
    // EXPECT does not end the test, so an empty list can get this far and must not be indexed.
    if (c.fileResult == CUR_SUCCESS && !flash.Stored().empty()) {
        // An image picked for the linked scanner goes to target 0; the other successes have target
        // -1, the unchecked one with selectedFor 0 included.
        EXPECT_EQ(flash.Stored()[0].target, c.selectedFor == 20 ? 0 : -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IdentifyScannerSerial, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(IdentifyScanner, APortThatCannotBeOpenedAnswersNothing) {
    Scenario s;
    s.options.failOpen = true;
    s.Start();
    Plovant03ScannerIdentity id{};
    EXPECT_EQ(Plovant03IdentifyScanner(s.tool, nullptr, &id), CUR_FAILURE);
    EXPECT_EQ(id.answered, 0);
    // The struct was zeroed above, so -1 here shows that the call fills it in even when it fails.
    EXPECT_EQ(id.compatId, -1);
    EXPECT_EQ(id.fileResult, -1);
    EXPECT_TRUE(s.LogHas("Could not open the entered serial port"));
}

TEST(IdentifyScanner, OverHidTheDeviceIsAskedAndLetGo) {
    hid_scenario::Scenario s;
    s.config.compatId = 9;
    s.Start();
    Plovant03ScannerIdentity id{};
    ASSERT_EQ(Plovant03IdentifyScanner(s.tool, nullptr, &id), CUR_SUCCESS);
    EXPECT_EQ(id.answered, 1);
    EXPECT_EQ(id.compatId, 9);
    EXPECT_EQ(id.cordlessBase, 0);
    // No file name was passed, so there is no verdict to give and the field reads -1.
    EXPECT_EQ(id.fileResult, -1);
    EXPECT_TRUE(s.Stored().empty());
    EXPECT_TRUE(s.world->Notices().empty());
    EXPECT_EQ(s.world->OpenHandles(hid_scenario::kPath), 0);
}

} // namespace
