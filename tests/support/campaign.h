// The fault campaign: whole FlashScanner runs on the simulated platform, each drawn from one
// seed: the link (RS-232, USB serial, HID), the device (corded scanner or cordless base with 0
// to 2 linked scanners, flash type 3 or 5, small or large blocks), the firmware file (single or
// multi-image, whose compatible ids fit the device, its linked scanner, both or neither), the
// host (assist callback, notice answers, a cancel request at a random moment, its serial line
// settings) and the faults: the device models' knobs (NAKs, silence, ESC, QORB packets,
// refusals, storage failures, reboots that never end, P_INFO line ends...), a line-fault layer
// between the platform and the model (bytes dropped, duplicated or corrupted on the serial
// line, input reports cut short, dropped, duplicated or corrupted, output reports lost), the
// device leaving at a random moment, coming back or not, reset while it stores or its port gone
// for good while the host waits on it, and other HID scanners beside it (a twin elsewhere,
// another identity on its path).
//
// The faults are the entries of detail::FaultDraws, each drawn with its own dice (a new entry
// leaves the rest of every seed's draw as it was). How a run may end is judged after it, from
// what its world shows (detail::GatherFacts, detail::Allowed): what the device model holds and
// did, what it was asked and answered, and what the host saw and did; detail::TimeBoundMs says
// what its faults may cost. One draw is left out because the protocol gives the
// host nothing to see it by: a device that may be flashed as flash type 3 reset while it
// stores and back without the image (no storage report; P_INFO and the COMPID? answer after
// its return are those of a device that stored the image). Such a reset stays in the draw
// where the device stays away (result 1) and, for flash type 5, where it comes back. Likewise
// an RS-232 host at the flash-time line is not drawn with a device that may be taken for flash
// type 3 and whose storage is silent: it neither stores nor leaves, and answers as one back
// from a reboot quicker than the first probe, which must succeed.
//
// Every run is judged, with no tolerance, by these properties:
//   1. its result is one the documented results allow for what happened;
//   2. result 0 only when the device model holds exactly the image meant for it and is back on
//      line (a scanner flashed through its base: relinked);
//   3. every exit leaves the port closed, a serial port at the host's line settings at each
//      close after the library set the line, a HID device sent its closing report after a
//      flash that succeeded;
//   4. it ends within the deadline its own plan implies (TimeBoundMs: the waits its faults
//      cause, not every phase at its worst);
//   5. a cancel that fired, in any phase, gives result 2 within one second of virtual time of
//      the request (an exit already decided may keep its own result if it ends within that
//      second);
//   6. a port gone for good while the host waits for the EOT's acknowledgement or a known
//      flash-type-5 storage report ends the flash within one second;
//   7. a HID scanner beside the flashed one (a twin, or another identity on its path) is sent
//      no output or feature report and is left closed.
// Header-only and free of the test framework: the campaign test and bench/campaign share it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"

namespace campaign {

enum class Link { Rs232, UsbSerial, Hid };

inline const char* LinkName(Link l) {
    return l == Link::Rs232 ? "rs232" : l == Link::UsbSerial ? "usb-serial" : "hid";
}

// What the line-fault layer does, and when (virtual ms since the start of the flash).
struct LineFaults {
    uint32_t fromMs = 0, toMs = 0; // the window; empty: no line faults
    uint32_t maxEvents = 0;
    uint32_t perMille = 0; // chance per byte (serial) or report (HID), in 1/1000
    bool toDevice = false, fromDevice = false;
    bool drop = false, duplicate = false, corrupt = false, cutShort = false;
};

enum class Cancel { None, BeforeFlash, AtBlock, AtTime };

// The flashed device's port gone for good while the host waits on it: just as the EOT went
// out (its acknowledgement never comes), or while a flash-type-5 device stores (no storage
// report comes).
enum class Gone { None, AtEot, WhileStoring };

// Another HID scanner beside the flashed one: a twin (same vendor id, product id and serial
// number, or the same lack of one) on another path, or a scanner of another identity on the
// flashed one's own path, which it holds while the flashed one is away.
struct HidNeighbour {
    bool twin = true;        // false: another identity on the old path
    sim::HidOptions options; // its identity
    uint32_t appearAtMs = 0; // virtual ms since the start (0: there from the start)
    uint32_t leaveAtMs = 0;  // unplugged for good then (0: stays)
};

// Everything a run does, drawn from its seed.
struct Plan {
    uint64_t seed = 0;
    Link link = Link::Rs232;
    sim::ScannerConfig config;
    bool missingFile = false;
    bool multiImage = false;
    bool invalidFile = false; // a Gen6 file without its compatible-products record
    sim::Bytes file;
    // The bytes each image-table entry sends (single image: one entry, the file), and the ids
    // its compatible-product record lists (empty: no record).
    std::vector<sim::Bytes> entries;
    std::vector<std::vector<uint32_t>> entryIds;
    bool assist = true;
    std::deque<int> noticeAnswers;
    Cancel cancel = Cancel::None;
    uint32_t cancelBlock = 0; // AtBlock: the kind-0 report that cancels (from 1)
    uint32_t cancelAtMs = 0;  // AtTime: virtual ms since the start
    LineFaults line;
    bool removal = false; // the device leaves at removalAtMs ...
    uint32_t removalAtMs = 0;
    bool removalReturns = false; // ... and comes back after removalAwayMs
    uint32_t removalAwayMs = 0;
    bool failSetCommMask = false;         // USB serial: the port refuses the DSR watch
    FlashDcb hostDcb{};                   // serial: the host's own line settings (HostDcb unless drawn)
    sim::HidOptions hidOptions;           // HID: the flashed device's identity
    std::vector<HidNeighbour> neighbours; // HID: other scanners beside it
    Gone gone = Gone::None;
    uint32_t goneAfterMs = 0;                                 // WhileStoring: this long after storing began
    plat::MonitorStage watcherFails = plat::MonitorStage::Ok; // HID: the removal watcher cannot start
    std::vector<std::string> faults;                          // names of what was injected, for the tallies

