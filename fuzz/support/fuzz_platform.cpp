/*
 * Plays a scripted device against the flashing code, in virtual time. Script records become
 * pending chunks, and Release gives each chunk a due time as soon as its delay can be counted, at
 * once or after a host write. Reads hand over what is due by the clock and move the clock forward
 * when nothing is, so waits cost no real time. Writes record their time and call Release again,
 * which is how an answer follows a request. The counters and copies kept along the way let a fuzz
 * target compare what the host reported with what the device sent.
 */
#include "support/fuzz_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "api/context.h"
#include "api/flash_tool_internal.h"

namespace fuzzsupport {

namespace {

constexpr uint32_t kDelayUnitMs = 10;
constexpr size_t kMaxReport = 256;

// The signed difference keeps the order right across the 32-bit wrap, for times less than 2^31 ms
// apart. With at 0x10 and now 0xFFFFFFF0 the difference is -32, so the time is not reached, though
// a plain now >= at would say it is.
bool Reached(uint32_t at, uint32_t now) {
    return static_cast<int32_t>(now - at) >= 0;
}
uint32_t Later(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0 ? b : a;
}

} // namespace

void Violation(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

// Walks the records exactly as LoadSerialScript does, so that an index into the result matches
// serialServed. Change the two together.
std::vector<uint8_t> SerialScriptBytes(const uint8_t* data, size_t size) {
    std::vector<uint8_t> all;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        all.insert(all.end(), data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }
    return all;
}

FuzzTool::FuzzTool(bool logged) {
    tool = CreateFlashTool();
    if (!tool) Violation("CreateFlashTool");
    ctx = FlashToolContext(tool);
    if (logged) {
        FlashLogSettings log{FLASH_LOG_FILE, L"/dev/null", FLASH_LOG_ALL};
        tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
    }
}

// The context was obtained from the tool, so both ports are closed through it before the tool is
// destroyed.
FuzzTool::~FuzzTool() {
    ctx->flash.m_serial.ClosePort();
    ctx->flash.m_usb.CloseUSBPort();
    DestroyFlashTool(tool);
}

FuzzPlatform::FuzzPlatform(uint32_t startTick)
    : m_clock(startTick, plat::LocalTime{2025, 8, 1, 5, 0, 0, 0, 0}) {
    // Delays of the first chunks count from the clock's start. Left at 0, with the default start
    // of 0xFFFFF000, they would count from a moment 4096 ms ahead of it.
    m_serial.lastRelease = startTick;
    m_hid.lastRelease = startTick;
}

// The bytes 83 02 AA BB give one chunk, AA BB, due 30 ms after a write, and a return value of 4. A
// single byte left at the end is not used or counted.
size_t FuzzPlatform::LoadSerialScript(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t a = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        AddSerialChunk((a & 0x80) != 0, (a & 0x7F) * kDelayUnitMs,
                       std::vector<uint8_t>(data + at + 2, data + at + 2 + n));
        at += 2 + n;
    }
    return at;
}

size_t FuzzPlatform::LoadHidScript(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t a = data[at];
        const uint8_t count = data[at + 1];
        const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
        // A report has at least the length in caps, so a target that changes caps must do so
        // before loading. With 64 there, n = 10 gives 64 bytes and n = 100 gives 105; n = 255
        // would give 260 and is cut to 256, which leaves room for 251 payload bytes.
        const size_t length =
            std::min<size_t>(kMaxReport, std::max<size_t>(caps.InputReportByteLength, 5 + n));
        std::vector<uint8_t> report(length, 0);
        report[0] = 0x01;
        if (length > 1) report[1] = count;
        const size_t copy = std::min(n, length > 5 ? length - 5 : 0);
        std::memcpy(report.data() + std::min<size_t>(5, length), data + at + 3, copy);
        AddHidReport((a & 0x80) != 0, (a & 0x7F) * kDelayUnitMs, std::move(report));
        // Steps over the whole payload, including bytes that did not fit the report, to stay on
        // record boundaries.
        at += 3 + n;
    }
    return at;
}

void FuzzPlatform::AddSerialChunk(bool afterWrite, uint32_t delayMs, std::vector<uint8_t> bytes) {
    m_serial.pending.push_back({afterWrite, delayMs, std::move(bytes)});
    Release(m_serial);
}

void FuzzPlatform::AddHidReport(bool afterWrite, uint32_t delayMs, std::vector<uint8_t> report) {
    m_hid.pending.push_back({afterWrite, delayMs, std::move(report)});
    Release(m_hid);
}

