#include "support/veltran_test_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "transfer/veltran.h"

namespace veltran_test {

namespace {

// Has no terminating zero, so sizeof is exactly the ten bytes to match.
constexpr uint8_t kStartCommand[] = {0x16, 'N', ',', 'N', 'E', 'W', 'A', 'P', 'P', 0x0D};
constexpr uint64_t kNever = UINT64_MAX;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Zero means the byte does not start a block, so callers use this both as a test and as a length.
uint32_t PayloadSize(uint8_t type) {
    switch (type) {
    case 0x01:
        return 128;
    case 0x02:
        return 1024;
    case 0x0C:
        return 131072;
    default:
        return 0;
    }
}

} // namespace

// Keeps m_out sorted by due time, which lets Pop and NextReady look at the front alone.
// upper_bound places a new byte behind those due at the same time, so equal times leave in the
// order queued.
void Receiver::Queue(uint8_t byte, uint64_t at) {
    auto it = std::upper_bound(m_out.begin(), m_out.end(), at,
                               [](uint64_t t, const std::pair<uint64_t, uint8_t>& e) { return t < e.first; });
    m_out.insert(it, {at, byte});
}

void Receiver::Respond(Answer a, uint64_t at) {
    switch (a) {
    case Answer::Ack:
        Queue(0x06, at);
        break;
    case Answer::Nak:
        Queue(0x15, at);
        break;
    case Answer::NakTwice:
        Queue(0x15, at);
        Queue(0x15, at + m_script.nakAgainAfterMs);
        break;
    case Answer::AckTwice:
        Queue(0x06, at);
        Queue(0x06, at);
        break;
    case Answer::Esc:
        Queue(0x1B, at);
        break;
    case Answer::Garbage:
        Queue('x', at);
        break;
    case Answer::Silent:
        break;
    }
}

void Receiver::Feed(const uint8_t* bytes, size_t n, uint64_t now) {
    m_written.insert(m_written.end(), bytes, bytes + n);
    for (size_t i = 0; i < n; ++i)
        OnByte(bytes[i], now);
}

// Judges a write by its first byte, and only between frames, so the later parts of a split block
// pass. Blocks count from 1: with failBlockWrite 3, the write is refused once two blocks are
// complete. A refused write is not fed, so the count stays and a retry is refused too.
bool Receiver::AcceptsWrite(const uint8_t* bytes, size_t n) const {
    if (m_script.failBlockWrite == 0 || m_state != State::Idle || n == 0) return true;
    return !(PayloadSize(bytes[0]) != 0 && m_blocksReceived + 1 == m_script.failBlockWrite);
}

void Receiver::OnByte(uint8_t b, uint64_t now) {
    const uint64_t answerAt = now + m_script.answerDelayMs;
    switch (m_state) {
    case State::WaitStart:
        m_pending.push_back(b);
        // Slides a ten-byte window over the input, so the start command is found even after stray
        // bytes.
        if (m_pending.size() > sizeof kStartCommand) m_pending.erase(m_pending.begin());
        if (m_pending.size() == sizeof kStartCommand &&
            std::memcmp(m_pending.data(), kStartCommand, sizeof kStartCommand) == 0) {
            Event e{Event::Start};
            e.atMs = now;
            m_events.push_back(e);
            m_pending.clear();
            m_state = State::Idle;
            if (m_script.escInsteadOfReady)
                Queue(0x1B, now + m_script.readyDelayMs);
            else if (m_script.sendReady)
                Queue('C', now + m_script.readyDelayMs);
        }
        return;
    case State::Idle: {
        Event e{Event::Other};
        e.atMs = now;
        e.type = b;
        if (b == 0x00) {
            e.kind = Event::Announcement;
            m_events.push_back(e);
            Respond(m_script.announcement, answerAt);
            // With another answer the state stays Idle, and the next byte is read as a new command
            // rather than as header data.
            if (m_script.announcement == Answer::Ack) {
                m_state = State::Header;
                m_frameSize = kVeltranHeaderSize;
                m_pending.clear();
            }
        } else if (PayloadSize(b) != 0) {
            m_state = State::Block;
            // FinishBlock reads three bytes before the payload and two after it, so the overhead
            // must cover those five.
            m_frameSize = PayloadSize(b) + kVeltranBlockOverhead;
            // The type byte counts towards m_frameSize, so it has to be kept as the first byte of
            // the frame.
            m_pending.assign(1, b);
        } else if (b == 0x03) {
            e.kind = Event::Recovery;
            m_events.push_back(e);
            Respond(m_script.recovery, answerAt);
        } else if (b == 0x04) {
            e.kind = Event::Eot;
            m_events.push_back(e);
            // Each EOT uses the next scripted answer; once the list runs out, the answer is Ack.
            Answer a = m_eots < m_script.eot.size() ? m_script.eot[m_eots] : Answer::Ack;
            ++m_eots;
            Respond(a, answerAt);
            // The storage result follows only an acknowledged EOT. With an answer delay of 10 and
            // a storage delay of 500, the Ack is due at now + 10 and the result at now + 510.
            if (a == Answer::Ack) Respond(m_script.storage, answerAt + m_script.storageDelayMs);
        } else if (b == 0x1B) {
            e.kind = Event::Esc;
            m_events.push_back(e);
        } else {
            m_events.push_back(e);
        }
        return;
    }
    case State::Header:
    case State::Block:
        m_pending.push_back(b);
        if (m_pending.size() < m_frameSize) return;
        if (m_state == State::Header)
            FinishHeader(now);
        else
            FinishBlock(now);
        // Applies whatever the answer was, so after a rejected header the sender has to announce
        // again.
        m_state = State::Idle;
        m_pending.clear();
        return;
    }
}

// The sizes are little-endian, but the CRC over the first 128 bytes is stored high byte first. A
// wrong CRC is only recorded in crcOk; the script alone decides the answer.
void Receiver::FinishHeader(uint64_t now) {
    Event e{Event::Header};
    e.atMs = now;
    e.payload = m_pending;
    e.paddedSize = Le32(&m_pending[4]);
    e.imageSize = Le32(&m_pending[12]);
    uint16_t crc = Crc16(m_pending.data(), 128);
    e.crcOk = m_pending[128] == (crc >> 8) && m_pending[129] == (crc & 0xFF);
    m_events.push_back(e);
    Respond(m_script.header, now + m_script.answerDelayMs);
}

void Receiver::FinishBlock(uint64_t now) {
    ++m_blocksReceived;
    Event e{Event::Block};
    e.atMs = now;
    e.type = m_pending[0];
    e.number = m_pending[1];
    e.complement = m_pending[2];
    e.size = PayloadSize(e.type);
    e.payload.assign(m_pending.begin() + 3, m_pending.begin() + 3 + e.size);
    uint16_t crc = Crc16(e.payload.data(), e.size);
    e.crcOk = m_pending[3 + e.size] == (crc >> 8) && m_pending[4 + e.size] == (crc & 0xFF);
    m_events.push_back(e);

    // Keyed by the count of blocks received, repeats included, not by the number in the block. A
    // script can thus reject the first sending of a block and accept the second.
    auto scripted = m_script.blocks.find(m_blocksReceived);
    Answer a = scripted != m_script.blocks.end() ? scripted->second : Answer::Ack;
    // Only acknowledged blocks are checked and stored; a scripted Nak leaves m_expected alone, so
    // the resent block still fits. If 5 is expected, a valid 5 is stored, a valid 4 is
    // acknowledged again without being stored twice, and 7 gets a Nak. The cast makes 255 the
    // predecessor of 0.
    if (a == Answer::Ack || a == Answer::AckTwice) {
        bool valid = e.crcOk && static_cast<uint8_t>(~e.number) == e.complement;
        if (valid && e.number == m_expected) {
            m_stored.insert(m_stored.end(), e.payload.begin(), e.payload.end());
            ++m_expected;
        } else if (!(valid && e.number == static_cast<uint8_t>(m_expected - 1))) {
            a = Answer::Nak; // a damaged or out-of-order block
        }
    }
    Respond(a, now + m_script.answerDelayMs);
}

bool Receiver::Pop(uint64_t now, uint8_t* byte) {
    if (m_out.empty() || m_out.front().first > now) return false;
    *byte = m_out.front().second;
    m_out.pop_front();
    return true;
}

uint64_t Receiver::NextReady() const {
    return m_out.empty() ? kNever : m_out.front().first;
}

// Drops only bytes already due; answers scheduled for later still arrive after the purge.
void Receiver::PurgeArrived(uint64_t now) {
    while (!m_out.empty() && m_out.front().first <= now)
        m_out.pop_front();
}

std::vector<Event> Receiver::EventsOf(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : m_events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// --- the platform

void TestPlatform::FatalExit(int code) {
    std::exit(code);
}

bool TestPlatform::Await(uint32_t waitMs) {
    const uint64_t next = m_receiver->NextReady();
    const uint64_t now = NowMs();
    if (next <= now) return true;
    const uint32_t step = waitMs == 0 ? m_clock.pollStepMs : waitMs;
    std::optional<uint32_t> event;
    if (next != kNever && next - now <= step) event = m_clock.StartTick() + static_cast<uint32_t>(next);
    return m_clock.WaitFor(step, event);
}

bool TestPlatform::SerialPurge(plat::Handle h, uint32_t flags) {
    if (h != kSerialHandle) return false;
    if (flags & plat::kPurgeRxClear) m_receiver->PurgeArrived(NowMs());
    return true;
}

bool TestPlatform::SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    *got = 0;
    if (h != kSerialHandle) return false;
    if (!Await(waitMs)) return true;
    auto* out = static_cast<uint8_t*>(buf);
    while (*got < n && m_receiver->Pop(NowMs(), out + *got))
        ++*got;
    return true;
}

bool TestPlatform::SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) {
    *written = 0;
    if (h != kSerialHandle) return false;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (!m_receiver->AcceptsWrite(bytes, n)) return false;
    m_receiver->Feed(bytes, n, NowMs());
    *written = n;
    return true;
}

