// The HID flash of a multi-image file: the device, or the scanner linked to a base, picks its
// image and only that image is sent. Whole FlashScanner calls against HID device models.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/hid_scenario.h"

namespace {

using hid_scenario::Scenario;

constexpr uint32_t kOuterId = 10;
constexpr uint32_t kFirstId = 20;
constexpr uint32_t kSecondId = 30;
constexpr uint32_t kNobody = 99;

sim::Bytes Image(uint32_t id, uint32_t seed) {
    sim::MocfFile f;
    f.compatIds = {id};
    f.AddFirmware(sim::kRecFirmware, "nested", sim::PatternBytes(1500, seed));
    return f.Build();
}

struct MultiFile {
    std::vector<sim::Bytes> nested{Image(kFirstId, 1), Image(kSecondId, 2)};
    sim::MultiImageLayout layout;
    sim::Bytes bytes;

    explicit MultiFile(int trailing = 2, std::vector<sim::Bytes> images = {}) {
        if (!images.empty()) nested = std::move(images);
        sim::MocfFile outer;
        outer.compatIds = {kOuterId};
        outer.AddFirmware(sim::kRecFirmware, "outer", sim::PatternBytes(800, 3));
        bytes = sim::BuildMultiImage(outer, nested, trailing, &layout);
        trailing_ = trailing;
    }
    // The outer part as it must reach the device: cut before the nested images, its container
    // ending before the trailing records, its digest made over that.
    sim::Bytes StandAloneOuter() const {
        sim::Bytes outer(bytes.begin(), bytes.begin() + static_cast<long>(layout.outerSize));
        const uint32_t length =
            static_cast<uint32_t>(layout.outerSize - 8 - 264u * static_cast<uint32_t>(trailing_));
        for (int i = 0; i < 4; ++i)
            outer[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        EXPECT_TRUE(sim::ResealDigest(outer));
        return outer;
    }

  private:
    int trailing_;
};

class UsbMultiFlashTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (s.tool) s.ExpectCleanEnd();
    }
    size_t ExclusiveOpens() {
        size_t n = 0;
        for (const auto& c : s.History())
            n += c.kind == sim::HidCall::OpenExclusive && c.ok;
        return n;
    }
    Scenario s;
    MultiFile file;
};

TEST_F(UsbMultiFlashTest, DeviceGetsTheNestedImageThatListsIt) {
    s.config.compatId = kSecondId;
    s.Start();
    ASSERT_EQ(s.Flash(file.bytes), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file.nested[1]);
    EXPECT_EQ(s.world->Notices().size(), 1u);
    ASSERT_FALSE(s.Events().empty());
    EXPECT_TRUE(s.EventsInOrder({"Enter USB_MultiFlashScannerV2!", "VELTRAN Transmission Successfull",
                                 "Entering USB Reboot Loop", "Corded Scanner. Reboot Loop Done",
                                 "HID Monitor Thread Terminated", "Corded Device is Ready to Communicate"}));
    // Opened for the first look at the file, again by the multi-image procedure, and after the
    // reboot.
    EXPECT_EQ(ExclusiveOpens(), 3u);
    EXPECT_EQ(s.FeatureBytes(),
              (std::vector<std::vector<uint8_t>>{Scenario::Feature(1), Scenario::Feature(0)}));
}

TEST_F(UsbMultiFlashTest, DeviceListedByTheOuterPartGetsTheWholeOuterPart) {
    s.config.compatId = kOuterId;
    s.Start();
    ASSERT_EQ(s.Flash(file.bytes), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    // Trailing records included, length and digest rewritten.
    EXPECT_EQ(s.Stored()[0].bytes.size(), file.layout.outerSize);
    EXPECT_EQ(s.Stored()[0].bytes, file.StandAloneOuter());
}

TEST_F(UsbMultiFlashTest, OnlyTheLinkedScannerMatchesNoNoticeAndTheBaseIsWaitedFor) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    s.config.compatId = kNobody;
    s.config.linked = {sim::LinkedScanner{kFirstId}};
    s.Start();
    ASSERT_EQ(s.Flash(file.bytes), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file.nested[0]);
    EXPECT_TRUE(s.world->Notices().empty());
    EXPECT_TRUE(
        s.EventsInOrder({"Set :*:BT_ACM1", "Waiting for ACK from Base for Scanner Firmware",
                         "Received ACK from Base", "Wireless Scanner Back Online.  Reboot Loop Done"}));
    EXPECT_FALSE(s.EventLogged("HidThreadProc: ENTER"));
}

TEST_F(UsbMultiFlashTest, WhenBothMatchTheScannersImageIsSentAfterOneNotice) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    s.config.compatId = kOuterId;
    s.config.linked = {sim::LinkedScanner{kSecondId}};
    s.Start();
    ASSERT_EQ(s.Flash(file.bytes), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file.nested[1]);
    EXPECT_EQ(s.world->Notices().size(), 1u);
}

