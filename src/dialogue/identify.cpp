#include "dialogue/identify.h"

#include <algorithm>
#include <cstring>

#include "api/context.h"
#include "dialogue/decimal.h"
#include "dialogue/qorb.h"

namespace {

constexpr uint8_t kSyn = 0x16, kCr = 0x0D, kLf = 0x0A, kAck = 0x06, kDc1 = 0x11, kEnq = 0x05;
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

int32_t ParseAccumulated(CFlashContext* ctx, const Accumulator& acc, int32_t* flashType,
                         int32_t* linkedCount) {
    const size_t skip = std::min<size_t>(6, acc.Length());
    return ParsePinfoReply(reinterpret_cast<const char*>(acc.Data()) + skip, acc.Length() - skip,
                           &ctx->m_pinfo, ctx->m_log, linkedCount, flashType, ctx->m_appProductName);
}

int32_t LinkedResult(uint32_t lineFeeds, int32_t* linkedCount) {
    const int32_t linked = static_cast<int32_t>(lineFeeds) - 2;
    if (linkedCount) *linkedCount = linked;
    return linked > 0 ? 1 : 0;
}

bool SerialHandshake(Serial& link) {
    return link.WriteDirect(kHandshake, sizeof kHandshake) && link.dwBytesWritten == sizeof kHandshake;
}

int32_t SerialRptscn(CFlashContext* ctx, Accumulator& acc, int32_t* linkedCount) {
    Serial& link = ctx->m_serial;
    LogEvent(ctx, L"PINFO not supported.  Attempting with RPTSCN command");
    if (!link.WriteDirect(kRptscnQuery, sizeof kRptscnQuery) || link.dwBytesWritten != sizeof kRptscnQuery) {
        LogEvent(ctx, L"Error in writing RPTSCN command");
        return 0;
    }
    if (!SerialHandshake(link)) {
        LogEvent(ctx, L"Error in sending Serial Handshaking signal before issuing RPTSCN");
        return 0;
    }
    acc.Clear();
    const uint32_t n =
        ReadResponse(acc.Tail(), link, ctx->m_log, static_cast<uint32_t>(acc.Room()), ctx->m_responseTimeout);
    if (n == 0) {
        LogPrintf(ctx, LOG_ERROR, L"RPTSCN read failure\n");
        return 0;
    }
    acc.Grow(n);
    if (!Contains(acc.Data(), acc.Length(), kRptscnEcho)) return 0;
    return LinkedResult(CountLf(acc.Data(), acc.Length()), linkedCount);
}

int32_t IdentifySerial(CFlashContext* ctx, int32_t* flashType, int32_t* linkedCount) {
    Serial& link = ctx->m_serial;
    Accumulator acc;
    if (!link.WriteDirect(kPinfoQuery, sizeof kPinfoQuery) || link.dwBytesWritten != sizeof kPinfoQuery)
        return 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kEndMarker)) break;
        if (Contains(acc.Data(), acc.Length(), kRefusalMarker)) return SerialRptscn(ctx, acc, linkedCount);
        if (acc.Length() + kReplyBufferSize >= kPinfoAccumulatorSize) {
            LogEvent(ctx, L"PINFO response too large.  Start from beginning.");
            return 0;
        }
        if (!SerialHandshake(link)) {
            LogEvent(ctx, L"Error in sending Serial Handshaking signal");
            return 0;
        }
        // The check above leaves at least 260 bytes of room for the reader.
        const uint32_t n =
            ReadResponse(acc.Tail(), link, ctx->m_log, kReplyBufferSize, ctx->m_responseTimeout);
        if (n == 0) {
            LogEvent(ctx, L"Error while Reading PINFO complete reply");
            return 0;
        }
        acc.Grow(n);
    }
    return ParseAccumulated(ctx, acc, flashType, linkedCount);
}

