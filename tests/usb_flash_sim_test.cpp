// The HID flash of a single-image file, whole FlashScanner calls against HID device models.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/hid_scenario.h"

namespace {

using hid_scenario::CommandReport;
using hid_scenario::Scenario;

// The id the firmware images are built for. Tests that need a device the file does not match put
// another number in config.compatId, such as 50 or 77.
constexpr uint32_t kDeviceId = 1;

class UsbFlashTest : public ::testing::Test {
  protected:
    // GoogleTest calls this even when an ASSERT has left the test body early, so a failed flash
    // still gets its end state checked. The guard skips a scenario whose tool was not created, as
    // in a test that drives its own Scenario.
    void TearDown() override {
        if (s.tool) s.ExpectCleanEnd();
    }
    // Tests fill in config, setupWorld, assist and onProgress first and call Start() after that,
    // then Flash().
    Scenario s;
    sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw 2.0", 3000);
};

// Builds the expected 64-byte data report: 0xFD, the payload length, the payload from byte 2,
// zeros to the end. The ten bytes of the start command give r[1] = 10, fill bytes 2 to 11 and
// leave 12 to 63 zero. The copy is not bounded, so a caller may pass 62 bytes at most.
std::vector<uint8_t> DataReport(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0xFD;
    r[1] = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), r.begin() + 2);
    return r;
}

TEST_F(UsbFlashTest, CordedScannerIsFlashedFollowedThroughItsRebootAndAsked) {
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);

    // Fatal, because the next lines index element 0.
    ASSERT_EQ(s.Stored().size(), 1u);
    // A corded device stores the image under target -1; the linked scanner of a base gets 0 in the
    // BT_ACM1 test.
    EXPECT_EQ(s.Stored()[0].target, -1);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_TRUE(s.Model().Errors().empty()) << s.Model().TraceText();
    EXPECT_EQ(s.world->Notices().size(), 1u);

    // The command reports, in order and byte for byte.
    const auto commands = s.Commands();
    // Guards the indexing below: three queries at the front plus the closing COMPID*. make four.
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], "P_INFO.");
    EXPECT_EQ(commands[1], "COMPID?.");
    EXPECT_EQ(commands[2], ":*:COMPID?.");
    EXPECT_EQ(commands.back(), "COMPID*.");
    const auto& reports = s.device->OutputReports();
    // Command text starts at byte 5 of the raw report, so 'C' there skips P_INFO. and stops at the
    // first COMPID?. report. The linked-scanner form starts with ':' and does not match either.
    auto compid = std::find_if(reports.begin(), reports.end(), [](const sim::HostReport& r) {
        return r.kind == sim::ReportKind::Command && r.raw[5] == 'C';
    });
    ASSERT_NE(compid, reports.end());
    EXPECT_EQ(compid->raw, CommandReport("COMPID?."));
    EXPECT_EQ(reports.back().raw, CommandReport("COMPID*."));
    // The transfer starts with its start command in one data report.
    auto start = std::find_if(reports.begin(), reports.end(),
                              [](const sim::HostReport& r) { return r.kind == sim::ReportKind::Data; });
    ASSERT_NE(start, reports.end());
    EXPECT_EQ(start->raw, DataReport({0x16, 'N', ',', 'N', 'E', 'W', 'A', 'P', 'P', 0x0D}));
    for (const auto& r : reports)
        EXPECT_EQ(r.raw.size(), 64u);

    // FE 01 right after the reopen, FE 00 as the last act.
    EXPECT_EQ(s.FeatureBytes(),
              (std::vector<std::vector<uint8_t>>{Scenario::Feature(1), Scenario::Feature(0)}));

    // The order matters here: the monitor must be running before the disconnect is seen, its
    // thread must have left before the scanner counts as detached, and the device is reported
    // ready only once the reboot loop is done.
    EXPECT_TRUE(s.EventsInOrder(
        {"VELTRAN Transmission Successfull", "Entering USB Reboot Loop", "HidThreadProc: ENTER",
         "WinProcCallback Retrieved MyPrivateParams", "Our Device Disconnected",
         "Destroyed HID Monitor Window", "HidThreadProc: EXIT", "Scanner Dettached",
         "Corded Scanner. Reboot Loop Done", "HID Monitor Thread Terminated",
         "Corded Device is Ready to Communicate", "Device Port Name is /dev/hidraw3"}));
    EXPECT_EQ(s.LineCount("FlashScanner result: 0.\n"), 1u);
}

