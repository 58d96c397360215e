// Whole serial flashes of single-image files from the host's side, against device models on
// the sim platform: every kind of device, every result the serial road gives, the callbacks,
// and the port handed back at the host's line settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/serial_scenario.h"

namespace {

using serial_scenario::ProgressCall;
using serial_scenario::Scenario;

// At the 1024 bytes per block that the progress reports show, 6000 bytes of firmware need at least
// six blocks, so a cancel at the second or third report falls in the middle of the transfer. A
// much smaller image could be finished before those cancels act.
constexpr size_t kImageSize = 6000;

// Equal arguments must give equal bytes: SerialFlashResults builds a case's file once to flash it
// and once more to compare it with what the device stored.
sim::Bytes FileFor(std::vector<uint32_t> ids, size_t imageSize = kImageSize, uint32_t seed = 7) {
    sim::MocfFile file;
    file.compatIds = ids;
    file.AddFirmware(sim::kRecFirmware, "SF 1.0", sim::PatternBytes(imageSize, seed));
    return file.Build();
}

// A valid file whose last record has no padding, so its size is not a multiple of 4.
sim::Bytes UnalignedFile() {
    sim::MocfFile file;
    file.withDigest = false;
    file.compatIds = {1};
    file.AddFirmware(sim::kRecFirmware, "SF 1.0", sim::PatternBytes(kImageSize, 7));
    // A payload of 5 bytes would be padded to 8, so the 3 in the two faults below is exactly that
    // padding: the stated length and the real size both end at the last payload byte.
    file.AddRecord(sim::kRecUnchecked6, sim::Bytes(5, 0xAB));
    file.faults.containerLengthDelta = -3;
    // This inner Build() runs with the length fault set but the truncation not yet set, so it
    // gives the full size. The Build() in the return statement then cuts the file 3 bytes short of
    // it.
    file.faults.truncateTo = file.Build().size() - 3;
    return file.Build();
}

// Flash type 5 takes another road than the default 3: the tests expect no serial port monitor from
// it, and storage reports once the image has been sent.
sim::ScannerConfig Corded(uint32_t compatId = 1, int flashType = 3) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordedScanner;
    c.compatId = compatId;
    c.flashType = flashType;
    return Scenario::QuickDevice(c);
}

// The order of linkedIds is the order of the linked scanners, so the first id belongs to target 0.
// An empty list gives a base with no scanner linked, which has its own cases and results below.
sim::ScannerConfig Base(std::vector<uint32_t> linkedIds, uint32_t compatId = 1) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordlessBase;
    c.compatId = compatId;
    for (uint32_t id : linkedIds) {
        sim::LinkedScanner s;
        s.compatId = id;
        c.linked.push_back(s);
    }
    return Scenario::QuickDevice(c);
}

// --- every kind of device the identification can find

