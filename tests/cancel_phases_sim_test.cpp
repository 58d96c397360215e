// A host's cancel in every phase of a flash, on the serial and the HID road: the flash ends with
// 2 within a second of the request, shows no notice after it, hands the port back, and leaves
// the device ready for the next flash (a device left in its download mode would not answer
// the next identification).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"
#include "support/temp_name.h"

namespace {

const std::wstring kSerialPort = L"COM3";
const std::wstring kHidPath = L"/dev/hidraw3";
constexpr uint32_t kActedWithinMs = 1000;
// The library's pause before it lets a serial port go (its default).
constexpr uint32_t kCloseDelayMs = 500;
// Time given to the device between the two flashes: any reboot it began is over by then.
constexpr uint32_t kBetweenFlashesMs = 20000;

// The world, with a host that may cancel while its notice box is up.
class World : public sim::SimPlatform {
  public:
    std::function<void()> whileNoticeShown;
    // Runs after every HID report write the device took.
    std::function<void(const uint8_t* report, uint32_t len)> afterHidWrite;
    // Every output report the device took, in order.
    std::vector<std::vector<uint8_t>> hidReports;
    // The HID device takes no report past this many (SIZE_MAX: every report): each write
    // waits out its time and ends with nothing written.
    size_t hidTakesReports = SIZE_MAX;
    // Writes the flash began once the host had cancelled (serial writes and HID reports).
    bool cancelled = false;
    uint32_t writesAfterCancel = 0;
    bool SerialWriteFor(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                        uint32_t maxWaitMs) override {
        if (cancelled) ++writesAfterCancel;
        return SimPlatform::SerialWriteFor(h, buf, n, written, maxWaitMs);
    }
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override {
        if (cancelled) ++writesAfterCancel;
        if (hidReports.size() >= hidTakesReports) {
            if (written) *written = 0;
            Sleep(timeoutMs);
            return plat::WaitResult::Timeout;
        }
        const plat::WaitResult r = SimPlatform::HidWrite(h, buf, len, timeoutMs, written);
        if (r == plat::WaitResult::Signalled) {
            const auto* bytes = static_cast<const uint8_t*>(buf);
            hidReports.emplace_back(bytes, bytes + len);
            if (afterHidWrite) afterHidWrite(bytes, len);
        }
        return r;
    }
    int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) override {
        if (whileNoticeShown) whileNoticeShown();
        return SimPlatform::MessageBox(text, title, type);
    }
};

// The host's line settings: the flash-time speed and framing (the device speaks nothing else),
// told apart from the flash-time record by the DTR handshake and the XON limits.
FlashSerialSettings HostSettings() {
    FlashSerialSettings s{};
    s.dcb.DCBlength = 28;
    s.dcb.BaudRate = 115200;
    s.dcb.flags = 0x1 | (2u << 4);
    s.dcb.XonLim = 2048;
    s.dcb.XoffLim = 512;
    s.dcb.ByteSize = 8;
    s.dcb.Parity = 0;
    s.dcb.StopBits = 0;
    s.dwInQueue = 4096;
    s.dwOutQueue = 4096;
    return s;
}

struct Phase {
    const char* name;
    // The cancel comes `after` ms past the occurrence-th trace entry of the device that starts
    // with `marker` (nullptr: `after` ms past the start of the flash).
    const char* marker;
    int occurrence;
    uint32_t after;
    std::function<void(sim::ScannerConfig&)> device;
    bool inNotice = false; // the cancel comes while the notice box is up
    size_t imageSize = 6000;
    bool rebootLoop = false; // the cancel comes in the reboot loop, which closes the port its own way
};

void PrintTo(const Phase& p, std::ostream* os) {
    *os << p.name;
}