TEST_F(UsbFlashTest, FlashType5WaitsForTheStorageReport) {
    s.config.flashType = 5;
    std::vector<int32_t> kinds;
    // The callback writes to a local by reference, and that local is gone when TearDown runs, so
    // progress may be reported only while the test body is active.
    s.onProgress = [&](int32_t kind, int32_t, int32_t) { kinds.push_back(kind); };
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    ASSERT_FALSE(kinds.empty());
    // The storage report has to be the last progress of all, after those of the transfer; merely
    // appearing somewhere would not show that the flash waited for it.
    EXPECT_EQ(kinds.back(), FLASH_PROGRESS_STORAGE);
    EXPECT_TRUE(s.EventLogged("Corded Device is Ready to Communicate"));
}

TEST_F(UsbFlashTest, DeviceWithoutAckToCompidIsFlashedUnchecked) {
    // With no acknowledgement the compatibility check is skipped altogether. The same id 77 ends
    // in CUR_NOT_SUPPORTED in the Incompatible row, so success here shows that no comparison was
    // made.
    s.config.faults.noAckCompid = true;
    s.config.compatId = 77; // listed nowhere
    file.push_back(0);      // and not a multiple of 4 long
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_TRUE(s.EventLogged("No ACK for COMPID command\n"));
    EXPECT_TRUE(s.world->Notices().empty());
    // The linked-scanner query belongs to the check as well, so it must not be sent.
    EXPECT_EQ(s.CountCommand(":*:COMPID?."), 0u);
}

// After a matching check, pending reports are read and dropped, 64 at most, before the
// transfer; a silent device costs one read.
TEST_F(UsbFlashTest, DrainsAfterTheMatchingCheck) {
    // The two ways a drain can end: with 0 stray reports it stops at the first silent read, 1 + 1
    // = 2 reads in all; with 100 it stops at its limit, 1 + 64 = 65 reads.
    for (int stray : {0, 100}) {
        SCOPED_TRACE(stray);
        // Each pass needs a new world and device. The fixture's own scenario is never started
        // here, so its TearDown checks nothing and the pass calls ExpectCleanEnd() itself.
        Scenario run;
        run.setupWorld = [&](hid_scenario::HidWorld& w) {
            w.junkAfterCommand = ":*:COMPID?.";
            w.junkCount = stray;
        };
        run.Start();
        ASSERT_EQ(run.Flash(file), CUR_SUCCESS);
        // The linked-scanner reply, then the drain.
        EXPECT_EQ(run.world->ReadsBetween(":*:COMPID?.", ""), stray ? 1 + 64 : 1 + 1);
        EXPECT_EQ(run.Stored().size(), 1u);
        run.ExpectCleanEnd();
    }
}

TEST_F(UsbFlashTest, DrainsAfterBtAcm1ForABaseWithLinkedScanners) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    s.config.linked = {sim::LinkedScanner{kDeviceId}};
    s.config.compatId = 50; // the firmware is for the linked scanner
    s.setupWorld = [&](hid_scenario::HidWorld& w) {
        // The junk is tied to the reply and not to the command, so the acknowledgement is still
        // read first. That read and a full drain make 1 + 64.
        w.junkAfterReply = "BT_ACM1\x06";
        w.junkCount = 100;
    };
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    EXPECT_TRUE(s.EventLogged("Set :*:BT_ACM1"));
    EXPECT_EQ(s.world->ReadsBetween(":*:BT_ACM1.", ""), 1 + 64);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_EQ(s.world->Notices().size(), 1u); // for the scanner's match
}

// Reports whose count byte claims more than the report holds.
TEST_F(UsbFlashTest, ReportsWithCountsOver59AreHeldToTheirData) {
    s.setupWorld = [](hid_scenario::HidWorld& w) {
        // Overwrites the count byte of each report the hook is given. At 250, a reader that
        // believed it would run far past the data, so an intact image shows that the count was
        // limited.
        w.rewriteReport = [](uint8_t* report, uint32_t) { report[1] = 250; };
    };
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
}

TEST_F(UsbFlashTest, ANewDevicePathFromTheHostIsUsedForTheReopen) {
    s.config.faults.newNameAfterReboot = true;
    s.assist = hid_scenario::CurrentPathAssist(s);
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    const auto history = s.History();
    // Checks the open call itself as well as the log: an exclusive open of hidraw4 can only come
    // from the path the host supplied after the reboot.
    auto reopen = std::find_if(history.begin(), history.end(), [](const sim::HidCall& c) {
        return c.kind == sim::HidCall::OpenExclusive && c.path == L"/dev/hidraw4";
    });
    EXPECT_NE(reopen, history.end());
    EXPECT_TRUE(s.EventsInOrder({"Corded Scanner. Reboot Loop Done", "Device Port Name is /dev/hidraw4"}));
}

