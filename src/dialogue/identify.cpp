#include "dialogue/identify.h"

#include <algorithm>
#include <cstring>

#include "api/context.h"
#include "dialogue/decimal.h"
#include "link/qorb.h"

namespace {

constexpr uint8_t kSyn = 0x16, kCr = 0x0D, kLf = 0x0A, kAck = 0x06, kDc1 = 0x11, kEnq = 0x05, kNak = 0x15;
constexpr uint8_t kPinfoQuery[] = {kSyn, 'M', kCr, 'P', '_', 'I', 'N', 'F', 'O', '.'};
constexpr uint8_t kRptscnQuery[] = {kSyn, 'M', kCr, 'R', 'P', 'T', 'S', 'C', 'N', '.'};
constexpr uint8_t kHandshake[] = {kAck, kDc1};
constexpr char kEndMarker[] = {char(kAck), '.'};
constexpr char kRefusalMarker[] = {'P', '_', 'I', 'N', 'F', 'O', char(kEnq), '.'};
constexpr char kRptscnEcho[] = {'R', 'P', 'T', 'S', 'C', 'N'};
constexpr int kMaxPasses = 64;
constexpr int kMaxLines = 100;
constexpr uint32_t kHidReportData = 59;
constexpr size_t kHidReportRoom = kUsbReportBuffer;

template <size_t N> bool Contains(const uint8_t* data, size_t length, const char (&marker)[N]) {
    if (length < N) return false;
    return std::search(data, data + length, marker, marker + N) != data + length;
}

uint32_t CountLf(const uint8_t* data, size_t length) {
    return static_cast<uint32_t>(std::count(data, data + length, kLf));
}

// Copies at most capacity - 1 bytes and terminates.
void CopyCut(char* dest, size_t capacity, const char* src, size_t n) {
    n = std::min(n, capacity - 1);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

// The 64-byte command report of a 10-byte command.
void BuildCommandReport(uint8_t* report, const uint8_t* command, size_t n) {
    std::memset(report, 0, 64);
    report[0] = 0xFD;
    report[1] = static_cast<uint8_t>(n + 2);
    std::memcpy(report + 2, command, n);
}

class Accumulator {
  public:
    Accumulator() { Clear(); }
    void Clear() {
        std::memset(m_bytes, 0, sizeof m_bytes);
        m_length = 0;
    }
    // Keeps one byte free so the text always ends in a zero byte.
    size_t Room() const { return sizeof m_bytes - 1 - m_length; }
    void Append(const uint8_t* data, size_t n) {
        n = std::min(n, Room());
        std::memcpy(m_bytes + m_length, data, n);
        m_length += n;
    }
    uint8_t* Tail() { return m_bytes + m_length; }
    void Grow(size_t n) { m_length += std::min(n, Room()); }
    const uint8_t* Data() const { return m_bytes; }
    size_t Length() const { return m_length; }

  private:
    uint8_t m_bytes[kPinfoAccumulatorSize];
    size_t m_length;
};

constexpr char kPinfoEcho[] = {'P', '_', 'I', 'N', 'F', 'O'};
constexpr int kIdentifyAttempts = 3;
constexpr int kLateReads = 1; // a slow device answers after the first time-out
constexpr int kHidDrainReports = 64;
// A reply read piece by piece (a device that releases it in handshake chunks) is read one
// piece per pass: a pass that has had bytes ends once the line has been quiet this long.
constexpr uint32_t kPassQuietMs = 100;

// Where the text after an echo begins, or the end when the echo is not there.
template <size_t N> size_t AfterEcho(const uint8_t* data, size_t length, const char (&echo)[N]) {
    const uint8_t* at = std::search(data, data + length, echo, echo + N);
    return at == data + length ? length : static_cast<size_t>(at - data) + N;
}

// The text from the echo on. Bytes before it (a late answer to the ping, what is left of a
// packet cut short) belong to no reply.
int32_t ParseAccumulated(CFlashContext* ctx, const Accumulator& acc, int32_t* flashType, int32_t* linkedCount,
                         PinfoDoubt* doubt) {
    size_t skip = AfterEcho(acc.Data(), acc.Length(), kPinfoEcho);
    if (skip == acc.Length()) skip = std::min<size_t>(6, acc.Length());
    return ParsePinfoText(reinterpret_cast<const char*>(acc.Data()) + skip, acc.Length() - skip,
                          &ctx->m_pinfo, ctx->m_log, linkedCount, flashType, ctx->m_appProductName, doubt);
}

// The list is whole once an empty line follows the echo.
bool RptscnComplete(const Accumulator& acc) {
    const size_t from = AfterEcho(acc.Data(), acc.Length(), kRptscnEcho);
    if (from == acc.Length()) return false;
    const uint8_t* text = acc.Data() + from;
    const size_t n = acc.Length() - from;
    static const char kBlankCrLf[] = {'\n', '\r', '\n'};
    static const char kBlankLf[] = {'\n', '\n'};
    return Contains(text, n, kBlankCrLf) || Contains(text, n, kBlankLf);
}

int32_t RptscnResult(const Accumulator& acc, int32_t* linkedCount) {
    const size_t from = AfterEcho(acc.Data(), acc.Length(), kRptscnEcho);
    // The echo's line end, one line per scanner, the empty line.
    const int32_t linked = static_cast<int32_t>(CountLf(acc.Data() + from, acc.Length() - from)) - 2;
    if (linkedCount) *linkedCount = linked;
    return linked > 0 ? IDENTIFY_BASE : IDENTIFY_CORDED;
}

bool SerialHandshake(Serial& link) {
    return link.WriteDirect(kHandshake, sizeof kHandshake) && link.dwBytesWritten == sizeof kHandshake;
}

// The host's cancel ends the exchange in every phase, before the transfer as after it.
bool Stopped(const CFlashContext* ctx, bool heed) {
    return heed && CancelRequested(ctx);
}

// One reply read, and again when nothing came. A NAK among the bytes read is told through nak.
uint32_t SerialReadPatiently(CFlashContext* ctx, uint8_t* dest, uint32_t room, bool heed, bool* nak) {
    uint32_t n = 0;
    for (int i = 0; i <= kLateReads && n == 0 && !Stopped(ctx, heed); ++i)
        n = ReadResponse(dest, ctx->m_serial, ctx->m_log, room, ctx->m_responseTimeout, kPassQuietMs);
    if (nak && std::memchr(dest, kNak, n) != nullptr) *nak = true;
    return n;
}

int32_t SerialRptscn(CFlashContext* ctx, Accumulator& acc, int32_t* linkedCount, bool heed, bool* nak) {
    Serial& link = ctx->m_serial;
    if (!link.WriteDirect(kRptscnQuery, sizeof kRptscnQuery) || link.dwBytesWritten != sizeof kRptscnQuery) {
        LogEvent(ctx, L"Error in writing RPTSCN command");
        return IDENTIFY_NO_ANSWER;
    }
    acc.Clear();
    for (int pass = 0; pass < kMaxPasses && !RptscnComplete(acc); ++pass) {
        if (acc.Length() + kReplyBufferSize >= kPinfoAccumulatorSize) break;
        if (!SerialHandshake(link)) {
            LogEvent(ctx, L"Error in sending Serial Handshaking signal before issuing RPTSCN");
            return IDENTIFY_NO_ANSWER;
        }
        const uint32_t n = SerialReadPatiently(ctx, acc.Tail(), kReplyBufferSize, heed, nak);
        if (n == 0) break;
        acc.Grow(n);
    }
    if (!RptscnComplete(acc)) {
        LogPrintf(ctx, LOG_ERROR, L"RPTSCN read failure\n");
        return IDENTIFY_NO_ANSWER;
    }
    return RptscnResult(acc, linkedCount);
}

int32_t SerialIdentifyOnce(CFlashContext* ctx, int32_t* flashType, int32_t* linkedCount, bool heed,
                           PinfoDoubt* doubt = nullptr, bool* nak = nullptr) {
    Serial& link = ctx->m_serial;
    Accumulator acc;
    if (!link.WriteDirect(kPinfoQuery, sizeof kPinfoQuery) || link.dwBytesWritten != sizeof kPinfoQuery)
        return IDENTIFY_NO_ANSWER;
    bool whole = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kEndMarker)) {
            whole = true;
            break;
        }
        if (Contains(acc.Data(), acc.Length(), kRefusalMarker)) {
            LogEvent(ctx, L"PINFO not supported.  Attempting with RPTSCN command");
            return SerialRptscn(ctx, acc, linkedCount, heed, nak);
        }
        if (acc.Length() + kReplyBufferSize >= kPinfoAccumulatorSize) {
            LogEvent(ctx, L"PINFO response too large.  Start from beginning.");
            return IDENTIFY_NO_ANSWER;
        }
        if (!SerialHandshake(link)) {
            LogEvent(ctx, L"Error in sending Serial Handshaking signal");
            return IDENTIFY_NO_ANSWER;
        }
        // The check above leaves at least 260 bytes of room for the reader.
        const uint32_t n = SerialReadPatiently(ctx, acc.Tail(), kReplyBufferSize, heed, nak);
        if (n == 0) {
            LogEvent(ctx, L"Error while Reading PINFO complete reply");
            if (acc.Length() != 0 || Stopped(ctx, heed)) return IDENTIFY_NO_ANSWER;
            // Not a word: a device that does not know P_INFO may still list its scanners.
            LogEvent(ctx, L"PINFO not answered.  Attempting with RPTSCN command");
            return SerialRptscn(ctx, acc, linkedCount, heed, nak);
        }
        acc.Grow(n);
    }
    if (!whole) return IDENTIFY_NO_ANSWER;
    return ParseAccumulated(ctx, acc, flashType, linkedCount, doubt);
}