const Phase kPhases[] = {
    {.name = "SetBeforeTheFlash", .marker = nullptr, .occurrence = 0, .after = 0, .device = nullptr},
    {.name = "WhileOpening", .marker = nullptr, .occurrence = 0, .after = 1, .device = nullptr},
    {.name = "Identification",
     .marker = "rx CMD P_INFO.",
     .occurrence = 1,
     .after = 1,
     .device = [](sim::ScannerConfig& c) { c.replyDelayMs = 300; }},
    {.name = "IdentificationRetries",
     .marker = "rx CMD P_INFO.",
     .occurrence = 2,
     .after = 300,
     .device =
         [](sim::ScannerConfig& c) {
             c.faults.silentCommands = {"P_INFO.", "RPTSCN."};
         }},
    {.name = "CompatibilityQuery",
     .marker = "rx CMD COMPID?.",
     .occurrence = 1,
     .after = 1,
     .device = [](sim::ScannerConfig& c) { c.replyDelayMs = 300; }},
    {.name = "LinkedScannerQuery",
     .marker = "rx CMD :*:COMPID?.",
     .occurrence = 1,
     .after = 1,
     .device = [](sim::ScannerConfig& c) { c.replyDelayMs = 300; }},
    {.name = "WhileTheNoticeIsUp",
     .marker = nullptr,
     .occurrence = 0,
     .after = 0,
     .device = nullptr,
     .inNotice = true},
    {.name = "ReceiverReadyWait",
     .marker = "rx NEWAPP",
     .occurrence = 1,
     .after = 100,
     .device = [](sim::ScannerConfig& c) { c.readyDelayMs = 800; }},
    {.name = "Blocks",
     .marker = "rx BLOCK 3",
     .occurrence = 1,
     .after = 100,
     .device =
         [](sim::ScannerConfig& c) {
             c.faults.lateAckBlocks = {3};
             c.faults.lateAckMs = 800;
         },
     .inNotice = false,
     .imageSize = 20000},
    {.name = "EotAnswerWait",
     .marker = "rx EOT",
     .occurrence = 1,
     .after = 100,
     .device =
         [](sim::ScannerConfig& c) {
             c.faults.lateEotAck = true;
             c.faults.lateAckMs = 800;
         }},
    {.name = "StorageWait",
     .marker = "transfer complete",
     .occurrence = 1,
     .after = 500,
     .device =
         [](sim::ScannerConfig& c) {
             c.flashType = 5;
             c.storeDelayMs = 3000;
         }},
    {.name = "RebootWait",
     .marker = "offline",
     .occurrence = 1,
     .after = 500,
     .device = nullptr,
     .rebootLoop = true},
    {.name = "DeviceBack",
     .marker = "online gen 1",
     .occurrence = 1,
     .after = 1,
     .device = nullptr,
     .rebootLoop = true},
};

struct Road {
    const char* name;
    int32_t interfaceType;
};

void PrintTo(const Road& r, std::ostream* os) {
    *os << r.name;
}

const Road kRoads[] = {{"UsbSerial", FLASH_INTERFACE_USB_SERIAL}, {"Hid", FLASH_INTERFACE_USB_HID}};
const Road kRs232 = {"Rs232", FLASH_INTERFACE_RS232};