struct DeviceCase {
    const char* name;
    sim::ScannerConfig config;
    // Also picks the simulated port: RS-232 for FLASH_INTERFACE_RS232, a USB virtual port for any
    // other value.
    int32_t interfaceType;
    std::vector<uint32_t> fileIds;
    // A failure here does not mean that nothing was sent. The test wants one stored image from
    // every row, LinkedScannerWithoutAckToCompid with its CUR_FAILURE included.
    int32_t result;
    int storedTarget; // -1 the device itself, 0 its linked scanner
    std::vector<std::string> events;
    // Messages that belong to a branch the case must not take. The result alone cannot show this,
    // since a corded device, a base and a linked scanner can all end in CUR_SUCCESS.
    std::vector<std::string> absentEvents;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// DeviceCase. Without it a failing case would be printed as a dump of its raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

sim::ScannerConfig NoAck(sim::ScannerConfig c) {
    c.faults.noAckCompid = true;
    return Scenario::QuickDevice(c);
}

const DeviceCase kDeviceCases[] = {
    {.name = "CordedRs232",
     .config = Corded(),
     .interfaceType = FLASH_INTERFACE_RS232,
     .fileIds = {1},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"Starting the Serial Port Monitor", "Serial Port Monitor End",
                "VELTRAN Transmission Successfull", "Corded Device is Ready to Communicate",
                "Device Port Name is COM3", "Exit Serial Reboot Loop at once"},
     .absentEvents = {"Cordless Device Detected. But Scanner is not Linked to Base"}},
    {.name = "CordedUsbSerial",
     .config = Corded(),
     .interfaceType = FLASH_INTERFACE_USB_SERIAL,
     .fileIds = {1},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"Starting the Serial Port Monitor", "Serial Port Monitor End",
                "Corded Device is Ready to Communicate"},
     .absentEvents = {"SetCommMask For EV_DSR Failed"}},
    {.name = "CordedFlashType5",
     .config = Corded(1, 5),
     .interfaceType = FLASH_INTERFACE_USB_SERIAL,
     .fileIds = {1},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"Corded Device is Ready to Communicate"},
     .absentEvents = {"Starting the Serial Port Monitor"}},
    {.name = "CordedWithoutAckToCompid",
     .config = NoAck(Corded()),
     .interfaceType = FLASH_INTERFACE_RS232,
     .fileIds = {42},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"No ACK for COMPID querying command\n", "Corded Device is Ready to Communicate"},
     .absentEvents = {"Given Firmware File is Incompatible with Product"}},
    {.name = "BaseWithoutLinkedScanner",
     .config = Base({}),
     .interfaceType = FLASH_INTERFACE_RS232,
     .fileIds = {1},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"Cordless Device Detected. But Scanner is not Linked to Base",
                "Starting the Serial Port Monitor", "Corded Device is Ready to Communicate"},
     .absentEvents = {"Set :*:BT_ACM1"}},
    // The base reboots while the host listens for its last word at the flash-time line; it is
    // found back at the host's own settings, which only a rebooted base speaks.
    {.name = "BaseMatchedItself",
     .config = Base({7}),
     .interfaceType = FLASH_INTERFACE_RS232,
     .fileIds = {1},
     .result = CUR_SUCCESS,
     .storedTarget = -1,
     .events = {"Set :*:BT_ACM1", "Starting the Serial Port Monitor",
                "Wireless Device Back Online. Reboot Loop Done", "Device Port Name is COM3"},
     .absentEvents = {"Cordless Device Detected. But Scanner is not Linked to Base",
                      "Corded Device is Ready to Communicate"}},
    {.name = "LinkedScannerMatched",
     .config = Base({7}),
     .interfaceType = FLASH_INTERFACE_USB_SERIAL,
     .fileIds = {7},
     .result = CUR_SUCCESS,
     .storedTarget = 0,
     .events = {"Set :*:BT_ACM1", "Waiting for ACK from Base for Scanner Firmware",
                "Received ACK from Base for GEN6 SCANNER Firmware",
                "Wireless Scanner Online.  Waiting for Disconnect",
                "Wireless Scanner Disconnected.  Waiting for Reconnect", "Wireless Scanner Back Online.",
                "Set :*:BT_ACM1. After RF Scanner is Back Online", "Send RESET_ Command",
                "Issued RESET Command.  Waiting for RF scanner to relink.",
                "Wireless Scanner Back Online after RESET. Reboot Loop Done"},
     .absentEvents = {"Starting the Serial Port Monitor", "Error in Issuing RESET Command"}},
    {.name = "LinkedScannerWithoutAckToCompid",
     .config = NoAck(Base({7})),
     .interfaceType = FLASH_INTERFACE_RS232,
     .fileIds = {42},
     .result = CUR_FAILURE,
     .storedTarget = -1,
     .events = {"No ACK for COMPID querying command\n", "Set :*:BT_ACM1",
                "Waiting for ACK from Base for Scanner Firmware", "Exit Serial Reboot Loop at once"},
     .absentEvents = {"Starting the Serial Port Monitor", "Reboot Loop Done"}},
};

class SerialFlashDevices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(SerialFlashDevices, FlashesAndFollowsTheReboot) {
    const DeviceCase& c = GetParam();
    Scenario s;
    s.config = c.config;
    s.interfaceType = c.interfaceType;
    s.options.kind =
        c.interfaceType == FLASH_INTERFACE_RS232 ? sim::SerialKind::Rs232 : sim::SerialKind::UsbVirtual;
    s.Start();
    const sim::Bytes file = FileFor(c.fileIds);