// One row per way the procedure can end other than success.
struct Outcome {
    const char* name;
    std::function<void(Scenario&)> setup;
    int32_t result;
    const char* event;  // an event line that must be written ("" for none)
    const char* absent; // an event line that must not be written ("" for none)
    bool spokenTo;      // command reports were sent
    bool transferred;   // a transfer session was started
    size_t features;    // feature reports sent
    std::function<sim::Bytes()> file = [] { return MultiFile().bytes; };
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.name;
}

class UsbMultiFlashOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(UsbMultiFlashOutcome, ResultLogAndDevice) {
    const Outcome& o = GetParam();
    Scenario s;
    s.config.compatId = kFirstId;
    o.setup(s);
    s.Start();
    EXPECT_EQ(s.Flash(o.file()), o.result);
    EXPECT_TRUE(s.EventLogged("Enter USB_MultiFlashScannerV2!"));
    if (*o.event) {
        EXPECT_TRUE(s.EventLogged(o.event)) << o.event;
    }
    if (*o.absent) {
        EXPECT_FALSE(s.EventLogged(o.absent)) << o.absent;
    }
    EXPECT_EQ(s.Commands().empty(), !o.spokenTo);
    EXPECT_EQ(s.Model().Sessions() != 0, o.transferred);
    EXPECT_EQ(s.Features().size(), o.features);
    s.ExpectCleanEnd();
}

const Outcome kOutcomes[] = {
    {"DeviceCannotBeReopened",
     [](Scenario& s) { s.setupWorld = [](hid_scenario::HidWorld& w) { w.failExclusiveOpenAt = 2; }; },
     CUR_FAILURE, "Could not open the entered port", "", false, false, 0},
    {"FileGoneOnTheSecondRead",
     [](Scenario& s) { s.setupWorld = [](hid_scenario::HidWorld& w) { w.failFileOpenAt = 2; }; },
     CUR_FILE_ERROR, "Unable to open the firmware file", "", false, false, 0},
    // A nested image followed by another record: the images cannot be cut out.
    {"ImagesCannotBeCut", [](Scenario&) {}, CUR_FAILURE, "", "Could not open the entered port", false, false,
     0,
     [] {
         sim::MocfFile f;
         f.compatIds = {kFirstId};
         f.AddFirmware(sim::kRecFirmware, "outer", sim::PatternBytes(100, 3));
         f.AddRecord(sim::kRecNestedImage, Image(kFirstId, 1));
         f.AddRecord(0x60000007, sim::TextValue("X."));
         return f.Build();
     }},
    {"Incompatible", [](Scenario& s) { s.config.compatId = kNobody; }, CUR_NOT_SUPPORTED,
     "Given Firmware File is Incompatible with Product", "", true, false, 0},
    {"NoticeCancelled",
     [](Scenario& s) {
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.QueueNoticeAnswer(plat::kIdCancel); };
     },
     CUR_USER_CANCELLED, "", "VELTRAN Transmission Successfull", true, false, 0},
    // The last image with a compatible-product list is for the cordless line.
    {"CordlessLineWithoutLinkedScanner",
     [](Scenario& s) {
         s.config.kind = sim::DeviceKind::CordlessBase;
         s.config.compatId = kOuterId;
     },
     CUR_NO_DEVICE_FOUND, "Upgrading ROZEZO Wireless Scanner which is not Linked to Base", "", true, false, 0,
     [] {
         return MultiFile(2, {Image(kFirstId, 1), Image(2, 2)}).bytes;
     }},
    // No acknowledged query, no image chosen: nothing sent, the closing feature report all the same.
    {"NoImageSelected", [](Scenario& s) { s.config.faults.noAckCompid = true; }, CUR_FAILURE,
     "No ACK for COMPID command\n", "Entering USB Reboot Loop", true, false, 1},
    {"TransferCancelled", [](Scenario& s) { s.onProgress = [&s](int32_t, int32_t, int32_t) { s.Cancel(); }; },
     CUR_CANCELLED, "VELTRAN Transmission Error...TERMINATE_BY_US", "VELTRAN Transmission Error", true, true,
     0},
    {"TransferFails", [](Scenario& s) { s.config.faults.noReady = true; }, CUR_FAILURE,
     "VELTRAN Transmission Error", "VELTRAN Transmission Error...TERMINATE_BY_US", true, true, 0},
    {"NakAfterTheTransfer", [](Scenario& s) { s.config.faults.nakAfterTransfer = true; }, CUR_FAILURE,
     "Received NAK from Scanner", "", true, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, UsbMultiFlashOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
