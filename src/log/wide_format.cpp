// The wide-printf dialect renderer.
//
// %s, %ws, %ls and %c take wide arguments; %S, %hs and %C narrow ones (an explicit h means
// narrow, l or w wide, otherwise the upper-case letter is the narrow one). Numbers and floats
// go to snprintf with a rebuilt narrow format; strings and characters are rendered here, so the
// C library never sees a %s whose meaning differs from ours.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "log/log.h"
#include "platform/utf.h"

namespace {

// Widths and precisions above this are clamped: no message needs more and it keeps a stray
// '*' argument from asking for gigabytes.
constexpr int kMaxField = 1 << 20;

enum class Length { None, hh, h, l, ll, L, z, j, t, I, I32, I64, w };

// What stands between the '%' and the conversion letter, filled by RenderConversion and read by
// the Emit helpers.
struct Field {
    bool left = false;
    bool plus = false;
    bool space = false;
    // Honoured for numbers only, through NarrowFlags; EmitField pads with spaces.
    bool zero = false;
    bool alt = false;
    int width = 0;      // 0: none
    int precision = -1; // -1: none
    Length length = Length::None;
};

// The limit is tested before the character, so text without a terminator can be printed when the
// precision stays within its buffer.
template <typename Char> size_t BoundedLength(const Char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n])
        ++n;
    return n;
}

// Bounds the upper end only; callers pass values that are not negative.
int ClampField(long long v) {
    return v > kMaxField ? kMaxField : static_cast<int>(v);
}

// Reads decimal digits, saturating.
int ReadNumber(const wchar_t*& p) {
    long long v = 0;
    while (*p >= L'0' && *p <= L'9') {
        // Digits past the limit are still consumed, so parsing resumes at the right character. For
        // "99999999" the value stops growing at 9999999 and is then clamped to 1048576.
        if (v <= kMaxField) v = v * 10 + (*p - L'0');
        ++p;
    }
    return ClampField(v);
}

// The width is a minimum and never cuts. "abc" in width 5 gets two spaces in front, or behind it
// when the left flag is set.
void EmitField(std::wstring& out, const Field& field, const wchar_t* text, size_t n) {
    size_t width = static_cast<size_t>(field.width);
    size_t pad = n < width ? width - n : 0;
    if (!field.left) out.append(pad, L' ');
    out.append(text, n);
    if (field.left) out.append(pad, L' ');
}

void EmitField(std::wstring& out, const Field& field, const std::wstring& text) {
    EmitField(out, field, text.data(), text.size());
}

void EmitWideString(std::wstring& out, const Field& field, const wchar_t* s) {
    if (!s) s = L"(null)";
    size_t n = field.precision >= 0 ? BoundedLength(s, static_cast<size_t>(field.precision)) : std::wcslen(s);
    EmitField(out, field, s, n);
}

// The precision bounds the bytes read from a narrow string.
void EmitNarrowString(std::wstring& out, const Field& field, const char* s) {
    if (!s) s = "(null)";
    // Precision counts bytes here, while the width is applied after widening and counts wide
    // characters. A two-byte "é" fills one column; cut to precision 1, its lone first byte 0xC3 is
    // read as Windows-1252 "Ã".
    size_t n = field.precision >= 0 ? BoundedLength(s, static_cast<size_t>(field.precision)) : std::strlen(s);
    EmitField(out, field, WidenUtf8(s, n));
}

// Always asks for width and precision as arguments, so one argument list fits every number. A
// precision of -1 counts as not given, by the rule of printf. The caller appends length and
// letter: left and alt with "llx" give "%-#*.*llx".
std::string NarrowFlags(const Field& field) {
    std::string f = "%";
    if (field.left) f += '-';
    if (field.plus) f += '+';
    if (field.space) f += ' ';
    if (field.zero) f += '0';
    if (field.alt) f += '#';
    f += "*.*";
    return f;
}

// T must match the length and letter at the end of narrowFormat, because snprintf reads the value
// by them. Most numbers fit the stack buffer; longer ones are formatted a second time into a
// string of the exact size.
template <typename T>
void EmitFormatted(std::wstring& out, const std::string& narrowFormat, const Field& field, T value) {
    // A negative width argument means left-justified to printf, which agrees with the '-' flag
    // already in the format.
    int width = field.left ? -field.width : field.width;
    // The parser lets precisions run up to INT32_MAX, which is harmless for strings but would make
    // a number produce that many digits.
    int precision = field.precision > kMaxField ? kMaxField : field.precision;
    char small[128];
    int n = std::snprintf(small, sizeof small, narrowFormat.c_str(), width, precision, value);
    if (n < 0) return;
    // The result excludes the terminator, so 127 characters still fit and 128 do not.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, small + n); // snprintf output of a number is ASCII
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), narrowFormat.c_str(), width, precision, value);
    out.append(big.begin(), big.begin() + n);
}

