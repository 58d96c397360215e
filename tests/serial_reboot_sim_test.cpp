// Following a serial device through its reboot, on the virtual clock: the port name after the
// reboot, the DSR wait, the deadline, the BT_ACM1 retry and the cancel request in the loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "api/context.h"
#include "flash/reboot.h"
#include "support/context_calls.h"
#include "support/scripted_serial_platform.h"
#include "support/serial_scenario.h"

namespace {

using serial_scenario::ProgressCall;
using serial_scenario::Scenario;

sim::Bytes FileFor(std::vector<uint32_t> ids) {
    sim::MocfFile file;
    file.compatIds = ids;
    file.AddFirmware(sim::kRecFirmware, "RB 2.0", sim::PatternBytes(3000, 11));
    return file.Build();
}

sim::ScannerConfig BaseWithScanner(uint32_t scannerId) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordlessBase;
    c.compatId = 1;
    sim::LinkedScanner s;
    s.compatId = scannerId;
    c.linked.push_back(s);
    return Scenario::QuickDevice(c);
}

// --- WaitForPortName on its own

struct AssistProbe {
    std::vector<std::wstring> answers; // one per call; the last repeats; L"" = empty name
    std::vector<int32_t> results;      // likewise
    int calls = 0;
    bool bufferWasZeroed = true;
};

int32_t ProbeAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
    auto* p = reinterpret_cast<AssistProbe*>(context);
    EXPECT_EQ(request, 1);
    EXPECT_EQ(capacity, 512);
    for (int i = 0; i < kDevicePortNameChars; ++i)
        if (buffer[i] != L'\0') p->bufferWasZeroed = false;
    const size_t i = std::min(static_cast<size_t>(p->calls), p->answers.size() - 1);
    ++p->calls;
    const std::wstring& answer = p->answers[i];
    std::copy(answer.begin(), answer.end(), buffer); // no terminator: the buffer is zeroed
    return p->results[std::min(i, p->results.size() - 1)];
}

class PortNameWait : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::SetCurrent(&world);
        ctx.Use(plat::Services(world));
    }
    void TearDown() override { plat::SetCurrent(nullptr); }

    void SetPortName(const std::wstring& name) {
        std::free(ctx.settings.m_portName);
        ctx.settings.m_portName = static_cast<wchar_t*>(std::calloc(name.size() + 1, sizeof(wchar_t)));
        std::wmemcpy(ctx.settings.m_portName, name.c_str(), name.size());
    }
    void UseAssist(AssistProbe* probe) {
        ctx.settings.m_dllAssistCallback = &ProbeAssist;
        ctx.settings.m_dllAssistContext = reinterpret_cast<intptr_t>(probe);
    }
    std::wstring Name() const { return std::wstring(ctx.flash.m_devicePortName); }

    sim::SimPlatform world;
    CFlashContext ctx;
};

TEST_F(PortNameWait, WithoutAssistTheConfiguredNameIsCopied) {
    SetPortName(L"COM7");
    std::wmemcpy(ctx.flash.m_devicePortName, L"COM12345", 8);
    const uint32_t start = world.Elapsed();
    ASSERT_TRUE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), L"COM7");
    EXPECT_EQ(world.Elapsed(), start);
}

TEST_F(PortNameWait, WithoutAssistANameThatDoesNotFitIsRefused) {
    SetPortName(std::wstring(519, L'a'));
    ASSERT_TRUE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), std::wstring(519, L'a'));

    SetPortName(std::wstring(520, L'b'));
    EXPECT_FALSE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), L"");
}

TEST_F(PortNameWait, AssistAnswerIsTakenWithItsContextAndAZeroedBuffer) {
    AssistProbe probe{{L"COM9"}, {0}};
    UseAssist(&probe);
    SetPortName(L"COM3");
    ASSERT_TRUE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), L"COM9");
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.bufferWasZeroed);
}

TEST_F(PortNameWait, AssistFillingTheWholeCapacityGetsATerminator) {
    AssistProbe probe{{std::wstring(512, L'x') + std::wstring(7, L'y')}, {0}};
    UseAssist(&probe);
    ASSERT_TRUE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), std::wstring(512, L'x'));
}

TEST_F(PortNameWait, AssistIsAskedEveryHalfSecondUntilItNamesThePort) {
    AssistProbe probe{{L"", L"COM5", L"COM6"}, {0, 1, 0}};
    UseAssist(&probe);
    const uint32_t start = world.Elapsed();
    ASSERT_TRUE(WaitForPortName(&ctx));
    EXPECT_EQ(Name(), L"COM6");
    EXPECT_EQ(probe.calls, 3);
    EXPECT_EQ(world.Elapsed() - start, 1000u);
}

TEST_F(PortNameWait, AssistThatNeverAnswersGivesUpAfterFifteenSeconds) {
    AssistProbe probe{{L"COM5"}, {1}};
    UseAssist(&probe);
    SetPortName(L"COM3");
    const uint32_t start = world.Elapsed();
    EXPECT_FALSE(WaitForPortName(&ctx));
    EXPECT_GE(world.Elapsed() - start, 15000u);
    EXPECT_LT(world.Elapsed() - start, 16000u);
    EXPECT_EQ(probe.calls, 30);
}

// --- the loop, through whole flashes

TEST(SerialRebootLoop, DeviceThatNeverComesBackEndsAtTheDeadline) {
    Scenario s;
    s.options.kind = sim::SerialKind::Rs232;
    s.config.faults.neverReturns = true;
    s.Start();
    const uint32_t start = s.world->Elapsed();
    EXPECT_EQ(s.Flash(FileFor({1})), CUR_FAILURE);
    const uint32_t spent = s.world->Elapsed() - start;
    EXPECT_GE(spent, 300000u);
    EXPECT_LT(spent, 330000u);
    EXPECT_TRUE(s.EventLogged("Entering Serial Reboot Loop with threshold as : 300s"));
    EXPECT_TRUE(s.EventLogged("Exit Serial Reboot Loop at once"));
    // One probe about every 6 s (settle, reply wait, closing delay, pause).
    const size_t tries = s.LogCount("Try to open port COM3**********");
    EXPECT_GE(tries, 40u);
    EXPECT_LE(tries, 55u);
    EXPECT_EQ(s.LogCount("  ClosePort......\n"), tries);
    s.ExpectClosedAtHostSettings();
}

