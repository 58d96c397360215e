#include "models/scanner_model.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kRecovery = 0x03, kEot = 0x04, kAck = 0x06;
constexpr uint8_t kDc1 = 0x11, kLarge = 0x0C, kNak = 0x15, kSyn = 0x16, kEsc = 0x1B, kCr = 0x0D;
// 128 bytes covered by the CRC, then the two CRC bytes.
constexpr size_t kHeaderBytes = 130;
constexpr size_t kTraceLimit = 200000;
constexpr size_t kCommandLimit = 512;
// As the away time of a LinkedDrop timer, this value means that no LinkedBack is scheduled.
constexpr uint32_t kNever = 0xFFFFFFFFu;

// The signed difference keeps the comparison right when the 32-bit clock wraps: at = 0xFFFFFFF0
// and now = 0x10 differ by 32, so the time is due. This holds while the two times are less than
// 2^31 ms (about 24 days) apart; a plain now >= at would fail at the wrap.
bool Due(uint32_t at, uint32_t now) {
    return static_cast<int32_t>(now - at) >= 0;
}
bool Before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
uint32_t Later(uint32_t a, uint32_t b) {
    return Before(a, b) ? b : a;
}

// Put together byte by byte, so p needs no alignment and the host's byte order does not matter.
// The caller must have checked that four bytes are there.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