// Reads one input report and appends its data bytes; false when none came.
bool HidReadAppend(CFlashContext* ctx, Accumulator& acc, bool heed) {
    Usb& usb = ctx->m_usb;
    uint8_t report[kHidReportRoom] = {};
    uint32_t count = 0;
    for (int i = 0; i <= kLateReads && count == 0 && !Stopped(ctx, heed); ++i)
        count = usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report);
    if (count == 0) return false;
    const uint32_t length = usb.caps.InputReportByteLength;
    const uint32_t data = length > 5 ? length - 5 : 0;
    acc.Append(report, std::min({count, kHidReportData, data}));
    return true;
}

bool HidCommand(CFlashContext* ctx, const uint8_t* command, size_t n) {
    uint8_t report[64];
    BuildCommandReport(report, command, n);
    return ctx->m_usb.WriteUSBPort(report, sizeof report) == 64;
}

int32_t HidRptscn(CFlashContext* ctx, Accumulator& acc, int32_t* linkedCount, bool heed) {
    if (!HidCommand(ctx, kRptscnQuery, sizeof kRptscnQuery)) return IDENTIFY_NO_ANSWER;
    acc.Clear();
    if (!HidReadAppend(ctx, acc, heed)) return IDENTIFY_NO_ANSWER;
    for (int pass = 0; pass < kMaxPasses && !RptscnComplete(acc); ++pass) {
        if (acc.Room() == 0) break;
        if (Stopped(ctx, heed)) break;
        plat::Current().Sleep(200);
        if (!HidReadAppend(ctx, acc, heed)) break;
    }
    if (!RptscnComplete(acc)) {
        LogEvent(ctx, L"Error while Reading RPTSCN complete reply");
        return IDENTIFY_NO_ANSWER;
    }
    return RptscnResult(acc, linkedCount);
}