    std::string Describe() const;
};

struct Outcome {
    int32_t result = -1;
    // How the run may end, from what happened in it (detail::Allowed), the evidence of failure
    // it gave, and its deadline (detail::TimeBoundMs).
    std::set<int32_t> allowed;
    std::vector<std::string> evidence;
    uint64_t boundMs = 0;
    uint32_t virtualMs = 0;
    std::vector<std::string> violations;
    std::map<std::string, uint64_t> injected; // line-fault events and removals actually made
    bool cancelFired = false;                 // the host's cancel came before the run ended
    int64_t goneAtMs = -1;                    // virtual ms the port went for good (Plan::gone)
};

// The host's own line settings in every serial run: unlike the flash-time 115200 8N1 and the
// port's initial 9600 8N1, so that a port left at either is seen. The device talks at them
// after its reboot.
inline FlashDcb HostDcb() {
    return FlashDcb{28, 19200, 0x1, 0, 0, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0};
}

// ---------------------------------------------------------------- drawing a plan

namespace detail {

constexpr uint32_t kDeviceId = 1;
constexpr uint32_t kScannerIds[] = {31, 32};
constexpr uint32_t kScannerLine = 2; // the cordless scanner line
constexpr uint32_t kOtherId = 77;

class Dice {
  public:
    explicit Dice(uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // The dice of one named part of a seed's draw, independent of every other part's.
    static Dice For(uint64_t seed, const char* name) {
        uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
        for (const char* c = name; *c; ++c)
            h = (h ^ static_cast<uint8_t>(*c)) * 0x100000001B3ull;
        return Dice(seed ^ (h * 0xD6E8FEB86659FD93ull));
    }
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
    uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <typename T> const T& Pick(const std::vector<T>& v) {
        return v[Below(static_cast<uint32_t>(v.size()))];
    }

  private:
    std::mt19937_64 rng_;
};

// Blocks the transmitter sends for an image of n bytes.
inline uint32_t BlockCount(size_t n, bool large) {
    const size_t big = large ? 131072 : 1024;
    uint32_t blocks = 0;
    for (size_t left = n; left > 0; ++blocks)
        left = left <= 128 ? 0 : (left > big ? left - big : 0);
    return blocks;
}

template <typename T, typename U> bool Lists(const std::vector<T>& v, const U& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The outer part as the multi-image procedures send it: its container length ends where the
// nested images begin (less up to two trailing records) and its digest is made afresh.
inline sim::Bytes OuterAsSent(const sim::Bytes& file, size_t outerSize, int trailing) {
    sim::Bytes outer(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(outerSize));
    const uint32_t length = static_cast<uint32_t>(outerSize - 8 - 264 * static_cast<size_t>(trailing));
    sim::Bytes container(outer.begin(), outer.begin() + 8 + length);
    container[4] = uint8_t(length);
    container[5] = uint8_t(length >> 8);
    container[6] = uint8_t(length >> 16);
    container[7] = uint8_t(length >> 24);
    sim::ResealDigest(container);
    std::copy(container.begin(), container.end(), outer.begin());
    return outer;
}

inline std::vector<uint32_t> DrawIds(Dice& d, bool base, bool forScanner) {
    std::vector<uint32_t> ids;
    if (d.Chance(forScanner ? 15 : 60)) ids.push_back(kDeviceId);
    if (base && d.Chance(forScanner ? 70 : 25)) ids.push_back(kScannerIds[0]);
    if (d.Chance(10)) ids.push_back(kScannerLine);
    if (ids.empty() || d.Chance(20)) ids.push_back(kOtherId);
    return ids;
}

// What the library may learn wrong before the transfer, a device whose identification fails
// being taken for a corded scanner of flash type 3 with no product name: identification
// refused or unanswered, a line fault, slow replies, QORB packets split or inside replies.
// (A removal is drawn once: one that spoils identification does not come later as well.)
inline bool IdentificationMayFail(const Plan& p) {
    const sim::Faults& f = p.config.faults;
    return f.pinfoRefused || f.silentPinfo || p.line.maxEvents > 0 || p.config.replyDelayMs > 50 ||
           f.qorbSplit || f.qorbInsideAt > 0;
}

// The library may flash the device as flash type 3: it is one, or its identification may
// fail. Such a device sends no storage report the library waits for, and nothing it sends
// after its reboot (P_INFO, the COMPID? acknowledgement) tells a device that stored the image
// from one reset while storing: the protocol gives the host no evidence to tell them apart.
inline bool MayBeTakenForType3(const Plan& p) {
    return p.config.flashType == 3 || IdentificationMayFail(p);
}

// One fault of the draw: its name (as tallied), the runs it applies to (nullptr: every run),
// its chance in them, and what it sets (returning the name to tally, which may name a variant).
// Each entry rolls its own dice, made from the seed and its name, so an entry added to the
// table, or one whose chance changes, leaves every other entry's draw of a seed as it was.
// An entry may read what entries before it drew. A knob counts as evidence of failure only
// where GatherFacts reads it off the run (and costs time only where TimeBoundMs says): one
// added here without that is judged as a variant a sound host copes with.
struct FaultDraw {
    const char* name;
    uint32_t percent;
    bool (*applies)(const Plan&);
    std::string (*set)(Plan&, Dice&);
};

inline bool IsHid(const Plan& p) {
    return p.link == Link::Hid;
}
inline bool IsSerial(const Plan& p) {
    return p.link != Link::Hid;
}
inline bool IsBase(const Plan& p) {
    return p.config.kind == sim::DeviceKind::CordlessBase;
}

inline const std::vector<FaultDraw>& FaultDraws() {
    using F = sim::Faults;
    static const std::vector<FaultDraw> table = {
        {"nak-block", 8, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.nakBlocks = {d.Range(1, 4)};
             f.nakTimes = d.Range(1, 4);
             return "nak-block";
         }},
        {"silent-block", 6, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             p.config.faults.silentBlocks = {d.Range(1, 4)};
             return "silent-block";
         }},
        {"esc-block", 3, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             p.config.faults.escAtBlock = d.Range(1, 4);
             return "esc-block";
         }},
        {"no-ready", 2, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.noReady = true, "no-ready"; }},
        {"esc-ready", 2, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.escInsteadOfReady = true, "esc-ready"; }},
        {"plain-xmodem", 5, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.plainXmodem = true, "plain-xmodem"; }},
        {"nak-header", 4, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.nakHeader = true, "nak-header"; }},
        {"esc-announcement", 2, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.escAtAnnouncement = true, "esc-announcement";
         }},
        {"esc-header", 2, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.escAtHeader = true, "esc-header"; }},
        {"announcement-ack-lost", 2, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.announcementAckLost = true, "announcement-ack-lost";
         }},
        {"no-recovery-ack", 5, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.noRecoveryAck = true, "no-recovery-ack";
         }},
        {"nak-first-eot", 6, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.nakFirstEot = true, "nak-first-eot"; }},
        {"silent-eot", 2, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.silentEot = true, "silent-eot"; }},
        {"no-ack-compid", 6, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.noAckCompid = true, "no-ack-compid"; }},
        {"pinfo-refused", 5, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.pinfoRefused = true, "pinfo-refused"; }},
        {"silent-pinfo", 3, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.silentPinfo = true, "silent-pinfo"; }},
        {"silent-command", 4, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.silentCommands = {
                 d.Pick<std::string>({"COMPID?.", ":*:COMPID?.", ":*:BT_ACM1.", "RESET_.", "COMPID*."})};
             return "silent-" + f.silentCommands[0];
         }},
        {"storage-report", 10, [](const Plan& p) { return p.config.flashType == 5; },
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.storage = d.Chance(50) ? sim::StorageReply::Nak : sim::StorageReply::Silent;
             return f.storage == sim::StorageReply::Nak ? "storage-nak" : "storage-silent";
         }},
        {"qorb", 15, IsSerial,
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.qorbBefore = d.Chance(50);
             f.qorbAfter = d.Chance(50);
             f.qorbInsideAt = d.Chance(30) ? d.Range(1, 8) : 0;
             if (!f.qorbBefore && !f.qorbAfter && !f.qorbInsideAt) f.qorbBefore = true;
             f.qorbPayload = d.Pick<uint32_t>({0, 3, 21, 40, 300});
             f.qorbInTransfer = d.Chance(40);
             f.qorbSplit = d.Chance(25);
             f.qorbSplitAt = d.Range(1, 6);
             f.qorbSplitGapMs = d.Pick<uint32_t>({50, 200, 700});
             // Packets from the acknowledged EOT until the device leaves, now and then.
             if (d.Chance(30)) f.qorbAfterTransferMs = d.Pick<uint32_t>({400, 2000});
             return "qorb";
         }},
        {"no-ack-after-transfer", 4, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.noAckAfterTransfer = true, "no-ack-after-transfer";
         }},
        {"nak-after-transfer", 4, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.nakAfterTransfer = true, "nak-after-transfer";
         }},
        {"ack-after-transfer", 10, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.ackAfterTransfer = true, "ack-after-transfer";
         }},
        {"never-returns", 4, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.neverReturns = true, "never-returns"; }},
        {"new-name", 12, nullptr,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.newNameAfterReboot = true, "new-name"; }},
        {"no-compid-star", 4, IsHid,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.noCompidStarAnswer = true, "no-compid-star";
         }},
        {"no-bt-acm1-ack", 5, IsBase,
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.noBtAcm1Ack = true;
             f.noBtAcm1AckTimes = d.Range(0, 2);
             return "no-bt-acm1-ack";
         }},
        {"slow-replies", 4, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             p.config.replyDelayMs = d.Pick<uint32_t>({100, 450, 700});
             return "slow-replies";
         }},
        {"pinfo-chunks", 5, IsSerial,
         [](Plan& p, Dice& d) -> std::string {
             p.config.pinfoChunk = d.Range(5, 40);
             return "pinfo-chunks";
         }},
        // An acknowledgement just under or over the read time-out, or well after it.
        {"late-ack", 8, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             F& f = p.config.faults;
             f.lateAckMs = d.Pick<uint32_t>({1900, 2100, 2600, 4500});
             if (d.Chance(75)) f.lateAckBlocks = {d.Range(1, 4)};
             f.lateEotAck = f.lateAckBlocks.empty() || d.Chance(30);
             return "late-ack";
         }},
        {"stops-reading", 4, IsSerial,
         [](Plan& p, Dice& d) -> std::string {
             p.config.faults.stopReadingAfter = d.Range(100, 6000); // counted from the first host byte
             return "stops-reading";
         }},
        {"lone-syn", 5, IsSerial,
         [](Plan& p, Dice&) -> std::string { return p.config.faults.loneSynInTransfer = true, "lone-syn"; }},
        {"answers-while-storing", 6, nullptr,
         [](Plan& p, Dice&) -> std::string {
             return p.config.faults.answerProbeWhileStoring = true, "answers-while-storing";
         }},
        // A base's scanner that drops and relinks within a pass of the reboot loop.
        {"fast-relink", 15, [](const Plan& p) { return !p.config.linked.empty(); },
         [](Plan& p, Dice& d) -> std::string {
             p.config.linkedDropAfterMs = d.Pick<uint32_t>({0, 200});
             p.config.relinkDelayMs = d.Pick<uint32_t>({100, 500, 1500});
             return "fast-relink";
         }},
        // Gone and back before the first probe goes out.
        {"fast-reboot", 5, nullptr,
         [](Plan& p, Dice&) -> std::string {
             p.config.reportGapMs = 0;
             p.config.rebootDelayMs = 100;
             return "fast-reboot";
         }},
        {"set-comm-mask-fails", 5, [](const Plan& p) { return p.link == Link::UsbSerial; },
         [](Plan& p, Dice&) -> std::string { return p.failSetCommMask = true, "set-comm-mask-fails"; }},
        // The HID removal watcher cannot watch (no notifications to register for).
        {"watcher-fails", 6, IsHid,
         [](Plan& p, Dice& d) -> std::string {
             p.watcherFails = d.Pick<plat::MonitorStage>({plat::MonitorStage::RegisterClass,
                                                          plat::MonitorStage::CreateWindow,
                                                          plat::MonitorStage::RegisterNotification});
             return "watcher-fails";
         }},
        // The line-fault layer. Most of the traffic is in the first seconds: identification,
        // gate and transfer.
        {"line", 12, nullptr,
         [](Plan& p, Dice& d) -> std::string {
             LineFaults& l = p.line;
             l.fromMs = d.Range(0, 4000);
             l.toMs = l.fromMs + d.Range(200, 20000);
             l.maxEvents = d.Range(1, 6);
             l.perMille = d.Pick<uint32_t>({2, 10, 40});
             l.toDevice = d.Chance(50);
             l.fromDevice = !l.toDevice || d.Chance(50);
             l.drop = d.Chance(50);
             l.duplicate = d.Chance(40);
             l.corrupt = d.Chance(50);
             l.cutShort = IsHid(p) && d.Chance(50);
             if (!l.drop && !l.duplicate && !l.corrupt && !l.cutShort) l.corrupt = true;
             return "line";
         }},
        // The device leaves at a moment, for good or for a while. A removal that comes back
        // while a device that may be taken for flash type 3 stores for itself is made once it
        // has stored (World::Hooks): the host could not see it (MayBeTakenForType3).
        {"removal", 8, nullptr,
         [](Plan& p, Dice& d) -> std::
                                  string {
                                      p.removal = true;
                                      p.removalAtMs = d.Range(0, 15000);
                                      p.removalReturns = d.Chance(60);
                                      p.removalAwayMs = d.Pick<uint32_t>({300, 3000, 20000});
                                      return p.removalReturns ? "removal-and-return" : "removal";
                                  }},
        // Reset half-way through storing. Back without the image only where the library waits
        // for a storage report (flash type 5, known as such); a device that may be taken for
        // flash type 3 stays away, which must end in 1. Drawn after what IdentificationMayFail
        // reads.
        {"reset-while-storing", 4, nullptr,
         [](Plan& p, Dice& d) -> std::
                                  string {
                                      F& f = p.config.faults;
                                      f.resetWhileStoring = true;
                                      f.resetAwayMs = MayBeTakenForType3(p) || d.Chance(40)
                                                          ? 0
                                                          : d.Pick<uint32_t>({300, 3000, 20000});
                                      return f.resetAwayMs ? "reset-while-storing-and-back"
                                                           : "reset-while-storing";
                                  }},
        // P_INFO lines ended by a lone CR, a lone LF, or each line end in turn: every one the
        // protocol allows, so identification is not disturbed (IdentificationMayFail leaves it
        // out: a flash type 5 is still known as such, and its storage report awaited).
        {"pinfo-line-end", 8, nullptr,
         [](Plan& p, Dice& d) -> std::
                                  string {
                                      p.config.pinfoLineEnd = d.Pick<sim::LineEnd>(
                                          {sim::LineEnd::Cr, sim::LineEnd::Lf, sim::LineEnd::Mixed});
                                      return p.config.pinfoLineEnd == sim::LineEnd::Cr ? "pinfo-line-end-cr"
                                             : p.config.pinfoLineEnd == sim::LineEnd::Lf
                                                 ? "pinfo-line-end-lf"
                                                 : "pinfo-line-end-mixed";
                                  }},
        // RS-232 with the host at the flash-time line settings: the port never goes and the
        // device's own line after its reboot is the one it flashed at, so nothing on the line
        // tells its reboot. Left out where a device that may be taken for flash type 3 neither
        // stores nor reports (silent storage) and stays: it answers every probe as one back
        // from a reboot quicker than the first probe does, which must succeed.
        {"rs232-at-flash-line", 30,
         [](const Plan& p) {
             return p.link == Link::Rs232 &&
                    !(MayBeTakenForType3(p) && p.config.faults.storage == sim::StorageReply::Silent);
         },
         [](Plan& p, Dice&) -> std::string {
             p.hostDcb = FlashDcb{28, 115200, 0x1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
             p.config.ownLine = sim::LineSettings{115200, 8, 0, 0};
             return "rs232-at-flash-line";
         }},
        // Scanners beside the flashed one (HID): a twin on another path, there from the start or
        // plugged in later, and a scanner of another identity on the flashed one's path, there
        // whenever the flashed one is away (until it leaves for good, if it does). Neither is
        // ever sent a report. Not where a removal before the transfer would put the other one
        // where the host named its device.
        {"hid-neighbours", 12, [](const Plan& p) { return IsHid(p) && !p.removal; },
         [](Plan& p, Dice& d) -> std::string {
             sim::HidOptions& own = p.hidOptions;
             const uint32_t identity = d.Below(3);
             own.serial = identity == 1 ? L"" : L"S1";
             own.serialKnown = identity != 2;
             const bool twin = d.Chance(60);
             const bool other = !twin || d.Chance(50);
             if (twin) {
                 HidNeighbour n;
                 n.options = own;
                 n.appearAtMs = d.Chance(50) ? 0 : d.Range(500, 30000);
                 p.neighbours.push_back(n);
             }
             if (other) {
                 HidNeighbour n;
                 n.twin = false;
                 n.options = own;
                 // Something both tell differs: the serial number only where the flashed one's
                 // is known.
                 switch (d.Below(own.serialKnown ? 4 : 2)) {
                 case 0:
                     n.options.productId = static_cast<uint16_t>(own.productId + 1);
                     break;
                 case 1:
                     n.options.vendorId = static_cast<uint16_t>(own.vendorId + 1);
                     break;
                 case 2:
                     n.options.serial = own.serial.empty() ? L"S2" : L"";
                     break;
                 default:
                     n.options.serial = L"S3";
                     break;
                 }
                 n.options.serialKnown = true;
                 if (d.Chance(50)) n.leaveAtMs = d.Range(2000, 40000);
                 p.neighbours.push_back(n);
             }
             return twin && other ? "hid-twin-and-other" : twin ? "hid-twin" : "hid-other-on-the-path";
         }},
        // USB serial and HID: the port gone for good while the host waits for the EOT's
        // acknowledgement, or for a flash-type-5 storage report. A failing link ends the wait.
        {"port-gone-mid-wait", 5,
         [](const Plan& p) {
             return p.link != Link::Rs232 && !p.removal && !p.config.faults.resetWhileStoring;
         },
         [](Plan& p, Dice& d) -> std::string {
             const bool storing = p.config.flashType == 5 && d.Chance(50);
             p.gone = storing ? Gone::WhileStoring : Gone::AtEot;
             p.goneAfterMs = storing ? d.Below(p.config.storeDelayMs) : 0;
             return storing ? "port-gone-while-storing" : "port-gone-at-eot";
         }},
        // A cancel in the first seconds: opening, identification, the gate's queries, the notice.
        {"early-cancel", 6, [](const Plan& p) { return p.cancel == Cancel::None; },
         [](Plan& p, Dice& d) -> std::string {
             p.cancel = Cancel::AtTime;
             p.cancelAtMs = d.Range(0, 4000);
             return "early-cancel";
         }},
    };
    return table;
}

} // namespace detail