std::string Hex(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

std::string ByteName(uint8_t b) {
    switch (b) {
    case kAck:
        return "ACK";
    case kNak:
        return "NAK";
    case kEsc:
        return "ESC";
    case 'C':
        return "C";
    default:
        return Hex(b);
    }
}

bool Contains(const std::vector<uint32_t>& v, uint32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

// CRC-16 with polynomial 0x1021, start value 0, high bit first and no final inversion. An empty
// input gives 0.
uint16_t Crc16Xmodem(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(data[i]) << 8;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Walks the image as a container: an 8-byte header with the length at offset 4, then records of
// type, length and value padded to 4 bytes. The ids come from the first type 2 record that has
// room for a count; a shorter one is stepped over. A record that runs past the end stops the walk,
// and the result is then empty.
std::vector<uint32_t> ImageCompatIds(const std::vector<uint8_t>& image) {
    std::vector<uint32_t> ids;
    if (image.size() < 8) return ids;
    // 64-bit arithmetic keeps a length field near 0xFFFFFFFF from wrapping, and the minimum keeps
    // the walk inside the bytes really present.
    uint64_t end = std::min<uint64_t>(8 + uint64_t(Le32(&image[4])), image.size());
    uint64_t off = 8;
    while (off + 8 <= end) {
        uint32_t type = Le32(&image[off]);
        uint64_t len = Le32(&image[off + 4]);
        if (off + 8 + len > end) break;
        if (type == 2 && len >= 4) {
            // The count field is capped by what the record can hold: with len = 12 at most (12 -
            // 4) / 4 = 2 ids are read, even if the field says 100.
            uint64_t count = std::min<uint64_t>(Le32(&image[off + 8]), (len - 4) / 4);
            for (uint64_t i = 0; i < count; ++i)
                ids.push_back(Le32(&image[off + 12 + 4 * i]));
            break;
        }
        // The outer modulo turns a padding of 4 into 0: len = 5 steps 8 + 5 + 3 = 16 bytes, len =
        // 8 steps 16 with no padding.
        off += 8 + len + ((4 - len % 4) % 4);
    }
    return ids;
}

// Baud, data bits, parity letter and stop bits: 115200, 8, 0, 0 gives "115200 8N1". A parity
// beyond the table shows as '?'.
std::string LineSettings::Text() const {
    static const char kParity[] = "NOEMS";
    std::string s = std::to_string(baud) + " " + std::to_string(dataBits);
    s += parity < 5 ? kParity[parity] : '?';
    s += stopBits == 0 ? "1" : stopBits == 1 ? "1.5" : "2";
    return s;
}

// The high bit is forced on, so a garbled byte cannot match a control code or a command letter,
// all of which lie below 0x80. For example 0x06 becomes 0xDC. The mapping loses information: 0x86
// gives 0xDC as well.
uint8_t GarbledByte(uint8_t b) {
    return uint8_t((b ^ 0x5A) | 0x80);
}

// Time of one character on the wire in microseconds, rounded to the nearest and at least 1. At
// 115200 8N1 it counts 100 tenths of bits, and (100 * 100000 + 57600) / 115200 gives 87. A baud of
// 0 returns 0, which SerialScanner::Pull treats as no line delay.
uint32_t ByteTimeUs(const LineSettings& line) {
    if (line.baud == 0) return 0;
    // Tenths of bits: start, data, parity, stop (1.5 stop bits counted as 15).
    const uint32_t tenths = 10 + 10u * line.dataBits + (line.parity ? 10 : 0) +
                            (line.stopBits == 0   ? 10
                             : line.stopBits == 1 ? 15
                                                  : 20);
    return std::max<uint32_t>(1, uint32_t((uint64_t(tenths) * 100000u + line.baud / 2) / line.baud));
}

// The name must match exactly, case included. BlockDone uses the answer to decide which block
// types a strict device takes.
bool IsLargeBlockProduct(const std::string& productName) {
    static const char* const kNames[] = {"5207-RB", "5207-TK", "4418W",      "2651W",      "3092aKM",
                                         "3092aPN", "5207-VD", "QDX-M04-TK", "QDX-M04-VD", "QDX-M04-RB"};
    for (const char* n : kNames)
        if (productName == n) return true;
    return false;
}

// ---------------------------------------------------------------- ScannerModel

ScannerModel::ScannerModel(ScannerConfig config, Transport transport)
    : config_(std::move(config)), transport_(transport) {
    // Keeps linked_ parallel to config_.linked, so one index serves both. The size is read from
    // the member because the parameter has been moved from by now.
    linked_.resize(config_.linked.size());
}

// Entries past the limit are dropped silently, which bounds memory in long runs. Callers may pass
// a future time, so the trace follows the order of the calls and not strictly the order of time.
void ScannerModel::Log(uint32_t at, std::string text) {
    if (trace_.size() < kTraceLimit) trace_.push_back({at, std::move(text)});
}

std::string ScannerModel::TraceText() const {
    std::string s;
    for (const auto& e : trace_)
        s += std::to_string(e.at) + " " + e.text + "\n";
    return s;
}

// Compares with the text as stored by Command, which includes the final '.', so a caller counts
// "P_INFO." and not "P_INFO".
uint32_t ScannerModel::CountCommand(const std::string& command) const {
    return uint32_t(std::count(commands_.begin(), commands_.end(), command));
}

uint32_t ScannerModel::LinkedGeneration(size_t i) const {
    return i < linked_.size() ? linked_[i].generation : 0;
}

bool ScannerModel::InTransfer() const {
    return mode_ != Mode::Idle;
}

// Appended without sorting; RunTimers searches for the earliest. The meaning of arg and aux
// depends on the kind: for Ready aux is the session number, for Store arg is the target, for
// LinkedBack aux is the token.
void ScannerModel::Schedule(uint32_t at, TimerKind kind, int arg, uint32_t aux) {
    timers_.push_back({at, kind, arg, aux});
}

// Brings the model up to the given time before it is read or changed. The first call adopts the
// caller's clock, whatever its value, and a time earlier than the last one is raised to it, so
// model time does not run backwards.
void ScannerModel::Advance(uint32_t now) {
    if (!started_) {
        started_ = true;
        last_ = now;
    }
    if (Before(now, last_)) now = last_;
    RunTimers(now);
    last_ = now;
}

// Fires due timers one at a time, earliest first, and in the order they were added when times are
// equal. The search starts over after each one because firing may add timers that are also due, or
// clear the list.
void ScannerModel::RunTimers(uint32_t now) {
    for (;;) {
        size_t best = timers_.size();
        for (size_t i = 0; i < timers_.size(); ++i) {
            if (!Due(timers_[i].at, now)) continue;
            if (best == timers_.size() || Before(timers_[i].at, timers_[best].at)) best = i;
        }
        if (best == timers_.size()) return;
        // Copied and removed before it fires: FireTimer can push to timers_ or clear it, which
        // would invalidate a reference or an index into it.
        Timer t = timers_[best];
        timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(best));
        FireTimer(t);
    }
}

void ScannerModel::FireTimer(const Timer& t) {
    switch (t.kind) {
    case TimerKind::Ready:
        if (mode_ != Mode::Ready || t.aux != sessions_ || !online_) return;
        Control('C', t.at);
        if (++readySent_ < config_.readyRepeats)
            Schedule(t.at + config_.readyIntervalMs, TimerKind::Ready, 0, t.aux);
        return;
    case TimerKind::Offline:
        GoOffline(t.at, t.arg != 0, t.aux);
        return;
    case TimerKind::Online:
        if (!online_) ComeOnline(t.at);
        return;
    case TimerKind::Store: {
        storing_ = false;
        const Faults& f = config_.faults;
        bool type5 = config_.flashType == 5;
        if (type5) {
            if (f.storage == StorageReply::Nak) {
                Log(t.at, "storage failed");
                Control(kNak, t.at);
                return;
            }
            if (f.storage == StorageReply::Silent) {
                Log(t.at, "storage silent");
                return;
            }
            Control(kAck, t.at);
        }
        uint32_t reportAt = type5 ? t.at + config_.reportGapMs : t.at;
        if (f.nakAfterTransfer) {
            Log(t.at, "image rejected after the transfer");
            Control(kNak, reportAt);
            return;
        }
        images_.push_back({t.arg, t.at, pending_});
        Log(t.at, "stored " + std::to_string(pending_.size()) + " bytes" +
                      (t.arg < 0 ? std::string() : " for linked " + std::to_string(t.arg)));
        pending_.clear();
        if (t.arg < 0) {
            uint32_t offAt = reportAt;
            if (f.ackAfterTransfer) {
                Control(kAck, reportAt);
                offAt = reportAt + config_.reportGapMs;
            }
            Schedule(offAt, TimerKind::Offline, f.neverReturns ? 0 : 1, config_.rebootDelayMs);
        } else {
            if (!f.noAckAfterTransfer) Control(kAck, reportAt);
            uint32_t away = f.neverReturns         ? kNever
                            : f.quickRelinkMs != 0 ? f.quickRelinkMs
                                                   : config_.rebootDelayMs + config_.relinkDelayMs;
            Schedule(reportAt + config_.linkedDropAfterMs, TimerKind::LinkedDrop, t.arg, away);
        }
        return;
    }
    case TimerKind::LinkedDrop: {
        size_t i = size_t(t.arg);
        if (i >= linked_.size() || !online_) return;
        linked_[i].linked = false;
        ++linked_[i].token;
        Log(t.at, "linked " + std::to_string(i) + " dropped off");
        if (t.aux != kNever) Schedule(t.at + t.aux, TimerKind::LinkedBack, t.arg, linked_[i].token);
        return;
    }
    case TimerKind::Qorb: {
        const Faults& f = config_.faults;
        if (!online_ || f.qorbAfterTransferMs == 0) return;
        std::vector<uint8_t> packet = {kSyn,
                                       0xFE,
                                       uint8_t(f.qorbPayload),
                                       uint8_t(f.qorbPayload >> 8),
                                       uint8_t(f.qorbPayload >> 16),
                                       uint8_t(f.qorbPayload >> 24),
                                       kCr};
        packet.insert(packet.end(), std::min<uint32_t>(f.qorbPayload, 1u << 20), 'q');
        Log(t.at, "tx QORB packet");
        Emit(t.at, std::move(packet), false, std::string());
        Schedule(t.at + f.qorbAfterTransferMs, TimerKind::Qorb);
        return;
    }
    case TimerKind::LinkedBack: {
        size_t i = size_t(t.arg);
        if (i >= linked_.size() || !online_ || linked_[i].token != t.aux || linked_[i].linked) return;
        linked_[i].linked = true;
        ++linked_[i].generation;
        Log(t.at, "linked " + std::to_string(i) + " relinked");
        return;
    }
    }
}

// Loses the volatile state: session, held reply, half-read command, pending image, timers and
// links. Does nothing when already offline, so reboots_ counts real transitions. Clearing the
// timers also cancels a store in progress.
void ScannerModel::GoOffline(uint32_t at, bool returns, uint32_t awayMs) {
    if (!online_) return;
    online_ = false;
    ++reboots_;
    Log(at, "offline");
    // What the device had not sent yet is gone; what it sent before stays on the wire.
    while (!out_.empty() && Before(at, out_.back().at))
        out_.pop_back();
    timers_.clear();
    EndSession();
    held_.clear();
    storing_ = false;
    inCmd_ = false;
    cmd_.clear();
    pending_.clear();
    // The base cannot keep its links while it is down. Raising the tokens here makes ComeOnline
    // schedule the returns with fresh values.
    for (auto& l : linked_) {
        l.linked = false;
        ++l.token;
    }
    // Must come after timers_.clear() above, or the return itself would be wiped and the device
    // would stay offline.
    if (returns) Schedule(at + awayMs, TimerKind::Online);
}

// Starts a new generation. Clearing lastComplete_ means that an EOT repeated after the reboot gets
// no ACK. Linked scanners come back relinkDelayMs later, each under its current token.
void ScannerModel::ComeOnline(uint32_t at) {
    online_ = true;
    ++generation_;
    lastComplete_ = false;
    Log(at, "online gen " + std::to_string(generation_));
    for (size_t i = 0; i < linked_.size(); ++i)
        Schedule(at + config_.relinkDelayMs, TimerKind::LinkedBack, int(i), linked_[i].token);
}

void ScannerModel::Note(uint32_t at, const std::string& text) {
    Log(at, text);
}

// Advancing first lets events that were due before this moment happen while the device is still
// online.
void ScannerModel::Reboot(uint32_t now) {
    Advance(now);
    GoOffline(now, true, config_.rebootDelayMs);
}

void ScannerModel::Unplug(uint32_t now) {
    Advance(now);
    GoOffline(now, false, 0);
}

void ScannerModel::Plug(uint32_t now) {
    Advance(now);
    if (online_) return;
    // Drops a return still planned by a reboot, since plugging in brings the device online at
    // once.
    timers_.clear();
    ComeOnline(now);
}

void ScannerModel::UnplugUntil(uint32_t now, uint32_t backAt) {
    Advance(now);
    GoOffline(now, true, backAt - now);
}

void ScannerModel::UnplugAt(uint32_t at) {
    Schedule(at, TimerKind::Offline, 0, 0);
}

void ScannerModel::DropLinked(size_t i, uint32_t now, uint32_t awayMs) {
    Advance(now);
    // Fired directly instead of scheduled, so the drop is in effect when the call returns. An
    // awayMs of 0xFFFFFFFF equals kNever and leaves the scanner unlinked until the base itself
    // comes online again.
    if (i < linked_.size() && linked_[i].linked) FireTimer({now, TimerKind::LinkedDrop, int(i), awayMs});
}

bool ScannerModel::Online(uint32_t now) {
    Advance(now);
    return online_;
}

size_t ScannerModel::LinkedCount(uint32_t now) {
    Advance(now);
    return size_t(
        std::count_if(linked_.begin(), linked_.end(), [](const LinkedState& l) { return l.linked; }));
}

// Hands out one message per call, so callers loop until it returns false. Testing the front is
// enough because Emit keeps out_ in time order; an answer meant for later stays queued.
bool ScannerModel::TakeMessage(uint32_t now, OutMessage* out) {
    Advance(now);
    if (out_.empty() || !Due(out_.front().at, now)) return false;
    *out = std::move(out_.front());
    out_.pop_front();
    return true;
}

// Earliest time at which something happens: queued output or a timer. It may lie at or before now
// when a message is already due but not yet taken. Empty when nothing is pending.
std::optional<uint32_t> ScannerModel::NextEventTime(uint32_t now) {
    Advance(now);
    std::optional<uint32_t> best;
    auto consider = [&](uint32_t t) {
        if (!best || Before(t, *best)) best = t;
    };
    if (!out_.empty()) consider(out_.front().at);
    for (const auto& t : timers_)
        consider(t.at);
    return best;
}

// ---------------------------------------------------------------- output

void ScannerModel::Emit(uint32_t at, std::vector<uint8_t> bytes, bool allowQorb, const std::string& command) {
    // The message is cut into pieces, with QORB packets placed before, inside or after it, and
    // then queued piece by piece. Packets appear on the serial transport alone, and qorbOnly, when
    // set, restricts them to the reply to one command.
    const Faults& f = config_.faults;
    struct Piece {
        uint32_t delay;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    bool qorb = transport_ == Transport::Serial && allowQorb &&
                (f.qorbBefore || f.qorbAfter || f.qorbInsideAt) &&
                (f.qorbOnly.empty() || f.qorbOnly == command);
    if (!qorb) {
        pieces.push_back({0, std::move(bytes)});
    } else {
        // Seven bytes of prefix with the payload length in little-endian order: 300 gives 16 FE 2C
        // 01 00 00 0D. The payload bytes follow.
        std::vector<uint8_t> packet = {kSyn,
                                       0xFE,
                                       uint8_t(f.qorbPayload),
                                       uint8_t(f.qorbPayload >> 8),
                                       uint8_t(f.qorbPayload >> 16),
                                       uint8_t(f.qorbPayload >> 24),
                                       kCr};
        // The filler is limited to 1 MiB while the length field keeps the configured value, so a
        // huge length can be announced without allocating it.
        packet.insert(packet.end(), std::min<uint32_t>(f.qorbPayload, 1u << 20), 'q');
        auto addPacket = [&]() {
            // The cut must lie strictly inside the packet, so both halves hold at least one byte.
            // The gap delays the second half and, through the running time below, whatever follows
            // it.
            if (f.qorbSplit && f.qorbSplitAt > 0 && f.qorbSplitAt < packet.size()) {
                pieces.push_back({0, std::vector<uint8_t>(packet.begin(), packet.begin() + f.qorbSplitAt)});
                pieces.push_back(
                    {f.qorbSplitGapMs, std::vector<uint8_t>(packet.begin() + f.qorbSplitAt, packet.end())});
            } else {
                pieces.push_back({0, packet});
            }
        };
        if (f.qorbBefore) addPacket();
        // With qorbInsideAt = 3, a 10-byte reply leaves as 3 bytes, a packet and 7 bytes. An
        // offset at or past the end leaves the reply in one piece.
        if (f.qorbInsideAt > 0 && f.qorbInsideAt < bytes.size()) {
            pieces.push_back({0, std::vector<uint8_t>(bytes.begin(), bytes.begin() + f.qorbInsideAt)});
            addPacket();
            pieces.push_back({0, std::vector<uint8_t>(bytes.begin() + f.qorbInsideAt, bytes.end())});
        } else {
            pieces.push_back({0, std::move(bytes)});
        }
        if (f.qorbAfter) addPacket();
        Log(at, "tx QORB packet(s)");
    }
    uint32_t t = at;
    for (auto& p : pieces) {
        t += p.delay;
        if (p.bytes.empty()) continue;
        uint32_t when = out_.empty() ? t : Later(t, out_.back().at); // the line keeps its order
        // The line setting is noted when the message is queued, so a later change of the device's
        // speed does not alter how these bytes are sent.
        out_.push_back({when, std::move(p.bytes), AtOwnLine()});
    }
}

void ScannerModel::Reply(const std::string& command, const std::string& text, uint32_t now) {
    // Readable form for the trace, with unprintable bytes as <0x06>. The bytes sent are those of
    // text, unchanged.
    std::string shown;
    for (unsigned char c : text)
        shown += (c >= 0x20 && c < 0x7F) ? std::string(1, char(c)) : "<" + Hex(c) + ">";
    Log(now + config_.replyDelayMs, "tx " + shown);
    Emit(now + config_.replyDelayMs, std::vector<uint8_t>(text.begin(), text.end()), true, command);
}

// Sends a one-byte protocol answer. On the serial transport, the loneSynInTransfer fault puts a
// SYN in front of it.
void ScannerModel::Control(uint8_t b, uint32_t at) {
    Log(at, "tx " + ByteName(b));
    if (transport_ == Transport::Serial && config_.faults.loneSynInTransfer) {
        Emit(at, {kSyn, b}, config_.faults.qorbInTransfer, std::string());
        return;
    }
    Emit(at, {b}, config_.faults.qorbInTransfer, std::string());
}

// ---------------------------------------------------------------- input

void ScannerModel::Receive(const uint8_t* data, size_t n, uint32_t now) {
    Advance(now);
    if (!online_) {
        if (n) Log(now, "rx lost " + std::to_string(n) + " bytes (off line)");
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // Bulk path for the bodies of blocks and of the header.
        if ((mode_ == Mode::Blocks || mode_ == Mode::Header) && !blk_.empty() && blk_.size() < blkNeed_) {
            // Entered once the first byte has been stored by ByteTransfer. Takes what the block
            // still needs or what the input holds, whichever is less: with 1 of 133 bytes stored
            // and 500 at hand, it copies 132. The index moves by take - 1 because the loop adds
            // the last one.
            size_t take = std::min(blkNeed_ - blk_.size(), n - i);
            blk_.insert(blk_.end(), data + i, data + i + take);
            i += take - 1;
            if (blk_.size() == blkNeed_) {
                if (mode_ == Mode::Header)
                    HeaderDone(now);
                else
                    BlockDone(now);
            }
            continue;
        }
        if (mode_ == Mode::Idle)
            ByteIdle(data[i], now);
        else
            ByteTransfer(data[i], now);
        if (!online_) return;
    }
}

// Outside a command it handles the handshake bytes; a SYN opens a command, whose first letter then
// selects the form: "M\r" with text up to a '.', "C\r" for a ping, or "N" with text up to a CR.
void ScannerModel::ByteIdle(uint8_t b, uint32_t now) {
    if (!inCmd_) {
        switch (b) {
        case kSyn:
            inCmd_ = true;
            cmd_.clear();
            cmdByteAt_ = now;
            cmdUnpaced_ = false;
            return;
        case kAck:
            Log(now, "rx ACK");
            return;
        case kDc1: {
            ++dc1s_;
            Log(now, "rx DC1");
            if (!held_.empty()) {
                // A non-zero pinfoChunk releases that many characters per DC1: 100 held characters
                // with a chunk of 40 need three DC1s, for 40, 40 and 20.
                size_t n =
                    config_.pinfoChunk ? std::min<size_t>(config_.pinfoChunk, held_.size()) : held_.size();
                std::string chunk = held_.substr(0, n);
                held_.erase(0, n);
                Reply(heldCommand_, chunk, now);
            }
            return;
        }
        case kEot:
            Log(now, "rx EOT");
            if (lastComplete_) Control(kAck, now); // the host missed our ACK and asks again
            return;
        case 0x00:
            return; // the fill of command reports
        default:
            Log(now, "rx stray " + Hex(b));
            return;
        }
    }
    // One gap shorter than resetPaceMs marks the whole command. Bytes handed over in a single
    // Receive share one time and so have a gap of 0. The first letter is measured against the SYN
    // before it.
    if (static_cast<int32_t>(now - cmdByteAt_) < static_cast<int32_t>(config_.resetPaceMs))
        cmdUnpaced_ = true;
    cmdByteAt_ = now;
    // Repeated SYNs before the first letter are skipped. Once a letter is in, a SYN is stored like
    // any other byte.
    if (b == kSyn && cmd_.empty()) return;
    cmd_.push_back(char(b));
    if (cmd_.size() > kCommandLimit) {
        Log(now, "rx overlong command dropped");
        inCmd_ = false;
        return;
    }
    switch (cmd_[0]) {
    case 'M':
        // The second byte must be the CR. After it, the first '.' ends the command and is passed
        // on with it: "M\rP_INFO." calls Command with "P_INFO.".
        if (cmd_.size() == 2 && b != kCr) {
            Log(now, "rx bad command prefix");
            inCmd_ = false;
        } else if (cmd_.size() > 2 && b == '.') {
            inCmd_ = false;
            Command(cmd_.substr(2), now);
        }
        return;
    case 'C':
        if (cmd_.size() == 1) return;
        inCmd_ = false;
        if (b != kCr) {
            Log(now, "rx bad ping");
            return;
        }
        ++pings_;
        Log(now, "rx PING");
        if (!config_.pingReply.empty()) Reply("PING", config_.pingReply, now);
        return;
    case 'N':
        if (b != kCr) return;
        inCmd_ = false;
        // An exact match, CR included, opens a transfer session; from the next byte on, Receive
        // goes to ByteTransfer.
        if (cmd_ == "N,NEWAPP\r") {
            StartSession(now);
        } else {
            Log(now, "rx unknown SYN command " + cmd_.substr(0, cmd_.size() - 1));
        }
        return;
    default:
        Log(now, "rx stray SYN " + Hex(uint8_t(cmd_[0])));
        inCmd_ = false;
        return;
    }
}

std::string ScannerModel::PinfoText(uint32_t now) {
    int line = 0;
    auto end = [&]() -> const char* {
        static const char* const kMixed[] = {"\r", "\n", "\r\n"};
        switch (config_.pinfoLineEnd) {
        case LineEnd::Cr:
            return "\r";
        case LineEnd::Lf:
            return "\n";
        case LineEnd::Mixed:
            return kMixed[line++ % 3];
        case LineEnd::CrLf:
            break;
        }
        return "\r\n";
    };
    std::string s = "P_INFO";
    s += std::string("fmt: 1") + end();
    s += "flash: " + std::to_string(config_.flashType) + end();
    s += "app-p_name: " + config_.productName + end();
    for (const auto& l : config_.extraPinfoLines)
        s += l + end();
    if (config_.kind == DeviceKind::CordlessBase)
        s += "hub-connections: " + std::to_string(LinkedCount(now)) + end();
    s += end();
    s += "\x06.";
    return s;
}

// The number on each line is the index in the configuration, so with scanner 1 unlinked the list
// reads 0 and 2.
std::string ScannerModel::RptscnText(uint32_t now) {
    std::string s = "RPTSCN\r\n";
    for (size_t i = 0; i < linked_.size(); ++i)
        if (linked_[i].linked) s += std::to_string(i) + ": " + config_.linked[i].productName + "\r\n";
    s += "\r\n\x06.";
    return s;
}

void ScannerModel::Command(const std::string& text, uint32_t now) {
    if (text == "RESET_." && transport_ == Transport::Serial && config_.resetPaceMs && cmdUnpaced_) {
        // Written at full speed, the reset overruns the device's input: it never arrives whole.
        Log(now, "rx RESET_ too fast: bytes lost, not taken");
        return;
    }
    commands_.push_back(text);
    Log(now, "rx CMD " + text);
    const Faults& f = config_.faults;
    if (storing_ && !(f.answerProbeWhileStoring && text == "COMPID?.")) {
        Log(now, "busy storing: no answer");
        return;
    }
    if (std::find(f.silentCommands.begin(), f.silentCommands.end(), text) != f.silentCommands.end()) return;
    if (text == "COMPID?." &&
        std::find(f.lostProbes.begin(), f.lostProbes.end(), CountCommand(text)) != f.lostProbes.end()) {
        Log(now, "probe lost on its way: no answer");
        return;
    }
    bool base = config_.kind == DeviceKind::CordlessBase;
    bool serial = transport_ == Transport::Serial;
    auto hold = [&](std::string reply) {
        if (serial) {
            held_ = std::move(reply); // released by the host's handshake (DC1)
            heldCommand_ = text;
        } else {
            Reply(text, reply, now);
        }
    };
    if (text == "P_INFO.") {
        if (f.silentPinfo) return;
        if (f.pinfoRefused)
            hold("P_INFO\x05.");
        else
            hold(config_.pinfoReply.empty() ||
                         (config_.pinfoReplyTimes && CountCommand(text) > config_.pinfoReplyTimes)
                     ? PinfoText(now)
                     : config_.pinfoReply);
    } else if (text == "RPTSCN.") {
        hold(RptscnText(now));
    } else if (text == "COMPID?.") {
        Reply(text,
              f.noAckCompid ? std::string("COMPID\x05.")
                            : "COMPID" + std::to_string(config_.compatId) + "\x06.",
              now);
    } else if (text == "COMPID*.") {
        if (!f.noCompidStarAnswer) Reply(text, "COMPID" + std::to_string(config_.compatId) + "\x06.", now);
    } else if (text == ":*:COMPID?.") {
        int first = -1;
        for (size_t i = 0; i < linked_.size() && first < 0; ++i)
            if (linked_[i].linked) first = int(i);
        if (base && first >= 0)
            Reply(text, "COMPID" + std::to_string(config_.linked[size_t(first)].compatId) + "\x06.", now);
        else
            Reply(text, "COMPID\x05.", now);
    } else if (text == ":*:BT_ACM1.") {
        ++btAcm1Seen_;
        bool refuse =
            !base || (f.noBtAcm1Ack && (f.noBtAcm1AckTimes == 0 || btAcm1Seen_ <= f.noBtAcm1AckTimes));
        Reply(text, refuse ? "BT_ACM1\x05." : "BT_ACM1\x06.", now);
    } else if (text == "RESET_.") {
        Reply(text, "RESET_\x06.", now);
        resetTaken_ = true;
        if (base) {
            for (size_t i = 0; i < linked_.size(); ++i)
                if (linked_[i].linked) FireTimer({now, TimerKind::LinkedDrop, int(i), config_.relinkDelayMs});
        } else {
            Schedule(now + config_.reportGapMs, TimerKind::Offline, f.neverReturns ? 0 : 1,
                     config_.rebootDelayMs);
        }
    } else {
        std::string name = text.substr(0, text.size() - 1);
        Reply(text, name + "\x05.", now);
    }
}

// ---------------------------------------------------------------- VELTRAN receiver

void ScannerModel::StartSession(uint32_t now) {
    // The new number voids Ready timers of earlier sessions. Everything kept per session is reset
    // below, including the lists of used faults, so a fault that strikes once does so again in the
    // next session.
    ++sessions_;
    Log(now, "rx NEWAPP (session " + std::to_string(sessions_) + ")");
    mode_ = Mode::Ready;
    blk_.clear();
    blkNeed_ = 0;
    data_.clear();
    header_ = HeaderRecord{};
    headerOk_ = false;
    nextBlock_ = 1;
    eots_ = 0;
    readySent_ = 0;
    nakCount_.clear();
    silentUsed_.clear();
    lateUsed_.clear();
    lateEotUsed_ = false;
    lastComplete_ = false;
    const Faults& f = config_.faults;
    if (f.escInsteadOfReady) {
        Control(kEsc, now + config_.readyDelayMs);
        mode_ = Mode::Idle;
        return;
    }
    // Stays in Ready mode without calling, so a transmitter that starts by itself is still heard.
    if (f.noReady) return;
    Schedule(now + config_.readyDelayMs, TimerKind::Ready, 0, sessions_);
}

void ScannerModel::CancelReady() {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const Timer& t) { return t.kind == TimerKind::Ready; }),
                  timers_.end());
}