// Works strictly from the front: a chunk waiting for a write also holds back those behind it. Each
// such chunk uses up one write time, even when it carries no bytes.
void FuzzPlatform::Release(Stream& s) {
    const bool serial = &s == &m_serial;
    while (!s.pending.empty()) {
        Chunk& c = s.pending.front();
        uint32_t base = s.lastRelease;
        if (c.afterWrite) {
            if (s.writesUsed >= s.writeTimes.size()) return;
            base = s.writeTimes[s.writesUsed++];
        }
        uint32_t at = base + c.delay;
        // For example, a chunk computed for 120 while the last queued item is due at 500 also
        // becomes due at 500, and the next chunk's delay counts from there.
        if (!s.Empty()) at = Later(at, s.LastAt()); // the line keeps its order
        s.lastRelease = at;
        if (serial) {
            for (uint8_t b : c.bytes)
                s.bytes.emplace_back(at, b);
        } else {
            s.reports.push_back({at, std::move(c.bytes)});
        }
        s.pending.pop_front();
    }
}

bool FuzzPlatform::Due(const Stream& s) {
    return !s.Empty() && Reached(s.NextAt(), m_clock.TickCount());
}

// NextAt reads the front of a queue, so an empty stream must pass nullopt instead.
void FuzzPlatform::AdvanceFor(const Stream& s, uint32_t waitMs) {
    m_clock.WaitFor(waitMs, s.Empty() ? std::nullopt : std::optional<uint32_t>(s.NextAt()));
}

size_t FuzzPlatform::SerialPending() const {
    size_t n = m_serial.bytes.size();
    for (const Chunk& c : m_serial.pending)
        n += c.bytes.size();
    return n;
}

void FuzzPlatform::FatalExit(int code) {
    std::fprintf(stderr, "fatal exit %d\n", code);
    std::abort();
}

bool FuzzPlatform::CurrentDirectory(std::wstring* out) {
    if (out) *out = L"/fuzz";
    return true;
}

std::FILE* FuzzPlatform::OpenFile(const wchar_t* path, const char* mode) {
    return plat::Native().OpenFile(path, mode);
}

std::FILE* FuzzPlatform::OpenLogFile(const wchar_t* path) {
    return plat::Native().OpenLogFile(path);
}

// --- serial

plat::Handle FuzzPlatform::SerialOpen(const wchar_t* name) {
    if (!name || openSerial) {
        m_lastError = 5;
        return plat::kInvalidHandle;
    }
    ++openSerial;
    return kSerial;
}

bool FuzzPlatform::SerialSetState(plat::Handle h, const FlashDcb& dcb) {
    if (h != kSerial) return false;
    m_dcb = dcb;
    return true;
}

bool FuzzPlatform::SerialGetState(plat::Handle h, FlashDcb* dcb) {
    if (h != kSerial) return false;
    if (dcb) *dcb = m_dcb;
    return true;
}

bool FuzzPlatform::SerialPurge(plat::Handle h, uint32_t flags) {
    if (h != kSerial) return false;
    // Only what has arrived is thrown away; what is still on its way comes later.
    if (flags & (plat::kPurgeRxClear | plat::kPurgeRxAbort)) {
        // Discarded bytes count as served, which keeps serialServed a position in the script's
        // byte stream.
        while (Due(m_serial)) {
            m_serial.bytes.pop_front();
            ++serialServed;
        }
    }
    return true;
}

bool FuzzPlatform::SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    if (got) *got = 0;
    if (h != kSerial) {
        m_lastError = 6;
        return false;
    }
    // Checked only on entry, so one read can run past the limit: with a limit of 3 and 2 served, a
    // read may still deliver ten bytes. A negative limit turns this off.
    if (failSerialReadsAfter >= 0 && serialServed >= uint64_t(failSerialReadsAfter)) {
        m_lastError = 22;
        return false;
    }
    // A zero wait still moves the clock, otherwise a host polling in a loop would never see the
    // next byte come due.
    if (!Due(m_serial)) AdvanceFor(m_serial, waitMs ? waitMs : m_clock.pollStepMs);
    uint32_t k = 0;
    auto* out = static_cast<uint8_t*>(buf);
    // Takes only bytes already due, so a short or empty read still succeeds and the caller must
    // look at got.
    while (k < n && Due(m_serial)) {
        out[k++] = m_serial.bytes.front().second;
        m_serial.bytes.pop_front();
    }
    serialServed += k;
    if (got) *got = k;
    return true;
}

