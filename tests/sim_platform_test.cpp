// The simulated platform: its virtual clock, ports and devices that come and go, and the
// removal watcher kept in step with the flash thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "models/scanner_model.h"
#include "platform/sim_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The prefix is three bytes (0x16, 'M', CR), so "COMPID?." becomes 11 bytes and "RESET_." becomes
// 10. The tests below that pass a literal 11 as the length rely on this.
Bytes Cmd(const std::string& text) {
    std::string s = "\x16M\r" + text;
    return Bytes(s.begin(), s.end());
}

// Compares raw bytes, so a field that was not carried over unchanged makes the two differ, even
// one that no test looks at by name.
bool SameDcb(const FlashDcb& a, const FlashDcb& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Waits up to waitMs for the first bytes, then reads on until the line is quiet for kQuietMs
// (the rest of a reply is still on the wire).
constexpr uint32_t kQuietMs = 5;
// Only the first read is checked. A later read that fails just ends the loop, so bytes left by a
// device that has gone can be collected without failing the test. After data, the closing quiet
// read also costs virtual time, so tests that measure a reply's delay call SerialRead directly.
std::string ReadAll(sim::SimPlatform& p, plat::Handle h, uint32_t waitMs) {
    char buf[300];
    uint32_t got = 0;
    EXPECT_TRUE(p.SerialRead(h, buf, sizeof buf, &got, waitMs));
    std::string s(buf, got);
    while (got > 0 && p.SerialRead(h, buf, sizeof buf, &got, kQuietMs))
        s.append(buf, got);
    return s;
}

// The flash-time line a device talks at until its reboot.
void SetFlashLine(sim::SimPlatform& p, plat::Handle h) {
    FlashDcb d{28, 115200, 0x1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    // ASSERT_TRUE returns from this helper only; the calling test goes on even when the settings
    // were refused.
    ASSERT_TRUE(p.SerialSetState(h, d));
}

// The start tick is 0x100 below the 32-bit wrap, so the sleep of 0x200 carries the counter past
// zero: 0xFFFFFF00 + 0x200 = 0x100. Elapsed() must still give 0x200, because it counts from the
// start and not from zero.
TEST(SimPlatform, ClockStartsBelowTheWrapAndSleepMovesItAtOnce) {
    sim::SimPlatform p(0xFFFFFF00u);
    EXPECT_EQ(p.TickCount(), 0xFFFFFF00u);
    plat::LocalTime t = p.Now();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.weekday, 2);
    EXPECT_EQ(t.hour, 6);
    p.Sleep(0x200);
    EXPECT_EQ(p.TickCount(), 0x100u);
    EXPECT_EQ(p.Elapsed(), 0x200u);
    EXPECT_EQ(p.Now().millisecond, 0x200 % 1000);
    // to the next midnight: 17 h 52 min 52 s minus what has passed
    p.AdvanceClock(((17 * 60 + 52) * 60 + 52) * 1000 - 0x200);
    // The day began at 06:07:08, so midnight is 64,372,000 ms from the start; the 512 ms already
    // slept are taken off the step.
    t = p.Now();
    EXPECT_EQ(t.day, 6);
    EXPECT_EQ(t.weekday, 3);
    // One sum checks four fields: with none of them negative, it is zero only when each is zero.
    EXPECT_EQ(t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.millisecond, 0);
}

// A timed action runs once, when the clock reaches it, even inside one long sleep; it may call
// the platform itself.
TEST(SimPlatform, ActionsRunOnceWhenTheClockReachesThem) {
    sim::SimPlatform p;
    std::vector<uint32_t> seen;
    // The later action is registered first, so the expected order 700, 1500 shows that time
    // decides and not registration.
    p.At(1500, [&] { seen.push_back(p.Elapsed()); });
    p.At(700, [&] { seen.push_back(p.Elapsed()); });
    p.Sleep(600);
    EXPECT_TRUE(seen.empty());
    // This sleep runs from 600 to 5600 ms and passes both actions. Each must see Elapsed() at its
    // own due time, not at the end of the sleep.
    p.Sleep(5000);
    EXPECT_EQ(seen, (std::vector<uint32_t>{700, 1500}));
    p.Sleep(5000);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SimPlatform, SerialReadWaitsOnlyUntilTheDeviceAnswers) {
    sim::ScannerConfig cfg;
    cfg.compatId = 42;
    cfg.replyDelayMs = 30;
    sim::SerialScanner dev(cfg);
    sim::SimPlatform p;
    p.AttachSerial(L"COM3", dev);
    plat::Handle h = p.SerialOpen(L"COM3");
    ASSERT_NE(h, plat::kInvalidHandle);
    Bytes cmd = Cmd("COMPID?.");
    uint32_t written = 0;
    // The write succeeds although the device cannot make sense of the bytes: a wrong line speed
    // shows up only as a missing reply.
    ASSERT_TRUE(p.SerialWrite(h, cmd.data(), uint32_t(cmd.size()), &written));
    EXPECT_EQ(written, cmd.size());
    EXPECT_EQ(ReadAll(p, h, 500), "") << "at the port's initial 9600 baud the device is not understood";
    SetFlashLine(p, h);
    ASSERT_TRUE(p.SerialWrite(h, cmd.data(), uint32_t(cmd.size()), &written));
    uint32_t t0 = p.Elapsed();
    char first[300];
    uint32_t got = 0;
    // Read directly, since the quiet read in ReadAll would add to the 30 ms measured here. At ten
    // bits a byte the 11 command bytes take 110/115200 s, about 0.95 ms, so the reply delay is all
    // that shows.
    ASSERT_TRUE(p.SerialRead(h, first, sizeof first, &got, 500));
    EXPECT_EQ(std::string(first, got), "COMPID42\x06.") << "11 bytes at 115200 take under 1 ms";
    EXPECT_EQ(p.Elapsed() - t0, 30u) << "the read ends when the reply is there";
    EXPECT_EQ(ReadAll(p, h, 500), "");
    EXPECT_EQ(p.Elapsed() - t0, 530u) << "a silent read costs its whole wait";
    EXPECT_EQ(ReadAll(p, h, 0), "");
    // A read with no wait that finds nothing still moves the clock by a small step, so a loop that
    // polls this way reaches its deadline instead of spinning at a frozen time.
    EXPECT_EQ(p.Elapsed() - t0, 530u + p.emptyPollStepMs);
    // Only one command is listed: the one written at the initial baud rate never reached the model
    // as a command.
    EXPECT_EQ(dev.Model().Commands(), std::vector<std::string>{"COMPID?."});

    // The first handle must still be open here, as that is what makes this open fail with access
    // denied and not succeed.
    EXPECT_EQ(p.SerialOpen(L"COM3"), plat::kInvalidHandle) << "no sharing";
    EXPECT_EQ(p.LastError(), sim::kErrAccessDenied);
    EXPECT_EQ(p.SerialOpen(L"COM9"), plat::kInvalidHandle);
    EXPECT_EQ(p.LastError(), sim::kErrFileNotFound);
    p.SerialClose(h);
    EXPECT_EQ(p.OpenHandles(L"COM3"), 0);
}

// A corded scanner told to reset leaves for rebootDelayMs and comes back under a new name.
TEST(SimPlatform, UsbSerialPortVanishesWhileItsDeviceRebootsAndReturnsRenamed) {
    sim::ScannerConfig cfg;
    cfg.rebootDelayMs = 7000;
    cfg.faults.newNameAfterReboot = true;
    sim::SerialScanner dev(cfg);
    sim::SimPlatform p;
    p.AttachSerial(L"COM3", dev);
    plat::Handle h = p.SerialOpen(L"COM3");
    SetFlashLine(p, h);
    // The mask has to be set before the wait, as it selects the change that SerialWaitCommEvent
    // reports.
    ASSERT_TRUE(p.SerialSetCommMask(h, plat::kEvDsr));
    Bytes cmd = Cmd("RESET_.");
    uint32_t written = 0;
    for (uint8_t b : cmd) { // a reset is taken only when paced
        ASSERT_TRUE(p.SerialWrite(h, &b, 1, &written));
        p.Sleep(10);
    }
    // The loop also sleeps 10 ms after the last byte, so going back 10 gives the moment that byte
    // was written, from which the device counts its reportGapMs.
    uint32_t t0 = p.Elapsed() - 10;
    uint32_t events = 0;
    ASSERT_TRUE(p.SerialWaitCommEvent(h, &events, 60000));
    EXPECT_EQ(events, plat::kEvDsr);
    EXPECT_EQ(p.Elapsed() - t0, cfg.reportGapMs) << "the wait ends when the device drops";
    EXPECT_EQ(ReadAll(p, h, 0), "RESET_\x06.") << "what was sent before leaving is still read";
    char c;
    uint32_t got;
    EXPECT_FALSE(p.SerialRead(h, &c, 1, &got, 0));
    EXPECT_EQ(p.LastError(), sim::kErrBadCommand);
    // The old handle is still open, yet the error is "file not found" and not "access denied": the
    // name itself has gone with the device.
    EXPECT_EQ(p.SerialOpen(L"COM3"), plat::kInvalidHandle);
    EXPECT_EQ(p.LastError(), sim::kErrFileNotFound);
    EXPECT_EQ(p.CurrentPortName(L"COM3"), L"");
    EXPECT_FALSE(p.SerialWaitCommEvent(h, &events, 1000)) << "no further change to report";
    p.SerialClose(h);

    // The device left before this point, so sleeping the whole delay surely takes the clock past
    // its return.
    p.Sleep(cfg.rebootDelayMs);
    EXPECT_EQ(p.CurrentPortName(L"COM3"), L"COM4");
    EXPECT_EQ(p.SerialOpen(L"COM3"), plat::kInvalidHandle);
    h = p.SerialOpen(L"COM4");
    ASSERT_NE(h, plat::kInvalidHandle);
    // No flash line is set on the new handle: after its reboot the device is back at its own
    // settings, which match a freshly opened port.
    ASSERT_TRUE(p.SerialWrite(h, Cmd("COMPID?.").data(), 11, &written));
    EXPECT_EQ(ReadAll(p, h, 500), "COMPID1\x06.");
    p.SerialClose(h);

    std::vector<sim::SerialCall::Kind> kinds;
    for (const auto& call : p.SerialHistory(L"COM3"))
        kinds.push_back(call.kind);
    using K = sim::SerialCall;
    // The history is kept under the name the device was attached with, so the open and close made
    // as COM4 appear here too. The two failed opens of COM3 are not in the list, nor are reads and
    // writes.
    EXPECT_THAT(kinds, ::testing::ElementsAre(K::Open, K::SetState, K::SetCommMask, K::WaitCommEvent,
                                              K::WaitCommEvent, K::Close, K::Open, K::Close));
}

TEST(SimPlatform, Rs232PortStaysWhileItsDeviceFallsSilent) {
    sim::ScannerConfig cfg;
    sim::SerialScanner dev(cfg);
    sim::SimPlatform p;
    sim::SerialOptions o;
    o.kind = sim::SerialKind::Rs232;
    p.AttachSerial(L"COM1", dev, o);
    plat::Handle h = p.SerialOpen(L"COM1");
    // The reboot is started on the model itself, so it must be given the platform's current tick
    // to share its time base.
    dev.Model().Reboot(p.TickCount());
    uint32_t written = 0;
    EXPECT_TRUE(p.SerialWrite(h, Cmd("COMPID?.").data(), 11, &written)) << "the PC's port still takes bytes";
    // The read itself must succeed with no bytes, unlike on a USB port, where it fails once the
    // device has left.
    EXPECT_EQ(ReadAll(p, h, 500), "");
    p.Sleep(cfg.rebootDelayMs);
    EXPECT_TRUE(p.SerialWrite(h, Cmd("COMPID?.").data(), 11, &written));
    EXPECT_EQ(ReadAll(p, h, 500), "COMPID1\x06.") << "back at its own 9600 8N1, the port's";
    p.SerialClose(h);
}

TEST(SimPlatform, SerialHistoryShowsTheLineSettingsInForceAtClose) {
    sim::ScannerConfig cfg;
    sim::SerialScanner dev(cfg);
    sim::SimPlatform p;
    sim::SerialOptions o;
    o.failSetupComm = true;
    p.AttachSerial(L"COM3", dev, o);
    FlashDcb flash{28, 115200, 0x1011, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    FlashDcb host{28, 9600, 0x1, 0, 0, 0, 7, 2, 2, 0, 0, 0, 0, 0, 0};
    plat::Handle h = p.SerialOpen(L"COM3");
    EXPECT_FALSE(p.SerialSetupComm(h, 25600, 8192));
    EXPECT_EQ(p.LastError(), o.errorCode);
    ASSERT_TRUE(p.SerialSetState(h, flash));
    FlashDcb now{};
    ASSERT_TRUE(p.SerialGetState(h, &now));
    EXPECT_TRUE(SameDcb(now, flash));
    ASSERT_TRUE(p.SerialSetState(h, host));
    ASSERT_TRUE(p.SerialPurge(h, plat::kPurgeAll));
    p.SerialClose(h);
    auto hist = p.SerialHistory(L"COM3");
    ASSERT_EQ(hist.back().kind, sim::SerialCall::Close);
    // The close entry carries the settings of the last SetState, so the flash settings made
    // earlier must not show here.
    EXPECT_TRUE(SameDcb(hist.back().dcb, host));
    // Entry 0 is the open, so entry 1 is the refused SerialSetupComm: failed calls on an open port
    // are recorded with their arguments.
    EXPECT_FALSE(hist[1].ok);
    EXPECT_EQ(hist[1].a, 25600u);
}

TEST(SimPlatform, HidOpensReadsAndWritesReports) {
    sim::ScannerConfig cfg;
    cfg.compatId = 9;
    sim::HidScanner dev(cfg);
    sim::SimPlatform p;
    p.AttachHid(L"/dev/hidraw3", dev);
    // A handle opened with false can coexist with one opened with true; a second open with true is
    // what gets the sharing violation.
    plat::Handle probe = p.HidOpen(L"/dev/hidraw3", false);
    plat::Handle h = p.HidOpen(L"/dev/hidraw3", true);
    ASSERT_NE(probe, plat::kInvalidHandle);
    ASSERT_NE(h, plat::kInvalidHandle);
    EXPECT_EQ(p.HidOpen(L"/dev/hidraw3", true), plat::kInvalidHandle);
    EXPECT_EQ(p.LastError(), sim::kErrSharingViolation);
    plat::HidCaps caps;
    ASSERT_TRUE(p.HidGetCaps(probe, &caps));
    EXPECT_EQ(caps.Usage, 2);
    EXPECT_EQ(caps.InputReportByteLength, 64);
    uint16_t vid = 0, pid = 0;
    EXPECT_TRUE(p.HidGetAttributes(probe, &vid, &pid));
    p.HidClose(probe);

    uint8_t in[64];
    uint32_t t0 = p.Elapsed();
    EXPECT_EQ(p.HidRead(h, in, 64, 500), plat::WaitResult::Timeout);
    EXPECT_EQ(p.Elapsed() - t0, 500u);

    // The second byte is the command's length plus 2: 11 + 2 = 13 here, and 10 + 2 = 12 for the
    // reset in the removal test.
    uint8_t out[64] = {0xFD, 13};
    Bytes cmd = Cmd("COMPID?.");
    std::memcpy(out + 2, cmd.data(), cmd.size());
    uint32_t written = 0;
    EXPECT_EQ(p.HidWrite(h, out, 63, 5000, &written), plat::WaitResult::Failed) << "reports go out whole";
    EXPECT_EQ(p.LastError(), sim::kErrInvalidParameter);
    ASSERT_EQ(p.HidWrite(h, out, 64, 5000, &written), plat::WaitResult::Signalled);
    EXPECT_EQ(written, 64u);
    ASSERT_EQ(p.HidRead(h, in, 64, 500), plat::WaitResult::Signalled);
    // In an input report the text starts at byte 5 and byte 1 holds its length, 9 for this reply.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in + 5), in[1]), "COMPID9\x06.");
    // The refused 63-byte write left no entry, and the three-byte prefix is not part of the
    // recorded text.
    EXPECT_EQ(dev.CommandReports(), std::vector<std::string>{"COMPID?."});

    uint8_t feature[64] = {0xFE, 0x00};
    EXPECT_TRUE(p.HidSetFeature(h, feature, 64));
    ASSERT_EQ(dev.FeatureReports().size(), 1u);
    EXPECT_EQ(dev.FeatureReports()[0].raw, Bytes(feature, feature + 64));
    p.HidClose(h);
    EXPECT_EQ(p.OpenHandles(L"/dev/hidraw3"), 0);
}

// A minimal monitor: pumps removals, probes its handle, closes it when the probe fails.
struct Monitor {
    sim::SimPlatform* p;
    // The test thread reads these members while the monitor thread runs, hence the atomics.
    std::atomic<plat::Handle> handle{plat::kInvalidHandle};
    std::atomic<int> probes{0};
    std::atomic<bool> closedLink{false};
    std::atomic<bool> stop{false};
    // Not atomic, so read it only after JoinThread. It starts at a value other than Ok, so a Close
    // that never ran cannot pass for a good one.
    plat::MonitorStage closeResult = plat::MonitorStage::UnregisterClass;

    static void Run(void* arg) {
        auto* m = static_cast<Monitor*>(arg);
        plat::MonitorStage failed;
        auto w = m->p->WatchHidRemovals(L"/dev/hidraw3", &failed);
        if (!w) return;
        while (!m->stop) {
            // A pump that handled nothing only leads back to the stop check; the probe runs solely
            // after a removal notice.
            if (w->Pump(5) == 0) continue;
            ++m->probes;
            if (!m->p->HidGetAttributes(m->handle, nullptr, nullptr)) break;
        }
        bool destroyed = false;
        m->closeResult = w->Close(&destroyed);
        w.reset();
        if (!m->stop) {
            // The exchange takes the handle out of the shared member before closing it, so no one
            // can pick up a handle that is being closed. closedLink is set last and so means that
            // the close has returned.
            m->p->HidClose(m->handle.exchange(plat::kInvalidHandle));
            m->closedLink = true;
        }
    }
};

TEST(SimPlatform, HidRemovalIsHandledByTheMonitorBeforeTheFlashThreadGoesOn) {
    sim::ScannerConfig cfg;
    cfg.rebootDelayMs = 3000;
    cfg.faults.newNameAfterReboot = true;
    sim::HidScanner dev(cfg);
    sim::SimPlatform p;
    p.AttachHid(L"/dev/hidraw3", dev);
    Monitor m;
    m.p = &p;
    m.handle = p.HidOpen(L"/dev/hidraw3", true);
    plat::Handle thread = p.StartThread(&Monitor::Run, &m);
    ASSERT_NE(thread, plat::kInvalidHandle);
    // Waits in real time until the watcher exists; a removal posted earlier would find nobody to
    // handle it.
    while (p.WatchersOpen() == 0)
        std::this_thread::yield();

    p.PostHidRemoval(); // another device: the probe succeeds, the link stays
    // Checked with no waiting, which holds only because PostHidRemoval returns after the monitor
    // has handled the notice.
    EXPECT_EQ(m.probes, 1);
    EXPECT_FALSE(m.closedLink);

    uint8_t out[64] = {0xFD, 12};
    Bytes cmd = Cmd("RESET_.");
    std::memcpy(out + 2, cmd.data(), cmd.size());
    uint32_t written;
    ASSERT_EQ(p.HidWrite(m.handle, out, 64, 5000, &written), plat::WaitResult::Signalled);
    uint8_t in[64];
    // The monitor will replace m.handle with the invalid value, so the reads go through a copy of
    // the original handle.
    plat::Handle h = m.handle;
    ASSERT_EQ(p.HidRead(h, in, 64, 500), plat::WaitResult::Signalled); // the reply to RESET_
    EXPECT_EQ(p.HidRead(h, in, 64, 10000), plat::WaitResult::Failed);
    EXPECT_TRUE(m.closedLink) << "the monitor closed the link before the read returned";
    EXPECT_EQ(p.LastError(), sim::kErrInvalidHandle);
    // Nothing else has moved the clock in this test, so the total is just the gap before the
    // device drops; the 10000 ms wait was cut short.
    EXPECT_EQ(p.Elapsed(), cfg.reportGapMs);
    p.JoinThread(thread);
    EXPECT_EQ(m.closeResult, plat::MonitorStage::Ok);
    EXPECT_FALSE(p.ClassRegistered(L"/dev/hidraw3")) << "an orderly exit unregisters the class";
    EXPECT_EQ(p.ClassRegistrations(), 1);

    EXPECT_EQ(p.CurrentPortName(L"/dev/hidraw3"), L"");
    p.Sleep(cfg.rebootDelayMs);
    EXPECT_EQ(p.CurrentPortName(L"/dev/hidraw3"), L"/dev/hidraw4");
    EXPECT_EQ(p.HidOpen(L"/dev/hidraw3", false), plat::kInvalidHandle);
    h = p.HidOpen(L"/dev/hidraw4", true);
    EXPECT_NE(h, plat::kInvalidHandle);
    p.HidClose(h);
}

TEST(SimPlatform, WatcherSetupFaultsReportTheirStage) {
    sim::SimPlatform p;
    for (auto stage : {plat::MonitorStage::RegisterClass, plat::MonitorStage::CreateWindow,
                       plat::MonitorStage::RegisterNotification}) {
        p.watcherFaults.failOpen = stage;
        // Starts at Ok so that a setup which fails without reporting its stage is caught below.
        plat::MonitorStage failed = plat::MonitorStage::Ok;
        EXPECT_EQ(p.WatchHidRemovals(L"cls", &failed), nullptr);
        EXPECT_EQ(failed, stage);
        EXPECT_EQ(p.LastError(), p.watcherFaults.errorCode);
    }
    EXPECT_TRUE(p.ClassRegistered(L"cls")) << "a class registered before a later stage failed stays";
    p.watcherFaults.failOpen = plat::MonitorStage::Ok;
    plat::MonitorStage failed;
    auto w = p.WatchHidRemovals(L"cls", &failed);
    ASSERT_NE(w, nullptr);
    // The first pass failed before registering. The second registered the class, and the third
    // pass and this call found it there, so the count stays at 1.
    EXPECT_EQ(p.ClassRegistrations(), 1) << "found registered, not registered again";
}

TEST(SimPlatform, SecondaryThreadsNeverMoveTheClock) {
    sim::SimPlatform p;
    struct Arg {
        sim::SimPlatform* p;
        uint32_t before, after;
    } a{&p, 0, 0};
    plat::Handle t = p.StartThread(
        [](void* v) {
            auto* a = static_cast<Arg*>(v);
            a->before = a->p->TickCount();
            // If these sleeps counted, the clock would be 15000 ms further on.
            for (int i = 0; i < 3; ++i)
                a->p->Sleep(5000);
            a->after = a->p->TickCount();
        },
        &a);
    // The join must come first: the thread writes to the local struct, whose members are not
    // atomic.
    p.JoinThread(t);
    EXPECT_EQ(a.before, a.after);
    EXPECT_EQ(p.Elapsed(), 0u);
}

TEST(SimPlatform, NoticeBoxAnswersInOrderThenByDefault) {
    sim::SimPlatform p;
    // Only one answer is queued, so the first box takes the cancel and the second falls back to
    // OK.
    p.QueueNoticeAnswer(plat::kIdCancel);
    EXPECT_EQ(p.MessageBox(L"first", L"Warning", 49), plat::kIdCancel);
    EXPECT_EQ(p.MessageBox(L"second", L"Warning", 49), plat::kIdOk);
    auto n = p.Notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].text, L"first");
    EXPECT_EQ(n[1].title, L"Warning");
    EXPECT_EQ(n[1].type, 49u);
}

} // namespace