// Leaves data_, header_ and lastComplete_ alone: after a finished transfer, ByteIdle still needs
// lastComplete_ to acknowledge a repeated EOT.
void ScannerModel::EndSession() {
    CancelReady();
    refuseNeed_ = 0;
    mode_ = Mode::Idle;
    blk_.clear();
    blkNeed_ = 0;
}

// Whole block on the wire: type, number, complement, payload and two CRC bytes, so 128 becomes
// 133. A result of 0 means that the byte is not a block type, and callers use it as that test.
static size_t BlockSizeOf(uint8_t type) {
    switch (type) {
    case kSoh:
        return 128 + 5;
    case kStx:
        return 1024 + 5;
    case kLarge:
        return 131072 + 5;
    default:
        return 0;
    }
}

// Works through the phases Ready, Header and Blocks. A byte that ends the Ready phase without
// being the announcement is not consumed there: it falls through and is handled again as the first
// byte of the next phase.
void ScannerModel::ByteTransfer(uint8_t b, uint32_t now) {
    const Faults& f = config_.faults;
    if (mode_ == Mode::Ready) {
        if (b == 0x00) {
            CancelReady(); // any sign of the transmitter ends the "C" calls
            if (f.plainXmodem) {
                Log(now, "rx announcement (ignored)");
                mode_ = Mode::Blocks;
                return;
            }
            Log(now, "rx announcement");
            if (f.escAtAnnouncement) {
                Control(kEsc, now);
                EndSession();
                return;
            }
            if (f.announcementAckLost)
                Log(now, "ACK to the announcement lost");
            else
                Control(kAck, now);
            mode_ = Mode::Header;
            blk_.clear();
            blkNeed_ = kHeaderBytes;
            return;
        }
        if (BlockSizeOf(b) == 0 && b != kEot && b != kEsc) {
            Log(now, "rx stray " + Hex(b) + " while ready");
            return;
        }
        CancelReady();
        if (f.plainXmodem || BlockSizeOf(b) == 0) {
            mode_ = Mode::Blocks; // a plain transmitter starts with the blocks (EOT, ESC: as there)
        } else {
            // A device that takes the size header takes no image without it (it could not tell
            // the image from its zero fill): blocks that come first are refused like blocks in
            // place of the header.
            mode_ = Mode::Header;
            blk_.clear();
            blkNeed_ = kHeaderBytes;
        }
    }
    if (mode_ == Mode::Header) {
        // The refused block is counted off without being stored, so its payload bytes are not
        // mistaken for a header or an ESC. One NAK follows its last byte.
        if (refuseNeed_ != 0) {
            // The rest of a block sent where the header is due: refused once it is all in.
            if (--refuseNeed_ == 0) {
                Log(now, "rx block before the header (refused)");
                Control(kNak, now);
            }
            return;
        }
        // ESC aborts only as the first byte; inside a header the same value is data.
        if (blk_.empty() && b == kEsc) {
            Log(now, "rx ESC (transfer aborted)");
            EndSession();
            return;
        }
        if (blk_.empty() && BlockSizeOf(b) != 0) {
            // The header begins with tag 100 (0x64): a block type here is a block out of turn.
            // Having acknowledged the announcement, the device takes nothing but the header.
            refuseNeed_ = BlockSizeOf(b) - 1;
            return;
        }
        blk_.push_back(b);
        if (blk_.size() == kHeaderBytes) HeaderDone(now);
        return;
    }
    // Blocks
    if (!blk_.empty()) {
        blk_.push_back(b);
        if (blk_.size() == blkNeed_) BlockDone(now);
        return;
    }
    if (size_t need = BlockSizeOf(b)) {
        blk_.assign(1, b);
        blkNeed_ = need;
        return;
    }
    switch (b) {
    case kRecovery:
        Log(now, "rx RECOVERY");
        if (!f.noRecoveryAck) Control(kAck, now);
        return;
    case kEot:
        EotReceived(now);
        return;
    case kEsc:
        Log(now, "rx ESC (transfer aborted)");
        EndSession();
        return;
    default:
        Log(now, "rx stray " + Hex(b) + " between blocks");
        return;
    }
}