// Reads one input report and appends its data bytes; false when none came.
bool HidReadAppend(CFlashContext* ctx, Accumulator& acc) {
    Usb& usb = ctx->m_usb;
    uint8_t report[kHidReportRoom] = {};
    const uint32_t count = usb.ReadUSBPort(report, ctx->m_log, ctx->m_responseTimeout, sizeof report);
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

int32_t HidRptscn(CFlashContext* ctx, Accumulator& acc, int32_t* linkedCount) {
    LogEvent(ctx, L"PINFO not supported.  Attempting with RPTSCN command");
    if (!HidCommand(ctx, kRptscnQuery, sizeof kRptscnQuery)) return 0;
    acc.Clear();
    if (!HidReadAppend(ctx, acc)) return 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kRptscnEcho)) break;
        plat::Current().Sleep(200);
        if (!HidReadAppend(ctx, acc)) {
            LogEvent(ctx, L"Error while Reading RPTSCN complete reply");
            return 0;
        }
    }
    if (!Contains(acc.Data(), acc.Length(), kRptscnEcho)) return 0;
    return LinkedResult(CountLf(acc.Data(), acc.Length()), linkedCount);
}

int32_t IdentifyHid(CFlashContext* ctx, int32_t* flashType, int32_t* linkedCount) {
    Accumulator acc;
    if (!HidCommand(ctx, kPinfoQuery, sizeof kPinfoQuery)) return 0;
    const size_t reportLength = ctx->m_usb.caps.InputReportByteLength;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (Contains(acc.Data(), acc.Length(), kEndMarker)) break;
        if (Contains(acc.Data(), acc.Length(), kRefusalMarker)) return HidRptscn(ctx, acc, linkedCount);
        if (acc.Length() + reportLength >= kPinfoAccumulatorSize) {
            LogEvent(ctx, L"PINFO response too large.  Start from beginning.");
            return 0;
        }
        if (!HidReadAppend(ctx, acc)) {
            LogEvent(ctx, L"Error while Reading PINFO complete reply");
            return 0;
        }
    }
    return ParseAccumulated(ctx, acc, flashType, linkedCount);
}

} // namespace

int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    if (!ctx) return 0;
    if (link == IDENTIFY_LINK_SERIAL) return IdentifySerial(ctx, flashType, linkedCount);
    if (link == IDENTIFY_LINK_HID) return IdentifyHid(ctx, flashType, linkedCount);
    return 0;
}

int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                        int32_t* flashType, char* productName256) {
    auto info = [log](int level, const wchar_t* format, const char* arg = nullptr) {
        if (log) log->Printf(level, format, arg);
    };
    std::memset(record, 0, sizeof *record);
    if (!text) length = 0;
    length = text ? strnlen(text, length) : 0;
    if (length < 4 || std::memcmp(text, "fmt:", 4) != 0) {
        info(LOG_ERROR, L"PINFO Invalid format\n");
        return 0;
    }
    info(LOG_INFO, L"PINFO valid format\n");

    // Values are kept aside and given to the caller only when the reply parses without error.
    bool sawFlash = false, sawHub = false, gotName = false;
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
        if ((left >= 2 && rest[0] == '\r' && rest[1] == '\n') ||
            (left == 1 && (rest[0] == '\r' || rest[0] == '\n')))
            break;
        const char* lineEnd = std::find_if(rest, rest + left, [](char c) { return c == '\r' || c == '\n'; });
        if (lineEnd == rest + left) {
            info(LOG_ERROR, L"PINFO syntax error\n");
            return 0;
        }
        const char* colon = static_cast<const char*>(std::memchr(rest, ':', left));
        if (!colon) {
            info(LOG_ERROR, L"PINFO colon separator missing\n");
            return 0;
        }
        if (colon + 1 >= rest + left || colon[1] != ' ') {
            info(LOG_ERROR, L"PINFO colon separator syntax error\n");
            return 0;
        }
        if (colon == rest || colon >= lineEnd) {
            info(LOG_ERROR, L"PINFO colon separator invalid syntax\n");
            return 0;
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
        }
        if (sawFlash && sawHub) {
            commit();
            return 1;
        }
        pos = static_cast<size_t>(lineEnd - text) + 1;
        if (lineEnd[0] == '\r' && pos < length && text[pos] == '\n') ++pos;
    }
    commit();
    if (linkedCount) info(LOG_INFO, L"Corded Device Detected\n");
    return 0;
}