// One host and one device on one road.
class Flasher {
  public:
    Flasher(const Road& road, const Phase& phase) : road_(road) {
        config_.rebootDelayMs = 2000;
        config_.storeDelayMs = 300;
        config_.ownLine = sim::LineSettings{115200, 8, 0, 0};
        if (phase.device) phase.device(config_);
        file_ = sim::MakeFirmwareFile(config_.compatId, "CP 1.0", phase.imageSize, 5);
        if (Hid()) {
            hid_ = std::make_unique<sim::HidScanner>(config_);
            world_.AttachHid(kHidPath, *hid_);
        } else {
            serial_ = std::make_unique<sim::SerialScanner>(config_);
            sim::SerialOptions options;
            if (road.interfaceType == FLASH_INTERFACE_RS232) options.kind = sim::SerialKind::Rs232;
            world_.AttachSerial(kSerialPort, *serial_, options);
        }
        plat::SetCurrent(&world_);
        tool_ = CreateFlashTool();
        FlashLogSettings log{FLASH_LOG_DEBUGGER, nullptr, FLASH_LOG_ALL};
        tool_->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
        int32_t type = road.interfaceType;
        tool_->SetSetting(CFS_INTERFACE, &type, sizeof type);
        const std::wstring& name = Hid() ? kHidPath : kSerialPort;
        tool_->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(name.c_str()),
                          static_cast<int32_t>(name.size()));
        FlashSerialSettings host = HostSettings();
        if (!Hid()) tool_->SetSetting(CFS_WIN32_232_SETTINGS, &host, sizeof host);
        path_ = testsupport::UniqueTempPath("cancel_phases_" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)) + ".moc");
        sim::WriteBytesToFile(path_, file_);
    }
    ~Flasher() {
        DestroyFlashTool(tool_);
        plat::SetCurrent(nullptr);
        std::remove(path_.c_str());
    }
    Flasher(const Flasher&) = delete;
    Flasher& operator=(const Flasher&) = delete;

    bool Hid() const { return road_.interfaceType == FLASH_INTERFACE_USB_HID; }
    World& world() { return world_; }
    sim::ScannerModel& Model() { return Hid() ? hid_->Model() : serial_->Model(); }
    const sim::Bytes& File() const { return file_; }
    // Serial: every byte the host wrote to the device, in order.
    const std::vector<uint8_t>& HostBytes() const { return serial_->HostBytes(); }

    int32_t Flash() {
        const std::wstring wide(path_.begin(), path_.end());
        return tool_->FlashScanner(0, wide.c_str());
    }
    void SetCancel(int32_t value) { tool_->SetSetting(CFS_CANCELIO, &value, sizeof value); }

    // Virtual ms since the world began at which the device's trace shows the marker.
    bool MarkerTime(const char* marker, int occurrence, uint32_t* at) {
        Model().Advance(world_.StartTick() + world_.Elapsed());
        int seen = 0;
        for (const auto& e : Model().Trace()) {
            if (e.text.rfind(marker, 0) != 0 || ++seen < occurrence) continue;
            *at = e.at - world_.StartTick();
            return true;
        }
        return false;
    }

    std::string Log() {
        std::string out;
        for (const auto& line : world_.DebugLines())
            out += std::string(line.begin(), line.end());
        return out;
    }

    // The serial port went back to the host's line settings before it was let go; nothing is
    // left open on either road.
    void ExpectHandedBack() {
        const std::wstring& name = Hid() ? kHidPath : kSerialPort;
        EXPECT_EQ(world_.OpenHandles(name), 0);
        EXPECT_EQ(world_.WatchersOpen(), 0);
        if (Hid()) return;
        const FlashDcb host = HostSettings().dcb;
        const auto history = world_.SerialHistory(kSerialPort);
        bool flashSettingsDiffer = false;
        for (const auto& c : history)
            if (c.kind == sim::SerialCall::SetState && c.dcb.flags != host.flags) flashSettingsDiffer = true;
        EXPECT_TRUE(flashSettingsDiffer) << "the host's record is not told apart from the flash-time one";
        const sim::SerialCall* close = nullptr;
        for (const auto& c : history)
            if (c.kind == sim::SerialCall::Close) close = &c;
        ASSERT_NE(close, nullptr);
        if (!close->ok) return; // the port had gone with its device
        EXPECT_EQ(close->dcb.BaudRate, host.BaudRate);
        EXPECT_EQ(close->dcb.flags, host.flags);
        EXPECT_EQ(close->dcb.XonLim, host.XonLim);
        EXPECT_EQ(close->dcb.XoffLim, host.XoffLim);
        EXPECT_EQ(close->dcb.ByteSize, host.ByteSize);
    }

    // Serial: once the host has cancelled, the port is let go as soon as its line is back,
    // without the close delay.
    void ExpectLetGoAtOnce() {
        if (Hid()) return;
        const auto history = world_.SerialHistory(kSerialPort);
        const sim::SerialCall* restored = nullptr;
        const sim::SerialCall* close = nullptr;
        for (const auto& c : history) {
            if (c.kind == sim::SerialCall::SetState && c.dcb.flags == HostSettings().dcb.flags) restored = &c;
            if (c.kind == sim::SerialCall::Close) close = &c;
        }
        ASSERT_NE(restored, nullptr);
        ASSERT_NE(close, nullptr);
        EXPECT_LT(close->at - restored->at, kCloseDelayMs) << "the close delay was kept after the cancel";
    }

  private:
    Road road_;
    sim::ScannerConfig config_;
    sim::Bytes file_;
    World world_;
    std::unique_ptr<sim::SerialScanner> serial_;
    std::unique_ptr<sim::HidScanner> hid_;
    CFlashTool* tool_ = nullptr;
    std::string path_;
};