TEST_F(UsbFlashTest, RemovalInTheMiddleOfTheTransferFailsTheFlash) {
    int reports = 0;
    s.onProgress = [&](int32_t, int32_t, int32_t) {
        // Unplugs exactly once, at the second progress report, with the world's current tick as
        // the time of removal.
        if (++reports == 2) s.Model().Unplug(s.world->TickCount());
    };
    s.Start();
    // 20000 bytes instead of the fixture's 3000 leave more of the transfer to run when the device
    // goes away.
    EXPECT_EQ(s.Flash(sim::MakeFirmwareFile(kDeviceId, "big", 20000)), CUR_FAILURE);
    EXPECT_TRUE(s.EventLogged("VELTRAN Transmission Error"));
    // A failed transfer must return before the reboot wait, and so before the reopen that sends
    // the feature reports.
    EXPECT_FALSE(s.EventLogged("Entering USB Reboot Loop"));
    EXPECT_TRUE(s.Stored().empty());
    EXPECT_TRUE(s.Features().empty());
}

// One row per way the procedure can end other than success.
using Run = std::function<int32_t(Scenario&, const sim::Bytes& file)>;

struct Outcome {
    const char* name;
    std::function<void(Scenario&)> setup;
    int32_t result;
    const char* event; // an event line that must be written ("" for none)
    const char* line;  // a plain log line that must be written ("" for none)
    bool stored;       // the device holds the image
    bool spokenTo;     // command reports were sent
    size_t features;   // feature reports sent
    // Rows may leave this out. An empty function tests false, and the test then calls Flash() with
    // its standard file.
    Run run = nullptr; // default: flash the file
};

int32_t FlashMissingFile(Scenario& s, const sim::Bytes&) {
    return s.FlashPath(L"/nonexistent/fw.moc");
}
int32_t FlashDirectory(Scenario& s, const sim::Bytes&) {
    const std::string dir = ::testing::TempDir();
    // Widens the path one char at a time, which holds for plain ASCII paths.
    return s.FlashPath(std::wstring(dir.begin(), dir.end()));
}
// The id matches the device, so the damaged digest is the only reason left to refuse the file.
int32_t FlashBadDigest(Scenario& s, const sim::Bytes&) {
    sim::MocfFile bad;
    bad.compatIds = {kDeviceId};
    bad.AddFirmware(sim::kRecFirmware, "fw", sim::PatternBytes(100));
    bad.faults.corruptDigest = true;
    return s.Flash(bad.Build());
}
// Built for id 2. Its row also sets the base to compatId 2, so the file matches the base and the
// flash fails for want of a linked scanner.
int32_t FlashCordlessLineFile(Scenario& s, const sim::Bytes&) {
    return s.Flash(sim::MakeFirmwareFile(2, "rf", 3000));
}

// Id 50 differs from kDeviceId, so the standard file can match only through the linked scanner. A
// row that needs another id must set it after this call.
void AsBase(Scenario& s, bool linked) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    if (linked) s.config.linked = {sim::LinkedScanner{kDeviceId}};
    s.config.compatId = 50;
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of Outcome. Failures
// then show the row's name instead of a byte dump.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.name;
}

class UsbFlashOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(UsbFlashOutcome, ResultLogAndDevice) {
    const Outcome& o = GetParam();
    Scenario s;
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    o.setup(s);
    s.Start();
    const int32_t result = o.run ? o.run(s, file) : s.Flash(file);

    EXPECT_EQ(result, o.result);
    if (*o.event) {
        EXPECT_TRUE(s.EventLogged(o.event)) << o.event;
    }
    if (*o.line) {
        // Stricter than the event check above: the line must appear exactly once.
        EXPECT_EQ(s.LineCount(o.line), 1u) << o.line;
    }
    // Independent of the result: in DeviceNeverReturns the flash fails although the image is
    // already stored.
    EXPECT_EQ(s.Stored().empty(), !o.stored) << s.Model().TraceText();
    EXPECT_EQ(s.Commands().empty(), !o.spokenTo);
    EXPECT_EQ(s.Features().size(), o.features);
    // Every wait is bounded: the reboot deadline and one pass at most.
    EXPECT_LT(s.world->Elapsed(), 320000u);
    // This fixture has no TearDown of its own, so the end state is checked here.
    s.ExpectCleanEnd();
}