    EXPECT_EQ(s.Flash(file), c.result) << s.Log();

    // Stops the test when the count is wrong, because the next lines read Stored()[0]. Exactly one
    // image also shows that a base with a linked scanner did not keep the file for both of them.
    ASSERT_EQ(s.Stored().size(), 1u) << s.Model().TraceText();
    EXPECT_EQ(s.Stored()[0].target, c.storedTarget);
    // The device has to receive the complete file, header and records included, and not just the
    // firmware payload put into it.
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_TRUE(s.Model().Errors().empty()) << s.Model().TraceText();
    for (const auto& e : c.events)
        EXPECT_TRUE(s.EventLogged(e)) << e << "\n" << s.Log();
    for (const auto& e : c.absentEvents)
        EXPECT_FALSE(s.EventLogged(e)) << e;
    EXPECT_TRUE(s.LogHas("FlashScanner result: " + std::to_string(c.result) + ".\n"));
    // Expected from each row, so the reboot loop is entered even where the flash goes on to end in
    // CUR_FAILURE.
    EXPECT_TRUE(s.LogHas("Entering Serial Reboot Loop with threshold as : 300s"));
    s.ExpectProgressFor(file.size(), c.config.flashType == 5);
    // This check and the next hold the two ends of one rule: the port works at the flash-time
    // settings, and gets the host's own settings back before its handle is given up.
    s.ExpectOpenedAtFlashSettings();
    s.ExpectClosedAtHostSettings();
}

// The case name becomes part of the test name, so it must be unique in the table and may not
// contain spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Kinds, SerialFlashDevices, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The USB virtual COM port tells the device's departure by a DSR change; RS-232 does not wait.
TEST(SerialFlashMonitor, WaitsForDsrOnUsbSerialOnly) {
    for (int32_t type : {FLASH_INTERFACE_RS232, FLASH_INTERFACE_USB_SERIAL}) {
        // A new scenario for each type starts with an empty call history, so the counts below
        // belong to one flash.
        Scenario s;
        s.interfaceType = type;
        s.options.kind = type == FLASH_INTERFACE_RS232 ? sim::SerialKind::Rs232 : sim::SerialKind::UsbVirtual;
        s.Start();
        ASSERT_EQ(s.Flash(FileFor({1})), CUR_SUCCESS) << s.Log();
        size_t masks = 0, waits = 0;
        for (const auto& call : s.History()) {
            if (call.kind == sim::SerialCall::SetCommMask) {
                ++masks;
                // DSR has to be the whole mask. With another event added to it, the wait could end
                // on something other than the device's departure.
                EXPECT_EQ(call.a, plat::kEvDsr);
            }
            if (call.kind == sim::SerialCall::WaitCommEvent) ++waits;
        }
        // A USB flash sets the mask once and waits once. On RS-232 both counts stay 0, so a flash
        // there cannot hang in a wait for a DSR change.
        EXPECT_EQ(masks, type == FLASH_INTERFACE_USB_SERIAL ? 1u : 0u);
        EXPECT_EQ(waits, type == FLASH_INTERFACE_USB_SERIAL ? 1u : 0u);
    }
}

// --- every result the serial road gives