inline Plan Draw(uint64_t seed) {
    using namespace detail;
    Dice d(seed);
    Plan p;
    p.seed = seed;
    p.link = static_cast<Link>(d.Below(3));
    sim::ScannerConfig& c = p.config;
    c.compatId = kDeviceId;
    p.hostDcb = HostDcb();
    const FlashDcb& host = p.hostDcb;
    c.ownLine = sim::LineSettings{host.BaudRate, host.ByteSize, host.Parity, host.StopBits};
    c.rebootDelayMs = d.Pick<uint32_t>({500, 2000, 9000});
    c.storeDelayMs = d.Pick<uint32_t>({100, 500, 3000});
    c.flashType = d.Chance(30) ? 5 : 3;
    const bool large = d.Chance(6);
    c.productName = large ? "5207-RB" : "1950g";
    const bool base = d.Chance(40);
    if (base) {
        c.kind = sim::DeviceKind::CordlessBase;
        const uint32_t linked = d.Pick<uint32_t>({0, 1, 1, 2});
        for (uint32_t i = 0; i < linked; ++i)
            c.linked.push_back(sim::LinkedScanner{kScannerIds[i]});
    }

    // --- the file
    p.missingFile = d.Chance(2);
    p.multiImage = d.Chance(30);
    const uint32_t maxImage = large ? 140000 : 5000;
    auto imageSize = [&] { return d.Chance(5) ? 0u : d.Range(1, maxImage); };
    if (!p.multiImage) {
        sim::MocfFile f;
        std::vector<uint32_t> ids = DrawIds(d, base, false);
        f.withCompatList = !d.Chance(4);
        p.invalidFile = !f.withCompatList;
        f.compatIds = ids;
        f.AddFirmware(sim::kRecFirmware, "CAMPAIGN-1", sim::PatternBytes(imageSize(), uint32_t(seed)));
        p.file = f.Build();
        p.entries = {p.file};
        p.entryIds = {f.withCompatList ? ids : std::vector<uint32_t>{}};
    } else {
        sim::MocfFile outer;
        std::vector<uint32_t> outerIds = DrawIds(d, base, false);
        outer.compatIds = outerIds;
        outer.AddFirmware(sim::kRecFirmware, "OUTER-1", sim::PatternBytes(imageSize(), uint32_t(seed) + 1));
        const int trailing = static_cast<int>(d.Below(3));
        std::vector<sim::Bytes> nested;
        std::vector<std::vector<uint32_t>> nestedIds;
        const uint32_t count = d.Range(1, 3);
        for (uint32_t i = 0; i < count; ++i) {
            sim::MocfFile n;
            n.compatIds = DrawIds(d, base, i + 1 == count || d.Chance(40));
            n.AddFirmware(sim::kRecFirmware, "NESTED-" + std::to_string(i),
                          sim::PatternBytes(imageSize(), uint32_t(seed) + 10 + i));
            nested.push_back(n.Build());
            nestedIds.push_back(n.compatIds);
        }
        sim::MultiImageLayout layout;
        p.file = sim::BuildMultiImage(outer, nested, trailing, &layout);
        p.entries.push_back(OuterAsSent(p.file, layout.outerSize, trailing));
        p.entryIds.push_back(outerIds);
        for (size_t i = 0; i < nested.size(); ++i) {
            p.entries.push_back(nested[i]);
            p.entryIds.push_back(nestedIds[i]);
        }
    }

    // --- the host
    p.assist = !d.Chance(15);
    if (d.Chance(12)) p.noticeAnswers.push_back(d.Chance(70) ? 2 : 1);
    if (d.Chance(5)) p.noticeAnswers.push_back(2);
    const uint32_t cancelDraw = d.Below(100);
    if (cancelDraw < 4) {
        p.cancel = Cancel::BeforeFlash;
    } else if (cancelDraw < 9) {
        p.cancel = Cancel::AtBlock;
        p.cancelBlock = d.Range(1, 4);
    } else if (cancelDraw < 14) {
        p.cancel = Cancel::AtTime;
        p.cancelAtMs = d.Range(0, 60000);
    }

    // --- the faults: every entry of FaultDraws, in its order, each with its own dice.
    for (const FaultDraw& fault : FaultDraws()) {
        if (fault.applies && !fault.applies(p)) continue;
        Dice own = Dice::For(seed, fault.name);
        if (!own.Chance(fault.percent)) continue;
        p.faults.push_back(fault.set(p, own));
    }
    return p;
}

// A plan: what the seed draws. How it may end is judged from what happens in its run.
inline Plan Prepare(uint64_t seed) {
    return Draw(seed);
}