// va_arg must name the type the caller passed. Types narrower than int arrive promoted, so hh and
// h read an int and then cut it: 300 with "%hhd" prints 44. The list comes by pointer so that each
// read moves the caller's position.
long long ReadSigned(Length length, va_list* ap) {
    switch (length) {
    case Length::hh:
        return static_cast<signed char>(va_arg(*ap, int));
    case Length::h:
        return static_cast<short>(va_arg(*ap, int));
    case Length::l:
        // long has 32 bits on Windows and 64 on Linux, so it needs a case of its own.
        return va_arg(*ap, long);
    case Length::ll:
    case Length::L:
        return va_arg(*ap, long long);
    case Length::I64:
        return va_arg(*ap, int64_t);
    case Length::I32:
        return va_arg(*ap, int32_t);
    case Length::z:
    case Length::I:
    case Length::t:
        return va_arg(*ap, ptrdiff_t);
    case Length::j:
        return static_cast<long long>(va_arg(*ap, intmax_t));
    default:
        return va_arg(*ap, int);
    }
}

// Reads at the true width before widening, so the upper bits are zero: -1 passed to "%x" prints
// ffffffff, not sixteen digits, and to "%hhx" it prints ff.
unsigned long long ReadUnsigned(Length length, va_list* ap) {
    switch (length) {
    case Length::hh:
        return static_cast<unsigned char>(va_arg(*ap, unsigned int));
    case Length::h:
        return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Length::l:
        return va_arg(*ap, unsigned long);
    case Length::ll:
    case Length::L:
        return va_arg(*ap, unsigned long long);
    case Length::I64:
        return va_arg(*ap, uint64_t);
    case Length::I32:
        return va_arg(*ap, uint32_t);
    case Length::z:
    case Length::I:
    case Length::t:
        return va_arg(*ap, size_t);
    case Length::j:
        return static_cast<unsigned long long>(va_arg(*ap, uintmax_t));
    default:
        return va_arg(*ap, unsigned int);
    }
}

// Moves p past the modifier, or leaves it in place when there is none. Doubled letters are looked
// for before the single form is accepted.
Length ReadLength(const wchar_t*& p) {
    switch (*p) {
    case L'h':
        ++p;
        if (*p == L'h') {
            ++p;
            return Length::hh;
        }
        return Length::h;
    case L'l':
        ++p;
        if (*p == L'l') {
            ++p;
            return Length::ll;
        }
        return Length::l;
    case L'L':
        ++p;
        return Length::L;
    case L'q':
        ++p;
        return Length::ll;
    case L'z':
        ++p;
        return Length::z;
    case L'j':
        ++p;
        return Length::j;
    case L't':
        ++p;
        return Length::t;
    case L'w':
        ++p;
        return Length::w;
    case L'I':
        // The tests run left to right and stop at the first mismatch, so p[2] is not read when
        // p[1] is the terminator.
        if (p[1] == L'6' && p[2] == L'4') {
            p += 3;
            return Length::I64;
        }
        if (p[1] == L'3' && p[2] == L'2') {
            p += 3;
            return Length::I32;
        }
        ++p;
        return Length::I;
    default:
        return Length::None;
    }
}

