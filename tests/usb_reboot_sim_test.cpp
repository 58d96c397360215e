// Following a HID device through its reboot: every path of the reboot loop, each a whole
// FlashScanner call against a HID device model.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/hid_scenario.h"

namespace {

using hid_scenario::Scenario;

constexpr uint32_t kDeviceId = 1;
constexpr uint32_t kOtherId = 50;
constexpr uint32_t kDeadlineMs = 300000;

void CordedAckingScanner(Scenario& s) {
    s.config.faults.ackAfterTransfer = true;
    s.config.reportGapMs = 2000; // still attached for a while after its ACK
}

void FlashedBase(Scenario& s) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    s.config.linked = {sim::LinkedScanner{kOtherId}};
}

void ScannerThroughBase(Scenario& s) {
    s.config.kind = sim::DeviceKind::CordlessBase;
    s.config.compatId = kOtherId;
    s.config.linked = {sim::LinkedScanner{kDeviceId}};
}

std::function<int32_t(wchar_t*, int32_t)> Names(const std::wstring& name) {
    return [name](wchar_t* buffer, int32_t) {
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = L'\0';
        return 0;
    };
}

struct Path {
    const char* name;
    std::function<void(Scenario&)> setup;
    int32_t result;
    std::vector<std::string> events;              // in this order
    std::vector<std::string> absent;              // never written
    std::optional<std::vector<uint8_t>> features; // values of the feature reports, in order
    uint32_t minElapsedMs = 0;
    uint32_t maxElapsedMs = 120000;
    bool stored = true; // the device holds the image
};

void PrintTo(const Path& p, std::ostream* os) {
    *os << p.name;
}

class UsbRebootPath : public ::testing::TestWithParam<Path> {};

TEST_P(UsbRebootPath, ResultLogAndReports) {
    const Path& p = GetParam();
    Scenario s;
    p.setup(s);
    s.Start();
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    EXPECT_EQ(s.Flash(file), p.result);
    const uint32_t elapsed = s.world->Elapsed();

    EXPECT_TRUE(s.EventsInOrder(p.events));
    for (const auto& message : p.absent) {
        EXPECT_FALSE(s.EventLogged(message)) << message;
    }
    if (p.features) {
        std::vector<uint8_t> values;
        for (const auto& f : s.FeatureBytes()) {
            ASSERT_EQ(f.size(), 64u);
            EXPECT_EQ(f, Scenario::Feature(f[1]));
            values.push_back(f[1]);
        }
        EXPECT_EQ(values, *p.features);
    }
    if (p.result == CUR_SUCCESS) {
        // A device flashed itself has been away and back; the closing report reached it after.
        std::optional<uint32_t> awayAt, backAt, closingAt;
        for (const auto& e : s.Model().Trace()) {
            if (e.text == "offline") awayAt = e.at;
            if (e.text.rfind("online gen", 0) == 0) backAt = e.at;
        }
        for (const auto& c : s.History())
            if (c.kind == sim::HidCall::SetFeature && c.ok && c.a == 0xFE00u) closingAt = c.at;
        ASSERT_TRUE(closingAt.has_value());
        if (s.config.compatId == kDeviceId) {
            ASSERT_TRUE(awayAt && backAt) << s.Model().TraceText();
            EXPECT_GE(static_cast<int32_t>(*backAt - *awayAt), 0);
            EXPECT_GE(static_cast<int32_t>(*closingAt - *backAt), 0);
        }
    }
    EXPECT_GE(elapsed, p.minElapsedMs);
    EXPECT_LE(elapsed, p.maxElapsedMs);
    // The image went through before the loop began, whatever the loop then found.
    ASSERT_EQ(s.Stored().size(), p.stored ? 1u : 0u) << s.Model().TraceText();
    if (!s.Stored().empty()) {
        EXPECT_EQ(s.Stored()[0].bytes, file);
    }
    s.ExpectCleanEnd();
}