// Checks the CRC over the first 128 bytes against the two after them, high byte first, then looks
// for the sizes in four 8-byte slots: 16-bit tag, 16-bit length, 32-bit value, little-endian. Tag
// 100 is the padded size and tag 101 the image size.
void ScannerModel::HeaderDone(uint32_t now) {
    const Faults& f = config_.faults;
    header_.seen = true;
    header_.raw = blk_;
    header_.crcOk = Crc16Xmodem(blk_.data(), 128) == uint16_t(blk_[128] << 8 | blk_[129]);
    bool have100 = false, have101 = false;
    for (size_t off = 0; off + 8 <= 32; off += 8) {
        uint16_t tag = Le16(&blk_[off]);
        if (Le16(&blk_[off + 2]) != 4) continue;
        if (tag == 100) {
            header_.paddedSize = Le32(&blk_[off + 4]);
            have100 = true;
        } else if (tag == 101) {
            header_.imageSize = Le32(&blk_[off + 4]);
            have101 = true;
        }
    }
    blk_.clear();
    blkNeed_ = 0;
    Log(now, "rx HEADER padded " + std::to_string(header_.paddedSize) + " image " +
                 std::to_string(header_.imageSize) + (header_.crcOk ? "" : " (bad CRC)"));
    if (f.escAtHeader) {
        Control(kEsc, now);
        EndSession();
        return;
    }
    if (!header_.crcOk || !have100 || !have101) {
        errors_.push_back(!header_.crcOk ? "header: bad CRC" : "header: size tags missing");
        Control(kNak, now);
        // Still without the image's size: it waits for a header again and refuses blocks.
        blkNeed_ = kHeaderBytes;
        return;
    }
    // Goes on to the blocks with headerOk_ still false, so EotReceived does not check for missing
    // bytes and TransferComplete does not trim the image.
    if (f.nakHeader) {
        Control(kNak, now);
        mode_ = Mode::Blocks;
        return;
    }
    header_.accepted = true;
    headerOk_ = true;
    Control(kAck, now);
    // Set before the test for an empty image, because TransferComplete ends the session and
    // returns the mode to Idle.
    mode_ = Mode::Blocks;
    if (header_.imageSize == 0) {
        // Nothing follows an empty image: the header ends the session.
        lastComplete_ = true;
        TransferComplete(now);
    }
}