struct ResultCase {
    const char* name;
    std::function<void(Scenario&)> before; // before Start()
    std::function<void(Scenario&)> ready;  // after Start(), before the flash
    // Being a function, it builds the file only when its case runs, and the test calls it a second
    // time when it has a stored image to compare.
    std::function<sim::Bytes()> file;      // null: flash a path that does not exist
    int32_t result;
    std::vector<std::string> logged; // substrings of the log
    // False also covers an open that was tried and refused: PortCannotBeOpened expects Opens() to
    // be 0, so that count holds successful opens only.
    bool portOpened;
    // Can be 1 beside a failing result. In DeviceNeverComesBack and CancelInTheRebootLoop the
    // image was already complete when the flash went wrong.
    size_t stored;                    // images the device kept
    // The default lets a row leave this out; CancelInTheRebootLoop is the one that sets it to
    // false.
    bool closedAtHostSettings = true; // the last close came with the port still open
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

const ResultCase kResultCases[] = {
    {.name = "FileMissing",
     .before = nullptr,
     .ready = nullptr,
     .file = nullptr,
     .result = CUR_FILE_ERROR,
     .logged = {"  Unable to open the firmware file\n"},
     .portOpened = false,
     .stored = 0},
    {.name = "NotAFirmwareFile",
     .before = nullptr,
     .ready = nullptr,
     .file = [] { return sim::PatternBytes(4096); },
     .result = CUR_FAILURE,
     .logged = {"FlashScanner result: 1.\n"},
     .portOpened = false,
     .stored = 0},
    {.name = "ZeroBaudRate",
     .before = [](Scenario& s) { s.hostSettings.dcb.BaudRate = 0; },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"ZERO is an invalid baudrate\n"},
     .portOpened = false,
     .stored = 0},
    {.name = "PortCannotBeOpened",
     .before = [](Scenario& s) { s.options.failOpen = true; },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"Serial -- OpenPort: CreateFile error, value = 31.\n",
                "  Could not open the entered serial port\n"},
     .portOpened = false,
     .stored = 0},
    {.name = "PortNameLongerThanTheDeviceNameBuffer",
     .before = [](Scenario& s) { s.portName = std::wstring(600, L'C'); },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"  Could not open the entered serial port\n"},
     .portOpened = false,
     .stored = 0},
    {.name = "Incompatible",
     .before = nullptr,
     .ready = nullptr,
     .file =
         [] {
             return FileFor({5, 6});
         },
     .result = CUR_NOT_SUPPORTED,
     .logged = {"Did not Found reported Compat Id in the given firmware file\n",
                "  Given Firmware File is Incompatible with Product\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "NotAligned",
     .before = nullptr,
     .ready = nullptr,
     .file = UnalignedFile,
     .result = CUR_NOT_SUPPORTED,
     .logged = {"  Given Firmware File is Not Aligned\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "BaseWithoutScannerAndScannerFirmware",
     .before = [](Scenario& s) { s.config = Base({}); },
     .ready = nullptr,
     .file =
         [] {
             return FileFor({1, 2});
         },
     .result = CUR_NO_DEVICE_FOUND,
     .logged = {"  Upgrading ROZEZO Wireless Scanner which is not Linked to Base\n",
                "  Returning CUR_NO_DEVICE_FOUND\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "UserCancelsTheNotice",
     .before = nullptr,
     .ready = [](Scenario& s) { s.world->QueueNoticeAnswer(plat::kIdCancel); },
     .file = [] { return FileFor({1}); },
     .result = CUR_USER_CANCELLED,
     .logged = {"User selected Cancel\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "ReceiverNeverReady",
     .before = [](Scenario& s) { s.config.faults.noReady = true; },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"Veltran receiver is unresponsive", "  VELTRAN Transmission Error\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "CancelBeforeTheFlash",
     .before = nullptr,
     .ready = [](Scenario& s) { s.Cancel(); },
     .file = [] { return FileFor({1}); },
     .result = CUR_CANCELLED,
     .logged = {"  Upgrade has been cancelled by the user\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "CancelDuringTheTransfer",
     .before = nullptr,
     .ready =
         [](Scenario& s) {
             s.onProgress = [&s](const ProgressCall& c) {
                 if (c.kind == FLASH_PROGRESS_BYTES && s.progress.size() == 2) s.Cancel();
             };
         },
     .file = [] { return FileFor({1}); },
     .result = CUR_CANCELLED,
     .logged = {"  VELTRAN Transmission Error\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "StorageRefused",
     .before =
         [](Scenario& s) {
             s.config = Corded(1, 5);
             s.config.faults.storage = sim::StorageReply::Nak;
         },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"WAIT_FOR_TEVRA7_STORAGE receive NAK after storage completion.",
                "  VELTRAN Transmission Error\n"},
     .portOpened = true,
     .stored = 0},
    {.name = "DeviceNeverComesBack",
     .before = [](Scenario& s) { s.config.faults.neverReturns = true; },
     .ready = nullptr,
     .file = [] { return FileFor({1}); },
     .result = CUR_FAILURE,
     .logged = {"  Exit Serial Reboot Loop at once\n"},
     .portOpened = true,
     .stored = 1},
    {.name = "CancelInTheRebootLoop",
     .before = [](Scenario& s) { s.config = Corded(1, 5); },
     .ready =
         [](Scenario& s) {
             s.onProgress = [&s](const ProgressCall& c) {
                 if (c.kind == FLASH_PROGRESS_STORAGE) s.Cancel();
             };
         },
     .file = [] { return FileFor({1}); },
     .result = CUR_CANCELLED,
     .logged = {"  Upgrade has been cancelled by the user\n"},
     .portOpened = true,
     .stored = 1,
     .closedAtHostSettings = false},
};

class SerialFlashResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SerialFlashResults, EndsWithItsResult) {
    const ResultCase& c = GetParam();
    Scenario s;
    s.options.kind = sim::SerialKind::Rs232;
    // Calling an empty std::function throws, and many rows leave before or ready null, so both are
    // tested first.
    if (c.before) c.before(s);
    s.Start();
    if (c.ready) c.ready(s);

    // An empty file function selects the path that does not exist; no other row gets there.
    const int32_t result = c.file ? s.Flash(c.file()) : s.FlashPath(L"no/such/firmware.moc");

    EXPECT_EQ(result, c.result) << s.Log();
    for (const auto& text : c.logged)
        EXPECT_TRUE(s.LogHas(text)) << text << "\n" << s.Log();
    EXPECT_EQ(s.Stored().size(), c.stored) << s.Model().TraceText();
    if (c.stored) {
        EXPECT_EQ(s.Stored()[0].bytes, c.file());
    }
    if (c.portOpened) {
        s.ExpectOpenedAtFlashSettings();
        if (c.closedAtHostSettings) s.ExpectClosedAtHostSettings();
        // Checked apart from the line settings, so the handle must be closed even in the case that
        // skips the settings check.
        EXPECT_EQ(s.world->OpenHandles(s.portName), 0);
    } else {
        EXPECT_EQ(s.Opens(), 0u);
        EXPECT_EQ(s.world->OpenHandles(s.portName), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Results, SerialFlashResults, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFlashPath, NullPathIsAFileThatCannotBeOpened) {
    Scenario s;
    s.Start();
    // A null path gives the same result as a missing file, and the flash ends before it touches
    // the port.
    EXPECT_EQ(s.FlashPath(nullptr), CUR_FILE_ERROR);
    EXPECT_TRUE(s.EventLogged("Unable to open the firmware file"));
    EXPECT_EQ(s.Opens(), 0u);
}

// A long configured name is fine when the host tells the name after the reboot itself.
TEST(SerialFlashPath, LongPortNameIsUsedWhenTheHostTellsTheNameAfterTheReboot) {
    Scenario s;
    // The same 600 characters end in CUR_FAILURE in PortNameLongerThanTheDeviceNameBuffer, where
    // no assist is set. The length matters only when the tool must itself find the device again
    // under its configured name.
    s.portName = std::wstring(600, L'C');
    s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
    // The device leaves as the long name and comes back as COM4, so the flash can succeed only by
    // asking the assist for the current name.
    s.config.faults.newNameAfterReboot = true;
    s.options.namesAfterReboot = {L"COM4"};
    s.assist = serial_scenario::CurrentNameAssist(s);
    s.Start();
    const sim::Bytes file = FileFor({1});
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_TRUE(s.EventLogged("Device Port Name is COM4"));
}

// --- the callbacks

TEST(SerialFlashProgress, CancelStopsAfterTheReportThatAskedForIt) {
    Scenario s;
    s.onProgress = [&s](const ProgressCall& c) {
        if (c.kind == FLASH_PROGRESS_BYTES && s.progress.size() == 3) s.Cancel();
    };
    s.Start();
    ASSERT_EQ(s.Flash(FileFor({1})), CUR_CANCELLED);
    ASSERT_EQ(s.progress.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.progress[i].kind, FLASH_PROGRESS_BYTES);
        // The first value counts the bytes sent so far: 1024, 2048, then 3072 at the report that
        // cancels. No fourth report may follow.
        EXPECT_EQ(s.progress[i].a, static_cast<int32_t>(1024 * (i + 1)));
    }
    // The device got no EOT, so it kept nothing.
    EXPECT_TRUE(s.Stored().empty());
}

TEST(SerialFlashProgress, WithoutCallbackTheFlashIsTheSame) {
    Scenario s;
    s.withProgressCallback = false;
    s.Start();
    const sim::Bytes file = FileFor({1});
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    // The callback is what fills s.progress, so an empty list proves that it was not called.
    EXPECT_TRUE(s.progress.empty());
}

// --- one tool, several flashes

TEST(SerialFlashAgain, ANewFlashOpensThePortAgainAfterAnyResult) {
    Scenario s;
    s.Start();
    const sim::Bytes file = FileFor({1});
    // One queued answer serves one notice. The first flash uses it up, and the last one gets past
    // its notice without a cancel.
    s.world->QueueNoticeAnswer(plat::kIdCancel);
    EXPECT_EQ(s.Flash(file), CUR_USER_CANCELLED);
    EXPECT_EQ(s.Flash(FileFor({9})), CUR_NOT_SUPPORTED);
    // Drops whatever the earlier flashes reported, so that ExpectProgressFor below judges the last
    // flash alone.
    s.progress.clear();
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    s.ExpectProgressFor(file.size(), false);
    // OpenPort logs this text when the link still holds a handle, so its absence shows that both
    // refused flashes had closed the port.
    EXPECT_FALSE(s.LogHas("the handle has already been initialized"));
    s.ExpectClosedAtHostSettings();
}

} // namespace

// --- a port that goes with its device while the transmitter waits

// A USB virtual COM port vanishes with its device: the transmitter's wait ends at once with 1,
// instead of polling the dead port until the wait's own time-out (tens of seconds for the
// EOT, ten minutes for the storage report). (A flash-type-3 device gone while it stores is
// the reboot loop's to wait for.)
TEST(SerialFlashPortGone, TheWaitEndsAtOnce) {
    const struct {
        const char* name;
        int flashType;
        uint32_t goneAfterLastBlockMs; // after the report of the last acknowledged block
        std::string event;
    } cases[] = {
        {"BeforeTheEotIsAnswered", 3, 0, "Did not receive NAK after sending the first ASCII EOT"},
        {"WhileFlashType5Stores", 5, 2000,
         "WAIT_FOR_TEVRA7_STORAGE is not responding after download completion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
        s.options.kind = sim::SerialKind::UsbVirtual;
        s.config.flashType = c.flashType;
        s.config.storeDelayMs = 120000; // long past every wait of the transmitter
        s.config.faults.neverReturns = true;
        const sim::Bytes file = FileFor({1});
        uint32_t goneAt = 0;
        s.onProgress = [&](const ProgressCall& p) {
            if (p.kind != FLASH_PROGRESS_BYTES || p.a != static_cast<int32_t>(file.size())) return;
            goneAt = s.world->Elapsed() + c.goneAfterLastBlockMs;
            auto unplug = [&s] { s.Model().Unplug(s.world->TickCount()); };
            if (c.goneAfterLastBlockMs == 0)
                unplug();
            else
                s.world->At(goneAt, unplug);
        };
        s.Start();
        EXPECT_EQ(s.Flash(file), CUR_FAILURE) << s.Log();
        ASSERT_NE(goneAt, 0u);
        EXPECT_GE(s.world->Elapsed(), goneAt);
        // What follows the port's end: the transmitter's report and the close delay.
        EXPECT_LE(s.world->Elapsed() - goneAt, 2000u) << s.Log();
        if (!c.event.empty()) {
            EXPECT_TRUE(s.LogHas("  " + c.event)) << s.Log();
        }
        EXPECT_EQ(s.world->OpenHandles(s.portName), 0);
    }
}