const Path kPaths[] = {
    // The ACK comes before the device leaves: it is followed until it has gone and come back.
    {"CordedAckThenAwayThenBack",
     CordedAckingScanner,
     CUR_SUCCESS,
     {"Entering USB Reboot Loop", "HidThreadProc: ENTER", "Received ACK from Scanner. Waiting for its Reboot",
      "Our Device Disconnected", "HidThreadProc: EXIT", "Scanner Dettached",
      "Corded Scanner. Reboot Loop Done", "HID Monitor Thread Terminated",
      "Corded Device is Ready to Communicate"},
     {},
     std::vector<uint8_t>{1, 0},
     2000},
    // An ACK is no sign of a reboot: a device that never leaves is not back.
    {"CordedAckButNeverLeaves",
     [](Scenario& s) {
         CordedAckingScanner(s);
         s.config.reportGapMs = 2 * kDeadlineMs;
     },
     CUR_FAILURE,
     {"Received ACK from Scanner. Waiting for its Reboot", "HID Monitor Thread Terminated"},
     {"Scanner Dettached", "Corded Scanner. Reboot Loop Done"},
     std::vector<uint8_t>{0},
     kDeadlineMs,
     kDeadlineMs + 1500}, // the flash before the loop
    // The host names a path that is never there: the device is not found again.
    {"CordedAckThenReopenFails",
     [](Scenario& s) {
         CordedAckingScanner(s);
         s.assist = Names(L"/dev/hidraw9");
     },
     CUR_FAILURE,
     {"Received ACK from Scanner. Waiting for its Reboot", "Scanner Dettached",
      "HID Monitor Thread Terminated"},
     {"Corded Scanner. Reboot Loop Done", "Corded Device is Ready to Communicate"},
     std::vector<uint8_t>{},
     kDeadlineMs,
     kDeadlineMs + 16000},
    {"CordedRebootWithoutReport",
     [](Scenario&) {},
     CUR_SUCCESS,
     {"Entering USB Reboot Loop", "HidThreadProc: ENTER", "Our Device Disconnected",
      "Destroyed HID Monitor Window", "HidThreadProc: EXIT", "Scanner Dettached",
      "Corded Scanner. Reboot Loop Done", "HID Monitor Thread Terminated",
      "Corded Device is Ready to Communicate", "Device Port Name is /dev/hidraw3"},
     {"Received ACK from Scanner. Reboot Loop Done"},
     std::vector<uint8_t>{1, 0}},
    // Flash type 5: the device leaves during the storage wait's last pause, before the monitor
    // watches; the monitor's first probe sees the handle gone.
    {"CordedGoneBeforeTheMonitorWatches",
     [](Scenario& s) {
         s.config.flashType = 5;
         s.config.reportGapMs = 20;
     },
     CUR_SUCCESS,
     {"WAIT_FOR_TEVRA7_STORAGE receive ACK after storage completion", "Entering USB Reboot Loop",
      "HidThreadProc: ENTER", "Our Device Disconnected", "HidThreadProc: EXIT", "Scanner Dettached",
      "Corded Scanner. Reboot Loop Done", "Corded Device is Ready to Communicate"},
     {},
     std::vector<uint8_t>{1, 0}},
    {"FlashedBaseRebootsAndRelinks",
     FlashedBase,
     CUR_SUCCESS,
     {"HidThreadProc: ENTER", "Our Device Disconnected", "Scanner Dettached",
      "Wireless Scanner Back Online. Reboot Loop Done", "Device Port Name is /dev/hidraw3",
      "HID Monitor Thread Terminated"},
     {"Waiting for ACK from Base for Scanner Firmware", "Corded Device is Ready to Communicate"},
     std::vector<uint8_t>{1, 0}},
    // Back on the bus, but its scanner does not relink within the wait: not back.
    {"FlashedBaseBackWithoutItsScanner",
     [](Scenario& s) {
         FlashedBase(s);
         s.config.relinkDelayMs = 100000;
     },
     CUR_FAILURE,
     {"Our Device Disconnected", "Scanner Dettached", "Wireless Scanners did not relink",
      "HID Monitor Thread Terminated"},
     {"Wireless Scanner Back Online. Reboot Loop Done", "Corded Device is Ready to Communicate"},
     std::vector<uint8_t>{1, 0},
     60000},
    {"FlashedBaseReturnsUnderANewPath",
     [](Scenario& s) {
         FlashedBase(s);
         s.config.faults.newNameAfterReboot = true;
         s.assist = hid_scenario::CurrentPathAssist(s);
     },
     CUR_SUCCESS,
     {"Wireless Scanner Back Online. Reboot Loop Done", "Device Port Name is /dev/hidraw4"},
     {},
     std::vector<uint8_t>{1, 0}},
    // ACK from the base, the scanner online (1, then 2), off (3), back: done after 3 s.
    {"ScannerThroughItsBase",
     ScannerThroughBase,
     CUR_SUCCESS,
     {"Entering USB Reboot Loop", "Waiting for ACK from Base for Scanner Firmware", "Received ACK from Base",
      "Wireless Scanner Online", "Wireless Scanner Online.  Waiting for Disconnect",
      "Wireless Scanner Disconnected.  Waiting for Reconnect",
      "Wireless Scanner Back Online.  Reboot Loop Done"},
     {"HidThreadProc: ENTER", "Scanner Dettached", "Corded Device is Ready to Communicate"},
     std::vector<uint8_t>{0}, // the closing report, on the link the loop kept open
     3000},
    // The base did not acknowledge COMPID?, so the image went to it for its scanner; the base
    // kept it, acknowledged and rebooted itself: it is followed through its return.
    {"BaseKeepsTheImageMeantForItsScanner",
     [](Scenario& s) {
         FlashedBase(s);
         s.config.faults.noAckCompid = true;
         s.config.faults.ackAfterTransfer = true;
     },
     CUR_SUCCESS,
     {"Waiting for ACK from Base for Scanner Firmware", "Received ACK from Base", "Our Device Disconnected",
      "Scanner Dettached", "Wireless Scanner Back Online. Reboot Loop Done"},
     {"HidThreadProc: ENTER"},
     std::vector<uint8_t>{1, 0}},
    {"BaseKeepsReportingItsScanner",
     [](Scenario& s) {
         ScannerThroughBase(s);
         s.config.linkedDropAfterMs = 2 * kDeadlineMs;
     },
     CUR_FAILURE,
     {"Received ACK from Base", "Wireless Scanner Online.  Waiting for Disconnect"},
     {"Wireless Scanner Disconnected.  Waiting for Reconnect"},
     std::vector<uint8_t>{0},
     kDeadlineMs,
     kDeadlineMs + 70000},
    // Gone at the ACK and never back: the first look after the ACK sees it gone, then it waits for
    // the scanner until the deadline.
    {"ScannerNeverBackAfterTheAck",
     [](Scenario& s) {
         ScannerThroughBase(s);
         s.config.linkedDropAfterMs = 0;
         s.config.faults.neverReturns = true;
     },
     CUR_FAILURE,
     {"Received ACK from Base", "Wireless Scanner Disconnected.  Waiting for Reconnect"},
     {"Wireless Scanner Online", "Wireless Scanner Online.  Waiting for Disconnect"},
     std::vector<uint8_t>{0},
     kDeadlineMs,
     kDeadlineMs + 70000},
    {"NakAfterTheTransfer",
     [](Scenario& s) { s.config.faults.nakAfterTransfer = true; },
     CUR_FAILURE,
     {"HidThreadProc: ENTER", "Received NAK from Scanner", "HID Monitor Thread Terminated"},
     {"Scanner Dettached"},
     std::vector<uint8_t>{},
     0,
     120000,
     false},
    {"CordedNeverReturns",
     [](Scenario& s) { s.config.faults.neverReturns = true; },
     CUR_FAILURE,
     {"Our Device Disconnected", "HidThreadProc: EXIT", "Scanner Dettached", "HID Monitor Thread Terminated"},
     {"Corded Scanner. Reboot Loop Done"},
     std::vector<uint8_t>{},
     kDeadlineMs,
     kDeadlineMs + 1000},
    // The host never has a name: each pass waits 15 s for one.
    {"CordedNeverReturnsHostHasNoName",
     [](Scenario& s) {
         s.config.faults.neverReturns = true;
         s.assist = [](wchar_t*, int32_t) { return 1; };
     },
     CUR_FAILURE,
     {"Scanner Dettached"},
     {"Corded Scanner. Reboot Loop Done"},
     std::vector<uint8_t>{},
     kDeadlineMs,
     kDeadlineMs + 16000},
    {"CancelWhileDetached",
     [](Scenario& s) {
         s.assist = [&s](wchar_t*, int32_t) {
             s.Cancel();
             return 1;
         };
     },
     CUR_CANCELLED, // a cancel ends the flash with 2, as on serial
     {"Scanner Dettached", "Upgrade has been cancelled by the user", "HID Monitor Thread Terminated"},
     {"Corded Scanner. Reboot Loop Done"},
     std::vector<uint8_t>{},
     0,
     30000},
    {"MonitorThreadCannotBeCreated",
     [](Scenario& s) {
         s.config.faults.ackAfterTransfer = true;
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.failStartThread = true; };
     },
     CUR_SUCCESS,
     {"Failed to Create Monitor Thread", "Received ACK from Scanner. Waiting for its Reboot",
      "Our Device Disconnected", "Scanner Dettached", "Corded Scanner. Reboot Loop Done"},
     {"HidThreadProc: ENTER"},
     std::vector<uint8_t>{1, 0}},
    // A base flashed itself acknowledges before it leaves, and no monitor can watch: the loop's
    // own probe of the handle sees it gone, and it is followed through its return.
    {"FlashedBaseAcksWithNoWatcher",
     [](Scenario& s) {
         FlashedBase(s);
         s.config.faults.ackAfterTransfer = true;
         s.setupWorld = [](hid_scenario::HidWorld& w) {
             w.watcherFaults.failOpen = plat::MonitorStage::RegisterNotification;
         };
     },
     CUR_SUCCESS,
     {"HidThreadProc: ENTER", "Received ACK from Base", "Our Device Disconnected", "Scanner Dettached",
      "Wireless Scanner Back Online. Reboot Loop Done", "HID Monitor Thread Terminated"},
     {},
     std::vector<uint8_t>{1, 0},
     0,
     30000},
    // Taken for a base passing the firmware on, with no scanner to pass it to: its ACK is
    // its own, and no monitor watches it leave.
    {"BaseWithoutScannersAcksThenReboots",
     [](Scenario& s) {
         CordedAckingScanner(s);
         s.config.kind = sim::DeviceKind::CordlessBase;
         s.config.faults.noAckCompid = true;
     },
     CUR_SUCCESS,
     {"Waiting for ACK from Base for Scanner Firmware", "Received ACK from Scanner. Waiting for its Reboot",
      "Our Device Disconnected", "Scanner Dettached", "Corded Scanner. Reboot Loop Done"},
     {"HidThreadProc: ENTER"},
     std::vector<uint8_t>{1, 0},
     2000},
    // Away and back before the loop first looks, with no monitor: its old handle tells.
    {"CordedBackBeforeTheFirstProbe",
     [](Scenario& s) {
         s.config.faults.ackAfterTransfer = true;
         s.config.reportGapMs = 0;
         s.config.rebootDelayMs = 10;
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.failStartThread = true; };
     },
     CUR_SUCCESS,
     {"Failed to Create Monitor Thread", "Our Device Disconnected", "Scanner Dettached",
      "Corded Scanner. Reboot Loop Done", "Corded Device is Ready to Communicate"},
     {},
     std::vector<uint8_t>{1, 0}},
    // Other reports before the ACK are read and dropped.
    {"StrayReportsBeforeTheAck",
     [](Scenario& s) {
         CordedAckingScanner(s);
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.junkAtMonitorStart = 10; };
     },
     CUR_SUCCESS,
     {"Received ACK from Scanner. Waiting for its Reboot", "Scanner Dettached",
      "Corded Scanner. Reboot Loop Done"},
     {},
     std::vector<uint8_t>{1, 0}},
    // A device that never stops sending cannot hold the loop past its deadline...
    {"FloodOfReportsUntilTheDeadline",
     [](Scenario& s) {
         s.config.storeDelayMs = 2 * kDeadlineMs; // stays attached
         s.setupWorld = [](hid_scenario::HidWorld& w) { w.flood = [&w] { return w.monitorsStarted > 0; }; };
     },
     CUR_FAILURE,
     {"Entering USB Reboot Loop", "HID Monitor Thread Terminated"},
     {"Scanner Dettached"},
     std::vector<uint8_t>{0},
     kDeadlineMs,
     kDeadlineMs + 1500, // the flash before the loop: the device's replies each take their time
     false},
    // ...nor past a cancel.
    {"FloodOfReportsThenCancel",
     [](Scenario& s) {
         s.config.storeDelayMs = 2 * kDeadlineMs;
         s.setupWorld = [&s](hid_scenario::HidWorld& w) {
             w.flood = [&s, &w, n = 0]() mutable {
                 if (w.monitorsStarted == 0) return false;
                 if (++n == 100) s.Cancel();
                 return true;
             };
         };
     },
     CUR_CANCELLED, // a cancel ends the flash with 2, as on serial
     {"Upgrade has been cancelled by the user", "HID Monitor Thread Terminated"},
     {},
     std::vector<uint8_t>{},
     0,
     10000,
     false},
};