void ScannerModel::BlockDone(uint32_t now) {
    const Faults& f = config_.faults;
    BlockRecord r;
    r.session = sessions_;
    r.index = nextBlock_;
    r.type = blk_[0];
    r.number = blk_[1];
    r.complement = blk_[2];
    r.payload = uint32_t(blkNeed_ - 5);
    const uint8_t* payload = blk_.data() + 3;
    r.crcOk = Crc16Xmodem(payload, r.payload) == uint16_t(blk_[3 + r.payload] << 8 | blk_[4 + r.payload]);
    bool numberOk = uint8_t(r.number + r.complement) == 0xFF;
    bool large = IsLargeBlockProduct(config_.productName);
    bool wrongType = config_.strictBlockSize && ((r.type == kLarge && !large) || (r.type == kStx && large));
    uint8_t answer = kNak;
    std::string what = "block " + std::to_string(nextBlock_) + ": ";
    if (!r.crcOk || !numberOk) {
        errors_.push_back(what + (!r.crcOk ? "bad CRC" : "bad complement"));
    } else if (wrongType) {
        errors_.push_back(what + "block type " + Hex(r.type) + " not taken by " + config_.productName);
    } else if (r.number == uint8_t(nextBlock_)) {
        size_t k = nextBlock_;
        uint32_t naks = 0;
        for (auto& c : nakCount_)
            if (c == k) ++naks;
        if (f.escAtBlock == k) {
            answer = kEsc;
        } else if (Contains(f.silentBlocks, uint32_t(k)) && !Contains(silentUsed_, uint32_t(k))) {
            silentUsed_.push_back(uint32_t(k));
            answer = 0;
        } else if (Contains(f.nakBlocks, uint32_t(k)) && naks < f.nakTimes &&
                   (f.nakSessions == 0 || sessions_ <= f.nakSessions)) {
            nakCount_.push_back(uint32_t(k));
        } else if (data_.size() + r.payload > config_.maxImageBytes) {
            errors_.push_back(what + "image too large");
        } else {
            answer = kAck;
            data_.insert(data_.end(), payload, payload + r.payload);
            ++nextBlock_;
        }
    } else if (nextBlock_ > 1 && r.number == uint8_t(nextBlock_ - 1)) {
        r.duplicate = true;
        answer = kAck;
    } else {
        errors_.push_back(what + "number " + std::to_string(r.number) + ", expected " +
                          std::to_string(uint8_t(nextBlock_)));
    }
    r.answer = answer;
    uint32_t answerAt = now;
    if (answer == kAck && !r.duplicate && Contains(f.lateAckBlocks, uint32_t(r.index)) &&
        !Contains(lateUsed_, uint32_t(r.index))) {
        lateUsed_.push_back(uint32_t(r.index));
        answerAt = now + f.lateAckMs;
    }
    blocks_.push_back(r);
    Log(now, "rx BLOCK " + std::to_string(r.index) + " type " + Hex(r.type) + " #" +
                 std::to_string(r.number) + (r.crcOk ? "" : " bad CRC") + (r.duplicate ? " (again)" : ""));
    blk_.clear();
    blkNeed_ = 0;
    if (answer) Control(answer, answerAt);
    if (answer == kEsc) EndSession();
}