// Rows follow the flash from opening the device to the reboot, so each device column changes once:
// spokenTo from NoReplyToCompid on, stored from DeviceNeverReturns on, features in the last row. A
// new row belongs at the step where it fails.
const Outcome kOutcomes[] = {
    // The device is opened before the file: a missing device wins over a missing file.
    {"DeviceMissing", [](Scenario& s) { s.portName = L"/dev/hidraw9"; }, CUR_FAILURE,
     "Could not open the entered port", "", false, false, 0, FlashMissingFile},
    {"FirmwareMissing", [](Scenario&) {}, CUR_FILE_ERROR, "Unable to open the firmware file", "", false,
     false, 0, FlashMissingFile},
    {"FirmwareUnreadable",
     [](Scenario& s) { s.setupWorld = [](hid_scenario::HidWorld& w) { w.fileReadsFail = true; }; },
     CUR_FAILURE, "Failed to read from firmware file", "", false, false, 0},
    // A directory is a file that cannot be opened.
    {"FirmwareIsADirectory", [](Scenario&) {}, CUR_FILE_ERROR, "Unable to open the firmware file", "", false,
     false, 0, FlashDirectory},
    {"ImageDoesNotParse", [](Scenario&) {}, CUR_FAILURE, "", "", false, false, 0, FlashBadDigest},
    {"WritesTimeOut", [](Scenario& s) { s.options.writeTimeout = true; }, CUR_FAILURE,
     "Error in writing COMPID? command", "", false, false, 0},
    {"NoReplyToCompid", [](Scenario& s) { s.config.faults.silentCommands = {"COMPID?."}; }, CUR_FAILURE,
     "Error in reading response for COMPID? command", "", false, true, 0},
    {"Incompatible", [](Scenario& s) { s.config.compatId = 77; }, CUR_NOT_SUPPORTED,
     "Given Firmware File is Incompatible with Product", "", false, true, 0},
    {"NoticeCancelled",
     [](Scenario& s) {
         // The answer is queued before the flash starts and is used up by the notice shown for a
         // compatible file.
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.QueueNoticeAnswer(plat::kIdCancel); };
     },
     CUR_USER_CANCELLED, "", "User selected Cancel\n", false, true, 0},
    {"ForTheCordlessLineWithoutLinkedScanner", [](Scenario& s) { AsBase(s, false), s.config.compatId = 2; },
     CUR_NO_DEVICE_FOUND, "Returning CUR_NO_DEVICE_FOUND", "", false, true, 0, FlashCordlessLineFile},
    {"BtAcm1NotAcknowledged",
     [](Scenario& s) {
         AsBase(s, true);
         s.config.faults.noBtAcm1Ack = true;
     },
     CUR_FAILURE, "Error in reading response for setting :*:BT_ACM1", "", false, true, 0},
    {"TransferCancelled", [](Scenario& s) { s.onProgress = [&s](int32_t, int32_t, int32_t) { s.Cancel(); }; },
     CUR_CANCELLED, "VELTRAN Transmission Error", "", false, true, 0},
    {"ReceiverNeverReady", [](Scenario& s) { s.config.faults.noReady = true; }, CUR_FAILURE,
     "VELTRAN Transmission Error", "", false, true, 0},
    {"NakAfterTheTransfer", [](Scenario& s) { s.config.faults.nakAfterTransfer = true; }, CUR_FAILURE,
     "Received NAK from Scanner", "", false, true, 0},
    {"DeviceNeverReturns", [](Scenario& s) { s.config.faults.neverReturns = true; }, CUR_FAILURE,
     "Scanner Dettached", "", true, true, 0},
    {"NoAnswerToCompidStar", [](Scenario& s) { s.config.faults.noCompidStarAnswer = true; }, CUR_SUCCESS,
     "Corded Scanner. Reboot Loop Done", "", true, true, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, UsbFlashOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                             // The name becomes part of the test name, so each must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST_F(UsbFlashTest, CordedScannerThatNeverAnswersCompidStarIsAsked25Times) {
    s.config.faults.noCompidStarAnswer = true;
    s.Start();
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS);
    // Silence after the reboot does not fail the flash, since the image is stored by then; it only
    // uses up the tries.
    EXPECT_EQ(s.CountCommand("COMPID*."), 25u);
    EXPECT_FALSE(s.EventLogged("Corded Device is Ready to Communicate"));
    // Each try: the pause, the write taking 13 bytes of the report, the reply wait.
    for (const auto& r : s.device->OutputReports()) {
        // COMPID?. is equally long, so the length alone would not tell them apart. The text starts
        // at byte 5, which puts its seventh character, '*' or '?', at byte 11.
        if (r.kind == sim::ReportKind::Command && r.raw[1] == 13 && r.raw[11] == '*') {
            EXPECT_EQ(r.raw, CommandReport("COMPID*."));
        }
    }
    // The closing FE 00 is sent even when all 25 tries went unanswered.
    EXPECT_EQ(s.FeatureBytes().back(), Scenario::Feature(0));
}

} // namespace
