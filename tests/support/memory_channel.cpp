#include "support/memory_channel.h"

#include <algorithm>
#include <cstring>

#include "link/protocol.h"

namespace testsupport {

namespace {

constexpr uint32_t kSliceMs = 200;
// What the device still sends is taken as pending until it falls this quiet.
constexpr uint32_t kPendingQuietMs = 600;

plat::LocalTime WallAtStart() {
    plat::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 2;
    t.weekday = 1;
    t.hour = 9;
    return t;
}

} // namespace

void ScriptedDevice::Queue(const std::string& bytes, uint64_t atMs) {
    // Kept in order of time; bytes due together keep their order.
    auto at = std::upper_bound(m_out.begin(), m_out.end(), atMs,
                               [](uint64_t t, const std::pair<uint64_t, uint8_t>& e) { return t < e.first; });
    for (char c : bytes)
        at = m_out.insert(at, {atMs, static_cast<uint8_t>(c)}) + 1;
}

bool ScriptedDevice::Take(const uint8_t* bytes, size_t n, uint64_t) {
    if (n && refuseWritesStartingWith == bytes[0]) return false;
    m_written.insert(m_written.end(), bytes, bytes + n);
    return true;
}

bool ScriptedDevice::Give(uint64_t nowMs, uint8_t* byte) {
    if (m_out.empty() || m_out.front().first > nowMs) return false;
    *byte = m_out.front().second;
    m_out.pop_front();
    return true;
}

uint64_t ScriptedDevice::NextReady() const {
    return m_out.empty() ? kNeverMs : m_out.front().first;
}

void ScriptedDevice::Purge(uint64_t nowMs) {
    while (!m_out.empty() && m_out.front().first <= nowMs)
        m_out.pop_front();
}

MemoryChannel::MemoryChannel(MemoryDevice& device, const ChannelPolicy& policy)
    : m_device(device), m_policy(policy), m_clock(kStartTick, WallAtStart()) {}

bool MemoryChannel::Deliver(const uint8_t* bytes, size_t n) {
    return open && m_device.Take(bytes, n, NowMs());
}

bool MemoryChannel::SendCommand(const char* text, size_t n) {
    std::vector<uint8_t> frame(n + protocol::kCommandFrameHead);
    protocol::WriteCommandFrame(frame.data(), text, n);
    commands.emplace_back(text, n);
    return Deliver(frame.data(), frame.size());
}

bool MemoryChannel::Handshake() {
    if (!m_policy.handshakeBeforeRead) return true;
    const uint8_t signal[] = {protocol::kAck, protocol::kDc1};
    return Deliver(signal, sizeof signal);
}

bool MemoryChannel::Await(uint32_t waitMs) {
    const uint64_t start = NowMs();
    for (;;) {
        if (!open || Cancelled()) return false;
        const uint64_t now = NowMs();
        const uint64_t next = m_device.NextReady();
        if (next <= now) return true;
        const uint64_t end = start + waitMs;
        if (now >= end) return false;
        const uint64_t sliceEnd = std::min<uint64_t>({end, now + kSliceMs, next});
        m_clock.Advance(static_cast<uint32_t>(sliceEnd - now));
    }
}

uint32_t MemoryChannel::ReadReply(uint8_t* buffer, uint32_t capacity, uint32_t timeoutMs,
                                  const ReplyRead& how) {
    if (how.failed) *how.failed = !open;
    uint32_t n = 0;
    if (capacity && Await(timeoutMs)) {
        // What is there now, and what follows within the idle time of the byte before.
        for (;;) {
            while (n < capacity && m_device.Give(NowMs(), buffer + n))
                ++n;
            if (n == capacity || how.idleMs == 0 || !Await(how.idleMs)) break;
        }
    }
    if (n < capacity) std::memset(buffer + n, 0, capacity - n);
    return n;
}

void MemoryChannel::DrainReads(uint32_t waitMs, int maxReads) {
    PurgeInput();
    for (int i = 0; i < maxReads; ++i) {
        if (!Await(waitMs)) break;
        uint8_t byte;
        while (m_device.Give(NowMs(), &byte)) {
        }
    }
}

void MemoryChannel::DrainPending(uint32_t) {
    uint8_t byte;
    while (Await(kPendingQuietMs))
        while (m_device.Give(NowMs(), &byte)) {
        }
}

bool MemoryChannel::Write(const uint8_t* bytes, uint32_t n, uint32_t* sent) {
    if (sent) *sent = 0;
    if (Cancelled() || !Deliver(bytes, n)) return false;
    if (sent) *sent = n;
    return !Cancelled();
}

bool MemoryChannel::WriteEnding(const uint8_t* bytes, uint32_t n, uint32_t) {
    return Deliver(bytes, n);
}

bool MemoryChannel::ReadByte(uint32_t timeoutMs, uint8_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return false;
    return Await(timeoutMs) && m_device.Give(NowMs(), buffer);
}

void MemoryChannel::PurgeInput() {
    ++purges;
    m_device.Purge(NowMs());
}

uint32_t MemoryChannel::DrainQuiet(uint32_t quietMs, uint32_t maxMs) {
    const uint64_t start = NowMs();
    uint64_t lastByte = start;
    uint32_t dropped = 0;
    for (;;) {
        if (Cancelled()) break;
        const uint64_t now = NowMs();
        if (now - start >= maxMs || now - lastByte >= quietMs) break;
        const uint64_t wait = std::min<uint64_t>(quietMs - (now - lastByte), maxMs - (now - start));
        if (!Await(static_cast<uint32_t>(wait))) continue;
        uint8_t byte;
        while (m_device.Give(NowMs(), &byte))
            ++dropped;
        lastByte = NowMs();
    }
    return dropped;
}

bool MemoryChannel::OutputQueued() {
    if (outQueueReads == 0) return false;
    --outQueueReads;
    return true;
}

void MemoryChannel::Close(const HostLine&) {
    ++closes;
    open = false;
}

} // namespace testsupport