// Ends the image or refuses to. Attempts are counted even when silentEot swallows them, and
// nakFirstEot refuses the first of the session, so the host has to ask twice.
void ScannerModel::EotReceived(uint32_t now) {
    const Faults& f = config_.faults;
    ++eots_;
    Log(now, "rx EOT");
    if (f.silentEot) return;
    if (f.nakFirstEot && eots_ == 1) {
        Control(kNak, now);
        return;
    }
    // With an accepted header, an early EOT such as 900 of 1000 bytes is refused and the session
    // stays open for the missing blocks.
    if (headerOk_ && data_.size() < header_.imageSize) {
        errors_.push_back("EOT after " + std::to_string(data_.size()) + " of " +
                          std::to_string(header_.imageSize) + " bytes");
        Control(kNak, now);
        return;
    }
    uint32_t answerAt = now;
    if (f.lateEotAck && !lateEotUsed_) {
        lateEotUsed_ = true;
        answerAt = now + f.lateAckMs;
    }
    Control(kAck, answerAt);
    lastComplete_ = true;
    TransferComplete(answerAt); // storing starts once the answer is out
}

// Returns the index of the linked scanner the image is for, or -1 for the device itself. When the
// target is neither Self nor Linked, the compat ids found in pending_ are matched against the
// linked scanners, so pending_ must be filled first.
int ScannerModel::ChooseTarget() const {
    if (config_.kind != DeviceKind::CordlessBase || config_.target == FlashTarget::Self) return -1;
    if (config_.target == FlashTarget::Linked) {
        for (size_t i = 0; i < linked_.size(); ++i)
            if (linked_[i].linked) return int(i);
        return -1;
    }
    std::vector<uint32_t> ids = ImageCompatIds(pending_);
    for (size_t i = 0; i < linked_.size(); ++i)
        if (linked_[i].linked && Contains(ids, config_.linked[i].compatId)) return int(i);
    return -1;
}

