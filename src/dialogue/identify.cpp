#include "dialogue/identify.h"

#include <algorithm>
#include <cstring>

#include "dialogue/decimal.h"
#include "link/channel.h"
#include "link/protocol.h"
#include "link/qorb.h"
#include "log/log.h"

namespace {

using protocol::kAck;
using protocol::kEnq;
using protocol::kLf;
using protocol::kNak;

constexpr char kPinfoCommand[] = "P_INFO.";
constexpr char kRptscnCommand[] = "RPTSCN.";
constexpr char kEndMarker[] = {char(kAck), '.'};
constexpr char kRefusalMarker[] = {'P', '_', 'I', 'N', 'F', 'O', char(kEnq), '.'};
constexpr char kRptscnEcho[] = {'R', 'P', 'T', 'S', 'C', 'N'};
constexpr char kPinfoEcho[] = {'P', '_', 'I', 'N', 'F', 'O'};
constexpr int kMaxPasses = 64;
constexpr int kMaxLines = 100;
constexpr int kIdentifyAttempts = 3;
constexpr int kLateReads = 1; // a slow device answers after the first time-out
constexpr int kQuietDrainReads = 64;
// A reply read piece by piece (a device that releases it in handshake chunks) is read one
// piece per pass: a pass that has had bytes ends once the line has been quiet this long.
constexpr uint32_t kPassQuietMs = 100;
// Between the reads of a list whose pieces come unasked.
constexpr uint32_t kUnaskedListPauseMs = 200;

// Callers pass all the text gathered so far, not just the newest piece, so a marker split across
// two reads is still found.
template <size_t N> bool Contains(const uint8_t* data, size_t length, const char (&marker)[N]) {
    if (length < N) return false;
    return std::search(data, data + length, marker, marker + N) != data + length;
}

uint32_t CountLf(const uint8_t* data, size_t length) {
    return static_cast<uint32_t>(std::count(data, data + length, kLf));
}

// Copies at most capacity - 1 bytes and terminates.
void CopyCut(char* dest, size_t capacity, const char* src, size_t n) {
    // capacity must be at least 1, as capacity - 1 would wrap at 0.
    n = std::min(n, capacity - 1);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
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
    const uint8_t* Data() const { return m_bytes; }
    size_t Length() const { return m_length; }

  private:
    uint8_t m_bytes[kPinfoAccumulatorSize];
    size_t m_length;
};

// Where the text after an echo begins, or the end when the echo is not there.
template <size_t N> size_t AfterEcho(const uint8_t* data, size_t length, const char (&echo)[N]) {
    // In "xP_INFOfmt:" the echo stands at index 1 and is 6 long, so the result is 7. An echo with
    // nothing after it gives length too, and callers treat both cases alike.
    const uint8_t* at = std::search(data, data + length, echo, echo + N);
    return at == data + length ? length : static_cast<size_t>(at - data) + N;
}

// One identification under way: its channel, its surroundings and the facts as it goes.
struct Asking {
    Channel& channel;
    const DialogueEnv& env;
    Identification out;
    bool* nak = nullptr; // told whether a NAK came among the bytes read