int32_t HidIdentifyOnce(CFlashContext* ctx, int32_t* flashType, int32_t* linkedCount, bool heed,
                        PinfoDoubt* doubt = nullptr) {
    Accumulator acc;
    if (!HidCommand(ctx, kPinfoQuery, sizeof kPinfoQuery)) return IDENTIFY_NO_ANSWER;
    const size_t reportLength = ctx->m_usb.caps.InputReportByteLength;
    bool whole = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kEndMarker)) {
            whole = true;
            break;
        }
        if (Contains(acc.Data(), acc.Length(), kRefusalMarker)) {
            LogEvent(ctx, L"PINFO not supported.  Attempting with RPTSCN command");
            return HidRptscn(ctx, acc, linkedCount, heed);
        }
        if (acc.Length() + reportLength >= kPinfoAccumulatorSize) {
            LogEvent(ctx, L"PINFO response too large.  Start from beginning.");
            return IDENTIFY_NO_ANSWER;
        }
        if (!HidReadAppend(ctx, acc, heed)) {
            LogEvent(ctx, L"Error while Reading PINFO complete reply");
            if (acc.Length() != 0 || Stopped(ctx, heed)) return IDENTIFY_NO_ANSWER;
            LogEvent(ctx, L"PINFO not answered.  Attempting with RPTSCN command");
            return HidRptscn(ctx, acc, linkedCount, heed);
        }
    }
    if (!whole) return IDENTIFY_NO_ANSWER;
    return ParseAccumulated(ctx, acc, flashType, linkedCount, doubt);
}