bool FuzzPlatform::SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) {
    if (written) *written = 0;
    if (h != kSerial) {
        m_lastError = 6;
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    serialWritten.insert(serialWritten.end(), bytes, bytes + n);
    ++serialWrites;
    serialServedAtWrite = serialServed;
    serialHeldAtWrite = serialHeld ? serialHeld() : 0;
    // The time must be stored before Release, which looks for an unused write to start the next
    // chunk.
    m_serial.writeTimes.push_back(m_clock.TickCount());
    Release(m_serial);
    if (written) *written = n;
    return true;
}

bool FuzzPlatform::SerialOutQueue(plat::Handle h, uint32_t* out) {
    if (out) *out = 0;
    return h == kSerial;
}

// Reports no event, and uses up the full wait even if a byte falls due earlier.
bool FuzzPlatform::SerialWaitCommEvent(plat::Handle h, uint32_t* events, uint32_t maxWaitMs) {
    if (events) *events = 0;
    m_clock.Advance(maxWaitMs);
    m_lastError = 1460;
    return false;
}

void FuzzPlatform::SerialClose(plat::Handle h) {
    if (h == kSerial && openSerial) {
        --openSerial;
        ++serialCloses;
        dcbAtClose = m_dcb;
        if (m_dcb.BaudRate != 0) dcbsAtClose.push_back(m_dcb);
    }
}

// --- HID

plat::Handle FuzzPlatform::HidOpen(const wchar_t* path, bool exclusive) {
    if (!path) {
        m_lastError = 2;
        return plat::kInvalidHandle;
    }
    // Only an exclusive open is counted and limited to one. The probe handle serves attribute and
    // caps queries, while HidRead and HidWrite reject it.
    if (exclusive) {
        if (openHid) {
            m_lastError = 32;
            return plat::kInvalidHandle;
        }
        ++openHid;
        return kHid;
    }
    return kHidProbe;
}

bool FuzzPlatform::HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) {
    if (vendorId) *vendorId = 0x1A2B;
    if (productId) *productId = 0x0C01;
    return h == kHid || h == kHidProbe;
}

bool FuzzPlatform::HidGetCaps(plat::Handle h, plat::HidCaps* out) {
    if (h != kHid && h != kHidProbe) return false;
    if (out) *out = caps;
    return true;
}

plat::WaitResult FuzzPlatform::HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    if (h != kHid) {
        m_lastError = 6;
        return plat::WaitResult::Failed;
    }
    if (failHidReadsAfter >= 0 && hidServed >= uint64_t(failHidReadsAfter)) {
        m_lastError = 1167;
        return plat::WaitResult::Failed;
    }
    // The clock moves at most timeoutMs; if the next report is due later, the result is Timeout
    // and the report stays queued.
    if (!Due(m_hid)) AdvanceFor(m_hid, timeoutMs);
    if (!Due(m_hid)) return plat::WaitResult::Timeout;
    const std::vector<uint8_t>& report = m_hid.reports.front().bytes;
    // A device may send a report of any length; the read fills at most the length asked for.
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, len);
    std::memcpy(out, report.data(), std::min<size_t>(len, report.size()));
    // Moves the bytes out, so it must follow the copy above, which reads them through a reference.
    hidReadSinceWrite.push_back(std::move(m_hid.reports.front().bytes));
    m_hid.reports.pop_front();
    ++hidServed;
    return plat::WaitResult::Signalled;
}

plat::WaitResult FuzzPlatform::HidWrite(plat::Handle h, const void*, uint32_t len, uint32_t,
                                        uint32_t* written) {
    if (written) *written = 0;
    if (h != kHid) {
        m_lastError = 6;
        return plat::WaitResult::Failed;
    }
    ++hidWrites;
    // Cleared before Release, so the list holds just the reports read after this write.
    hidReadSinceWrite.clear();
    m_hid.writeTimes.push_back(m_clock.TickCount());
    Release(m_hid);
    if (written) *written = len;
    return plat::WaitResult::Signalled;
}

void FuzzPlatform::HidClose(plat::Handle h) {
    if (h == kHid && openHid) --openHid;
}

std::unique_ptr<plat::HidRemovalWatcher> FuzzPlatform::WatchHidRemovals(const wchar_t*,
                                                                        plat::MonitorStage* failed) {
    if (failed) *failed = plat::MonitorStage::RegisterClass;
    m_lastError = 1400;
    return nullptr;
}

} // namespace fuzzsupport