void ScannerModel::TransferComplete(uint32_t now) {
    pending_ = data_;
    if (headerOk_ && pending_.size() > header_.imageSize) pending_.resize(header_.imageSize);
    data_.clear();
    EndSession();
    int target = ChooseTarget();
    Log(now, "transfer complete, " + std::to_string(pending_.size()) + " bytes for " +
                 (target < 0 ? std::string("the device") : "linked " + std::to_string(target)));
    storing_ = true;
    Schedule(now + config_.storeDelayMs, TimerKind::Store, target);
    const Faults& f = config_.faults;
    if (f.resetWhileStoring) {
        Log(now, "to be reset while storing");
        Schedule(now + config_.storeDelayMs / 2, TimerKind::Offline, f.resetAwayMs ? 1 : 0, f.resetAwayMs);
    }
    if (transport_ == Transport::Serial && config_.faults.qorbAfterTransferMs)
        Schedule(now + config_.faults.qorbAfterTransferMs, TimerKind::Qorb);
}

// ---------------------------------------------------------------- SerialScanner

SerialScanner::SerialScanner(ScannerConfig config) : model_(std::move(config), Transport::Serial) {}

LineSettings SerialScanner::DeviceLine() const {
    return model_.AtOwnLine() ? model_.Config().ownLine : model_.Config().flashLine;
}

// Bytes the device will still accept: with a limit of 100 and 60 already written, 40. A limit of 0
// means no limit. Write does not check this itself, so the caller has to ask first.
size_t SerialScanner::Room() const {
    const uint64_t limit = model_.Config().faults.stopReadingAfter;
    if (limit == 0) return SIZE_MAX;
    return host_.size() >= limit ? 0 : static_cast<size_t>(limit - host_.size());
}

// Queued output is moved to the line first and due timers are run, since both may affect the line
// the device is on. host_ keeps the bytes as the host sent them, even when the model receives them
// garbled.
void SerialScanner::Write(const uint8_t* data, size_t n, uint32_t now, const LineSettings& host) {
    Pull(now);
    host_.insert(host_.end(), data, data + n);
    model_.Advance(now);
    const LineSettings line = DeviceLine();
    if (n && host != line && model_.Online(now)) {
        garbledIn_ += n;
        model_.Note(now, "rx " + std::to_string(n) + " bytes garbled (host at " + host.Text() +
                             ", device at " + line.Text() + ")");
        std::vector<uint8_t> garbled(data, data + n);
        for (auto& b : garbled)
            b = GarbledByte(b);
        model_.Receive(garbled.data(), n, now);
        return;
    }
    model_.Receive(data, n, now);
}