INSTANTIATE_TEST_SUITE_P(Paths, UsbRebootPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             return std::string(info.param.name);
                         });

// Both feature reports go to the device found again under its new path, whether or not it
// acknowledged before it left.
class UsbRebootFeatures : public ::testing::TestWithParam<bool> {};

TEST_P(UsbRebootFeatures, GoToTheReopenedDevice) {
    Scenario s;
    if (GetParam()) CordedAckingScanner(s);
    s.config.faults.newNameAfterReboot = true;
    s.assist = hid_scenario::CurrentPathAssist(s);
    s.Start();
    ASSERT_EQ(s.Flash(sim::MakeFirmwareFile(kDeviceId, "fw", 3000)), CUR_SUCCESS);
    const auto history = s.History();
    plat::Handle reopened = plat::kInvalidHandle;
    std::vector<std::pair<plat::Handle, uint32_t>> features;
    for (const auto& c : history) {
        if (c.kind == sim::HidCall::OpenExclusive && c.ok && c.path == L"/dev/hidraw4" &&
            reopened == plat::kInvalidHandle)
            reopened = c.handle;
        if (c.kind == sim::HidCall::SetFeature) features.emplace_back(c.handle, c.a);
    }
    ASSERT_NE(reopened, plat::kInvalidHandle);
    // FE 01 once, then FE 00 last, both on the reopened handle.
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0], std::make_pair(reopened, 0xFE01u));
    EXPECT_EQ(features[1], std::make_pair(reopened, 0xFE00u));
    ASSERT_EQ(s.FeatureBytes().size(), 2u);
    EXPECT_EQ(s.FeatureBytes().back(), Scenario::Feature(0));
    s.ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(AckFirst, UsbRebootFeatures, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AckBeforeLeaving" : "NoAck");
                         });