inline std::string Plan::Describe() const {
    std::ostringstream o;
    const sim::Faults& f = config.faults;
    o << "seed " << seed << ": " << LinkName(link) << ", "
      << (config.kind == sim::DeviceKind::CordlessBase
              ? "base with " + std::to_string(config.linked.size()) + " linked"
              : std::string("corded"))
      << ", flash type " << config.flashType << ", " << config.productName << ", "
      << (missingFile  ? "missing file"
          : multiImage ? "multi-image"
                       : "single image")
      << (invalidFile ? " (invalid)" : "") << " of " << file.size() << " bytes, entries:";
    for (size_t i = 0; i < entryIds.size(); ++i) {
        o << " [" << entries[i].size() << " b ids";
        for (uint32_t id : entryIds[i])
            o << " " << id;
        o << "]";
    }
    o << ", assist " << assist << ", notices";
    for (int a : noticeAnswers)
        o << " " << a;
    o << ", cancel " << static_cast<int>(cancel) << " block " << cancelBlock << " at " << cancelAtMs;
    o << ", reboot " << config.rebootDelayMs << " store " << config.storeDelayMs;
    if (line.maxEvents)
        o << ", line " << line.fromMs << "-" << line.toMs << " max " << line.maxEvents << " p "
          << line.perMille << "/1000" << (line.toDevice ? " to" : "") << (line.fromDevice ? " from" : "")
          << (line.drop ? " drop" : "") << (line.duplicate ? " dup" : "") << (line.corrupt ? " corrupt" : "")
          << (line.cutShort ? " cut" : "");
    if (removal)
        o << ", removal at " << removalAtMs
          << (removalReturns ? " back after " + std::to_string(removalAwayMs) : " for good");
    o << ", faults:";
    for (const auto& n : faults)
        o << " " << n;
    if (!f.nakBlocks.empty()) o << " (nak block " << f.nakBlocks[0] << " x" << f.nakTimes << ")";
    if (!f.silentBlocks.empty()) o << " (silent block " << f.silentBlocks[0] << ")";
    if (f.escAtBlock) o << " (esc block " << f.escAtBlock << ")";
    if (f.qorbBefore || f.qorbAfter || f.qorbInsideAt)
        o << " (qorb" << (f.qorbBefore ? " before" : "") << (f.qorbAfter ? " after" : "") << " inside "
          << f.qorbInsideAt << " payload " << f.qorbPayload << (f.qorbInTransfer ? " in-transfer" : "")
          << (f.qorbAfterTransferMs ? " after-transfer every " + std::to_string(f.qorbAfterTransferMs)
                                    : std::string())
          << (f.qorbSplit
                  ? " split at " + std::to_string(f.qorbSplitAt) + " gap " + std::to_string(f.qorbSplitGapMs)
                  : std::string())
          << ")";
    if (!f.silentCommands.empty()) o << " (silent " << f.silentCommands[0] << ")";
    if (config.replyDelayMs) o << " (reply delay " << config.replyDelayMs << ")";
    if (config.pinfoChunk) o << " (pinfo chunk " << config.pinfoChunk << ")";
    if (config.pinfoLineEnd != sim::LineEnd::CrLf)
        o << " (P_INFO lines end "
          << (config.pinfoLineEnd == sim::LineEnd::Cr   ? "CR"
              : config.pinfoLineEnd == sim::LineEnd::Lf ? "LF"
                                                        : "mixed")
          << ")";
    if (link != Link::Hid)
        o << " (host line " << hostDcb.BaudRate << " " << int(hostDcb.ByteSize) << "/" << int(hostDcb.Parity)
          << "/" << int(hostDcb.StopBits) << ")";
    for (const auto& n : neighbours)
        o << " (" << (n.twin ? "twin elsewhere" : "another identity on the path") << " vid "
          << n.options.vendorId << " pid " << n.options.productId << " serial '"
          << std::string(n.options.serial.begin(), n.options.serial.end()) << "'"
          << (n.options.serialKnown ? "" : " unknown") << ", from " << n.appearAtMs
          << (n.leaveAtMs ? ", leaves at " + std::to_string(n.leaveAtMs) : std::string()) << ")";
    if (!neighbours.empty())
        o << " (flashed serial '" << std::string(hidOptions.serial.begin(), hidOptions.serial.end()) << "'"
          << (hidOptions.serialKnown ? "" : " unknown") << ")";
    if (gone != Gone::None)
        o << " (port gone "
          << (gone == Gone::AtEot ? std::string("at the EOT")
                                  : "while storing, after " + std::to_string(goneAfterMs))
          << ")";
    if (watcherFails != plat::MonitorStage::Ok)
        o << " (watcher fails at stage " << static_cast<int>(watcherFails) << ")";
    if (!config.linked.empty() && config.relinkDelayMs < 8000)
        o << " (relink " << config.relinkDelayMs << " after a drop " << config.linkedDropAfterMs << ")";
    if (f.resetWhileStoring)
        o << " (reset while storing, "
          << (f.resetAwayMs ? "back after " + std::to_string(f.resetAwayMs) : "for good") << ")";
    return o.str();
}

// ---------------------------------------------------------------- the world of one run

namespace detail {

// The sim platform with the line-fault layer, the timed cancel and the removal on top. Line
// faults and the cancel act on the flash thread's calls only; the removal is made from the
// flash thread while no monitor thread can touch the model (serial always; HID until the
// monitor is first started).
class World : public sim::SimPlatform {
  public:
    World(const Plan& plan, uint64_t seed) : plan_(plan), dice_(seed ^ 0xA5A5A5A5u) {}

    std::function<void()> cancel;
    sim::ScannerModel* model = nullptr;
    // A removal came once the device was back from the flash's reboot: what the flash could see
    // of it had ended well, and the device's later absence is the removal's, not the flash's.
    bool backWhenRemoved = false;
    std::thread::id flashThread;
    std::map<std::string, uint64_t> injected;
    int64_t goneAtMs = -1; // virtual ms the port went for good (Plan::gone)

