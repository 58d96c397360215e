#include "support/scripted_serial_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api/context.h"
#include "api/flash_tool_internal.h"

namespace testsupport {

namespace {
constexpr size_t kReportSize = 64;
// The report size less the 5 bytes in front of the data: 64 - 5 = 59.
constexpr size_t kReportData = 59;
} // namespace

ScriptedSerialPlatform::ScriptedSerialPlatform(uint32_t startTick)
    : m_clock(startTick, plat::LocalTime{2025, 8, 1, 5, 10, 0, 0, 0}) {}

// --- clock

void ScriptedSerialPlatform::Sleep(uint32_t ms) {
    m_clock.Sleep(ms);
    calls.push_back("sleep:" + std::to_string(ms));
}

void ScriptedSerialPlatform::FatalExit(int code) {
    // Ends the process at once, without running destructors or atexit handlers.
    std::_Exit(code);
}

bool ScriptedSerialPlatform::CurrentDirectory(std::wstring* out) {
    return plat::Native().CurrentDirectory(out);
}

std::FILE* ScriptedSerialPlatform::OpenFile(const wchar_t* path, const char* mode) {
    return plat::Native().OpenFile(path, mode);
}

std::FILE* ScriptedSerialPlatform::OpenLogFile(const wchar_t* path) {
    return plat::Native().OpenLogFile(path);
}

// --- serial script

void ScriptedSerialPlatform::Feed(uint32_t atMs, const std::string& bytes) {
    Schedule(atMs, bytes);
}

void ScriptedSerialPlatform::Reply(const std::string& onWrite, const std::string& bytes, uint32_t delayMs) {
    // The last two values mark a serial rule that is not yet used. A rule answers one write, so a
    // reply wanted twice must be added twice.
    m_rules.push_back({onWrite, bytes, delayMs, 0, false, false});
}

void ScriptedSerialPlatform::Stream(uint8_t byte, uint32_t fromMs, uint32_t everyMs) {
    // The stream has no end, and a second call replaces the first. With everyMs 0 a byte is always
    // due once fromMs is reached, so each read is filled completely.
    m_streaming = true;
    m_streamByte = byte;
    m_streamNext = fromMs;
    m_streamEvery = everyMs;
}

std::string ScriptedSerialPlatform::Written() const {
    std::string all;
    // Joining drops the boundaries between writes; look at writes itself when they matter. HID
    // reports are not included.
    for (const auto& w : writes)
        all += w;
    return all;
}

size_t ScriptedSerialPlatform::Pending() const {
    size_t n = 0;
    // Counts queued bytes that are not due yet as well, but nothing of the stream.
    for (const auto& c : m_chunks)
        n += c.bytes.size();
    return n;
}

void ScriptedSerialPlatform::Schedule(uint32_t at, const std::string& bytes) {
    // An empty chunk would reach TakeSerialByte as a zero byte that nobody sent.
    if (bytes.empty()) return;
    // upper_bound places a chunk behind those with the same time, so bytes fed for one moment
    // arrive in the order they were fed. The readers rely on the front being the earliest.
    auto pos = std::upper_bound(m_chunks.begin(), m_chunks.end(), at,
                                [](uint32_t t, const Chunk& c) { return t < c.at; });
    m_chunks.insert(pos, Chunk{at, bytes});
}

bool ScriptedSerialPlatform::NextSerialTime(uint32_t* at) const {
    bool any = false;
    uint32_t best = 0;
    if (!m_chunks.empty()) {
        best = m_chunks.front().at;
        any = true;
    }
    // The earlier of the first chunk and the next stream byte wins. Without either, the result is
    // false and the time is 0.
    if (m_streaming && (!any || m_streamNext < best)) {
        best = m_streamNext;
        any = true;
    }
    *at = best;
    return any;
}

bool ScriptedSerialPlatform::TakeSerialByte(uint8_t* b) {
    if (!m_chunks.empty() && m_chunks.front().at <= Elapsed()) {
        Chunk& c = m_chunks.front();
        *b = static_cast<uint8_t>(c.bytes[0]);
        c.bytes.erase(0, 1);
        if (c.bytes.empty()) m_chunks.pop_front();
        return true;
    }
    if (m_streaming && m_streamNext <= Elapsed()) {
        *b = m_streamByte;
        m_streamNext += m_streamEvery;
        return true;
    }
    return false;
}

void ScriptedSerialPlatform::FireRules(const std::string& written, bool hid) {
    for (auto& r : m_rules) {
        if (r.used || r.hid != hid || (!r.match.empty() && r.match != written)) continue;
        r.used = true;
        if (hid)
            ScheduleReports(Elapsed() + r.delay, r.bytes, r.gap);
        else
            Schedule(Elapsed() + r.delay, r.bytes);
        return;
    }
}

plat::Handle ScriptedSerialPlatform::SerialOpen(const wchar_t*) {
    calls.push_back("open");
    if (failOpen || m_serialOpen) {
        // An already open port gives 5 even when failOpen is set, so errorCode shows only on a
        // first open.
        m_lastError = m_serialOpen ? 5 : errorCode;
        return plat::kInvalidHandle;
    }
    m_serialOpen = true;
    ++openHandles;
    return kSerialHandle;
}

bool ScriptedSerialPlatform::SerialSetTimeouts(plat::Handle, const FlashCommTimeouts& t) {
    calls.push_back("timeouts");
    if (failTimeouts) {
        m_lastError = errorCode;
        return false;
    }
    // Kept for the test to inspect. SerialRead goes by its own waitMs and ignores these.
    lastTimeouts = t;
    return true;
}

bool ScriptedSerialPlatform::SerialSetupComm(plat::Handle, uint32_t in, uint32_t out) {
    calls.push_back("setup");
    if (failSetup) {
        m_lastError = errorCode;
        return false;
    }
    inQueue = in;
    outQueue = out;
    return true;
}

bool ScriptedSerialPlatform::SerialSetState(plat::Handle, const FlashDcb& dcb) {
    calls.push_back("state");
    if (failSetState) {
        m_lastError = errorCode;
        return false;
    }
    lastDcb = dcb;
    return true;
}

bool ScriptedSerialPlatform::SerialGetState(plat::Handle, FlashDcb* dcb) {
    calls.push_back("getstate");
    if (failGetState) {
        m_lastError = errorCode;
        return false;
    }
    *dcb = lastDcb;
    return true;
}

bool ScriptedSerialPlatform::SerialPurge(plat::Handle h, uint32_t flags) {
    calls.push_back("purge:" + std::to_string(flags));
    if (h != kSerialHandle) return false;
    if (flags & plat::kPurgeRxClear) {
        while (!m_chunks.empty() && m_chunks.front().at <= Elapsed())
            m_chunks.pop_front();
    }
    return true;
}

bool ScriptedSerialPlatform::SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got,
                                        uint32_t waitMs) {
    *got = 0;
    if (h != kSerialHandle || !m_serialOpen) {
        m_lastError = 6;
        return false;
    }
    auto* out = static_cast<uint8_t*>(buf);
    auto take = [&] {
        while (*got < n && TakeSerialByte(out + *got))
            ++*got;
    };
    take();
    if (*got > 0) {
        bytesTaken += *got;
        m_clock.Advance(readCostMs);
        return true;
    }
    auto gone = [&] {
        m_lastError = 22;
        return false;
    };
    const uint32_t now = Elapsed();
    if (now >= readsFailFromMs) return gone();
    uint32_t next = 0;
    if (waitMs > 0 && NextSerialTime(&next) && next > now && next - now <= waitMs && next < readsFailFromMs) {
        m_clock.WaitFor(waitMs, m_clock.StartTick() + next);
        take();
    } else {
        const uint32_t step = waitMs > 0 ? waitMs : m_clock.pollStepMs;
        if (readsFailFromMs - now <= step) {
            m_clock.Advance(readsFailFromMs - now);
            return gone();
        }
        m_clock.Advance(step);
    }
    bytesTaken += *got;
    return true;
}