// The scanner is back through its base: 3 s for it to settle before the link is let go.
TEST(UsbRebootTest, ScannerBackThroughItsBasePausesBeforeClosing) {
    Scenario s;
    ScannerThroughBase(s);
    s.Start();
    ASSERT_EQ(s.Flash(sim::MakeFirmwareFile(kDeviceId, "fw", 3000)), CUR_SUCCESS);
    const auto history = s.History();
    ASSERT_FALSE(history.empty());
    ASSERT_EQ(history.back().kind, sim::HidCall::Close);
    const uint32_t closedAt = history.back().at;
    uint32_t lastAsked = 0;
    for (const auto& r : s.device->OutputReports())
        if (r.kind == sim::ReportKind::Command && static_cast<int32_t>(r.at - closedAt) <= 0)
            lastAsked = r.at;
    EXPECT_GE(closedAt - lastAsked, 3000u);
    EXPECT_LT(closedAt - lastAsked, 4000u);
    s.ExpectCleanEnd();
}

} // namespace

namespace {

// Virtual ms from the start of the world to the device's end of the transfer.
uint32_t TransferEnd(Scenario& s) {
    for (const auto& e : s.Model().Trace())
        if (e.text.rfind("transfer complete", 0) == 0) return e.at - s.world->StartTick();
    return 0;
}

struct CancelSweep {
    const char* name;
    std::function<void(Scenario&)> setup;
};

void PrintTo(const CancelSweep& c, std::ostream* os) {
    *os << c.name;
}

class UsbRebootCancel : public ::testing::TestWithParam<CancelSweep> {};

// A cancel at any moment after the transfer (the wait for the device, the reopen, the
// readiness check) ends the flash with 2 within a second.
TEST_P(UsbRebootCancel, EndsWithinASecondWithTwo) {
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    uint32_t from = 0, to = 0;
    {
        Scenario s;
        GetParam().setup(s);
        s.Start();
        s.Flash(file);
        from = TransferEnd(s);
        to = s.world->Elapsed();
        s.ExpectCleanEnd();
    }
    ASSERT_GT(from, 0u);
    ASSERT_GT(to, from);
    for (uint32_t at = from; at < to; at += 30) {
        Scenario s;
        GetParam().setup(s);
        s.Start();
        s.world->At(at, [&s] { s.Cancel(); });
        EXPECT_EQ(s.Flash(file), CUR_CANCELLED) << "cancel at " << at;
        EXPECT_LE(s.world->Elapsed(), at + 1000) << "cancel at " << at;
        s.ExpectCleanEnd();
    }
}

const CancelSweep kSweeps[] = {
    {"CordedAckThenReboot", CordedAckingScanner},
    // Every readiness try goes unanswered.
    {"CordedSilentWhenReady", [](Scenario& s) { s.config.faults.noCompidStarAnswer = true; }},
    {"ScannerThroughItsBase", ScannerThroughBase},
};

INSTANTIATE_TEST_SUITE_P(Sweeps, UsbRebootCancel, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<CancelSweep>& info) {
                             return std::string(info.param.name);
                         });