    // The host's cancel ends the exchange in every phase, before the transfer as after it.
    bool Stopped() const { return CancelFlagSet(env.cancel); }
    void Event(const wchar_t* message) const { LogEvent(env.log, message); }
    Identification& NoAnswer() {
        out.shown = DeviceShown::NoAnswer;
        return out;
    }
};

// One piece of a reply read, and again when nothing came; its data bytes are appended. Returns
// what the read brought (0: nothing came).
uint32_t ReadPiece(Asking& a, Accumulator& acc) {
    uint8_t piece[kReplyBufferSize];
    uint32_t count = 0;
    ReplyRead how;
    how.idleMs = kPassQuietMs;
    for (int i = 0; i <= kLateReads && count == 0 && !a.Stopped(); ++i)
        count = a.channel.ReadReply(piece, sizeof piece, a.env.responseTimeoutMs, how);
    const uint32_t data = a.channel.ReplyData(count);
    if (a.nak && std::memchr(piece, kNak, data) != nullptr) *a.nak = true;
    acc.Append(piece, data);
    return count;
}

// The text from the echo on. Bytes before it (a late answer to the ping, what is left of a
// packet cut short) belong to no reply.
Identification& ParseAccumulated(Asking& a, const Accumulator& acc, PinfoDoubt* doubt) {
    size_t skip = AfterEcho(acc.Data(), acc.Length(), kPinfoEcho);
    if (skip == acc.Length()) skip = std::min<size_t>(6, acc.Length());
    PinfoRecord record;
    DeviceFacts& f = a.out.facts;
    a.out.shown =
        ParsePinfoText(reinterpret_cast<const char*>(acc.Data()) + skip, acc.Length() - skip, &record,
                       a.env.log, &f.m_linkedCount, &f.m_deviceKind, f.m_appProductName, doubt);
    return a.out;
}

// The list is whole once an empty line follows the echo.
bool RptscnComplete(const Accumulator& acc) {
    // Looking only behind the echo keeps an empty line that came before it from ending the list
    // too early.
    const size_t from = AfterEcho(acc.Data(), acc.Length(), kRptscnEcho);
    if (from == acc.Length()) return false;
    const uint8_t* text = acc.Data() + from;
    const size_t n = acc.Length() - from;
    // An empty line shows as two line ends in a row: "\r\n\r\n" contains the first pattern and
    // "\n\n" is the second.
    static const char kBlankCrLf[] = {'\n', '\r', '\n'};
    static const char kBlankLf[] = {'\n', '\n'};
    return Contains(text, n, kBlankCrLf) || Contains(text, n, kBlankLf);
}

Identification& RptscnResult(Asking& a, const Accumulator& acc) {
    const size_t from = AfterEcho(acc.Data(), acc.Length(), kRptscnEcho);
    // The echo's line end, one line per scanner, the empty line.
    const int32_t linked = static_cast<int32_t>(CountLf(acc.Data() + from, acc.Length() - from)) - 2;
    a.out.facts.m_linkedCount = linked;
    a.out.shown = linked > 0 ? DeviceShown::Base : DeviceShown::Corded;
    return a.out;
}

// The list of a device that is asked for each piece (the handshake signal before each read).
Identification& RptscnAsked(Asking& a, Accumulator& acc) {
    if (!a.channel.SendCommand(kRptscnCommand)) {
        a.Event(L"Error in writing RPTSCN command");
        return a.NoAnswer();
    }
    acc.Clear();
    for (int pass = 0; pass < kMaxPasses && !RptscnComplete(acc); ++pass) {
        if (acc.Length() + a.channel.ReplyRoom() >= kPinfoAccumulatorSize) break;
        if (!a.channel.Handshake()) {
            a.Event(L"Error in sending Serial Handshaking signal before issuing RPTSCN");
            return a.NoAnswer();
        }
        if (ReadPiece(a, acc) == 0) break;
    }
    if (!RptscnComplete(acc)) {
        if (a.env.log) a.env.log->Printf(LOG_ERROR, L"RPTSCN read failure\n");
        return a.NoAnswer();
    }
    return RptscnResult(a, acc);
}

// The list of a device that sends its pieces unasked: its first piece, then one read a pause
// apart until the list is whole.
Identification& RptscnUnasked(Asking& a, Accumulator& acc) {
    if (!a.channel.SendCommand(kRptscnCommand)) return a.NoAnswer();
    acc.Clear();
    if (ReadPiece(a, acc) == 0) return a.NoAnswer();
    for (int pass = 0; pass < kMaxPasses && !RptscnComplete(acc); ++pass) {
        if (acc.Room() == 0) break;
        if (a.Stopped()) break;
        a.channel.Clock().Sleep(kUnaskedListPauseMs);
        if (ReadPiece(a, acc) == 0) break;
    }
    if (!RptscnComplete(acc)) {
        a.Event(L"Error while Reading RPTSCN complete reply");
        return a.NoAnswer();
    }
    return RptscnResult(a, acc);
}

Identification& Rptscn(Asking& a, Accumulator& acc) {
    return a.channel.Policy().handshakeBeforeRead ? RptscnAsked(a, acc) : RptscnUnasked(a, acc);
}

// P_INFO once, read until its end marker; RPTSCN when it is refused or not answered at all.
Identification Ask(Channel& channel, const DialogueEnv& env, const DeviceFacts& known, PinfoDoubt* doubt,
                   bool* nak = nullptr) {
    Asking a{channel, env, Identification{}, nak};
    a.out.facts = known;
    if (doubt) *doubt = PinfoDoubt{};
    Accumulator acc;
    if (!channel.SendCommand(kPinfoCommand)) return a.NoAnswer();
    bool whole = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kEndMarker)) {
            whole = true;
            break;
        }
        if (Contains(acc.Data(), acc.Length(), kRefusalMarker)) {
            a.Event(L"PINFO not supported.  Attempting with RPTSCN command");
            return Rptscn(a, acc);
        }
        if (acc.Length() + channel.ReplyRoom() >= kPinfoAccumulatorSize) {
            a.Event(L"PINFO response too large.  Start from beginning.");
            return a.NoAnswer();
        }
        if (!channel.Handshake()) {
            a.Event(L"Error in sending Serial Handshaking signal");
            return a.NoAnswer();
        }
        // The check above leaves room for the whole read.
        if (ReadPiece(a, acc) == 0) {
            a.Event(L"Error while Reading PINFO complete reply");
            if (acc.Length() != 0 || a.Stopped()) return a.NoAnswer();
            // Not a word: a device that does not know P_INFO may still list its scanners.
            a.Event(L"PINFO not answered.  Attempting with RPTSCN command");
            return Rptscn(a, acc);
        }
    }
    if (!whole) return a.NoAnswer();
    return ParseAccumulated(a, acc, doubt);
}