    plat::Handle StartThread(plat::ThreadProc proc, void* arg) override {
        monitorStarted_ = true;
        return SimPlatform::StartThread(proc, arg);
    }
    void Sleep(uint32_t ms) override {
        Hooks();
        SimPlatform::Sleep(ms);
    }
    bool SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) override {
        Hooks();
        if (!OnFlashThread() || !Active(plan_.line.fromDevice)) {
            if (!carry_.empty() && n > 0 && OnFlashThread()) return TakeCarry(buf, n, got);
            return SimPlatform::SerialRead(h, buf, n, got, waitMs);
        }
        if (!carry_.empty() && n > 0) return TakeCarry(buf, n, got);
        std::vector<uint8_t> in(std::max<uint32_t>(n, 1));
        uint32_t k = 0;
        const bool ok = SimPlatform::SerialRead(h, in.data(), n, &k, waitMs);
        auto* out = static_cast<uint8_t*>(buf);
        uint32_t m = 0;
        for (uint32_t i = 0; i < k; ++i) {
            uint8_t b = in[i];
            switch (Roll()) {
            case 'd':
                continue;
            case 'u':
                carry_.push_back(b);
                break;
            case 'c':
                b = static_cast<uint8_t>(b ^ (1u << dice_.Below(8)));
                break;
            default:
                break;
            }
            out[m++] = b;
        }
        if (got) *got = m;
        return ok;
    }
    bool SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) override {
        return Write(h, buf, n, written, std::nullopt);
    }
    bool SerialWriteFor(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                        uint32_t maxWaitMs) override {
        return Write(h, buf, n, written, maxWaitMs);
    }
    // Every serial write of the flash thread: the port gone at the EOT, then the line faults.
    bool Write(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
               std::optional<uint32_t> maxWaitMs) {
        Hooks();
        const auto* bytes = static_cast<const uint8_t*>(buf);
        if (n == 1 && GoneAtEot(bytes[0])) {
            if (written) *written = n; // it left the host just before the port went
            return true;
        }
        if (!OnFlashThread() || !Active(plan_.line.toDevice)) return Plain(h, buf, n, written, maxWaitMs);
        const auto* in = static_cast<const uint8_t*>(buf);
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t b = in[i];
            switch (Roll()) {
            case 'd':
                continue;
            case 'u':
                out.push_back(b);
                break;
            case 'c':
                b = static_cast<uint8_t>(b ^ (1u << dice_.Below(8)));
                break;
            default:
                break;
            }
            out.push_back(b);
        }
        uint32_t k = 0;
        const bool ok = Plain(h, out.data(), static_cast<uint32_t>(out.size()), &k, maxWaitMs);
        if (written) *written = ok ? (k >= out.size() ? n : std::min(k, n)) : 0; // the host's own bytes left
        return ok;
    }
    plat::WaitResult HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) override {
        Hooks();
        if (OnFlashThread() && !heldReport_.empty()) {
            auto* out = static_cast<uint8_t*>(buf);
            std::fill_n(out, len, uint8_t(0));
            std::copy_n(heldReport_.begin(), std::min<size_t>(len, heldReport_.size()), out);
            heldReport_.clear();
            return plat::WaitResult::Signalled;
        }
        plat::WaitResult r = SimPlatform::HidRead(h, buf, len, timeoutMs);
        if (r != plat::WaitResult::Signalled || !OnFlashThread() || !Active(plan_.line.fromDevice)) return r;
        auto* report = static_cast<uint8_t*>(buf);
        switch (Roll()) {
        case 'd':
            return plat::WaitResult::Timeout; // lost on the way
        case 'u':
            heldReport_.assign(report, report + len);
            break;
        case 'c':
            if (len > 5) report[5 + dice_.Below(len - 5)] ^= static_cast<uint8_t>(1u << dice_.Below(8));
            break;
        case 's':
            if (len > 1 && report[1] > 0) report[1] = static_cast<uint8_t>(dice_.Below(report[1]));
            break;
        default:
            break;
        }
        return r;
    }
    // A duplicate report has arrived with its original: a purge of the input drops it too.
    bool HidPurge(plat::Handle h, uint32_t flags) override {
        if (OnFlashThread() && (flags & plat::kPurgeRxClear)) heldReport_.clear();
        return SimPlatform::HidPurge(h, flags);
    }
    plat::WaitResult HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                              uint32_t* written) override {
        Hooks();
        // A data report of the EOT alone.
        const auto* raw = static_cast<const uint8_t*>(buf);
        if (len >= 3 && raw[0] == 0xFD && raw[1] == 1 && GoneAtEot(raw[2])) {
            if (written) *written = len;
            return plat::WaitResult::Signalled;
        }
        if (!OnFlashThread() || !Active(plan_.line.toDevice))
            return SimPlatform::HidWrite(h, buf, len, timeoutMs, written);
        std::vector<uint8_t> report(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
        switch (Roll()) {
        case 'd':
            if (written) *written = len; // gone, as far as the host can tell
            return plat::WaitResult::Signalled;
        case 'c':
            if (len > 2) report[2 + dice_.Below(len - 2)] ^= static_cast<uint8_t>(1u << dice_.Below(8));
            break;
        default:
            break;
        }
        return SimPlatform::HidWrite(h, report.data(), len, timeoutMs, written);
    }

  private:
    bool OnFlashThread() const { return std::this_thread::get_id() == flashThread; }

    bool Plain(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
               std::optional<uint32_t> maxWaitMs) {
        return maxWaitMs ? SimPlatform::SerialWriteFor(h, buf, n, written, *maxWaitMs)
                         : SimPlatform::SerialWrite(h, buf, n, written);
    }

    // The EOT of a transfer on its way out with the port to go at it: the port goes (for good)
    // and the EOT never reaches the device. No monitor thread runs during a transfer.
    bool GoneAtEot(uint8_t byte) {
        if (plan_.gone != Gone::AtEot || goneDone_ || byte != 0x04 || !OnFlashThread() || !model)
            return false;
        const uint32_t tick = TickCount();
        model->Advance(tick);
        if (!model->InTransfer()) return false;
        goneDone_ = true;
        goneAtMs = Elapsed();
        ++injected["port-gone-at-eot-made"];
        model->Unplug(tick);
        return true;
    }

    bool Active(bool direction) {
        const LineFaults& l = plan_.line;
        if (!direction || l.maxEvents == 0 || events_ >= l.maxEvents) return false;
        const uint32_t now = Elapsed();
        return now >= l.fromMs && now < l.toMs;
    }
    // One draw of the layer: 'd' drop, 'u' duplicate, 'c' corrupt, 's' cut short, 0 nothing.
    char Roll() {
        const LineFaults& l = plan_.line;
        if (events_ >= l.maxEvents || dice_.Below(1000) >= l.perMille) return 0;
        std::vector<char> kinds;
        if (l.drop) kinds.push_back('d');
        if (l.duplicate) kinds.push_back('u');
        if (l.corrupt) kinds.push_back('c');
        if (l.cutShort) kinds.push_back('s');
        if (kinds.empty()) return 0;
        const char k = dice_.Pick(kinds);
        ++events_;
        ++injected[std::string("line-") + (k == 'd'   ? "drop"
                                           : k == 'u' ? "duplicate"
                                           : k == 'c' ? "corrupt"
                                                      : "cut")];
        return k;
    }
    bool TakeCarry(void* buf, uint32_t n, uint32_t* got) {
        auto* out = static_cast<uint8_t*>(buf);
        uint32_t k = 0;
        while (k < n && !carry_.empty()) {
            out[k++] = carry_.front();
            carry_.pop_front();
        }
        if (got) *got = k;
        return true;
    }
    void Hooks() {
        if (!OnFlashThread() || inHook_) return;
        inHook_ = true;
        const uint32_t now = Elapsed();
        // The port to go while the device stores: once it has begun to, at the drawn moment
        // (the model's own timer, which ends the storing; the monitor starts only after it).
        if (plan_.gone == Gone::WhileStoring && !goneDone_ && model) {
            const auto& trace = model->Trace();
            for (; traceSeen_ < trace.size() && !goneDone_; ++traceSeen_) {
                if (trace[traceSeen_].text.rfind("transfer complete", 0) != 0) continue;
                goneDone_ = true;
                goneTick_ = trace[traceSeen_].at + plan_.goneAfterMs;
                model->UnplugAt(goneTick_);
            }
        }
        const bool due = plan_.removal && !removed_ && now >= plan_.removalAtMs && model && !monitorStarted_;
        // A removal and return that comes while a device that may be taken for flash type 3
        // stores for itself waits until it has stored: the host could not see it.
        if (due && plan_.removalReturns && MayBeTakenForType3(plan_)) {
            model->Advance(TickCount());
            if (StoringForItself(*model)) {
                if (!postponed_) ++injected["removal-after-storing"];
                postponed_ = true;
                inHook_ = false;
                return;
            }
        }
        if (due) {
            removed_ = true;
            ++injected[plan_.removalReturns ? "removal-made-and-return" : "removal-made"];
            const uint32_t tick = TickCount();
            backWhenRemoved = BackFromItsReboot(*model, tick);
            if (plan_.removalReturns) {
                const uint32_t saved = model->Config().rebootDelayMs;
                model->MutableConfig().rebootDelayMs = plan_.removalAwayMs;
                model->Reboot(tick);
                model->MutableConfig().rebootDelayMs = saved;
            } else {
                model->Unplug(tick);
            }
        }
        inHook_ = false;
    }

    // Between an acknowledged EOT and the end of storing an image for the device itself.
    static bool StoringForItself(const sim::ScannerModel& m) {
        const auto& trace = m.Trace();
        for (auto e = trace.rbegin(); e != trace.rend(); ++e) {
            const std::string& t = e->text;
            if (t.rfind("transfer complete", 0) == 0) return t.find("for the device") != std::string::npos;
            if (t.rfind("stored", 0) == 0 || t.rfind("storage", 0) == 0 || t == "offline" ||
                t.rfind("image rejected", 0) == 0)
                return false;
        }
        return false;
    }

    // The device holds an image and is back from the reboot that followed it (a base's scanner
    // relinked after storing it), every scanner linked.
    bool BackFromItsReboot(sim::ScannerModel& m, uint32_t tick) {
        if (m.Images().empty() || !m.Online(tick) || m.LinkedCount(tick) != plan_.config.linked.size())
            return false;
        if (m.Images().back().target < 0) return m.Generation() >= 1;
        bool stored = false;
        for (const auto& e : m.Trace()) {
            if (e.text.rfind("stored", 0) == 0) stored = true;
            if (stored && e.text.find("relinked") != std::string::npos) return true;
        }
        return false;
    }

    const Plan& plan_;
    Dice dice_;
    uint32_t events_ = 0;
    std::deque<uint8_t> carry_;
    std::vector<uint8_t> heldReport_;
    bool monitorStarted_ = false;
    bool removed_ = false;
    bool postponed_ = false;
    bool inHook_ = false;
    bool goneDone_ = false;
    size_t traceSeen_ = 0;
    uint32_t goneTick_ = 0;

  public:
    // After the run: when the port went while the device stored (it may have gone earlier).
    void NoteGoneWhileStoring() {
        if (plan_.gone != Gone::WhileStoring || !goneDone_ || !model) return;
        for (const auto& e : model->Trace())
            if (e.text == "offline" && e.at == goneTick_) {
                goneAtMs = static_cast<int64_t>(static_cast<uint32_t>(goneTick_ - StartTick()));
                ++injected["port-gone-while-storing-made"];
                return;
            }
    }
};

struct Host {
    const Plan* plan = nullptr;
    World* world = nullptr;
    CFlashTool* tool = nullptr;
    std::wstring attachedName;
    uint32_t blocksReported = 0;
    int64_t cancelAtMs = -1; // virtual ms of the cancel request (-1: none)

    static int32_t OnProgress(intptr_t context, int32_t kind, int32_t, int32_t) {
        auto* self = reinterpret_cast<Host*>(context);
        if (kind != FLASH_PROGRESS_BYTES) return 0;
        ++self->blocksReported;
        if (self->plan->cancel == Cancel::AtBlock && self->blocksReported == self->plan->cancelBlock)
            self->Cancel();
        return 0;
    }
    static int32_t OnAssist(intptr_t context, int32_t, wchar_t* buffer, int32_t capacity) {
        auto* self = reinterpret_cast<Host*>(context);
        const std::wstring name = self->world->CurrentPortName(self->attachedName);
        if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = L'\0';
        return 0;
    }
    void Cancel() {
        if (cancelAtMs < 0) cancelAtMs = world->Elapsed();
        int32_t value = 1;
        tool->SetSetting(CFS_CANCELIO, &value, sizeof value);
    }
};

} // namespace detail

// ---------------------------------------------------------------- what a run may end with