// Renders one conversion starting after its '%'; returns false for a conversion it does not know
// (nothing consumed from the arguments then).
bool RenderConversion(std::wstring& out, const wchar_t*& p, va_list* ap) {
    Field field;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so the width
    // starts at the next digit.
    for (;; ++p) {
        if (*p == L'-')
            field.left = true;
        else if (*p == L'+')
            field.plus = true;
        else if (*p == L' ')
            field.space = true;
        else if (*p == L'0')
            field.zero = true;
        else if (*p == L'#')
            field.alt = true;
        else
            break;
    }
    // Width, precision and value are read in this order because the caller passed them so;
    // changing it would shift every later argument.
    if (*p == L'*') {
        ++p;
        int w = va_arg(*ap, int);
        if (w < 0) {
            field.left = true;
            // A width argument of -12 means left-justified in 12. INT32_MIN goes straight to the
            // limit, and other values are negated as long long.
            field.width = w == INT32_MIN ? kMaxField : ClampField(-static_cast<long long>(w));
        } else {
            field.width = ClampField(w);
        }
    } else {
        field.width = ReadNumber(p);
    }
    if (*p == L'.') {
        ++p;
        if (*p == L'*') {
            ++p;
            int prec = va_arg(*ap, int);
            // A negative precision argument counts as none given.
            field.precision = prec < 0 ? -1 : prec;
        } else {
            // A point without digits means precision 0, so "%.s" prints an empty string. The value
            // is not held to kMaxField, since for strings it only bounds what is read.
            long long v = 0;
            while (*p >= L'0' && *p <= L'9') {
                if (v < INT32_MAX) v = v * 10 + (*p - L'0');
                ++p;
            }
            field.precision = v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
        }
    }
    field.length = ReadLength(p);
    wchar_t conv = *p;
    // The format ended inside a conversion. p stays on the terminator so that the loop in
    // FormatWideV stops there.
    if (conv == 0) return false;
    ++p;

    bool explicitNarrow = field.length == Length::h || field.length == Length::hh;
    bool explicitWide = field.length == Length::l || field.length == Length::w;
    switch (conv) {
    case L'%':
        out.push_back(L'%');
        return true;
    case L's':
    case L'S': {
        // An explicit modifier beats the letter: "%hs" and "%S" are narrow, "%ls" and "%s" wide.
        // Other modifiers leave the choice to the letter.
        bool wide = explicitWide || (!explicitNarrow && conv == L's');
        if (wide)
            EmitWideString(out, field, va_arg(*ap, const wchar_t*));
        else
            EmitNarrowString(out, field, va_arg(*ap, const char*));
        return true;
    }
    case L'c':
    case L'C': {
        bool wide = explicitWide || (!explicitNarrow && conv == L'c');
        field.precision = -1;
        if (wide) {
            wchar_t c = static_cast<wchar_t>(va_arg(*ap, unsigned int));
            EmitField(out, field, &c, 1);
        } else {
            char c = static_cast<char>(va_arg(*ap, int));
            // A lone byte from 0x80 up is never valid UTF-8, so it takes its Windows-1252 meaning:
            // 0x80 becomes the euro sign.
            EmitField(out, field, WidenUtf8(&c, 1));
        }
        return true;
    }
    case L'd':
    case L'i':
        // ReadSigned has already widened the value to long long, so "lld" is right for every
        // length.
        EmitFormatted(out, NarrowFlags(field) + "lld", field, ReadSigned(field.length, ap));
        return true;
    case L'u':
    case L'o':
    case L'x':
    case L'X': {
        std::string narrow = NarrowFlags(field) + "ll" + static_cast<char>(conv);
        EmitFormatted(out, narrow, field, ReadUnsigned(field.length, ap));
        return true;
    }
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A': {
        // Only L changes the argument type; a float arrives promoted to double.
        if (field.length == Length::L) {
            std::string narrow = NarrowFlags(field) + "L" + static_cast<char>(conv);
            EmitFormatted(out, narrow, field, va_arg(*ap, long double));
        } else {
            std::string narrow = NarrowFlags(field) + static_cast<char>(conv);
            EmitFormatted(out, narrow, field, va_arg(*ap, double));
        }
        return true;
    }
    case L'p': {
        // As the Windows C library shows pointers: upper-case hex, all digits.
        auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(*ap, void*)));
        char digits[32];
        // Two digits per pointer byte: in a 64-bit process 0x12AB prints as 00000000000012AB.
        int n = std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void*)), value);
        std::wstring text(digits, digits + (n > 0 ? n : 0));
        field.precision = -1;
        EmitField(out, field, text);
        return true;
    }
    case L'n':
        // Never written through: the count is of no use in a log line.
        (void)va_arg(*ap, void*);
        return true;
    default:
        return false;
    }
}

} // namespace

std::wstring FormatWideV(const wchar_t* format, va_list args) {
    std::wstring out;
    if (!format) return out;
    va_list ap;
    // The copy leaves the caller's list unconsumed. It is also a true local va_list whose address
    // can be handed on, which a va_list parameter may not be, as some platforms define the type as
    // an array.
    va_copy(ap, args);
    const wchar_t* p = format;
    while (*p) {
        if (*p != L'%') {
            const wchar_t* run = p;
            while (*p && *p != L'%')
                ++p;
            out.append(run, p);
            continue;
        }
        // Remembers the '%' so that the original text can be copied when the conversion is not
        // known.
        const wchar_t* start = p++;
        if (!RenderConversion(out, p, &ap)) {
            // Unknown conversion: shown as written.
            if (*p) ++p;
            out.append(start, p);
        }
    }
    va_end(ap);
    return out;
}

std::wstring FormatWide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatWideV(format, args);
    va_end(args);
    return text;
}

// A null pointer gives an empty string, as in the char overload of WidenUtf8.
std::string NarrowUtf8(const wchar_t* text) {
    if (!text) return std::string();
    return utf::ToUtf8(text, std::wcslen(text));
}

// Goes by the stored size, so null characters inside the text are converted too.
std::string NarrowUtf8(const std::wstring& text) {
    return utf::ToUtf8(text.data(), text.size());
}

std::wstring WidenUtf8(const char* text) {
    if (!text) return std::wstring();
    return utf::FromUtf8<wchar_t>(text, std::strlen(text));
}

std::wstring WidenUtf8(const char* text, size_t length) {
    return utf::FromUtf8<wchar_t>(text, length);
}