// What is left of a whole answer goes before it is asked for again: its last read ended on a
// quiet line, so what has arrived since is dropped, and a short quiet is waited for.
void DrainAfterWholeAnswer(Channel& channel) {
    channel.DrainReads(kPassQuietMs, kQuietDrainReads);
}

// What one answer told, with the names of its doubtful lines.
struct Outcome {
    DeviceShown answer = DeviceShown::NoAnswer;
    DeviceFacts facts;
    bool doubtful = false;
    char doubtNames[sizeof PinfoDoubt::names] = {};
    bool SameAs(const Outcome& o) const {
        return answer == o.answer && facts.m_deviceKind == o.facts.m_deviceKind &&
               facts.m_linkedCount == o.facts.m_linkedCount &&
               std::strcmp(facts.m_appProductName, o.facts.m_appProductName) == 0 &&
               std::strcmp(doubtNames, o.doubtNames) == 0;
    }
    Identification Given() const { return Identification{answer, facts, false}; }
};

Outcome Take(const Identification& id, const PinfoDoubt& doubt) {
    Outcome o;
    o.answer = id.shown;
    o.facts = id.facts;
    o.facts.m_appProductName[sizeof o.facts.m_appProductName - 1] = '\0';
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
    if (doubt.hub && o.answer == DeviceShown::Corded) {
        m.answer = DeviceShown::Base;
        m.facts.m_linkedCount = doubt.hubLinked;
    }
    if (doubt.name) std::memcpy(m.facts.m_appProductName, doubt.productName, sizeof m.facts.m_appProductName);
    m.facts.m_appProductName[sizeof m.facts.m_appProductName - 1] = '\0';
    return m;
}