// What is left of a whole answer goes before it is asked for again: its last read ended on a
// quiet line, so what has arrived since is dropped, and a short quiet is waited for.
void DrainAfterWholeAnswer(CFlashContext* ctx, int32_t link) {
    constexpr int kMaxReads = 64;
    if (link == IDENTIFY_LINK_SERIAL) {
        Serial& serial = ctx->m_serial;
        serial.PurgeInput();
        uint8_t scratch[kReplyBufferSize];
        for (int i = 0; i < kMaxReads; ++i)
            if (!serial.ReadDirect(scratch, sizeof scratch, kPassQuietMs) || serial.dwBytesRead == 0) break;
        return;
    }
    uint8_t report[kHidReportRoom];
    for (int i = 0; i < kMaxReads; ++i)
        if (ctx->m_usb.ReadUSBPort(report, ctx->m_log, kPassQuietMs, sizeof report) == 0) break;
}

// What is left of an earlier answer goes before the question is asked again.
void DrainBeforeAsking(CFlashContext* ctx, int32_t link) {
    if (link == IDENTIFY_LINK_SERIAL) {
        ctx->m_serial.DrainInput();
        return;
    }
    uint8_t report[kHidReportRoom];
    for (int i = 0; i < kHidDrainReports; ++i)
        if (ctx->m_usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report) == 0) break;
}

} // namespace

int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    return IdentifyOnce(ctx, link, flashType, linkedCount, nullptr);
}

int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                     bool* nakHeard) {
    if (nakHeard) *nakHeard = false;
    if (!ctx) return IDENTIFY_NO_ANSWER;
    if (link == IDENTIFY_LINK_SERIAL)
        return SerialIdentifyOnce(ctx, flashType, linkedCount, true, nullptr, nakHeard);
    if (link == IDENTIFY_LINK_HID) return HidIdentifyOnce(ctx, flashType, linkedCount, true);
    return IDENTIFY_NO_ANSWER;
}

namespace {

// What one answer told, as the out-values hold it after its parse, with the names of its
// doubtful lines.
struct Outcome {
    int32_t answer = IDENTIFY_NO_ANSWER;
    int32_t flashType = 0;
    int32_t linked = 0;
    char name[sizeof CFlashContext::m_appProductName] = {};
    bool doubtful = false;
    char doubtNames[sizeof PinfoDoubt::names] = {};
    bool SameAs(const Outcome& o) const {
        return answer == o.answer && flashType == o.flashType && linked == o.linked &&
               std::strcmp(name, o.name) == 0 && std::strcmp(doubtNames, o.doubtNames) == 0;
    }
};

Outcome Take(const CFlashContext* ctx, int32_t answer, const int32_t* flashType, const int32_t* linkedCount,
             const PinfoDoubt& doubt) {
    Outcome o;
    o.answer = answer;
    o.flashType = flashType ? *flashType : 0;
    o.linked = linkedCount ? *linkedCount : 0;
    std::memcpy(o.name, ctx->m_appProductName, sizeof o.name);
    o.name[sizeof o.name - 1] = '\0';
    o.doubtful = doubt.lines > 0;
    std::memcpy(o.doubtNames, doubt.names, sizeof o.doubtNames);
    o.doubtNames[sizeof o.doubtNames - 1] = '\0';
    return o;
}

// The answer as it reads when each doubtful line is the line it may stand for: a line that may
// be the hub line makes the device a base with that line's count.
Outcome AsMeant(const Outcome& o, const PinfoDoubt& doubt) {
    Outcome m = o;
    m.doubtful = false;
    m.doubtNames[0] = '\0';
    if (doubt.hub && o.answer == IDENTIFY_CORDED) {
        m.answer = IDENTIFY_BASE;
        m.linked = doubt.hubLinked;
    }
    if (doubt.name) std::memcpy(m.name, doubt.productName, sizeof m.name);
    m.name[sizeof m.name - 1] = '\0';
    return m;
}

int32_t Put(CFlashContext* ctx, const Outcome& o, int32_t* flashType, int32_t* linkedCount) {
    if (flashType) *flashType = o.flashType;
    if (linkedCount) *linkedCount = o.linked;
    std::memcpy(ctx->m_appProductName, o.name, sizeof o.name);
    return o.answer;
}

int32_t AskOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                PinfoDoubt* doubt) {
    *doubt = PinfoDoubt{};
    return link == IDENTIFY_LINK_SERIAL ? SerialIdentifyOnce(ctx, flashType, linkedCount, true, doubt)
                                        : HidIdentifyOnce(ctx, flashType, linkedCount, true, doubt);
}

