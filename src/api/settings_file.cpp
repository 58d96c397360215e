// The protocol settings file: NAME:VALUE lines applied one by one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "api/context.h"
#include "api/settings.h"
#include "platform/platform.h"

// The init-string setter and the init string of an interface type (settings.cpp).
int32_t SetInitStringList(CFlashContext* ctx, wchar_t** slot, const wchar_t* list, int32_t size);
wchar_t** InitStringSlot(CFlashContext* ctx, int32_t interfaceType);

namespace {

enum : int32_t { kKindNumber = 0, kKindString = 1 };

// The kind of a row picks the branch in ApplyLine, and with it how the value is parsed and what
// target is passed to.
struct SettingEntry {
    const char* name;
    int32_t target; // interface type for strings, setting id for numbers
    int32_t kind;
};

const SettingEntry kSettings[] = {
    {"init-string-rs232", FLASH_INTERFACE_RS232, kKindString},
    {"init-string-usbserial", FLASH_INTERFACE_USB_SERIAL, kKindString},
    {"init-string-usbhid", FLASH_INTERFACE_USB_HID, kKindString},
};

constexpr size_t kLineBuffer = 500; // a line, its LF and the terminator
// 498 characters. ReadLine stops there, so the terminator it writes at buffer[n] stays inside the
// buffer even for the longest line.
constexpr size_t kMaxLineChars = kLineBuffer - 2;
constexpr size_t kValueChars = 500;

// Compared as wide characters: narrowing first would read U+0174 as 't'.
wchar_t AsciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Only the text after the last dot counts: "a.b.TXT" passes and "a.txt.bak" does not. A null path
// fails here, before anything opens or logs it.
bool HasTxtExtension(const wchar_t* path) {
    if (!path) return false;
    const wchar_t* dot = std::wcsrchr(path, L'.');
    if (!dot) return false;
    const wchar_t* ext = dot + 1;
    // The && chain stops at the first mismatch, so a short extension such as ".t" is never read
    // past its terminator. The final test for zero refuses ".txtx".
    return AsciiLower(ext[0]) == L't' && AsciiLower(ext[1]) == L'x' && AsciiLower(ext[2]) == L't' &&
           ext[3] == 0;
}

// TooLong leaves the rest of the line unread in the file and sets neither the terminator nor the
// length, so the buffer must not be used after it.
enum class LineRead { Line, End, TooLong };

// Reads one line (without its LF) into buffer; a read error ends the file as its end does.
LineRead ReadLine(std::FILE* file, char* buffer, size_t* length) {
    size_t n = 0;
    for (;;) {
        // Kept as an int, because a char could not tell EOF from the byte 0xFF.
        int c = std::getc(file);
        if (c == EOF) {
            // EOF ends the file only when nothing was read before it; a last line without an LF is
            // still returned as a line. An empty line comes back as Line with length 0.
            if (n == 0) return LineRead::End;
            break;
        }
        if (c == '\n') break;
        if (n == kMaxLineChars) {
            // Text mode here may leave the CR of a CR LF; it is part of the line end.
            if (c == '\r') {
                // With 498 characters already stored, a following CR LF still ends the line
                // normally, and the CR is dropped.
                int next = std::getc(file);
                if (next == '\n') break;
                if (next != EOF) std::ungetc(next, file);
            }
            return LineRead::TooLong;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = 0;
    *length = n;
    return LineRead::Line;
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The range is half-open, and both loops stop when the ends meet, so a text of blanks gives an
// empty string.
std::string Trim(const char* begin, const char* end) {
    while (begin < end && IsSpace(*begin))
        ++begin;
    while (end > begin && IsSpace(end[-1]))
        --end;
    return std::string(begin, end);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs exactly the given count of digits and leaves *value alone on failure. "1B" gives 1 * 16 +
// 11 = 27.
bool ReadHex(const std::string& text, size_t at, int digits, unsigned* value) {
    if (at + digits > text.size()) return false;
    unsigned v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// A bare or quoted string value with its escapes. Escaped NULs stay in the result, which then
// holds several strings. False on a syntax error or an empty result.
bool ParseString(const std::string& text, wchar_t* out, size_t capacity, size_t* count) {
    size_t n = text.size();
    size_t i = 0;
    // Without an opening quote, a quote inside the value is an ordinary character.
    bool quoted = n > 0 && text[0] == '"';
    if (quoted) i = 1;
    size_t k = 0;
    while (i < n) {
        char c = text[i];
        if (quoted && c == '"') {
            if (i != n - 1) return false; // the closing quote ends the line
            break;
        }
        unsigned ch;
        if (c != '\\') {
            ch = static_cast<unsigned char>(c);
            ++i;
        } else {
            if (++i >= n) return false;
            char e = text[i];
            switch (e) {
            case '"':
                ch = '"';
                ++i;
                break;
            case '\\':
                ch = '\\';
                ++i;
                break;
            case 'n':
                ch = '\n';
                ++i;
                break;
            case 'r':
                ch = '\r';
                ++i;
                break;
            case 't':
                ch = '\t';
                ++i;
                break;
            case 'x':
                if (!ReadHex(text, i + 1, 2, &ch)) return false;
                // i stands on the 'x', so this steps over it and its two digits; the 'u' case
                // steps over four digits in the same way.
                i += 3;
                break;
            case 'u':
                if (!ReadHex(text, i + 1, 4, &ch)) return false;
                i += 5;
                break;
            default:
                // Octal escapes take exactly three digits, the first at most 3, which keeps the
                // result within a byte: \101 is 64 + 0 + 1 = 65, and \377 is 255.
                if (e < '0' || e > '3' || i + 2 >= n || !IsOctal(text[i + 1]) || !IsOctal(text[i + 2]))
                    return false;
                ch = static_cast<unsigned>((e - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0'));
                i += 3;
                break;
            }
        }
        if (k >= capacity) return false;
        out[k++] = static_cast<wchar_t>(ch);
    }
    if (k == 0) return false;
    *count = k;
    return true;
}

// A C integer with base prefix that uses up the whole value and fits 32 bits.
bool ParseNumber(const std::string& text, int32_t* value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "10" is 10, "0x10" is 16 and "010" is 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != 0 || errno == ERANGE) return false;
    // Both signed and unsigned 32-bit spellings pass. 4294967295 is stored as the bit pattern of
    // -1, while 4294967296 is refused.
    if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
    *value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid.
const SettingEntry* FindSetting(const std::string& name) {
    for (const SettingEntry& entry : kSettings)
        if (name == entry.name) return &entry;
    return nullptr;
}

// Applies one NAME:VALUE line; false when it failed (the message is logged).
bool ApplyLine(CFlashContext* ctx, const wchar_t* path, int lineNumber, const char* text, size_t length) {
    // The first colon splits the line, so a value may contain further colons but a name cannot.
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (!colon) {
        LogPrintf(ctx, LOG_ERROR, L"%s:%d: Syntax Error, missing <colon>\n", path, lineNumber);
        return false;
    }
    std::string name = Trim(text, colon);
    // Trimming runs while the quotes are still in place, so blanks inside a quoted value survive.
    std::string value = Trim(colon + 1, text + length);
    LogPrintf(ctx, LOG_DETAIL, L"%s:%d: NAME: '%hs', Value: '%hs'\n", path, lineNumber, name.c_str(),
              value.c_str());
    const SettingEntry* entry = FindSetting(name);
    if (!entry) {
        LogPrintf(ctx, LOG_ERROR, L"%s:%d: ERROR: Setting '%hs' not found\n", path, lineNumber, name.c_str());
        return false;
    }
    // Starts as a failure, so a missing owner or a null slot ends in the "Cannot set value"
    // message below.
    int32_t result = CUR_FAILURE;
    if (entry->kind == kKindNumber) {
        int32_t number;
        if (!ParseNumber(value, &number)) {
            LogPrintf(ctx, LOG_ERROR, L"%ls:%d: ERROR: Not a number\n", path, lineNumber);
            return false;
        }
        if (ctx->m_owner)
            result = ctx->m_owner->SetSetting(static_cast<CONST_FLASHTOOL_SETTING>(entry->target), &number,
                                              static_cast<int32_t>(sizeof number));
    } else {
        // Two more characters close the list: the NUL of its last string and the empty string.
        wchar_t parsed[kValueChars];
        size_t count = 0;
        // With the largest count, 498, the two closing NULs land at indexes 498 and 499, the last
        // two of the array.
        if (!ParseString(value, parsed, kValueChars - 2, &count)) {
            LogPrintf(ctx, LOG_ERROR, L"%ls:%d: ERROR: String syntax error\n", path, lineNumber);
            return false;
        }
        parsed[count] = 0;
        parsed[count + 1] = 0;
        wchar_t** slot = InitStringSlot(ctx, entry->target);
        // The size counts two bytes per parsed character and leaves out the two closing NULs:
        // three characters give 6.
        if (slot) result = SetInitStringList(ctx, slot, parsed, static_cast<int32_t>(2 * count));
    }
    if (result != CUR_SUCCESS) {
        LogPrintf(ctx, LOG_ERROR, L"%ls:%d: Cannot set value\n", path, lineNumber);
        return false;
    }
    return true;
}

} // namespace

int32_t LoadSettingsFile(CFlashContext* ctx, const wchar_t* path) {
    if (!HasTxtExtension(path)) {
        LogPrintf(ctx, LOG_ERROR, L"LOAD Settings: bad extension.  not '.txt' file\n");
        return CUR_FAILURE;
    }
    plat::Files& files = plat::Current();
    std::FILE* file = files.OpenFile(path, "r");
    if (!file) {
        std::wstring cwd = LogCurrentDirectory(files);
        LogPrintf(ctx, LOG_ERROR, L"CWD: %s\n", cwd.c_str());
        LogPrintf(ctx, LOG_ERROR, L"LOAD: %s - FAILS\n", path);
        return CUR_CANCELLED;
    }
    LogPrintf(ctx, LOG_INFO, L"LOAD: %s\n", path);
    int errors = 0;
    int lineNumber = 0;
    char line[kLineBuffer];
    for (;;) {
        ++lineNumber;
        size_t length = 0;
        LineRead read = ReadLine(file, line, &length);
        if (read == LineRead::End) break;
        if (read == LineRead::TooLong) {
            LogPrintf(ctx, LOG_ERROR, L"%s:%d: line too long\n", path, lineNumber);
            ++errors;
            break;
        }
        for (size_t i = 0; i < length; ++i) {
            if (line[i] == '\r' || line[i] == '\n') {
                length = i;
                break;
            }
        }
        line[length] = 0;
        LogPrintf(ctx, LOG_DETAIL, L"%s:%d: %hs\n", path, lineNumber, line);

        bool bad = false;
        for (size_t i = 0; i < length; ++i) {
            auto b = static_cast<unsigned char>(line[i]);
            if (b == 0x93 || b == 0x94) {
                line[i] = '"';
            } else if (b < 0x20 || b > 0x7E) {
                LogPrintf(ctx, LOG_ERROR, L"%s:%d: Syntax error - non-ascii byte: 0x%02x, column: %d\n", path,
                          lineNumber, static_cast<unsigned>(b), static_cast<int>(i + 1));
                ++errors;
                bad = true;
            }
        }
        if (bad) continue;

        std::string text = Trim(line, line + length);
        if (text.empty() || text[0] == '#' || text[0] == ';' || text.compare(0, 2, "//") == 0) continue;
        if (!ApplyLine(ctx, path, lineNumber, text.data(), text.size())) ++errors;
    }
    LogPrintf(ctx, LOG_DETAIL, L"%s:%d: *END*OF*FILE*\n", path, lineNumber);
    std::fclose(file);
    return errors > 0 ? CUR_CANCELLED : CUR_SUCCESS;
}