// Unplugged for good while the scanner settles after its return: the closing report cannot go
// out, and nothing says the device is still there: result 1.
TEST(UsbRebootTest, BaseUnpluggedBeforeTheClosingReport) {
    uint32_t relinkedAt = 0;
    {
        Scenario first;
        ScannerThroughBase(first);
        first.Start();
        ASSERT_EQ(first.Flash(sim::MakeFirmwareFile(kDeviceId, "fw", 3000)), CUR_SUCCESS);
        for (const auto& e : first.Model().Trace())
            if (e.text.find("relinked") != std::string::npos) relinkedAt = e.at - first.world->StartTick();
        ASSERT_NE(relinkedAt, 0u);
    }
    Scenario s;
    ScannerThroughBase(s);
    // No monitor thread runs on this path: the action runs on the flash thread, in its pause.
    s.setupWorld = [&](hid_scenario::HidWorld& w) {
        w.At(relinkedAt + 1500, [&] { s.Model().Unplug(w.TickCount()); });
    };
    s.Start();
    EXPECT_EQ(s.Flash(sim::MakeFirmwareFile(kDeviceId, "fw", 3000)), CUR_FAILURE);
    EXPECT_TRUE(s.EventsInOrder({"Wireless Scanner Back Online.  Reboot Loop Done",
                                 "The device left before the closing report reached it"}));
    EXPECT_TRUE(s.FeatureBytes().empty());
    s.ExpectCleanEnd();
}

} // namespace