bool LinkGone(const CFlashContext* ctx, int32_t link) {
    return link == IDENTIFY_LINK_SERIAL ? ctx->m_serial.hPort == plat::kInvalidHandle
                                        : ctx->m_usb.Device() == plat::kInvalidHandle;
}

// A line whose name is not known may be a known one spoilt on its way (a base whose
// "hub-connections" lost a byte reads as a corded device): where the answer lacks the line that
// name may stand for, the answer is asked for again until two answers agree: alike, doubtful
// names and all, or alike once each doubtful line is read as the line it may stand for (a hub
// line spoilt one way in one answer and whole or spoilt another way in the next). A reply that
// brings no answer costs an asking but is no answer. When none agree, an answer without a
// doubtful line outweighs the doubtful ones; when every answer was doubtful, the first stands.
int32_t Confirmed(CFlashContext* ctx, int32_t link, const Outcome& first, const PinfoDoubt& firstDoubt,
                  int32_t* flashType, int32_t* linkedCount) {
    constexpr int kMoreAnswers = 2;
    constexpr int kMoreAsks = 4;
    Outcome seen[1 + kMoreAnswers], meant[1 + kMoreAnswers];
    int count = 0;
    seen[count] = first;
    meant[count++] = AsMeant(first, firstDoubt);
    for (int ask = 0;
         ask < kMoreAsks && count < 1 + kMoreAnswers && !LinkGone(ctx, link) && !CancelRequested(ctx);
         ++ask) {
        LogEvent(ctx, L"Identification has lines not known.  Asking again to confirm");
        DrainAfterWholeAnswer(ctx, link);
        PinfoDoubt doubt;
        const int32_t answer = AskOnce(ctx, link, flashType, linkedCount, &doubt);
        if (answer == IDENTIFY_NO_ANSWER) continue;
        const Outcome now = Take(ctx, answer, flashType, linkedCount, doubt);
        const Outcome nowMeant = AsMeant(now, doubt);
        for (int i = 0; i < count; ++i)
            if (seen[i].SameAs(now)) return Put(ctx, now, flashType, linkedCount);
        for (int i = 0; i < count; ++i)
            if (meant[i].SameAs(nowMeant)) return Put(ctx, nowMeant, flashType, linkedCount);
        seen[count] = now;
        meant[count++] = nowMeant;
    }
    for (int i = 0; i < count; ++i)
        if (!seen[i].doubtful) return Put(ctx, seen[i], flashType, linkedCount);
    return Put(ctx, first, flashType, linkedCount);
}

} // namespace

int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    if (!ctx || (link != IDENTIFY_LINK_SERIAL && link != IDENTIFY_LINK_HID)) return 0;
    for (int attempt = 0; attempt < kIdentifyAttempts && !CancelRequested(ctx); ++attempt) {
        if (attempt > 0) {
            LogEvent(ctx, L"Identification not answered whole.  Asking again");
            DrainBeforeAsking(ctx, link);
        }
        PinfoDoubt doubt;
        const int32_t answer = AskOnce(ctx, link, flashType, linkedCount, &doubt);
        if (answer != IDENTIFY_NO_ANSWER) {
            if (doubt.lines == 0) return answer;
            return Confirmed(ctx, link, Take(ctx, answer, flashType, linkedCount, doubt), doubt, flashType,
                             linkedCount);
        }
        if (LinkGone(ctx, link)) break;
    }
    return 0;
}