// The host's line settings equal to the flash-time ones, so that an answer says nothing about
// a reboot by the line it came on.
FlashSerialSettings FlashLineHost() {
    FlashSerialSettings h = serial_scenario::HostSettings();
    h.dcb.BaudRate = 115200;
    h.dcb.ByteSize = 8;
    h.dcb.Parity = 0;
    return h;
}

// After the transfer the result tells what the device did: refused the image (NAK where it
// would leave for its reboot), answered before it left, left before the monitor or the first
// probe, or came back faster than the first probe.
struct AfterTransferCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    bool flashLineHost; // host settings 115200 8N1 instead of 9600 7E1
    void (*setup)(sim::ScannerConfig&);
    int32_t result;
    uint32_t maxSpentMs; // whole flash, virtual time
};

void PrintTo(const AfterTransferCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int32_t kRs232 = FLASH_INTERFACE_RS232;
constexpr int32_t kUsbSerial = FLASH_INTERFACE_USB_SERIAL;
constexpr sim::SerialKind kRs232Port = sim::SerialKind::Rs232;
constexpr sim::SerialKind kUsbPort = sim::SerialKind::UsbVirtual;

const AfterTransferCase kAfterTransferCases[] = {
    // The refusal comes when the device has stored: read at the flash-time line, whatever the
    // host's own settings are, and the flash ends on it.
    {"Rs232RefusesTheImage", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) { c.faults.nakAfterTransfer = true; }, CUR_FAILURE, 310000},
    {"Rs232AtOtherHostSettingsRefusesTheImage", kRs232, kRs232Port, false,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 3000;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    {"UsbSerialRefusesTheImage", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) { c.faults.nakAfterTransfer = true; }, CUR_FAILURE, 5000},
    {"Rs232FlashType5RefusesAfterItsStorageReport", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.flashType = 5;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    {"Rs232FlashType5BaseRefusesForItsScanner", kRs232, kRs232Port, false,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(7);
         c.flashType = 5;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    {"UsbSerialFlashType5BaseRefusesForItsScanner", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(7);
         c.flashType = 5;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    {"UsbSerialFlashType5RefusesAfterItsStorageReport", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c.flashType = 5;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 5000},
    {"ScannerBehindItsBaseRefusesTheImage", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(7);
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 5000},
    {"Rs232AnswersWhileStoring", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 4000;
         c.faults.answerProbeWhileStoring = true;
     },
     CUR_SUCCESS, 30000},
    {"UsbSerialAnswersWhileStoring", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 4000;
         c.faults.answerProbeWhileStoring = true;
     },
     CUR_SUCCESS, 30000},
    {"Rs232FlashType5AnswersBeforeItLeaves", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) { c.flashType = 5; }, CUR_SUCCESS, 30000},
    {"UsbSerialFlashType5AnswersBeforeItLeaves", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) { c.flashType = 5; }, CUR_SUCCESS, 30000},
    {"UsbSerialGoneBeforeTheMonitor", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) { c.storeDelayMs = 0; }, CUR_SUCCESS, 30000},
    {"UsbSerialBackBeforeTheMonitor", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 0;
         c.rebootDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
    // A base flashing itself leaves with its storage report and is back before the loop's
    // first identification: its port gone while its word was listened for is its departure.
    {"UsbSerialFlashType5BaseGoneWithItsReportAndBackAtOnce", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(8);
         c.flashType = 5;
         c.reportGapMs = 0;
         c.rebootDelayMs = 100;
         c.relinkDelayMs = 100;
     },
     CUR_SUCCESS, 30000},
    {"UsbSerialFlashType5BackBeforeTheFirstProbe", kUsbSerial, kUsbPort, false,
     [](sim::ScannerConfig& c) {
         c.flashType = 5;
         c.reportGapMs = 0;
         c.rebootDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
    {"Rs232GoneBeforeTheFirstProbe", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) { c.storeDelayMs = 0; }, CUR_SUCCESS, 30000},
    // At the flash-time settings nothing on an RS-232 line shows a reboot: a device back before
    // the first probe is back once it has kept answering a while, and one that answers while it
    // stores (but no identification) or acknowledges its storing is waited for until it is back.
    {"Rs232AtTheFlashLineBackBeforeTheFirstProbe", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 0;
         c.rebootDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
    {"Rs232AtTheFlashLineFlashType5BackBeforeTheFirstProbe", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.flashType = 5;
         c.reportGapMs = 0;
         c.rebootDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
    {"Rs232AtTheFlashLineBaseBackBeforeTheFirstProbe", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(8);
         c.storeDelayMs = 0;
         c.rebootDelayMs = 1;
         c.relinkDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
    {"Rs232AtTheFlashLineAnswersWhileStoringLong", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 12000;
         c.faults.answerProbeWhileStoring = true;
     },
     CUR_SUCCESS, 40000},
    // One probe lost on the line while the device answers and stores: silence once is no
    // departure.
    {"Rs232AtTheFlashLineAnswersWhileStoringOneProbeLost", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 3000;
         c.faults.answerProbeWhileStoring = true;
         c.faults.lostProbes = {3};
     },
     CUR_SUCCESS, 40000},
    {"Rs232AtTheFlashLineAcknowledgesItsStoringThenLeaves", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 1000;
         c.reportGapMs = 1500;
         c.faults.ackAfterTransfer = true;
     },
     CUR_SUCCESS, 30000},
    // At the flash-time settings the refusal may come while a base is being identified, or
    // while the loop pauses between its identifications: the port stays open and every read
    // hears it.
    {"Rs232AtTheFlashLineBaseRefusesBetweenItsIdentifications", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(8);
         c.storeDelayMs = 3000;
         c.faults.answerProbeWhileStoring = true;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    {"Rs232AtTheFlashLineFlashType5BaseRefusesForItsScannerAmidItsIdentification", kRs232, kRs232Port, true,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(7);
         c.flashType = 5;
         c.storeDelayMs = 100;
         c.rebootDelayMs = 500;
         c.faults.nakAfterTransfer = true;
     },
     CUR_FAILURE, 20000},
    // At other host settings a device that answers while it stores, then acknowledges its
    // storing and still answers a while at the flash-time line before it leaves, has stored.
    {"Rs232AtOtherHostSettingsAcknowledgesItsStoringThenLeaves", kRs232, kRs232Port, false,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 3000;
         c.faults.answerProbeWhileStoring = true;
         c.faults.ackAfterTransfer = true;
     },
     CUR_SUCCESS, 40000},
    // Only a rebooted device speaks the host's own settings.
    {"Rs232BackBeforeTheFirstProbe", kRs232, kRs232Port, false,
     [](sim::ScannerConfig& c) {
         c.storeDelayMs = 0;
         c.rebootDelayMs = 1;
     },
     CUR_SUCCESS, 30000},
};