// A line whose name is not known may be a known one spoilt on its way (a base whose
// "hub-connections" lost a byte reads as a corded device): where the answer lacks the line that
// name may stand for, the answer is asked for again until two answers agree: alike, doubtful
// names and all, or alike once each doubtful line is read as the line it may stand for (a hub
// line spoilt one way in one answer and whole or spoilt another way in the next). A reply that
// brings no answer costs an asking but is no answer. When none agree, an answer without a
// doubtful line outweighs the doubtful ones; when every answer was doubtful, the first stands.
Identification Confirmed(Channel& channel, const DialogueEnv& env, const Outcome& first,
                         const PinfoDoubt& firstDoubt) {
    constexpr int kMoreAnswers = 2;
    constexpr int kMoreAsks = 4;
    Outcome seen[1 + kMoreAnswers], meant[1 + kMoreAnswers];
    int count = 0;
    seen[count] = first;
    meant[count++] = AsMeant(first, firstDoubt);
    // Each asking starts from the facts the one before left.
    DeviceFacts known = first.facts;
    for (int ask = 0;
         ask < kMoreAsks && count < 1 + kMoreAnswers && channel.IsOpen() && !CancelFlagSet(env.cancel);
         ++ask) {
        LogEvent(env.log, L"Identification has lines not known.  Asking again to confirm");
        DrainAfterWholeAnswer(channel);
        PinfoDoubt doubt;
        const Identification asked = Ask(channel, env, known, &doubt);
        known = asked.facts;
        if (asked.shown == DeviceShown::NoAnswer) continue;
        const Outcome now = Take(asked, doubt);
        const Outcome nowMeant = AsMeant(now, doubt);
        for (int i = 0; i < count; ++i)
            if (seen[i].SameAs(now)) return now.Given();
        for (int i = 0; i < count; ++i)
            if (meant[i].SameAs(nowMeant)) return nowMeant.Given();
        seen[count] = now;
        meant[count++] = nowMeant;
    }
    for (int i = 0; i < count; ++i)
        if (!seen[i].doubtful) return seen[i].Given();
    return first.Given();
}

} // namespace

Identification IdentifyOnce(Channel& channel, const DialogueEnv& env, const DeviceFacts& known) {
    Identification out;
    const Identification asked = Ask(channel, env, known, nullptr, &out.nakHeard);
    out.shown = asked.shown;
    out.facts = asked.facts;
    return out;
}

Identification IdentifyDevice(Channel& channel, const DialogueEnv& env, const DeviceFacts& known) {
    Identification last;
    last.facts = known;
    for (int attempt = 0; attempt < kIdentifyAttempts && !CancelFlagSet(env.cancel); ++attempt) {
        if (attempt > 0) {
            LogEvent(env.log, L"Identification not answered whole.  Asking again");
            channel.DrainPending(env.responseTimeoutMs);
        }
        PinfoDoubt doubt;
        last = Ask(channel, env, last.facts, &doubt);
        if (last.shown != DeviceShown::NoAnswer) {
            if (doubt.lines == 0) return last;
            return Confirmed(channel, env, Take(last, doubt), doubt);
        }
        if (!channel.IsOpen()) break;
    }
    last.shown = DeviceShown::NoAnswer;
    return last;
}

int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                        int32_t* flashType, char* productName256) {
    return ParsePinfoText(text, length, record, log, linkedCount, flashType, productName256) ==
                   DeviceShown::Base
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

DeviceShown ParsePinfoText(const char* text, size_t length, PinfoRecord* record, Log* log,
                           int32_t* linkedCount, int32_t* flashType, char* productName256,
                           PinfoDoubt* doubt) {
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
        return DeviceShown::NoAnswer;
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
            return DeviceShown::NoAnswer;
        }
        const char* colon = static_cast<const char*>(std::memchr(rest, ':', left));
        if (!colon) {
            info(LOG_ERROR, L"PINFO colon separator missing\n");
            return DeviceShown::NoAnswer;
        }
        if (colon + 1 >= rest + left || colon[1] != ' ') {
            info(LOG_ERROR, L"PINFO colon separator syntax error\n");
            return DeviceShown::NoAnswer;
        }
        if (colon == rest || colon >= lineEnd) {
            info(LOG_ERROR, L"PINFO colon separator invalid syntax\n");
            return DeviceShown::NoAnswer;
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
            return DeviceShown::Base;
        }
        pos = static_cast<size_t>(lineEnd - text) + 1;
        if (lineEnd[0] == '\r' && pos < length && text[pos] == '\n') ++pos;
    }
    commit();
    doubtful();
    // Every device states its flash type: a reply without that line was spoilt on its way (a
    // base's hub line may be spoilt with it), no evidence of a corded device.
    if (!sawFlash) return DeviceShown::NoAnswer;
    if (linkedCount) info(LOG_INFO, L"Corded Device Detected\n");
    return DeviceShown::Corded;
}