int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                        int32_t* flashType, char* productName256) {
    return ParsePinfoText(text, length, record, log, linkedCount, flashType, productName256) == IDENTIFY_BASE
               ? 1
               : 0;
}

namespace {

// Whether a name read may be the known one spoilt on the line: at most two bytes lost, added
// or changed (edit distance).
bool MaySpoil(const char* name, const char* known) {
    constexpr size_t kMaxEdits = 2;
    const size_t n = std::strlen(name), k = std::strlen(known);
    if ((n > k ? n - k : k - n) > kMaxEdits || k >= 32) return false;
    size_t row[32];
    for (size_t j = 0; j <= k; ++j)
        row[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        size_t best = row[0];
        for (size_t j = 1; j <= k; ++j) {
            const size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (name[i - 1] == known[j - 1] ? 0 : 1)});
            diagonal = above;
            best = std::min(best, row[j]);
        }
        if (best > kMaxEdits) return false;
    }
    return row[k] <= kMaxEdits;
}

} // namespace

int32_t ParsePinfoText(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                       int32_t* flashType, char* productName256, PinfoDoubt* doubt) {
    if (doubt) *doubt = PinfoDoubt{};
    auto info = [log](int level, const wchar_t* format, const char* arg = nullptr) {
        if (log) log->Printf(level, format, arg);
    };
    std::memset(record, 0, sizeof *record);
    if (!text) length = 0;
    length = text ? strnlen(text, length) : 0;
    // The reply ends at its end marker: what follows it is no line of the reply.
    const char* marker = std::search(text, text + length, kEndMarker, kEndMarker + sizeof kEndMarker);
    length = static_cast<size_t>(marker - text);
    if (length < 4 || std::memcmp(text, "fmt:", 4) != 0) {
        info(LOG_ERROR, L"PINFO Invalid format\n");
        return IDENTIFY_NO_ANSWER;
    }
    info(LOG_INFO, L"PINFO valid format\n");

    // Values are kept aside and given to the caller only when the reply parses without error.
    bool sawFlash = false, sawHub = false, gotName = false, sawName = false;
    // Lines not known whose name may be a spoilt "hub-connections" or "app-p_name".
    PinfoDoubt hubDoubt, nameDoubt;
    auto note = [](PinfoDoubt& d, const char* name) {
        ++d.lines;
        const size_t used = std::strlen(d.names), n = std::strlen(name);
        if (used + n + 1 < sizeof d.names) {
            std::memcpy(d.names + used, name, n);
            d.names[used + n] = '\n';
        }
    };
    auto doubtful = [&] {
        if (!doubt) return;
        if (!sawHub && hubDoubt.lines) {
            doubt->hub = true;
            doubt->hubLinked = hubDoubt.hubLinked;
        }
        if (!sawName && nameDoubt.lines) {
            doubt->name = true;
            std::memcpy(doubt->productName, nameDoubt.productName, sizeof doubt->productName);
        }
        doubt->lines = (sawHub ? 0 : hubDoubt.lines) + (sawName ? 0 : nameDoubt.lines);
        const char* hubNames = sawHub ? "" : hubDoubt.names;
        const char* nameNames = sawName ? "" : nameDoubt.names;
        const size_t h = std::strlen(hubNames),
                     n = std::min(std::strlen(nameNames), sizeof doubt->names - 1 - h);
        std::memcpy(doubt->names, hubNames, h);
        std::memcpy(doubt->names + h, nameNames, n);
        doubt->names[h + n] = '\0';
    };
    int32_t newFlashType = 0, newLinked = 0;
    char newName[256] = {};
    auto commit = [&] {
        if (sawFlash && flashType) *flashType = newFlashType;
        if (sawHub && linkedCount) *linkedCount = newLinked;
        if (gotName && productName256) std::memcpy(productName256, newName, sizeof newName);
    };

    size_t pos = 0;
    for (record->lineCount = 0; record->lineCount < kMaxLines; ++record->lineCount) {
        std::memset(record->name, 0, sizeof record->name);
        std::memset(record->value, 0, sizeof record->value);
        const char* rest = text + pos;
        const size_t left = length - pos;
        // An empty line ends the lines, whichever line end it has (CR LF, a lone CR, a lone LF).
        if (left >= 1 && (rest[0] == '\r' || rest[0] == '\n')) break;
        const char* lineEnd = std::find_if(rest, rest + left, [](char c) { return c == '\r' || c == '\n'; });
        if (lineEnd == rest + left) {
            info(LOG_ERROR, L"PINFO syntax error\n");
            return IDENTIFY_NO_ANSWER;
        }
        const char* colon = static_cast<const char*>(std::memchr(rest, ':', left));
        if (!colon) {
            info(LOG_ERROR, L"PINFO colon separator missing\n");
            return IDENTIFY_NO_ANSWER;
        }
        if (colon + 1 >= rest + left || colon[1] != ' ') {
            info(LOG_ERROR, L"PINFO colon separator syntax error\n");
            return IDENTIFY_NO_ANSWER;
        }
        if (colon == rest || colon >= lineEnd) {
            info(LOG_ERROR, L"PINFO colon separator invalid syntax\n");
            return IDENTIFY_NO_ANSWER;
        }
        const char* value = colon + 2;
        const size_t valueLength = static_cast<size_t>(lineEnd - value);
        CopyCut(record->name, sizeof record->name, rest, static_cast<size_t>(colon - rest));
        info(LOG_INFO, L"%S: ", record->name);
        CopyCut(record->value, sizeof record->value, value, valueLength);
        info(LOG_INFO, L"%S\n", record->value);

        if (std::strcmp(record->name, "flash") == 0) {
            sawFlash = true;
            if (flashType) {
                info(LOG_INFO, L"flash Detected\n");
                newFlashType = record->value[0] ? LeadingDecimal(record->value, sizeof record->value) : 3;
                if (log) log->Printf(LOG_INFO, L"flash type = %d\n", newFlashType);
            }
        } else if (std::strcmp(record->name, "app-p_name") == 0) {
            sawName = true;
            if (productName256) {
                // Taken from the line, so names longer than the value buffer stay whole.
                CopyCut(newName, sizeof newName, value, valueLength);
                gotName = true;
                info(LOG_INFO, L"from plovant03, app-p_name = %S\n", newName);
                info(LOG_INFO, L"Current device name is, app-p_name = %S\n", newName);
            }
        } else if (std::strcmp(record->name, "hub-connections") == 0) {
            sawHub = true;
            if (linkedCount) {
                info(LOG_INFO, L"Cordless Device Detected\n");
                newLinked = LeadingDecimal(record->value, sizeof record->value);
                if (log) log->Printf(LOG_INFO, L"No. of Scanners Linked = %d\n", newLinked);
            }
        } else if (std::strcmp(record->name, "fmt") != 0) {
            const bool hub = MaySpoil(record->name, "hub-connections");
            const bool name = MaySpoil(record->name, "app-p_name");
            if (hub && !hubDoubt.lines)
                hubDoubt.hubLinked = LeadingDecimal(record->value, sizeof record->value);
            if (name && !nameDoubt.lines)
                CopyCut(nameDoubt.productName, sizeof nameDoubt.productName, value, valueLength);
            if (hub) note(hubDoubt, record->name);
            if (name) note(nameDoubt, record->name);
        }
        if (sawFlash && sawHub) {
            commit();
            doubtful();
            return IDENTIFY_BASE;
        }
        pos = static_cast<size_t>(lineEnd - text) + 1;
        if (lineEnd[0] == '\r' && pos < length && text[pos] == '\n') ++pos;
    }
    commit();
    doubtful();
    // Every device states its flash type: a reply without that line was spoilt on its way (a
    // base's hub line may be spoilt with it), no evidence of a corded device.
    if (!sawFlash) return IDENTIFY_NO_ANSWER;
    if (linkedCount) info(LOG_INFO, L"Corded Device Detected\n");
    return IDENTIFY_CORDED;
}