class CancelInEveryPhase : public ::testing::TestWithParam<std::tuple<Road, Phase>> {};

TEST_P(CancelInEveryPhase, EndsWithinASecondAndLeavesTheDeviceReady) {
    const Road& road = std::get<0>(GetParam());
    const Phase& phase = std::get<1>(GetParam());

    // Where the phase lies: the same flash, not cancelled, in a world of its own.
    uint32_t cancelAt = phase.after;
    if (phase.marker) {
        Flasher dry(road, phase);
        ASSERT_EQ(dry.Flash(), CUR_SUCCESS) << dry.Log();
        uint32_t at = 0;
        ASSERT_TRUE(dry.MarkerTime(phase.marker, phase.occurrence, &at)) << dry.Model().TraceText();
        cancelAt = at + phase.after;
    }

    Flasher f(road, phase);
    World& world = f.world();
    uint32_t cancelledAt = UINT32_MAX;
    size_t noticesBeforeCancel = 0;
    auto cancel = [&] {
        // A box that is up when the cancel comes counts as shown before it.
        noticesBeforeCancel = world.Notices().size() + (phase.inNotice ? 1 : 0);
        cancelledAt = world.Elapsed();
        f.SetCancel(1);
    };
    const bool beforeTheFlash = !phase.marker && !phase.inNotice && phase.after == 0;
    if (phase.inNotice)
        world.whileNoticeShown = cancel;
    else if (beforeTheFlash)
        cancel();
    else
        world.At(cancelAt, cancel);

    EXPECT_EQ(f.Flash(), CUR_CANCELLED) << f.Log();
    const uint32_t returnedAt = world.Elapsed();
    ASSERT_NE(cancelledAt, UINT32_MAX) << "the flash ended before the cancel came";
    EXPECT_LE(returnedAt - cancelledAt, kActedWithinMs) << "cancelled at " << cancelledAt << " ms";
    EXPECT_EQ(world.Notices().size(), noticesBeforeCancel) << "a notice was shown after the cancel";
    if (!phase.rebootLoop) f.ExpectLetGoAtOnce();
    if (phase.inNotice || beforeTheFlash) {
        EXPECT_EQ(f.Model().Sessions(), 0u) << "the transfer began after the cancel";
    }
    f.ExpectHandedBack();
    // The link did not fail: a cancel is no reason to report one.
    const std::string log = f.Log();
    for (const char* line : {"send handshaking to device failure", "ping device failure", "Error in writing"})
        EXPECT_EQ(log.find(line), std::string::npos) << line;

    // The next flash of the same device, once the host has withdrawn its request.
    world.whileNoticeShown = nullptr;
    f.SetCancel(0);
    world.AdvanceClock(kBetweenFlashesMs);
    const size_t stored = f.Model().Images().size();
    EXPECT_EQ(f.Flash(), CUR_SUCCESS) << f.Log() << f.Model().TraceText();
    ASSERT_EQ(f.Model().Images().size(), stored + 1);
    EXPECT_EQ(f.Model().Images().back().bytes, f.File());
    f.ExpectHandedBack();
}