bool TestPlatform::SerialOutQueue(plat::Handle h, uint32_t* queued) {
    if (h != kSerialHandle) return false;
    *queued = 0;
    // Reports outQueue for the first outQueueReads calls and an empty queue afterwards, so a host
    // waiting for the output to drain gets there.
    if (outQueueReads) {
        --outQueueReads;
        *queued = outQueue;
    }
    return true;
}

bool TestPlatform::SerialWaitCommEvent(plat::Handle, uint32_t*, uint32_t maxWaitMs) {
    m_clock.Advance(maxWaitMs);
    return false;
}

bool TestPlatform::HidGetAttributes(plat::Handle h, uint16_t* vid, uint16_t* pid) {
    *vid = 0x0C2E;
    *pid = 0x0200;
    return h == kHidHandle;
}

bool TestPlatform::HidGetCaps(plat::Handle h, plat::HidCaps* caps) {
    caps->Usage = 2;
    caps->UsagePage = 0xFF00;
    caps->InputReportByteLength = static_cast<uint16_t>(hidReportLength);
    caps->OutputReportByteLength = static_cast<uint16_t>(hidReportLength);
    caps->FeatureReportByteLength = static_cast<uint16_t>(hidReportLength);
    return h == kHidHandle;
}

plat::WaitResult TestPlatform::HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    if (h != kHidHandle) return plat::WaitResult::Failed;
    if (!Await(timeoutMs)) return plat::WaitResult::Timeout;
    uint8_t byte = 0;
    if (!m_receiver->Pop(NowMs(), &byte)) return plat::WaitResult::Timeout;
    auto* report = static_cast<uint8_t*>(buf);
    std::memset(report, 0, len);
    if (len > 5) {
        report[0] = 0x02;
        report[1] = 1;
        report[5] = byte;
    }
    return plat::WaitResult::Signalled;
}

plat::WaitResult TestPlatform::HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t,
                                        uint32_t* written) {
    *written = 0;
    if (h != kHidHandle || len < 2) return plat::WaitResult::Failed;
    const auto* report = static_cast<const uint8_t*>(buf);
    hidReports.emplace_back(report, report + len);
    uint32_t count = std::min<uint32_t>(report[1], len - 2);
    if (!m_receiver->AcceptsWrite(report + 2, count)) return plat::WaitResult::Failed;
    if (report[0] == 0xFD) m_receiver->Feed(report + 2, count, NowMs());
    *written = len;
    return plat::WaitResult::Signalled;
}

bool TestPlatform::HidPurge(plat::Handle h, uint32_t flags) {
    if (h != kHidHandle) return false;
    if (flags & plat::kPurgeRxClear) m_receiver->PurgeArrived(NowMs());
    return true;
}

std::unique_ptr<plat::HidRemovalWatcher> TestPlatform::WatchHidRemovals(const wchar_t*,
                                                                        plat::MonitorStage* failed) {
    if (failed) *failed = plat::MonitorStage::RegisterClass;
    return nullptr;
}

} // namespace veltran_test