namespace {

// Virtual ms from the start of the world to the first entry of the device's trace with text.
std::optional<uint32_t> TraceAt(Scenario& s, const std::string& text) {
    for (const auto& e : s.Model().Trace())
        if (e.text.rfind(text, 0) == 0) return e.at - s.world->StartTick();
    return std::nullopt;
}

// Virtual ms from the start of the world to the closing report.
std::optional<uint32_t> ClosingReportAt(Scenario& s) {
    std::optional<uint32_t> at;
    for (const auto& c : s.History())
        if (c.kind == sim::HidCall::SetFeature && c.ok && c.a == 0xFE00u) at = c.at - s.world->StartTick();
    return at;
}

struct CannotWatch {
    const char* name;
    plat::MonitorStage stage;
    bool ackFirst;
};

void PrintTo(const CannotWatch& c, std::ostream* os) {
    *os << c.name;
}

class UsbRebootWatcherCannotWatch : public ::testing::TestWithParam<CannotWatch> {};

// A removal watcher that starts but cannot watch (no notifications to be had) ends at once:
// it is no watcher, so the loop probes the handle itself, and a device back in two seconds
// is found then, not at the deadline.
TEST_P(UsbRebootWatcherCannotWatch, TheLoopWatchesTheHandleItself) {
    const CannotWatch& c = GetParam();
    Scenario s;
    if (c.ackFirst) CordedAckingScanner(s);
    s.setupWorld = [&c](hid_scenario::HidWorld& w) { w.watcherFaults.failOpen = c.stage; };
    s.Start();
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS);
    EXPECT_TRUE(
        s.EventsInOrder({"Entering USB Reboot Loop", "HidThreadProc: ENTER", "Our Device Disconnected",
                         "Scanner Dettached", "Corded Scanner. Reboot Loop Done",
                         "HID Monitor Thread Terminated", "Corded Device is Ready to Communicate"}));
    EXPECT_FALSE(s.EventLogged("HidThreadProc: EXIT"));
    EXPECT_EQ(s.EventCount("Our Device Disconnected"), 1u);
    std::vector<uint8_t> values;
    for (const auto& f : s.FeatureBytes())
        values.push_back(f.at(1));
    EXPECT_EQ(values, (std::vector<uint8_t>{1, 0}));
    const auto backAt = TraceAt(s, "online gen 1");
    const auto closingAt = ClosingReportAt(s);
    ASSERT_TRUE(backAt && closingAt) << s.Model().TraceText();
    EXPECT_GE(*closingAt, *backAt);
    // The pass pause, the settle pause and one readiness try.
    EXPECT_LE(*closingAt - *backAt, 3000u);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    s.ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, UsbRebootWatcherCannotWatch,
    ::testing::Values(CannotWatch{"NoNotifications", plat::MonitorStage::RegisterNotification, false},
                      CannotWatch{"NoNotificationsAckFirst", plat::MonitorStage::RegisterNotification, true},
                      CannotWatch{"NoWindow", plat::MonitorStage::CreateWindow, false},
                      CannotWatch{"NoClassInstance", plat::MonitorStage::ClassInstance, false},
                      CannotWatch{"NoClass", plat::MonitorStage::RegisterClass, false}),
    [](const ::testing::TestParamInfo<CannotWatch>& info) { return std::string(info.param.name); });

struct OtherOnThePath {
    const char* name;
    // The identities: the flashed device's options and the other's.
    std::function<void(sim::HidOptions& flashed, sim::HidOptions& other)> identities;
    bool otherLeaves; // before the flashed one is back on the old path; else it stays there
    int32_t result;
};