// A cancel between two reports of a block: the rest of the block goes out first, so that the
// ESC after it ends the transfer instead of being taken for bytes of the block.
TEST(CancelInsideABlock, TheBlockGoesOutWholeBeforeTheEsc) {
    Phase phase{.name = "InsideABlock",
                .marker = nullptr,
                .occurrence = 0,
                .after = 0,
                .device = nullptr,
                .inNotice = false,
                .imageSize = 20000};
    Flasher f(kRoads[1], phase);
    World& world = f.world();
    uint32_t blockStarts = 0, reportsOfBlock = 0, cancelledAt = UINT32_MAX;
    world.afterHidWrite = [&](const uint8_t* r, uint32_t len) {
        if (cancelledAt != UINT32_MAX || len < 5 || r[0] != 0xFD || r[1] != 62) return;
        const uint8_t next = static_cast<uint8_t>(blockStarts + 1);
        if (r[2] == 0x02 && r[3] == next && r[4] == static_cast<uint8_t>(~next)) {
            ++blockStarts;
            reportsOfBlock = 0;
        }
        if (blockStarts == 3 && ++reportsOfBlock == 5) {
            cancelledAt = world.Elapsed();
            f.SetCancel(1);
        }
    };
    EXPECT_EQ(f.Flash(), CUR_CANCELLED) << f.Log();
    ASSERT_NE(cancelledAt, UINT32_MAX);
    EXPECT_LE(world.Elapsed() - cancelledAt, kActedWithinMs);
    const auto& blocks = f.Model().Blocks();
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_TRUE(blocks[2].crcOk) << "the cut block did not reach the device whole";
    EXPECT_FALSE(f.Model().InTransfer()) << f.Model().TraceText();
    f.ExpectHandedBack();

    world.afterHidWrite = nullptr;
    f.SetCancel(0);
    world.AdvanceClock(kBetweenFlashesMs);
    EXPECT_EQ(f.Flash(), CUR_SUCCESS) << f.Log();
    ASSERT_EQ(f.Model().Images().size(), 1u);
    EXPECT_EQ(f.Model().Images().back().bytes, f.File());
}

// A device that stops taking the host's bytes in the middle of a write: the serial line holds
// the write, HID report writes time out. A cancel then still ends the flash with 2 within a
// second of the request and hands the port back, on every road.
struct HeldLine {
    const char* name;
    // The write the device stops in: bytes it carries (the occurrence-th write to carry them).
    std::vector<uint8_t> write;
    int occurrence;
    uint32_t serialTakes; // bytes of that write the serial device still takes
    uint32_t hidTakes;    // reports of that write the HID device still takes
    // The cancel comes `after` ms past the occurrence-th trace entry starting with `marker` in
    // the same flash with no fault (the moment the write goes out).
    const char* marker;
    uint32_t after;
    std::function<void(sim::ScannerConfig&)> device;
    // Writes begun once the host has cancelled: none where the write the cancel cut showed the
    // line held; otherwise the first ESC, which finds it held.
    uint32_t writesAfterCancel = 0;
};

void PrintTo(const HeldLine& h, std::ostream* os) {
    *os << h.name;
}

const HeldLine kHeldLines[] = {
    {.name = "InTheIdentification",
     .write = {'P', '_', 'I', 'N', 'F', 'O'},
     .occurrence = 1,
     .serialTakes = 2,
     .hidTakes = 0,
     .marker = "rx CMD P_INFO.",
     .after = 10,
     .device = nullptr},
    {.name = "InTheStartCommand",
     .write = {0x16, 'N', ',', 'N', 'E', 'W', 'A', 'P', 'P'},
     .occurrence = 1,
     .serialTakes = 4,
     .hidTakes = 0,
     .marker = "rx NEWAPP",
     .after = 10,
     .device = nullptr},
    // Just after a write slice has begun, and one slice later.
    {.name = "InsideABlock",
     .write = {0x02, 0x03, 0xFC},
     .occurrence = 1,
     .serialTakes = 300,
     .hidTakes = 5,
     .marker = "rx BLOCK 3",
     .after = 10,
     .device = nullptr},
    {.name = "InsideABlockASliceLater",
     .write = {0x02, 0x03, 0xFC},
     .occurrence = 1,
     .serialTakes = 300,
     .hidTakes = 5,
     .marker = "rx BLOCK 3",
     .after = 210,
     .device = nullptr},
    // The block went out whole; the cancel comes while its answer is awaited.
    {.name = "AfterABlock",
     .write = {0x02, 0x03, 0xFC},
     .occurrence = 1,
     .serialTakes = 1029,
     .hidTakes = 17,
     .marker = "rx BLOCK 3",
     .after = 10,
     .device =
         [](sim::ScannerConfig& c) {
             c.faults.lateAckBlocks = {3};
             c.faults.lateAckMs = 800;
         },
     .writesAfterCancel = 1},
};