namespace detail {

// What one run's world shows once the flash has returned: what the device model holds and did,
// what it was asked and answered, and what the host saw and did. A run is judged by these alone,
// never by a prediction of the library's own decisions (which image it picks, how often it
// tries again, which wait ends first): a second copy of those rules would be wrong wherever
// the library is, and nothing would fail.
struct Facts {
    // The file: missing, without its compatible-products record, its length no whole number of
    // 32-bit words.
    bool fileMissing = false, fileInvalid = false, fileOddLength = false;
    // The ids the device reported in answers that acknowledged a compatibility query (its own
    // for COMPID?, a linked scanner's for :*:COMPID?), and whether a query was refused or left
    // unanswered.
    std::set<uint32_t> reportedIds;
    bool idRefused = false;
    // A base that told the host it has no scanner linked (:*:COMPID? refused), or has none.
    bool baseWithoutScanner = false;
    // Some image of the file names a cordless scanner: the scanner line, or a scanner's id.
    bool fileNamesScanner = false;
    bool base = false;
    bool noticeCancelled = false; // a notice box answered Cancel
    bool cancelled = false;       // the host asked for a cancel before the flash returned
    // What the host heard before the transfer may differ from what the device said: bytes lost
    // or changed on the line, the device gone for a while, replies later than the host waits
    // for them or cut by a packet inside them, an identification refused.
    bool dialogueDisturbed = false;
    // The evidence of failure the device or its line gave the host, by name (empty: none; a
    // run without any must not end in 1).
    std::vector<std::string> evidence;
    // Of that evidence, what comes after the acknowledged EOT or keeps the reboot phase from
    // seeing the device back (for the time bound: the phase may run to its deadline).
    bool afterEvidence = false;
    bool eotAcked = false;        // the device acknowledged an EOT: it had a whole image
    bool endedAtTransfer = false; // ... or not, or its storage report (flash type 5) refused it
    bool refusedAfter = false;    // its last word was a refusal of the image it had whole
    bool headerTaken = false;     // the last session's header was accepted
    uint32_t blocksMax = 0;       // data blocks of the largest image of the file
};

inline bool TraceHas(const sim::ScannerModel& m, const std::string& prefix) {
    for (const auto& e : m.Trace())
        if (e.text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Reads the facts of a run off the model, the world and the host.
inline Facts GatherFacts(const Plan& p, sim::ScannerModel& model, const sim::SerialScanner* serial,
                         const std::vector<sim::NoticeCall>& notices, int64_t cancelAtMs, const Outcome& out,
                         uint32_t now) {
    Facts x;
    const sim::ScannerConfig& c = p.config;
    const sim::Faults& f = c.faults;
    const bool base = c.kind == sim::DeviceKind::CordlessBase;
    x.base = base;
    x.fileMissing = p.missingFile;
    x.fileInvalid = p.invalidFile;
    x.fileOddLength = p.file.size() % 4 != 0;
    const bool large = sim::IsLargeBlockProduct(c.productName);
    for (const auto& e : p.entries)
        x.blocksMax = std::max(x.blocksMax, BlockCount(e.size(), large));
    for (const auto& ids : p.entryIds)
        for (uint32_t id : ids)
            if (id == kScannerLine ||
                Lists(std::vector<uint32_t>(std::begin(kScannerIds), std::end(kScannerIds)), id))
                x.fileNamesScanner = true;

    // The device's answers, as its trace shows them: a command, then the reply it sent.
    const auto& trace = model.Trace();
    std::string asked;
    for (const auto& e : trace) {
        if (e.text.rfind("rx CMD ", 0) == 0) {
            asked = e.text.substr(7);
            continue;
        }
        if (e.text.rfind("tx ", 0) != 0 || asked.empty()) continue;
        const std::string reply = e.text.substr(3);
        if (asked == "COMPID?." || asked == ":*:COMPID?.") {
            const std::string ack = "<0x06>.";
            if (reply.rfind("COMPID", 0) == 0 && reply.size() > 6 + ack.size() &&
                reply.compare(reply.size() - ack.size(), ack.size(), ack) == 0) {
                x.reportedIds.insert(static_cast<uint32_t>(
                    std::strtoul(reply.substr(6, reply.size() - 6 - ack.size()).c_str(), nullptr, 10)));
            } else if (asked == "COMPID?.") {
                x.idRefused = true;
            } else if (base) {
                x.baseWithoutScanner = true;
            }
        }
        asked.clear();
    }
    if (base && c.linked.empty()) x.baseWithoutScanner = true;
    x.noticeCancelled = std::any_of(notices.begin(), notices.end(),
                                    [](const sim::NoticeCall& n) { return n.answer == plat::kIdCancel; });
    x.cancelled = cancelAtMs >= 0 && cancelAtMs <= int64_t(out.virtualMs);

    // What the device did that the host could see go wrong.
    auto evidence = [&](bool made, const char* what, bool after = false) {
        if (!made) return;
        x.evidence.push_back(what);
        if (after) x.afterEvidence = true;
    };
    auto received = [&](const char* command) { return model.CountCommand(command) > 0; };
    uint64_t lineEvents = 0;
    for (const auto& e : out.injected)
        if (e.first.rfind("line-", 0) == 0) lineEvents += e.second;
    const bool removed = out.injected.count("removal-made") || out.injected.count("removal-made-and-return");
    const bool slow = c.replyDelayMs > 50; // later than the host waits for the ping's answer
    const bool cutReplies = (f.qorbSplit || f.qorbInsideAt > 0) && TraceHas(model, "tx QORB packet");
    const bool identityRefused = (f.pinfoRefused || f.silentPinfo) && received("P_INFO.");
    x.dialogueDisturbed = lineEvents > 0 || removed || slow || cutReplies || identityRefused;

    evidence(lineEvents > 0, "the line lost or changed bytes", true);
    evidence(removed, "the device was removed", true);
    evidence(out.goneAtMs >= 0, "the port went for good", true);
    evidence(slow, "replies later than the host waits");
    evidence(cutReplies, "replies cut by packets");
    evidence(identityRefused, "identification refused or unanswered", true);
    evidence(f.noAckCompid && received("COMPID?."), "COMPID? refused", true);
    for (const auto& command : f.silentCommands)
        evidence(received(command.c_str()), "a command left unanswered", true);
    evidence(f.noBtAcm1Ack && TraceHas(model, "tx BT_ACM1<0x05>"), "BT_ACM1 refused", true);
    evidence(f.noCompidStarAnswer && received("COMPID*."), "COMPID* unanswered", true);
    // The transfer: a block the device refused or left unanswered the last time it came (in
    // the last session), an abort, no readiness, a lost or late answer (past the protocol's two
    // seconds), an unanswered recovery or EOT. A block refused and then taken is no failure.
    std::map<uint32_t, uint8_t> lastAnswer;
    for (const auto& b : model.Blocks())
        if (b.session == model.Sessions()) lastAnswer[b.index] = b.answer;
    bool blockRefused = false;
    for (const auto& b : lastAnswer)
        blockRefused = blockRefused || b.second != 0x06;
    evidence(blockRefused, "a block refused or unanswered");
    evidence(TraceHas(model, "tx ESC"), "the device aborted the transfer");
    evidence(f.noReady && model.Sessions() > 0, "the device never ready");
    evidence(TraceHas(model, "ACK to the announcement lost"), "an answer lost");
    evidence(f.silentEot && TraceHas(model, "rx EOT"), "the EOT unanswered");
    evidence(f.noRecoveryAck && TraceHas(model, "rx RECOVERY"), "a recovery unanswered");
    bool late = false;
    if (f.lateAckMs > 2000) {
        for (const auto& b : model.Blocks())
            late = late || Lists(f.lateAckBlocks, b.index);
        late = late || (f.lateEotAck && TraceHas(model, "rx EOT"));
    }
    evidence(late, "an answer past the read time-out");
    evidence(serial && serial->Room() == 0, "the device stopped reading", true);
    // After the transfer: refused, reset, silent, never back, or back where the host cannot
    // find it.
    x.eotAcked = TraceHas(model, "transfer complete");
    const bool rejected = TraceHas(model, "image rejected after the transfer");
    const bool storageFailed = TraceHas(model, "storage failed");
    const bool storageSilent = TraceHas(model, "storage silent");
    const bool reset = TraceHas(model, "to be reset while storing");
    evidence(rejected || storageFailed, "the device refused the image", true);
    evidence(storageSilent, "no storage report", true);
    evidence(reset, "reset while storing", true);
    evidence(f.noAckAfterTransfer && std::any_of(model.Images().begin(), model.Images().end(),
                                                 [](const sim::StoredImage& i) { return i.target >= 0; }),
             "the base did not acknowledge its scanner's image", true);
    evidence(f.newNameAfterReboot && !p.assist && p.link != Link::Rs232 && model.Reboots() > 0,
             "back under a name the host was not told", true);
    if (!model.Online(now) || model.LinkedCount(now) != c.linked.size()) {
        // Off line at the end: never back, or back later (which is no evidence).
        sim::ScannerModel later = model;
        const uint32_t then = now + 900000;
        later.Advance(then);
        evidence(!later.Online(then) || later.LinkedCount(then) != c.linked.size(), "never back", true);
    }
    x.refusedAfter = (rejected || storageFailed) && !(serial && serial->Room() == 0) && !f.noAckAfterTransfer;
    x.endedAtTransfer = !x.eotAcked || (c.flashType == 5 && (storageFailed || storageSilent || reset)) ||
                        (out.goneAtMs >= 0 && (p.gone == Gone::AtEot || c.flashType == 5));
    x.headerTaken = model.Header().accepted;
    return x;
}

// The results the facts allow, each by facts of its own; Run takes 0 out again where the device
// does not hold what a success leaves (ImageViolations) or is not back.
inline std::set<int32_t> Allowed(const Plan& p, const Facts& x) {
    if (x.fileMissing) return {CUR_FILE_ERROR};
    if (x.fileInvalid) return {CUR_FAILURE}; // nothing tells what the file is for
    std::set<int32_t> allowed;
    // 0: nothing the host said stops it (what is stored and whether the device is back are
    // judged apart).
    if (!x.noticeCancelled) allowed.insert(CUR_SUCCESS);
    if (!x.evidence.empty()) allowed.insert(CUR_FAILURE);
    if (x.cancelled) allowed.insert(CUR_CANCELLED);
    if (x.noticeCancelled) allowed.insert(CUR_USER_CANCELLED);
    // 4: the device reported ids and the file lists none of them; or the file cannot be sent
    // whole in 32-bit words; or what the host heard of the ids may not be what was said.
    bool listed = false;
    for (const auto& ids : p.entryIds)
        for (uint32_t id : ids)
            listed = listed || x.reportedIds.count(id) > 0;
    if ((!x.reportedIds.empty() && !listed) || x.fileOddLength || x.dialogueDisturbed)
        allowed.insert(CUR_NOT_SUPPORTED);
    // 9: a base without a linked scanner and a file that names one; or a base whose answers the
    // host may have heard wrong.
    if (x.base && ((x.fileNamesScanner && x.baseWithoutScanner) || x.dialogueDisturbed))
        allowed.insert(CUR_NO_DEVICE_FOUND);
    return allowed;
}

// Result 0: the device, or the linked scanner that received it, holds exactly one image of
// the file, one that lists the receiver's id (a single image the host could not check, where
// it heard no id, excepted); a receiver that took no header keeps the image with the zero fill
// of its last block.
inline std::vector<std::string> ImageViolations(const Plan& p, const Facts& x,
                                                const sim::ScannerModel& model) {
    std::vector<std::string> v;
    const auto& images = model.Images();
    if (images.size() != 1) {
        v.push_back("result 0 with " + std::to_string(images.size()) + " images stored");
        return v;
    }
    const sim::StoredImage& got = images[0];
    auto holds = [&](const sim::Bytes& want) {
        if (got.bytes == want) return true;
        return !x.headerTaken && got.bytes.size() >= want.size() &&
               std::equal(want.begin(), want.end(), got.bytes.begin()) &&
               std::all_of(got.bytes.begin() + static_cast<std::ptrdiff_t>(want.size()), got.bytes.end(),
                           [](uint8_t b) { return b == 0; });
    };
    const sim::ScannerConfig& c = p.config;
    const uint32_t receiverId =
        got.target < 0 ? c.compatId : c.linked[static_cast<size_t>(got.target)].compatId;
    const bool unchecked = !p.multiImage && (x.reportedIds.empty() || x.dialogueDisturbed);
    int entry = -1;
    for (size_t i = 0; i < p.entries.size() && entry < 0; ++i)
        if (holds(p.entries[i])) entry = static_cast<int>(i);
    const std::string who = got.target < 0 ? "the device" : "linked scanner " + std::to_string(got.target);
    if (entry < 0)
        v.push_back("result 0 but " + who + " holds " + std::to_string(got.bytes.size()) +
                    " bytes that are no image of the file");
    else if (!unchecked && !Lists(p.entryIds[static_cast<size_t>(entry)], receiverId))
        v.push_back("result 0 but " + who + " holds image " + std::to_string(entry) +
                    ", which does not list its id " + std::to_string(receiverId));
    return v;
}

// The deadline a run's own plan and facts imply: the time its undisturbed phases take with
// generous room, plus what each fault drawn may cost (its waits), plus the reboot phase's one
// deadline only where what happened lets it run out. A wait made longer than the library's documented one
// (a deadline doubled, a time-out ten times over) goes past it.
inline uint64_t TimeBoundMs(const Plan& p, const Facts& x) {
    const sim::ScannerConfig& c = p.config;
    const sim::Faults& f = c.faults;
    const bool hid = p.link == Link::Hid;
    const bool large = sim::IsLargeBlockProduct(c.productName);
    const uint64_t reply = 500, replyCap = 20 * reply + reply + 10; // one ReadResponse call at most
    const uint64_t identifyWorst = hid ? 64 * (reply + 10) + 65 * (200 + reply + 10) : 66 * replyCap;
    // What kept the host from hearing the device right before the transfer.
    const bool disturbed = x.dialogueDisturbed || p.line.maxEvents > 0 || p.removal;
    const uint64_t gateWorst = hid ? 4 * (reply + 5010) + 2 * 64 * (reply + 10) : 4 * replyCap + 3000;
    // Open, drain, handshake, identification and gate of a device that answers each command.
    uint64_t bound = 5000 + 200 * uint64_t(c.replyDelayMs + 1) + (c.pinfoChunk ? 40 * replyCap : 0);
    const bool talkFaults = f.pinfoRefused || f.silentPinfo || !f.silentCommands.empty() || f.noAckCompid ||
                            f.noBtAcm1Ack || f.qorbBefore || f.qorbAfter || f.qorbInsideAt || disturbed;
    if (talkFaults) bound += identifyWorst + gateWorst;
    if (p.missingFile || p.invalidFile) return bound;

    // The transfer of the largest entry that may go out.
    const uint64_t ack = 2000 + 10, quiet = 250 + 10;
    const uint64_t blockBytes = large ? 131077 : 1029;
    const uint64_t blockLineMs = blockBytes * 10 * 1000 / 115200 + 1;
    const uint64_t blocks = std::max<uint32_t>(x.blocksMax, 1);
    uint64_t transfer = 1000 + 2 * ack + blocks * (blockLineMs + 50) + 2 * ack + quiet;
    // What each block fault costs: a NAK its recovery exchange and the block again, a silent
    // block one read time-out more, an unanswered recovery byte tries up to the
    // acknowledgement's 30 s, a late answer its delay and one recovery.
    const uint64_t again = ack + quiet + blockLineMs + 10;
    if (!f.nakBlocks.empty()) transfer += f.nakTimes * again;
    if (!f.silentBlocks.empty()) transfer += ack + again;
    if (f.noRecoveryAck) transfer += 4 * (30000 + ack);
    if (!f.lateAckBlocks.empty()) transfer += f.lateAckMs + ack + again;
    if (f.loneSynInTransfer || f.qorbInTransfer)
        transfer += (blocks + 3) * (f.qorbInTransfer ? 2 * f.qorbSplitGapMs + 2 * ack : 100);
    const uint64_t faultyBlock = 30000 + 4 * (ack + again);
    if (f.noReady || f.escInsteadOfReady) transfer += 10000 + 1000;
    if (f.plainXmodem || f.nakHeader || f.escAtAnnouncement || f.escAtHeader) transfer += 4000 + 4 * ack;
    if (f.announcementAckLost) transfer += 2 * ack + 3 * again;
    if (f.nakFirstEot || f.lateEotAck) transfer += 2 * ack + quiet + f.lateAckMs;
    if (f.silentEot) transfer += 30000 + 2 * ack;
    // A device that stops reading holds one write until its bound (4 x its line time + 2 s).
    if (f.stopReadingAfter) transfer += 4 * blockLineMs + 2000 + faultyBlock;
    // A device silent after storing keeps the storage wait to its end; one reset while storing
    // does only where its port stays (RS-232): elsewhere the port fails, which ends the wait.
    const bool storageWaitRunsOut =
        f.storage == sim::StorageReply::Silent || (f.resetWhileStoring && p.link == Link::Rs232);
    if (c.flashType == 5) transfer += storageWaitRunsOut ? 600000 + 10000 : c.storeDelayMs + 10000 + 1000;
    if (p.line.maxEvents) transfer += uint64_t(p.line.maxEvents) * faultyBlock + 14000;
    bound += transfer;

    // After the transfer: the device stores, leaves, comes back (a base's scanner relinks), and
    // the loop sees it within a pass or two; where the plan lets the device stay away or
    // disturbs what the loop sees, the phase's one deadline and a last pass.
    // One pass of a loop: the port name wait, its pause, the probe or the identification (at
    // their longest only for a device that keeps talking), the link setting and its pause.
    const uint64_t identifyPass = talkFaults || p.line.maxEvents ? identifyWorst : 66 * (reply + 10);
    const uint64_t pass = hid ? 64 * (reply + 10) + identifyPass + 15000 + 500 + 60000
                              : 15000 + 5000 + 500 + 4 * replyCap + 3000 + identifyPass;
    const bool deadline = x.afterEvidence || p.removal || disturbed || p.line.maxEvents ||
                          f.noAckAfterTransfer || f.neverReturns || f.newNameAfterReboot ||
                          f.resetWhileStoring;
    const bool undisturbed = !disturbed && !p.removal && !p.line.maxEvents;
    if (x.endedAtTransfer && undisturbed) {
        bound += 2000; // the closing sequence; no reboot phase follows
    } else if (x.refusedAfter && undisturbed) {
        // The refusal comes while the loop's first reads wait for it.
        bound += c.storeDelayMs + 2 * c.reportGapMs + c.linkedDropAfterMs + 4 * replyCap + 10000;
    } else if (deadline) {
        bound += 300000 + pass;
    } else {
        bound += c.storeDelayMs + c.reportGapMs + c.linkedDropAfterMs + c.rebootDelayMs +
                 2 * c.relinkDelayMs + 3 * pass;
        if (f.ackAfterTransfer) bound += c.reportGapMs;
    }
    // HID: the readiness check of a corded scanner after the loop.
    if (hid) bound += f.noCompidStarAnswer ? 25 * (500 + 5000 + reply) : 2 * (500 + 5000 + reply);
    return bound;
}

} // namespace detail

// Runs one prepared plan. logPath: where the library's log goes ("" for none).
inline Outcome Run(const Plan& plan, const std::string& firmwarePath, const std::string& logPath = "") {
    using namespace detail;
    Outcome out;
    if (!plan.missingFile && !sim::WriteBytesToFile(firmwarePath, plan.file)) {
        out.violations.push_back("cannot write the firmware file " + firmwarePath);
        return out;
    }
    if (plan.missingFile) std::remove(firmwarePath.c_str());

    const bool hid = plan.link == Link::Hid;
    const std::wstring name = hid ? L"/dev/hidraw3" : L"COM3";
    std::unique_ptr<sim::SerialScanner> serial;
    std::unique_ptr<sim::HidScanner> hidDevice;
    auto world = std::make_unique<World>(plan, plan.seed);
    world->flashThread = std::this_thread::get_id();
    // The scanners beside a HID device, each a sound corded scanner. One of another identity
    // on the flashed one's path is attached first, under a name of its own that becomes that
    // path once it appears: the sim opens the last device attached on a path that is on line,
    // so it is the one found there only while the flashed one is away.
    std::vector<std::unique_ptr<sim::HidScanner>> neighbours;
    std::vector<std::wstring> neighbourNames;
    std::vector<size_t> neighbourDraws; // each one's entry in plan.neighbours
    auto attachNeighbour = [&](const HidNeighbour& n, size_t i) {
        sim::ScannerConfig config;
        config.compatId = kDeviceId;
        neighbours.push_back(std::make_unique<sim::HidScanner>(config));
        sim::HidOptions options = n.options;
        const std::wstring attachName = L"/dev/hidraw" + std::to_wstring(8 + i);
        if (!n.twin) {
            neighbours.back()->Model().MutableConfig().faults.newNameAfterReboot = true;
            options.pathsAfterReboot = {name};
        }
        world->AttachHid(attachName, *neighbours.back(), options);
        neighbourNames.push_back(attachName);
        neighbourDraws.push_back(i);
        sim::ScannerModel& m = neighbours.back()->Model();
        const uint32_t start = world->StartTick();
        if (!n.twin || n.appearAtMs)
            m.UnplugUntil(world->TickCount(), start + std::max<uint32_t>(n.appearAtMs, 1));
        if (n.leaveAtMs) m.UnplugAt(start + n.leaveAtMs);
    };
    if (hid) {
        for (size_t i = 0; i < plan.neighbours.size(); ++i)
            if (!plan.neighbours[i].twin) attachNeighbour(plan.neighbours[i], i);
        hidDevice = std::make_unique<sim::HidScanner>(plan.config);
        world->AttachHid(name, *hidDevice, plan.hidOptions);
        for (size_t i = 0; i < plan.neighbours.size(); ++i)
            if (plan.neighbours[i].twin) attachNeighbour(plan.neighbours[i], i);
        world->model = &hidDevice->Model();
    } else {
        serial = std::make_unique<sim::SerialScanner>(plan.config);
        sim::SerialOptions options;
        options.kind = plan.link == Link::Rs232 ? sim::SerialKind::Rs232 : sim::SerialKind::UsbVirtual;
        options.failSetCommMask = plan.failSetCommMask;
        world->AttachSerial(name, *serial, options);
        world->model = &serial->Model();
    }
    world->watcherFaults.failOpen = plan.watcherFails;
    for (int answer : plan.noticeAnswers)
        world->QueueNoticeAnswer(answer);
    plat::SetCurrent(world.get());

    Host host;
    host.plan = &plan;
    host.world = world.get();
    host.attachedName = name;
    host.tool = CreateFlashTool();
    CFlashTool* tool = host.tool;
    world->cancel = [&host] { host.Cancel(); };
    std::wstring logName(logPath.begin(), logPath.end());
    if (!logPath.empty()) {
        FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
        tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
    }
    int32_t type = hid                        ? FLASH_INTERFACE_USB_HID
                   : plan.link == Link::Rs232 ? FLASH_INTERFACE_RS232
                                              : FLASH_INTERFACE_USB_SERIAL;
    tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
    tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(name.c_str()), static_cast<int32_t>(name.size()));
    FlashSerialSettings hostSettings{};
    hostSettings.dcb = plan.hostDcb;
    hostSettings.dwInQueue = 4096;
    hostSettings.dwOutQueue = 4096;
    if (!hid) tool->SetSetting(CFS_WIN32_232_SETTINGS, &hostSettings, sizeof hostSettings);
    tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&Host::OnProgress),
                     static_cast<int32_t>(sizeof(FlashProgressCallback)));
    FlashDllAssistSettings assist{&Host::OnAssist, reinterpret_cast<intptr_t>(&host), 1};
    if (plan.assist) tool->SetSetting(CFS_DLLASSIST_SETTINGS, &assist, sizeof assist);
    if (plan.cancel == Cancel::BeforeFlash) host.Cancel();
    // A cancel at a time comes from the clock, wherever the library is waiting then.
    if (plan.cancel == Cancel::AtTime) world->At(plan.cancelAtMs, [&host] { host.Cancel(); });

    const std::wstring path(firmwarePath.begin(), firmwarePath.end());
    out.result = tool->FlashScanner(reinterpret_cast<intptr_t>(&host), path.c_str());
    out.virtualMs = world->Elapsed();
    world->NoteGoneWhileStoring();
    out.injected = world->injected;
    out.goneAtMs = world->goneAtMs;
    const int openAfter = world->OpenHandles(name);
    std::vector<int> neighbourHandles;
    for (const auto& n : neighbourNames)
        neighbourHandles.push_back(world->OpenHandles(n));
    DestroyFlashTool(tool);

    sim::ScannerModel& model = *world->model;
    const uint32_t now = world->TickCount();
    // What the run's world shows: the results it allows, and its deadline.
    const Facts facts = GatherFacts(plan, model, serial.get(), world->Notices(), host.cancelAtMs, out, now);
    out.allowed = Allowed(plan, facts);
    out.evidence = facts.evidence;
    out.boundMs = TimeBoundMs(plan, facts);
    // Result 0 only with exactly one image of the file stored, one its receiver could take,
    // and the device back on line (a base's scanners relinked).
    std::vector<std::string> notSuccess = ImageViolations(plan, facts, model);
    const bool offline = !model.Online(now);
    const bool scannersAway = model.LinkedCount(now) != plan.config.linked.size();
    if ((offline || scannersAway) && !world->backWhenRemoved)
        notSuccess.push_back("result 0 but the device is not back on line (" +
                             std::string(offline ? "off line" : "online") + ", " +
                             std::to_string(model.LinkedCount(now)) + " of " +
                             std::to_string(plan.config.linked.size()) + " scanners linked)");
    if (!notSuccess.empty()) out.allowed.erase(CUR_SUCCESS);
    // --- 1: the result
    if (!out.allowed.count(out.result))
        out.violations.push_back("result " + std::to_string(out.result) + " is not among those allowed");
    // --- 4: the deadline of the plan
    if (out.virtualMs > out.boundMs)
        out.violations.push_back("ran " + std::to_string(out.virtualMs) + " ms, more than the bound of " +
                                 std::to_string(out.boundMs) + " ms");
    // --- 2: what a result 0 lacks
    if (out.result == CUR_SUCCESS)
        for (auto& v : notSuccess)
            out.violations.push_back(std::move(v));
    // --- 3: the port closed, at the host's line settings; the HID closing report
    if (openAfter != 0)
        out.violations.push_back("the port is left open (" + std::to_string(openAfter) + " handles)");
    if (!hid) {
        const FlashDcb& want = plan.hostDcb;
        std::set<plat::Handle> lineSet; // handles whose line the library set
        for (const auto& call : world->SerialHistory(name)) {
            if (call.kind == sim::SerialCall::SetState && call.ok) lineSet.insert(call.handle);
            if (call.kind != sim::SerialCall::Close || !call.ok || !lineSet.count(call.handle)) continue;
            const FlashDcb& d = call.dcb;
            if (d.BaudRate != want.BaudRate || d.ByteSize != want.ByteSize || d.Parity != want.Parity ||
                d.StopBits != want.StopBits) {
                out.violations.push_back("the port was closed at " + std::to_string(d.BaudRate) + " baud " +
                                         std::to_string(d.ByteSize) + "/" + std::to_string(d.Parity) + "/" +
                                         std::to_string(d.StopBits) + " at " +
                                         std::to_string(call.at - world->StartTick()) +
                                         " ms, not at the host's line settings");
                break;
            }
        }
    } else if (out.result == CUR_SUCCESS) {
        const auto& features = hidDevice->FeatureReports();
        const bool closing = !features.empty() && features.back().raw.size() >= 2 &&
                             features.back().raw[0] == 0xFE && features.back().raw[1] == 0x00;
        if (!closing) out.violations.push_back("result 0 but the HID closing report was not sent");
    }
    // --- 5: a cancel that fired, in any phase, ends the flash at once, with 2
    if (host.cancelAtMs >= 0 && host.cancelAtMs < int64_t(out.virtualMs)) {
        out.cancelFired = true;
        // A cancel that comes while an exit already decided closes the port (its line settings
        // back, the close delay) cannot change that exit's result.
        const int64_t kClosingMs = 1000;
        if (out.result != CUR_CANCELLED && int64_t(out.virtualMs) - host.cancelAtMs > kClosingMs)
            out.violations.push_back("a cancel at " + std::to_string(host.cancelAtMs) + " ms gave result " +
                                     std::to_string(out.result));
        if (int64_t(out.virtualMs) > host.cancelAtMs + 1000)
            out.violations.push_back("a cancel at " + std::to_string(host.cancelAtMs) +
                                     " ms ended the flash only at " + std::to_string(out.virtualMs) + " ms");
    }
    // --- 6: a port gone for good while the host waits on it ends the flash at once: where the
    // host waits for the EOT's acknowledgement, or for the storage report of a device it knows
    // to be of flash type 5 (one it may take for flash type 3 is waited for by the reboot loop).
    if (out.goneAtMs >= 0 && (plan.gone == Gone::AtEot || !MayBeTakenForType3(plan))) {
        const int64_t kGoneMs = 1000;
        if (int64_t(out.virtualMs) > out.goneAtMs + kGoneMs)
            out.violations.push_back("the port went at " + std::to_string(out.goneAtMs) +
                                     " ms and the flash ended only at " + std::to_string(out.virtualMs) +
                                     " ms");
    }
    // --- 7: a scanner beside the flashed one is sent nothing, and is left closed
    for (size_t i = 0; i < neighbours.size(); ++i) {
        const char* what = plan.neighbours[neighbourDraws[i]].twin
                               ? "its twin"
                               : "the scanner of another identity on its path";
        const size_t reports = neighbours[i]->OutputReports().size();
        const size_t features = neighbours[i]->FeatureReports().size();
        if (reports || features)
            out.violations.push_back(std::string(what) + " was sent " + std::to_string(reports) +
                                     " output and " + std::to_string(features) + " feature reports");
        if (neighbourHandles[i] != 0)
            out.violations.push_back(std::string(what) + " is left open (" +
                                     std::to_string(neighbourHandles[i]) + " handles)");
    }
    if (!logPath.empty()) {
        // The device's side of the run, next to the library's log.
        if (std::FILE* trace = std::fopen((logPath + ".device").c_str(), "w")) {
            const std::string text = model.TraceText();
            std::fwrite(text.data(), 1, text.size(), trace);
            std::fclose(trace);
        }
    }
    plat::SetCurrent(nullptr);
    world.reset();
    return out;
}