void PrintTo(const OtherOnThePath& c, std::ostream* os) {
    *os << c.name;
}

class UsbRebootOtherOnThePath : public ::testing::TestWithParam<OtherOnThePath> {};

// No assist callback: the old path is opened again. Another scanner that came there while the
// flashed one was away is not the flashed one: nothing is sent to it, and the loop goes on
// waiting (to the deadline, when the flashed one came back elsewhere).
TEST_P(UsbRebootOtherOnThePath, IsNotTakenForTheFlashedOne) {
    const OtherOnThePath& c = GetParam();
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    uint32_t awayAt = 0;
    {
        Scenario dry;
        dry.Start();
        ASSERT_EQ(dry.Flash(file), CUR_SUCCESS);
        const auto at = TraceAt(dry, "offline");
        ASSERT_TRUE(at);
        awayAt = *at;
    }
    sim::ScannerConfig otherConfig;
    otherConfig.productName = "1950g";
    sim::HidScanner other(otherConfig);
    Scenario s;
    sim::HidOptions otherOptions;
    c.identities(s.options, otherOptions);
    // Back on another path unless the other leaves the old one first.
    if (!c.otherLeaves) s.config.faults.newNameAfterReboot = true;
    s.setupWorld = [&](hid_scenario::HidWorld& w) {
        w.AttachHid(hid_scenario::kPath, other, otherOptions);
        const uint32_t start = w.StartTick();
        other.Model().UnplugUntil(w.TickCount(), start + awayAt + 200);
        if (c.otherLeaves) other.Model().UnplugAt(start + awayAt + 1200);
    };
    s.Start();
    EXPECT_EQ(s.Flash(file), c.result);
    EXPECT_TRUE(s.EventsInOrder({"Our Device Disconnected", "Scanner Dettached",
                                 "Another device is on the port. Waiting for the flashed one"}));
    EXPECT_TRUE(other.OutputReports().empty()) << "a report went to the other scanner";
    EXPECT_TRUE(other.FeatureReports().empty()) << "a feature report went to the other scanner";
    std::vector<uint8_t> values;
    for (const auto& f : s.FeatureBytes())
        values.push_back(f.at(1));
    if (c.result == CUR_SUCCESS) {
        EXPECT_EQ(values, (std::vector<uint8_t>{1, 0}));
        EXPECT_TRUE(
            s.EventsInOrder({"Corded Scanner. Reboot Loop Done", "Corded Device is Ready to Communicate"}));
        EXPECT_LE(s.world->Elapsed(), awayAt + 10000);
    } else {
        EXPECT_TRUE(values.empty());
        EXPECT_GE(s.world->Elapsed(), kDeadlineMs);
    }
    EXPECT_EQ(s.EventCount("Another device is on the port. Waiting for the flashed one"), 1u);
    s.ExpectCleanEnd();
}

void Serials(const wchar_t* flashed, const wchar_t* other, sim::HidOptions& f, sim::HidOptions& o) {
    f.serial = flashed;
    o.serial = other;
}

INSTANTIATE_TEST_SUITE_P(
    Identities, UsbRebootOtherOnThePath,
    ::testing::Values(
        OtherOnThePath{"OtherSerialStays",
                       [](sim::HidOptions& f, sim::HidOptions& o) { Serials(L"S1", L"S2", f, o); }, false,
                       CUR_FAILURE},
        OtherOnThePath{"OtherSerialLeaves",
                       [](sim::HidOptions& f, sim::HidOptions& o) { Serials(L"S1", L"S2", f, o); }, true,
                       CUR_SUCCESS},
        // One with a serial number, the other without.
        OtherOnThePath{"OtherWithoutSerialLeaves",
                       [](sim::HidOptions& f, sim::HidOptions& o) { Serials(L"S1", L"", f, o); }, true,
                       CUR_SUCCESS},
        // Both without serial numbers: the product id tells them apart.
        OtherOnThePath{"OtherProductStays",
                       [](sim::HidOptions&, sim::HidOptions& o) { o.productId = 0x0C02; }, false,
                       CUR_FAILURE},
        OtherOnThePath{"OtherVendorLeaves", [](sim::HidOptions&, sim::HidOptions& o) { o.vendorId = 0x1A2C; },
                       true, CUR_SUCCESS}),
    [](const ::testing::TestParamInfo<OtherOnThePath>& info) { return std::string(info.param.name); });

struct ShortAbsence {
    const char* name;
    int flashType;
    uint32_t dropAfterMs; // from the base's ACK to the scanner leaving its link
    uint32_t rebootMs;    // the scanner's reboot and its relink: away for both
    uint32_t relinkMs;
};