// Where, in the writes of a flash with no fault, the device of `held` stops taking bytes:
// serial, the count of host bytes it takes; HID, the count of reports.
size_t HeldAfter(Flasher& dry, const HeldLine& held) {
    const auto& want = held.write;
    int seen = 0;
    if (dry.Hid()) {
        const auto& reports = dry.world().hidReports;
        for (size_t i = 0; i < reports.size(); ++i) {
            const auto& r = reports[i];
            if (r.size() < 2 || std::search(r.begin() + 2, r.end(), want.begin(), want.end()) == r.end())
                continue;
            if (++seen == held.occurrence) return i + held.hidTakes;
        }
        return SIZE_MAX;
    }
    const auto& bytes = dry.HostBytes();
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), want.begin(), want.end())) != bytes.end(); ++at) {
        if (++seen == held.occurrence) return static_cast<size_t>(at - bytes.begin()) + held.serialTakes;
    }
    return SIZE_MAX;
}

class CancelOnAHeldLine : public ::testing::TestWithParam<std::tuple<Road, HeldLine>> {};

TEST_P(CancelOnAHeldLine, EndsWithinASecond) {
    const Road& road = std::get<0>(GetParam());
    const HeldLine& held = std::get<1>(GetParam());
    Phase phase{.name = held.name,
                .marker = held.marker,
                .occurrence = 1,
                .after = held.after,
                .device = held.device,
                .inNotice = false,
                .imageSize = 20000};

    size_t takes = SIZE_MAX;
    uint32_t cancelAt = 0;
    {
        Flasher dry(road, phase);
        ASSERT_EQ(dry.Flash(), CUR_SUCCESS) << dry.Log();
        uint32_t at = 0;
        ASSERT_TRUE(dry.MarkerTime(held.marker, 1, &at)) << dry.Model().TraceText();
        cancelAt = at + held.after;
        takes = HeldAfter(dry, held);
        ASSERT_NE(takes, SIZE_MAX) << "the write is not among the host's";
    }

    phase.device = [&held, takes,
                    hid = road.interfaceType == FLASH_INTERFACE_USB_HID](sim::ScannerConfig& c) {
        if (held.device) held.device(c);
        if (!hid) c.faults.stopReadingAfter = takes;
    };
    Flasher f(road, phase);
    World& world = f.world();
    if (f.Hid()) world.hidTakesReports = takes;
    uint32_t cancelledAt = UINT32_MAX;
    world.At(cancelAt, [&] {
        cancelledAt = world.Elapsed();
        world.cancelled = true;
        f.SetCancel(1);
    });
    EXPECT_EQ(f.Flash(), CUR_CANCELLED) << f.Log();
    ASSERT_NE(cancelledAt, UINT32_MAX) << "the flash ended before the cancel came";
    EXPECT_LE(world.Elapsed() - cancelledAt, kActedWithinMs) << "cancelled at " << cancelledAt << " ms\n"
                                                             << f.Log();
    EXPECT_EQ(world.writesAfterCancel, held.writesAfterCancel) << "writes begun on a line that holds them";
    f.ExpectLetGoAtOnce();
    // The device did reach its stop.
    if (f.Hid()) {
        EXPECT_EQ(world.hidReports.size(), takes);
    } else {
        EXPECT_EQ(f.HostBytes().size(), takes);
    }
    f.ExpectHandedBack();
}

INSTANTIATE_TEST_SUITE_P(HeldLines, CancelOnAHeldLine,
                         ::testing::Combine(::testing::Values(kRoads[0], kRs232, kRoads[1]),
                                            ::testing::ValuesIn(kHeldLines)),
                         [](const ::testing::TestParamInfo<std::tuple<Road, HeldLine>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Phases, CancelInEveryPhase,
                         ::testing::Combine(::testing::ValuesIn(kRoads), ::testing::ValuesIn(kPhases)),
                         [](const ::testing::TestParamInfo<std::tuple<Road, Phase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