// Ends the process, naming the seed, when one run takes longer than limitSeconds of real time
// (a run that never ends is a failure too, and must say which).
class Watchdog {
  public:
    explicit Watchdog(unsigned limitSeconds) : limit_(limitSeconds), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    void Starting(uint64_t seed) {
        seed_ = seed;
        started_ = Now();
    }

  private:
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t started = started_;
            if (started && Now() - started > int64_t(limit_) * 1000) {
                std::fprintf(stderr,
                             "PLOVANT03_CAMPAIGN_SEED=%llu has run for more than %u s: it does not end\n",
                             static_cast<unsigned long long>(seed_.load()), limit_);
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }
    unsigned limit_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> seed_{0};
    std::atomic<int64_t> started_{0};
    std::thread thread_;
};

// Totals over many runs, printed as key=value lines that add up across processes.
struct Tally {
    uint64_t runs = 0;
    std::map<std::string, uint64_t> faults;
    std::map<int32_t, uint64_t> results;
    std::map<std::string, uint64_t> links;
    uint64_t violations = 0;
    uint64_t strict = 0; // runs that allowed exactly one result
    uint64_t longestMs = 0, longestSeed = 0;
    double worstBoundShare = 0; // virtual time / bound, at most
    uint64_t virtualMs = 0;
    std::vector<uint64_t> failingSeeds;