class SerialAfterTransfer : public ::testing::TestWithParam<AfterTransferCase> {};

TEST_P(SerialAfterTransfer, ResultIsWhatTheDeviceDid) {
    const AfterTransferCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    if (c.flashLineHost) s.hostSettings = FlashLineHost();
    c.setup(s.config);
    s.Start();
    const sim::Bytes file = FileFor({1, 7});
    const uint32_t start = s.world->Elapsed();

    EXPECT_EQ(s.Flash(file), c.result) << s.Log() << s.Model().TraceText();

    EXPECT_LT(s.world->Elapsed() - start, c.maxSpentMs);
    if (c.result == CUR_SUCCESS) {
        // Stored, gone through its reboot and back when the flash says so.
        ASSERT_EQ(s.Stored().size(), 1u);
        EXPECT_EQ(s.Stored()[0].bytes, file);
        EXPECT_GE(s.Model().Reboots(), 1u);
        EXPECT_TRUE(s.Model().Online(s.world->TickCount()));
    } else {
        EXPECT_TRUE(s.Stored().empty());
        EXPECT_EQ(s.Model().Reboots(), 0u);
    }
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Devices, SerialAfterTransfer, ::testing::ValuesIn(kAfterTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// QORB packets keep coming after the transfer, each with payload length 21, which puts a NAK
// byte into its header: every wait after the transfer reads them through the framing, and a
// device that stored the image and rebooted is no refusal.
struct PacketsAfterTransferCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    void (*setup)(sim::ScannerConfig&);
    bool reboots; // the device itself reboots (else its scanner behind it)
};

void PrintTo(const PacketsAfterTransferCase& c, std::ostream* os) {
    *os << c.name;
}

const PacketsAfterTransferCase kPacketsAfterTransferCases[] = {
    {"UsbSerialDepartureWait", kUsbSerial, kUsbPort, [](sim::ScannerConfig&) {}, true},
    {"UsbSerialDepartureWaitAfterStorage", kUsbSerial, kUsbPort,
     [](sim::ScannerConfig& c) { c.flashType = 5; }, true},
    {"Rs232LastWordAtTheFlashLine", kRs232, kRs232Port, [](sim::ScannerConfig&) {}, true},
    {"Rs232LastWordAfterStorage", kRs232, kRs232Port, [](sim::ScannerConfig& c) { c.flashType = 5; }, true},
    {"UsbSerialLastWordOfABaseForItsScanner", kUsbSerial, kUsbPort,
     [](sim::ScannerConfig& c) {
         c = BaseWithScanner(7);
         c.flashType = 5;
     },
     false},
    {"BaseAcknowledgementForItsScanner", kUsbSerial, kUsbPort,
     [](sim::ScannerConfig& c) { c = BaseWithScanner(7); }, false},
};

class SerialPacketsAfterTransfer : public ::testing::TestWithParam<PacketsAfterTransferCase> {};

TEST_P(SerialPacketsAfterTransfer, AreNoRefusal) {
    const PacketsAfterTransferCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    c.setup(s.config);
    s.config.faults.qorbPayload = 21;
    s.config.faults.qorbAfterTransferMs = 150;
    s.config.storeDelayMs = 1000; // packets while it stores, and after
    s.Start();
    const sim::Bytes file = FileFor({1, 7});
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    EXPECT_FALSE(s.EventLogged("Device refused the firmware after the transfer"));
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    if (c.reboots) {
        EXPECT_GE(s.Model().Reboots(), 1u);
    }
    EXPECT_NE(s.Model().TraceText().find("tx QORB packet"), std::string::npos);
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Waits, SerialPacketsAfterTransfer, ::testing::ValuesIn(kPacketsAfterTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long packets before every reply and between replies, at a host line slower than the
// flash-time one: a read that ends on a packet's first byte leaves the rest of it on the line,
// and what is left is no answer to the scanner's link command.
struct LongPacketsCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    uint32_t storeDelayMs;
};

void PrintTo(const LongPacketsCase& c, std::ostream* os) {
    *os << c.name;
}

const LongPacketsCase kLongPacketsCases[] = {
    {"UsbSerial", kUsbSerial, kUsbPort, 3000},
};

class SerialLongPacketsAfterTransfer : public ::testing::TestWithParam<LongPacketsCase> {};

TEST_P(SerialLongPacketsAfterTransfer, LeaveNoAnswerBehind) {
    const LongPacketsCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    s.hostSettings.dcb.BaudRate = 19200;
    s.hostSettings.dcb.ByteSize = 8;
    s.hostSettings.dcb.Parity = 2;
    s.hostSettings.dcb.StopBits = 0;
    s.config = BaseWithScanner(7);
    s.config.storeDelayMs = c.storeDelayMs;
    s.config.rebootDelayMs = 500;
    s.config.relinkDelayMs = 1500;
    s.config.linkedDropAfterMs = 200;
    s.config.faults.qorbBefore = true;
    s.config.faults.qorbInTransfer = true;
    s.config.faults.qorbPayload = 300;
    s.config.faults.qorbAfterTransferMs = 400;
    s.Start();
    const sim::Bytes file = FileFor({1, 7});
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_FALSE(
        s.EventLogged("Error in reading response for setting :*:BT_ACM1. After Scanner is Back Online"));
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialLongPacketsAfterTransfer, ::testing::ValuesIn(kLongPacketsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that reboots a while after the transfer: the flash ends soon after it answers
// again, on every road (virtual time from its return to the result).
struct ReturnCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    bool flashLineHost;
    int flashType;
    bool base = false; // a base with a linked scanner, flashing itself
    // From its return to the result: a probe about every 0.6 s while it is away (at other host
    // settings the probe goes out at both lines in turn, about every 1.1 s).
    int64_t withinMs = 1500;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

const ReturnCase kReturnCases[] = {
    {"Rs232AtTheFlashLine", kRs232, kRs232Port, true, 3},
    {"Rs232AtTheFlashLineFlashType5", kRs232, kRs232Port, true, 5},
    // At other host settings the device's last word is listened for at the flash-time line
    // only until it answers at the host's.
    {"Rs232AtOtherHostSettings", kRs232, kRs232Port, false, 3, false, 2200},
    {"Rs232AtOtherHostSettingsFlashType5", kRs232, kRs232Port, false, 5, false, 2200},
    {"Rs232AtOtherHostSettingsBase", kRs232, kRs232Port, false, 3, true, 2200},
    {"Rs232AtOtherHostSettingsBaseFlashType5", kRs232, kRs232Port, false, 5, true, 2200},
    {"UsbSerial", kUsbSerial, kUsbPort, false, 3},
    {"UsbSerialFlashType5", kUsbSerial, kUsbPort, false, 5},
    {"UsbSerialBaseFlashType5", kUsbSerial, kUsbPort, false, 5, true, 2200},
};

class SerialReturnSeen : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(SerialReturnSeen, WithinAProbe) {
    const ReturnCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    if (c.flashLineHost) s.hostSettings = FlashLineHost();
    if (c.base) {
        s.config = BaseWithScanner(8);
        s.config.relinkDelayMs = 1;
    }
    s.config.flashType = c.flashType;
    s.config.storeDelayMs = 1000;
    s.config.rebootDelayMs = 4000;
    s.Start();
    const uint32_t base = s.world->TickCount() - s.world->Elapsed();
    const sim::Bytes file = FileFor({1});
    ASSERT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    int64_t back = -1;
    for (const auto& e : s.Model().Trace())
        if (e.text == "online gen 1") back = int64_t(e.at - base);
    ASSERT_GE(back, 0) << s.Model().TraceText();
    EXPECT_LE(int64_t(s.world->Elapsed()) - back, c.withinMs) << s.Log();
    // Its answer is taken at the answer's end, not at the end of the reply's time-out.
    // (A base answers the loop's identification: its last one.)
    int64_t answered = -1;
    for (const auto& e : s.Model().Trace())
        if ((answered < 0 || c.base) && int64_t(e.at - base) >= back &&
            e.text.rfind(c.base ? "tx P_INFO" : "tx COMPID", 0) == 0)
            answered = int64_t(e.at - base);
    ASSERT_GE(answered, 0) << s.Model().TraceText();
    // A base is let go with the close delay after its identification.
    const int64_t closing = c.base ? 500 + 200 : 100; // the default close delay
    EXPECT_LE(int64_t(s.world->Elapsed()) - answered, closing) << s.Log();
    ASSERT_EQ(s.Stored().size(), 1u);
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Roads, SerialReturnSeen, ::testing::ValuesIn(kReturnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A USB serial monitor that cannot watch DSR watches the line instead: the device leaving is
// seen, and the flash ends when it is back.
struct MonitorCase {
    const char* name;
    void (*setup)(Scenario&);
    std::string message;
};

void PrintTo(const MonitorCase& c, std::ostream* os) {
    *os << c.name;
}

const MonitorCase kMonitorCases[] = {
    {"SetCommMaskFails", [](Scenario& s) { s.options.failSetCommMask = true; },
     "  SetCommMask For EV_DSR Failed\n"},
    {"WaitCommEventFails", [](Scenario& s) { s.options.failWaitCommEvent = true; },
     "WaitCommEvent Failed with 31 error"},
};

class SerialPortMonitorFailures : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(SerialPortMonitorFailures, WatchTheLineInstead) {
    const MonitorCase& c = GetParam();
    Scenario s;
    s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
    c.setup(s);
    s.Start();
    const sim::Bytes file = FileFor({1});
    const uint32_t start = s.world->Elapsed();
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
    EXPECT_LT(s.world->Elapsed() - start, 30000u);
    EXPECT_TRUE(s.LogHas(c.message)) << s.Log();
    EXPECT_TRUE(s.EventLogged("Serial Port Monitor End"));
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_EQ(s.Model().Reboots(), 1u);
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Dsr, SerialPortMonitorFailures, ::testing::ValuesIn(kMonitorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that never leaves: the monitor and the loop share one deadline.
TEST(SerialRebootLoop, PhaseAfterTheTransferEndsWithinItsDeadline) {
    Scenario s;
    s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
    s.config.storeDelayMs = 3600000;
    s.Start();
    const uint32_t start = s.world->Elapsed();
    EXPECT_EQ(s.Flash(FileFor({1})), CUR_FAILURE);
    const uint32_t spent = s.world->Elapsed() - start;
    EXPECT_GE(spent, 300000u);
    EXPECT_LT(spent, 310000u);
    EXPECT_TRUE(s.EventLogged("Device did not leave for its reboot in time"));
    EXPECT_TRUE(s.EventLogged("Exit Serial Reboot Loop at once"));
    s.ExpectClosedAtHostSettings();
}

// A cancel in any wait after the transfer ends the flash within a second, result 2.
struct CancelCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    void (*setup)(Scenario&);
    uint32_t cancelAfterMs; // after the last block was acknowledged
    std::string during;     // an event the wait logged before the cancel
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

const CancelCase kCancelCases[] = {
    {"DsrWait", kUsbSerial, kUsbPort, [](Scenario& s) { s.config.storeDelayMs = 3600000; }, 20000,
     "Starting the Serial Port Monitor"},
    {"DsrWaitAfterStorage", kUsbSerial, kUsbPort,
     [](Scenario& s) {
         s.config.flashType = 5;
         s.config.reportGapMs = 3600000;
     },
     20000, "VELTRAN Transmission Successfull"},
    {"PauseWithThePortClosed", kRs232, kRs232Port, [](Scenario& s) { s.config.faults.neverReturns = true; },
     18000, "ClosePort......"},
    // An RS-232 port under the USB serial type: the port stays, so its closes can be checked.
    {"PortNameWait", kUsbSerial, kRs232Port,
     [](Scenario& s) { s.assist = [](wchar_t*, int32_t) { return 1; }; }, 10000, "Serial Port Monitor End"},
    {"ProbingADeviceThatHasNotLeft", kRs232, kRs232Port,
     [](Scenario& s) {
         s.hostSettings = FlashLineHost();
         s.config.storeDelayMs = 3600000;
         s.config.faults.answerProbeWhileStoring = true;
     },
     20000, "Corded Device answered before its reboot.  Waiting for it to leave"},
};

class SerialRebootCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SerialRebootCancel, EndsWithinASecond) {
    const CancelCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    c.setup(s);
    uint32_t cancelAt = 0;
    s.onProgress = [&](const ProgressCall& call) {
        if (call.kind != FLASH_PROGRESS_BYTES || call.a != call.b || cancelAt != 0) return;
        cancelAt = s.world->Elapsed() + c.cancelAfterMs;
        s.world->At(cancelAt, [&s] { s.Cancel(); });
    };
    s.Start();
    EXPECT_EQ(s.Flash(FileFor({1})), CUR_CANCELLED) << s.Log();
    ASSERT_NE(cancelAt, 0u);
    EXPECT_GE(s.world->Elapsed(), cancelAt);
    EXPECT_LE(s.world->Elapsed() - cancelAt, 1000u);
    EXPECT_TRUE(s.EventLogged(c.during)) << s.Log();
    EXPECT_TRUE(s.EventLogged("Upgrade has been cancelled by the user"));
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Waits, SerialRebootCancel, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rebooted device's answer to the probe comes with packets before and inside it, so the
// reader keeps reading and then waits out its time-out: a cancel anywhere from the end of the
// transfer until the flash ends stops it within a second.
TEST(SerialRebootLoop, CancelWhileReadingAReplyWithPacketsInIt) {
    int cancelled = 0;
    for (uint32_t after = 4000; after < 6500; after += 50) {
        SCOPED_TRACE(after);
        Scenario s;
        s.config.faults.qorbBefore = true;
        s.config.faults.qorbAfter = true;
        s.config.faults.qorbSplit = true;
        s.config.faults.qorbSplitAt = 4;
        s.config.faults.qorbSplitGapMs = 490;
        uint32_t cancelAt = 0;
        s.onProgress = [&](const ProgressCall& call) {
            if (call.kind != FLASH_PROGRESS_BYTES || call.a != call.b || cancelAt != 0) return;
            cancelAt = s.world->Elapsed() + after;
            s.world->At(cancelAt, [&s] { s.Cancel(); });
        };
        s.Start();
        const int32_t result = s.Flash(FileFor({1}));
        ASSERT_NE(cancelAt, 0u);
        if (s.world->Elapsed() < cancelAt) {
            EXPECT_EQ(result, CUR_SUCCESS); // done before the cancel came
            continue;
        }
        ++cancelled;
        EXPECT_EQ(result, CUR_CANCELLED);
        EXPECT_LE(s.world->Elapsed() - cancelAt, 1000u);
        // Every close of a port still there put the host's line settings back first.
        for (const auto& c : s.History())
            if (c.kind == sim::SerialCall::Close && c.ok) {
                EXPECT_EQ(c.dcb.BaudRate, s.hostSettings.dcb.BaudRate);
            }
        EXPECT_EQ(s.world->OpenHandles(s.portName), 0);
    }
    EXPECT_GT(cancelled, 10);
}

// A cancel while RESET_ goes out to a base ends the flash within a second: the step's own line
// restore, purge and close delays give way to it. The reset's time is taken from a run without
// the cancel (the virtual clock repeats it exactly).
TEST(SerialRebootLoop, CancelWhileTheResetGoesOutEndsWithinASecond) {
    const sim::Bytes file = FileFor({7});
    int64_t resetAt = -1; // Elapsed() when the base had the whole command
    {
        Scenario s;
        s.config = BaseWithScanner(7);
        s.Start();
        const uint32_t base = s.world->TickCount() - s.world->Elapsed();
        ASSERT_EQ(s.Flash(file), CUR_SUCCESS) << s.Log();
        for (const auto& e : s.Model().Trace())
            if (e.text.find("RESET_.") != std::string::npos && resetAt < 0) resetAt = int64_t(e.at - base);
    }
    ASSERT_GT(resetAt, 50);
    for (const uint32_t before : {60u, 0u}) { // within the paced write, and as it ends
        Scenario s;
        s.config = BaseWithScanner(7);
        const uint32_t cancelAt = uint32_t(resetAt) - before;
        s.Start();
        s.world->At(cancelAt, [&s] { s.Cancel(); });
        EXPECT_EQ(s.Flash(file), CUR_CANCELLED) << s.Log();
        EXPECT_TRUE(s.EventLogged("Send RESET_ Command")) << s.Log();
        EXPECT_GE(s.world->Elapsed(), cancelAt);
        EXPECT_LE(s.world->Elapsed() - cancelAt, 1000u) << before;
        s.ExpectClosedAtHostSettings();
    }
}

// Every close of the port after the transfer puts the host's line settings back first: the
// monitor's, the storage shortcut's, the base's acknowledgement, the loop's passes, the exits.
struct CloseCase {
    const char* name;
    void (*setup)(Scenario&);
    int32_t result;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

const CloseCase kCloseCases[] = {
    {"CordedMonitor", [](Scenario&) {}, CUR_SUCCESS},
    {"CordedAfterStorage", [](Scenario& s) { s.config.flashType = 5; }, CUR_SUCCESS},
    {"ScannerBehindItsBase", [](Scenario& s) { s.config = BaseWithScanner(7); }, CUR_SUCCESS},
    // The file lists the base's id alone.
    {"BaseItself", [](Scenario& s) { s.config = BaseWithScanner(8); }, CUR_SUCCESS},
    {"DeadlineWithTheDeviceAway", [](Scenario& s) { s.config.faults.neverReturns = true; }, CUR_FAILURE},
    {"BaseThatNeverAcknowledges",
     [](Scenario& s) {
         s.config = BaseWithScanner(7);
         s.config.faults.noAckAfterTransfer = true;
     },
     CUR_FAILURE},
};

class SerialRebootCloses : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SerialRebootCloses, EachAtTheHostSettings) {
    const CloseCase& c = GetParam();
    Scenario s;
    s.options.kind = sim::SerialKind::Rs232;
    c.setup(s);
    s.Start();
    const sim::Bytes file = FileFor({1, 7});
    EXPECT_EQ(s.Flash(file), c.result) << s.Log();
    size_t closes = 0;
    for (const auto& call : s.History()) {
        if (call.kind != sim::SerialCall::Close) continue;
        ++closes;
        EXPECT_EQ(call.dcb.BaudRate, s.hostSettings.dcb.BaudRate) << "close at " << call.at;
        EXPECT_EQ(call.dcb.ByteSize, s.hostSettings.dcb.ByteSize);
        EXPECT_EQ(call.dcb.Parity, s.hostSettings.dcb.Parity);
    }
    EXPECT_GE(closes, 1u);
    EXPECT_EQ(s.world->OpenHandles(s.portName), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SerialRebootCloses, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    bool newName;
    bool withAssist;
    int32_t result;
    std::string reopenedAs;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

const NameCase kNameCases[] = {
    {"NewNameThroughAssist", true, true, CUR_SUCCESS, "COM4"},
    {"SameNameThroughAssist", false, true, CUR_SUCCESS, "COM3"},
    {"SameNameWithoutAssist", false, false, CUR_SUCCESS, "COM3"},
    {"NewNameWithoutAssistIsNeverFound", true, false, CUR_FAILURE, ""},
};

class SerialRebootPortName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SerialRebootPortName, ReopensUnderTheNameTheDeviceCameBackWith) {
    const NameCase& c = GetParam();
    Scenario s;
    s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
    s.config.faults.newNameAfterReboot = c.newName;
    if (c.withAssist) s.assist = serial_scenario::CurrentNameAssist(s);
    s.Start();
    const sim::Bytes file = FileFor({1});

    EXPECT_EQ(s.Flash(file), c.result) << s.Log();

    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_EQ(s.assistCalls > 0, c.withAssist);
    if (!c.reopenedAs.empty()) {
        EXPECT_TRUE(s.EventLogged("Device Port Name is " + c.reopenedAs));
        EXPECT_TRUE(s.LogHas("Try to open port " + c.reopenedAs + "**********"));
        const auto history = s.History();
        const auto& lastOpen =
            *std::find_if(history.rbegin(), history.rend(), [](const sim::SerialCall& call) {
                return call.kind == sim::SerialCall::Open && call.ok;
            });
        EXPECT_EQ(serial_scenario::Narrow(lastOpen.name), c.reopenedAs);
        s.ExpectClosedAtHostSettings();
    } else {
        EXPECT_TRUE(s.LogHas("Serial -- OpenPort: CreateFile error, value = 2.\n"));
        EXPECT_TRUE(s.EventLogged("Exit Serial Reboot Loop at once"));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SerialRebootPortName, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialRebootLoop, AssistThatNeverNamesThePortKeepsTheLoopWaiting) {
    Scenario s;
    s.interfaceType = FLASH_INTERFACE_USB_SERIAL;
    s.assist = [](wchar_t*, int32_t) { return 1; };
    s.Start();
    EXPECT_EQ(s.Flash(FileFor({1})), CUR_FAILURE);
    EXPECT_EQ(s.Opens(), 1u);
    EXPECT_FALSE(s.LogHas("Try to open port"));
    // Each pass spends 15 s asking and then pauses 5 s.
    EXPECT_GE(s.assistCalls, 14 * 30);
    EXPECT_LE(s.assistCalls, 17 * 30);
}

// The scanner flashed through its base: BT_ACM1 after its return goes unanswered once (or
// twice); the knob is set during the transfer, after the gate's own BT_ACM1 was answered.
struct BtAcm1Case {
    const char* name;
    uint32_t refusals; // BT_ACM1 commands refused, the gate's included
    int32_t result;
    size_t btAcm1Sent;
    size_t resetsSent;
};

void PrintTo(const BtAcm1Case& c, std::ostream* os) {
    *os << c.name;
}

const BtAcm1Case kBtAcm1Cases[] = {
    {"AnsweredAtOnce", 0, CUR_SUCCESS, 2, 1},
    {"UnansweredOnce", 2, CUR_SUCCESS, 3, 2},
    {"UnansweredTwice", 3, CUR_FAILURE, 3, 1},
};

class SerialRebootBtAcm1 : public ::testing::TestWithParam<BtAcm1Case> {};

TEST_P(SerialRebootBtAcm1, RetriesOnceAfterTheReset) {
    const BtAcm1Case& c = GetParam();
    Scenario s;
    s.config = BaseWithScanner(7);
    s.onProgress = [&s, &c](const ProgressCall&) {
        if (c.refusals == 0) return;
        sim::Faults& f = s.Model().MutableConfig().faults;
        f.noBtAcm1Ack = true;
        f.noBtAcm1AckTimes = c.refusals;
    };
    s.Start();
    const sim::Bytes file = FileFor({7});

    EXPECT_EQ(s.Flash(file), c.result) << s.Log();

    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_EQ(s.Model().CountCommand(":*:BT_ACM1."), c.btAcm1Sent);
    EXPECT_EQ(s.Model().CountCommand("RESET_."), c.resetsSent);
    const size_t failures = c.btAcm1Sent - 2 + (c.result == CUR_FAILURE ? 1 : 0);
    EXPECT_EQ(
        s.LogCount("  Error in reading response for setting :*:BT_ACM1. After Scanner is Back Online\n"),
        failures);
    EXPECT_EQ(s.LogCount("  Warning in reading response for setting :*:BT_ACM1 and try to send once again\n"),
              c.refusals >= 2 ? 1u : 0u);
    if (c.result == CUR_SUCCESS) {
        EXPECT_TRUE(s.EventLogged("Wireless Scanner Back Online after RESET. Reboot Loop Done"));
    } else {
        EXPECT_FALSE(s.EventLogged("Exit Serial Reboot Loop at once"));
    }
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Retry, SerialRebootBtAcm1, ::testing::ValuesIn(kBtAcm1Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Flash type 5: storage confirmed, the port closed; a cancel seen on the storage report ends
// the loop's first pass without reopening the port.
TEST(SerialRebootLoop, CancelBeforeTheFirstPassDoesNotReopenThePort) {
    Scenario s;
    s.config.flashType = 5;
    s.onProgress = [&s](const ProgressCall& c) {
        if (c.kind == FLASH_PROGRESS_STORAGE) s.Cancel();
    };
    s.Start();
    const sim::Bytes file = FileFor({1});
    EXPECT_EQ(s.Flash(file), CUR_CANCELLED);
    EXPECT_TRUE(s.EventLogged("Upgrade has been cancelled by the user"));
    EXPECT_FALSE(s.LogHas("Try to open port"));
    EXPECT_FALSE(s.EventLogged("Starting the Serial Port Monitor"));
    EXPECT_EQ(s.Opens(), 1u);
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    s.ExpectProgressFor(file.size(), true, FLASH_STORAGE_STORED);
}

// A cancel set just before a pass probes a device that is away: the probe's unanswered reply
// wait is the longest wait of the pass, and the flash still ends within a second.
TEST(SerialRebootLoop, CancelWhileWaitingForTheDevice) {
    Scenario s;
    s.options.kind = sim::SerialKind::Rs232;
    s.config.faults.neverReturns = true;
    uint32_t cancelAt = 0;
    s.assist = [&s, &cancelAt](wchar_t* buffer, int32_t) {
        if (s.assistCalls == 3) {
            s.Cancel();
            cancelAt = s.world->Elapsed();
        }
        std::wmemcpy(buffer, L"COM3", 4);
        return 0;
    };
    s.Start();
    EXPECT_EQ(s.Flash(FileFor({1})), CUR_CANCELLED);
    EXPECT_EQ(s.assistCalls, 3);
    EXPECT_LE(s.world->Elapsed() - cancelAt, 1000u);
    EXPECT_TRUE(s.EventLogged("Upgrade has been cancelled by the user"));
    s.ExpectClosedAtHostSettings();
}

// A base that keeps sending other bytes than ACK while the loop waits for its acknowledgement:
// a cancel made meanwhile is seen within the reading, not only after the deadline.
class ChattyBase : public testsupport::ScriptedSerialPlatform {
  public:
    CFlashContext* ctx = nullptr;
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override {
        const bool ok = ScriptedSerialPlatform::SerialRead(h, buf, n, got, waitMs);
        if (ctx && bytesTaken >= 100) ctx->flash.m_cancelIo = 1;
        return ok;
    }
};

TEST(SerialRebootLoop, CancelWhileTheBaseKeepsSendingOtherBytes) {
    ChattyBase platform;
    platform.readCostMs = 10;
    platform.Stream('x', 0, 0);
    testsupport::ScopedCurrentPlatform installed{platform};
    testsupport::ToolWithLog tool{::testing::TempDir() + "serial_reboot_chatty.log"};
    ASSERT_TRUE(tool.OpenSerial());
    platform.ctx = tool.ctx;
    RebootInput input;
    input.match = CompatMatch::Scanner;
    input.bScannerLinked = true;
    input.nScannersLinked = 1;
    SerialRebootPhase phase = BeginSerialRebootPhase(tool.ctx);
    const uint32_t start = platform.Elapsed();
    EXPECT_EQ(SerialRebootLoop(tool.ctx, input, &phase), RebootOutcome::Cancelled);
    EXPECT_LT(platform.Elapsed() - start, 10000u);
    EXPECT_EQ(phase.state, SerialRebootState::AwaitingAck);
    EXPECT_NE(tool.LogText().find("Upgrade has been cancelled by the user"), std::string::npos);
    EXPECT_EQ(platform.openHandles, 0);
}

// The storage wait of flash type 5 lasts 600 s of virtual time.
TEST(SerialRebootLoop, SilentStorageIsGivenUpAfterTenMinutes) {
    Scenario s;
    s.config.flashType = 5;
    s.config.faults.storage = sim::StorageReply::Silent;
    s.Start();
    const uint32_t start = s.world->Elapsed();
    const sim::Bytes file = FileFor({1});
    EXPECT_EQ(s.Flash(file), CUR_FAILURE);
    const uint32_t spent = s.world->Elapsed() - start;
    EXPECT_GE(spent, 600000u);
    EXPECT_LT(spent, 620000u);
    EXPECT_TRUE(s.LogHas("WAIT_FOR_TEVRA7_STORAGE is not responding after download completion"));
    EXPECT_TRUE(s.EventLogged("VELTRAN Transmission Error"));
    s.ExpectProgressFor(file.size(), true, FLASH_STORAGE_SILENT);
    EXPECT_TRUE(s.Stored().empty());
    s.ExpectClosedAtHostSettings();
}

} // namespace

// A scanner flashed through its base drops off to reboot and relinks quicker than the loop's
// identifications come round: the flash still follows it through its reset and relink. One
// that drops off and never relinks is no success.
struct QuickRelinkCase {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port;
    bool flashLineHost;
    uint32_t dropAfterMs; // base's ACK to the scanner dropping off
    uint32_t awayMs;      // 0: it never relinks
    int32_t result;
};

void PrintTo(const QuickRelinkCase& c, std::ostream* os) {
    *os << c.name;
}

const QuickRelinkCase kQuickRelinkCases[] = {
    {"Rs232RightAfterTheAcknowledgement", kRs232, kRs232Port, false, 50, 150, CUR_SUCCESS},
    {"Rs232BetweenIdentifications", kRs232, kRs232Port, false, 3000, 150, CUR_SUCCESS},
    {"Rs232AtTheFlashLineBetweenIdentifications", kRs232, kRs232Port, true, 3000, 150, CUR_SUCCESS},
    {"UsbSerialRightAfterTheAcknowledgement", kUsbSerial, kUsbPort, false, 50, 150, CUR_SUCCESS},
    {"UsbSerialBetweenIdentifications", kUsbSerial, kUsbPort, false, 3000, 150, CUR_SUCCESS},
    {"UsbSerialLate", kUsbSerial, kUsbPort, false, 20000, 150, CUR_SUCCESS},
    {"Rs232DropsAndNeverRelinks", kRs232, kRs232Port, false, 3000, 0, CUR_FAILURE},
    {"UsbSerialDropsAndNeverRelinks", kUsbSerial, kUsbPort, false, 50, 0, CUR_FAILURE},
};

class SerialQuickRelink : public ::testing::TestWithParam<QuickRelinkCase> {};

TEST_P(SerialQuickRelink, IsFollowedThroughItsReset) {
    const QuickRelinkCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    if (c.flashLineHost) s.hostSettings = FlashLineHost();
    s.config = BaseWithScanner(7);
    s.config.linkedDropAfterMs = c.dropAfterMs;
    if (c.awayMs)
        s.config.faults.quickRelinkMs = c.awayMs;
    else
        s.config.faults.neverReturns = true;
    s.Start();
    const sim::Bytes file = FileFor({7});
    const uint32_t start = s.world->Elapsed();

    EXPECT_EQ(s.Flash(file), c.result) << s.Log() << s.Model().TraceText();

    const uint32_t spent = s.world->Elapsed() - start;
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].target, 0);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    EXPECT_NE(s.Model().TraceText().find("linked 0 dropped off"), std::string::npos);
    if (c.result == CUR_SUCCESS) {
        // Its relink after the reset is what the flash waited for.
        EXPECT_EQ(s.Model().CountCommand("RESET_."), 1u);
        EXPECT_GE(s.Model().CountCommand(":*:BT_ACM1."), 2u);
        EXPECT_EQ(s.Model().LinkedCount(s.world->TickCount()), 1u);
        EXPECT_TRUE(s.EventLogged("Wireless Scanner Back Online after RESET. Reboot Loop Done"));
        EXPECT_LT(spent, c.dropAfterMs + 60000u);
    } else {
        EXPECT_EQ(s.Model().CountCommand("RESET_."), 0u);
        EXPECT_GE(spent, 300000u);
    }
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Bases, SerialQuickRelink, ::testing::ValuesIn(kQuickRelinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scanner that drops off to reboot while its base is identified is followed from that drop
// (its return then ends the wait), never left for the window after which a drop is taken as
// unseen.
class SerialSeenDrop : public ::testing::TestWithParam<QuickRelinkCase> {};

TEST_P(SerialSeenDrop, IsFollowedFromTheDrop) {
    const QuickRelinkCase& c = GetParam();
    Scenario s;
    s.interfaceType = c.interfaceType;
    s.options.kind = c.port;
    if (c.flashLineHost) s.hostSettings = FlashLineHost();
    s.config = BaseWithScanner(7);
    s.config.linkedDropAfterMs = c.dropAfterMs;
    if (c.awayMs < 1000)
        s.config.faults.quickRelinkMs = c.awayMs;
    else
        s.config.relinkDelayMs = c.awayMs;
    s.Start();
    const sim::Bytes file = FileFor({7});
    ASSERT_EQ(s.Flash(file), c.result) << s.Log();
    EXPECT_TRUE(s.EventLogged("Wireless Scanner Disconnected.  Waiting for Reconnect"));
    EXPECT_FALSE(s.EventLogged("Wireless Scanner not seen to drop off.  Taken as relinked")) << s.Log();
    EXPECT_TRUE(s.EventLogged("Wireless Scanner Back Online after RESET. Reboot Loop Done"));
    s.ExpectClosedAtHostSettings();
}

const QuickRelinkCase kSeenDropCases[] = {
    {"Rs232", kRs232, kRs232Port, false, 200, 5000, CUR_SUCCESS},
    {"Rs232AtTheFlashLine", kRs232, kRs232Port, true, 200, 5000, CUR_SUCCESS},
    {"UsbSerial", kUsbSerial, kUsbPort, false, 200, 5000, CUR_SUCCESS},
    // Away for less than a pass that lets the port go: only the base asked again soon, on its
    // open port, sees the drop.
    {"Rs232BrieflyAway", kRs232, kRs232Port, false, 1500, 600, CUR_SUCCESS},
    {"UsbSerialBrieflyAway", kUsbSerial, kUsbPort, false, 1500, 600, CUR_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Bases, SerialSeenDrop, ::testing::ValuesIn(kSeenDropCases),
                         [](const auto& info) { return std::string(info.param.name); });