// Spreads messages over the line byte by byte. Each byte is due one character time after the
// previous one or after the message's start, whichever is later.
void SerialScanner::Pull(uint32_t now) {
    OutMessage m;
    while (model_.TakeMessage(now, &m)) {
        const LineSettings line = m.ownLine ? model_.Config().ownLine : model_.Config().flashLine;
        const uint32_t perByte = byteTimeUs ? byteTimeUs : ByteTimeUs(line);
        for (uint8_t b : m.bytes) {
            uint32_t t = m.at;
            if (!line_.empty() && Before(t, lineFree_)) t = lineFree_;
            if (perByte) {
                // Microseconds that do not fill a millisecond carry over to the next byte: at 87
                // us, the twelfth byte brings the sum to 1044, so time moves by 1 ms and 44 us
                // remain. After an idle line the carry starts again at 0.
                if (line_.empty() || Before(lineFree_, m.at)) lineFracUs_ = 0;
                uint32_t total = lineFracUs_ + perByte;
                t += total / 1000;
                lineFracUs_ = total % 1000;
            }
            lineFree_ = t;
            line_.push_back({t, b, line});
        }
    }
}

// Appends the bytes that have arrived and returns their number. Each was stored with the line it
// was sent on; if the host's settings at the time of reading differ, it comes out garbled and is
// counted.
size_t SerialScanner::TakeDue(uint32_t now, std::vector<uint8_t>* out, const LineSettings& host) {
    Pull(now);
    size_t n = 0;
    while (!line_.empty() && Due(line_.front().at, now)) {
        const Pending& p = line_.front();
        if (p.line != host) ++garbledOut_;
        out->push_back(p.line == host ? p.byte : GarbledByte(p.byte));
        line_.pop_front();
        ++n;
    }
    return n;
}

std::optional<uint32_t> SerialScanner::NextEventTime(uint32_t now) {
    Pull(now);
    std::optional<uint32_t> t = model_.NextEventTime(now);
    if (!line_.empty() && (!t || Before(line_.front().at, *t))) t = line_.front().at;
    return t;
}

// ---------------------------------------------------------------- HidScanner

HidScanner::HidScanner(ScannerConfig config) : model_(std::move(config), Transport::Hid) {}

// Expects 0xFD, a count and then the data. A report that is too short or has another first byte is
// recorded and goes no further; one with a count that is too large is marked malformed, but the
// bytes that fit are still delivered.
void HidScanner::WriteOutputReport(const uint8_t* report, size_t len, uint32_t now) {
    Pull(now);
    HostReport r;
    r.at = now;
    r.raw.assign(report, report + len);
    if (len < 2 || report[0] != 0xFD) {
        r.kind = ReportKind::Malformed;
        output_.push_back(std::move(r));
        return;
    }
    size_t count = report[1];
    size_t n = std::min<size_t>({count, len - 2, 62});
    r.kind = count > 62 || count > len - 2 ? ReportKind::Malformed : ReportKind::Data;
    // A command report counts two closing zeros: "P_INFO." takes 3 + 7 + 2 = 12, with the '.' at
    // index 11 and zeros at 12 and 13. During a transfer this test is off, since block data could
    // look the same.
    bool command = !model_.InTransfer() && count >= 5 && count <= 62 && count + 2 <= len &&
                   report[2] == kSyn && report[3] == 'M' && report[4] == kCr && report[count - 1] == '.' &&
                   report[count] == 0 && report[count + 1] == 0;
    if (command) {
        r.kind = ReportKind::Command;
        // Leaves out the two zeros, so the model sees the command up to its '.'.
        n = count - 2;
    }
    output_.push_back(std::move(r));
    model_.Receive(report + 2, n, now);
}

// Recorded for the test to look at; the model itself receives nothing but the time.
void HidScanner::SetFeature(const uint8_t* report, size_t len, uint32_t now) {
    Pull(now);
    HostReport r;
    r.at = now;
    r.raw.assign(report, report + len);
    features_.push_back(std::move(r));
    model_.Advance(now);
}

std::vector<std::string> HidScanner::CommandReports() const {
    std::vector<std::string> v;
    // Skips the two report bytes and the SYN, M, CR prefix. With a count of 12 the range is 5 to
    // 11, which is "P_INFO." with its '.'.
    for (const auto& r : output_)
        if (r.kind == ReportKind::Command) v.emplace_back(r.raw.begin() + 5, r.raw.begin() + r.raw[1]);
    return v;
}

// Cuts each message into input reports: id, count, three zero bytes, then data from offset 5. With
// 59 data bytes per report, a 130-byte message gives 59, 59 and 12, all due at the message's own
// time.
void HidScanner::Pull(uint32_t now) {
    OutMessage m;
    size_t per =
        std::max<size_t>(1, std::min<size_t>(reportData, inputReportLength > 5 ? inputReportLength - 5 : 1));
    // The count travels in one byte, so a report carries at most 255.
    per = std::min<size_t>(per, 255);
    while (model_.TakeMessage(now, &m)) {
        for (size_t off = 0; off < m.bytes.size(); off += per) {
            size_t n = std::min(per, m.bytes.size() - off);
            // Zero-filled to the fixed report length, and longer if that length could not hold the
            // data.
            std::vector<uint8_t> rep(std::max<size_t>(inputReportLength, 5 + n), 0);
            rep[0] = inputReportId;
            rep[1] = uint8_t(n);
            std::copy(m.bytes.begin() + std::ptrdiff_t(off), m.bytes.begin() + std::ptrdiff_t(off + n),
                      rep.begin() + 5);
            reports_.push_back({m.at, std::move(rep)});
        }
    }
}

bool HidScanner::TakeInputReport(uint32_t now, std::vector<uint8_t>* report) {
    Pull(now);
    if (reports_.empty() || !Due(reports_.front().at, now)) return false;
    *report = std::move(reports_.front().report);
    reports_.pop_front();
    return true;
}

// Pull has moved due messages out of the model, so the waiting reports must be considered along
// with the model's own next event.
std::optional<uint32_t> HidScanner::NextEventTime(uint32_t now) {
    Pull(now);
    std::optional<uint32_t> t = model_.NextEventTime(now);
    if (!reports_.empty() && (!t || Before(reports_.front().at, *t))) t = reports_.front().at;
    return t;
}

} // namespace sim