    void Add(const Plan& plan, const Outcome& out) {
        ++runs;
        ++links[LinkName(plan.link)];
        for (const auto& f : plan.faults)
            ++faults[f];
        for (const auto& e : out.injected)
            faults[e.first] += e.second;
        if (plan.cancel != Cancel::None) ++faults["host-cancel"];
        for (int a : plan.noticeAnswers)
            if (a == 2) ++faults["notice-cancel"];
        if (plan.missingFile) ++faults["missing-file"];
        if (plan.invalidFile) ++faults["invalid-file"];
        if (out.cancelFired) ++faults["cancel-fired"];
        if (out.allowed.size() == 1) ++strict;
        ++results[out.result];
        virtualMs += out.virtualMs;
        if (out.virtualMs > longestMs) longestMs = out.virtualMs, longestSeed = plan.seed;
        worstBoundShare =
            std::max(worstBoundShare, out.boundMs ? double(out.virtualMs) / double(out.boundMs) : 0);
        if (!out.violations.empty()) {
            ++violations;
            failingSeeds.push_back(plan.seed);
        }
    }

    std::string Text() const {
        std::ostringstream o;
        o << "runs=" << runs << "\n";
        for (const auto& l : links)
            o << "link." << l.first << "=" << l.second << "\n";
        for (const auto& r : results)
            o << "result." << r.first << "=" << r.second << "\n";
        for (const auto& f : faults)
            o << "fault." << f.first << "=" << f.second << "\n";
        o << "violations=" << violations << "\n";
        o << "runs_with_one_allowed_result=" << strict << "\n";
        for (uint64_t s : failingSeeds)
            o << "failing_seed=" << s << "\n";
        o << "virtual_ms_total=" << virtualMs << "\n";
        o << "longest_virtual_ms=" << longestMs << "\n"
          << "longest_seed=" << longestSeed << "\n";
        o << "worst_bound_share=" << worstBoundShare << "\n";
        return o.str();
    }
};

} // namespace campaign