bool ScriptedSerialPlatform::SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) {
    *written = 0;
    // Counts from 0 and includes failed attempts. HidWrite uses the same counter, so the index
    // covers both kinds of write.
    const bool failThis = writeCount++ == failWriteAt;
    if (h != kSerialHandle || !m_serialOpen || failWrites || failThis) {
        m_lastError = failWrites || failThis ? errorCode : 6;
        return false;
    }
    // A limit of 0 means no limit. Rules see only the accepted part: with a limit of 2, "ABCD" is
    // matched as "AB", and the remainder is a new write if the caller sends it.
    const uint32_t accepted = writeLimit ? std::min(n, writeLimit) : n;
    std::string bytes(static_cast<const char*>(buf), accepted);
    writes.push_back(bytes);
    *written = accepted;
    FireRules(bytes, false);
    return true;
}

bool ScriptedSerialPlatform::SerialOutQueue(plat::Handle, uint32_t* out) {
    *out = 0;
    return true;
}

bool ScriptedSerialPlatform::SerialWaitCommEvent(plat::Handle, uint32_t* events, uint32_t maxWaitMs) {
    *events = 0;
    m_clock.Advance(maxWaitMs);
    m_lastError = 1460;
    return false;
}

void ScriptedSerialPlatform::SerialClose(plat::Handle h) {
    calls.push_back("close");
    // Closing twice must not lower openHandles again, as tests can use that count to find leaks.
    if (h == kSerialHandle && m_serialOpen) {
        m_serialOpen = false;
        --openHandles;
    }
}