void PrintTo(const ShortAbsence& c, std::ostream* os) {
    *os << c.name;
}

class UsbRebootShortAbsence : public ::testing::TestWithParam<ShortAbsence> {};

// A scanner flashed through its base that drops off at the ACK, or is away for less than the
// loop's pass, is still seen to leave and come back: done soon after its relink, not failed at
// the deadline.
TEST_P(UsbRebootShortAbsence, IsSeenAndEndsSoonAfterTheRelink) {
    const ShortAbsence& c = GetParam();
    Scenario s;
    ScannerThroughBase(s);
    s.config.flashType = c.flashType;
    s.config.linkedDropAfterMs = c.dropAfterMs;
    s.config.rebootDelayMs = c.rebootMs;
    s.config.relinkDelayMs = c.relinkMs;
    s.Start();
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS);
    EXPECT_TRUE(
        s.EventsInOrder({"Received ACK from Base", "Wireless Scanner Disconnected.  Waiting for Reconnect",
                         "Wireless Scanner Back Online.  Reboot Loop Done"}));
    const auto droppedAt = TraceAt(s, "linked 0 dropped off");
    const auto relinkedAt = TraceAt(s, "linked 0 relinked");
    const auto closingAt = ClosingReportAt(s);
    ASSERT_TRUE(droppedAt && relinkedAt && closingAt) << s.Model().TraceText();
    EXPECT_EQ(*relinkedAt - *droppedAt, c.rebootMs + c.relinkMs);
    EXPECT_GE(*closingAt, *relinkedAt);
    // A look or two, and the 3 s the scanner is given to settle.
    EXPECT_LE(*closingAt - *relinkedAt, 4000u);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    s.ExpectCleanEnd();
}

// An answer spoilt on its way that counts more scanners than the base had is not the scanner's
// drop: the loop waits for the drop and the relink themselves.
TEST(UsbRebootTest, CountAboveTheOneBeforeIsNotTheDrop) {
    const sim::Bytes file = sim::MakeFirmwareFile(kDeviceId, "fw", 3000);
    uint32_t storedAt = 0;
    {
        Scenario dry;
        ScannerThroughBase(dry);
        dry.config.productName = "x"; // the count line in the first report of the answer
        dry.Start();
        ASSERT_EQ(dry.Flash(file), CUR_SUCCESS);
        const auto at = TraceAt(dry, "stored");
        ASSERT_TRUE(at);
        storedAt = *at;
    }
    Scenario s;
    ScannerThroughBase(s);
    s.config.productName = "x";
    int spoilt = 0;
    s.setupWorld = [&](hid_scenario::HidWorld& w) {
        // One answer between the ACK and the scanner's drop a second later.
        w.rewriteReport = [&w, &spoilt, storedAt](uint8_t* report, uint32_t len) {
            const uint32_t now = w.TickCount() - w.StartTick();
            if (spoilt > 0 || now < storedAt + 20 || now > storedAt + 800) return;
            std::string text(reinterpret_cast<char*>(report), len);
            const size_t at = text.find("hub-connections: 1");
            if (at == std::string::npos) return;
            report[at + 17] = '9';
            ++spoilt;
        };
    };
    s.Start();
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS);
    EXPECT_EQ(spoilt, 1);
    EXPECT_TRUE(
        s.EventsInOrder({"Received ACK from Base", "Wireless Scanner Disconnected.  Waiting for Reconnect",
                         "Wireless Scanner Back Online.  Reboot Loop Done"}));
    const auto relinkedAt = TraceAt(s, "linked 0 relinked");
    const auto closingAt = ClosingReportAt(s);
    ASSERT_TRUE(relinkedAt && closingAt) << s.Model().TraceText();
    EXPECT_GE(*closingAt, *relinkedAt);
    s.ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Absences, UsbRebootShortAbsence,
                         ::testing::Values(ShortAbsence{"GoneAtTheAckForLong", 3, 0, 9000, 1500},
                                           ShortAbsence{"GoneAtTheAck", 3, 0, 2000, 500},
                                           ShortAbsence{"GoneAtTheAckBriefly", 3, 0, 100, 100},
                                           ShortAbsence{"BriefSoonAfterTheAck", 3, 200, 100, 100},
                                           ShortAbsence{"BriefWithinALaterPass", 3, 600, 100, 100},
                                           ShortAbsence{"FlashType5GoneAtTheAck", 5, 0, 500, 1500},
                                           ShortAbsence{"FlashType5Brief", 5, 200, 100, 100}),
                         [](const ::testing::TestParamInfo<ShortAbsence>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