// --- HID script

void ScriptedSerialPlatform::FeedRawReport(uint32_t atMs, uint8_t count, const std::string& data) {
    std::string report(kReportSize, '\0');
    report[0] = 0x02;
    // The count is written as given, so it may disagree with the data, which is cut at 59 bytes.
    // FeedReport passes a matching one.
    report[1] = static_cast<char>(count);
    std::memcpy(&report[5], data.data(), std::min(data.size(), kReportData));
    auto pos = std::upper_bound(m_reports.begin(), m_reports.end(), atMs,
                                [](uint32_t t, const Report& r) { return t < r.at; });
    m_reports.insert(pos, Report{atMs, report});
}

void ScriptedSerialPlatform::FeedReport(uint32_t atMs, const std::string& data) {
    FeedRawReport(atMs, static_cast<uint8_t>(std::min(data.size(), kReportData)), data);
}

void ScriptedSerialPlatform::ScheduleReports(uint32_t at, const std::string& bytes, uint32_t gap) {
    size_t offset = 0;
    // Runs at least once, so an empty reply still gives one report with count 0. For 130 bytes at
    // 100 with a gap of 10, reports of 59, 59 and 12 bytes fall due at 100, 110 and 120.
    do {
        const std::string piece = bytes.substr(offset, kReportData);
        FeedReport(at, piece);
        offset += piece.size();
        at += gap;
    } while (offset < bytes.size());
}

void ScriptedSerialPlatform::ReplyReports(const std::string& onCommand, const std::string& bytes,
                                          uint32_t delayMs, uint32_t gapMs) {
    // onCommand is compared with the text HidWrite cuts out from byte 2 on, so it must include
    // whatever comes before the command proper.
    m_rules.push_back({onCommand, bytes, delayMs, gapMs, true, false});
}

int ScriptedSerialPlatform::hidReportsPending() const {
    return static_cast<int>(m_reports.size());
}

plat::Handle ScriptedSerialPlatform::HidOpen(const wchar_t*, bool) {
    // One handle at a time, whether or not exclusive access was asked for.
    if (m_hidOpen) {
        m_lastError = 32;
        return plat::kInvalidHandle;
    }
    m_hidOpen = true;
    ++hidOpenHandles;
    return kHidHandle;
}

bool ScriptedSerialPlatform::HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) {
    if (h != kHidHandle) return false;
    *vendorId = 0x1A2B;
    *productId = 0x0C01;
    return true;
}

bool ScriptedSerialPlatform::HidGetCaps(plat::Handle h, plat::HidCaps* caps) {
    if (h != kHidHandle) return false;
    *caps = hidCaps;
    return true;
}

plat::WaitResult ScriptedSerialPlatform::HidRead(plat::Handle h, void* buf, uint32_t len,
                                                 uint32_t timeoutMs) {
    if (h != kHidHandle || !m_hidOpen) return plat::WaitResult::Failed;
    if (m_reports.empty() || !m_clock.WaitFor(timeoutMs, m_clock.StartTick() + m_reports.front().at))
        return plat::WaitResult::Timeout;
    const std::string report = m_reports.front().bytes;
    m_reports.pop_front();
    std::memset(buf, 0, len);
    std::memcpy(buf, report.data(), std::min<size_t>(len, report.size()));
    return plat::WaitResult::Signalled;
}

plat::WaitResult ScriptedSerialPlatform::HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t,
                                                  uint32_t* written) {
    *written = 0;
    if (writeCount++ == failWriteAt) return plat::WaitResult::Failed;
    if (h != kHidHandle || !m_hidOpen) return plat::WaitResult::Failed;
    const std::string report(static_cast<const char*>(buf), len);
    hidReports.push_back(report);
    hidWriteLengths.push_back(len);
    const size_t count = len > 1 ? static_cast<uint8_t>(report[1]) : 0;
    // The count in byte 1 includes the two leading bytes: a count of 8 gives a 6-byte command from
    // index 2. It is capped at what the report really holds, and a count below 2 gives an empty
    // command.
    const size_t commandLength = count >= 2 ? std::min<size_t>(count - 2, len > 2 ? len - 2 : 0) : 0;
    const std::string command = report.substr(2, commandLength);
    hidCommands.push_back(command);
    *written = len;
    FireRules(command, true);
    return plat::WaitResult::Signalled;
}

void ScriptedSerialPlatform::HidClose(plat::Handle h) {
    if (h == kHidHandle && m_hidOpen) {
        m_hidOpen = false;
        --hidOpenHandles;
    }
}

std::unique_ptr<plat::HidRemovalWatcher>
ScriptedSerialPlatform::WatchHidRemovals(const wchar_t*, plat::MonitorStage* failed) {
    // No watcher is ever created, so the caller takes its path for a monitor that failed at this
    // stage.
    if (failed) *failed = plat::MonitorStage::RegisterClass;
    m_lastError = 1400;
    return nullptr;
}

int ScriptedSerialPlatform::MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) {
    noticeTexts.emplace_back(text ? text : L"");
    noticeTitles.emplace_back(title ? title : L"");
    noticeTypes.push_back(type);
    // Queued answers are used up first, one per box; after that the default is repeated.
    if (noticeAnswers.empty()) return defaultNoticeAnswer;
    const int answer = noticeAnswers.front();
    noticeAnswers.pop_front();
    return answer;
}

// --- helpers

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::string QorbHeader(uint32_t length) {
    std::string h = Bytes({0x16, 0xFE});
    // The length goes low byte first: 300 becomes 2C 01 00 00. With the two bytes before it and
    // the CR after it, the header is 7 bytes long.
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    h.push_back('\r');
    return h;
}

std::string QorbPacket(const std::string& payload) {
    return QorbHeader(static_cast<uint32_t>(payload.size())) + payload;
}

ToolWithLog::ToolWithLog(const std::string& logName)
    : m_logged(std::filesystem::path(logName).filename().string() + "_", FLASH_LOG_ALL),
      tool(m_logged.Tool()), ctx(FlashToolContext(tool)), logPath(m_logged.LogPath().string()) {}

// m_logged destroys the tool and removes its directory, so copies of tool, ctx or logPath are of
// no use afterwards.
ToolWithLog::~ToolWithLog() = default;

std::string ToolWithLog::LogText() const {
    return m_logged.LogText();
}

bool ToolWithLog::OpenSerial() {
    Serial::InitFlashPortSettings(&ctx->settings.m_flashSerialSettings);
    return ctx->flash.m_serial.OpenPort(L"COM7", ctx->settings.m_flashSerialSettings, ctx->flash.m_log);
}

bool ToolWithLog::OpenHid() {
    return ctx->flash.m_usb.OpenUSBPort(L"/dev/hidraw7", ctx->flash.m_log);
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Continues after each match, so overlapping ones are not counted: "aa" is found twice in
    // "aaaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened looks the same as an empty one.
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testsupport
