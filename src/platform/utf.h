// UTF-8 <-> UTF-16/UTF-32 conversion over any code-unit type.
//
// wchar_t is 32-bit on Linux and 16-bit on Windows; the templates take the unit type so both
// shapes run (and are tested) everywhere. For texts, bytes that are not valid UTF-8 are read as
// Windows-1252, the narrow code page the device texts and settings files come in; code units
// that are not valid UTF-16/UTF-32 become U+FFFD. File names have a lossless mapping of their
// own (PathFromBytes, PathToBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf {

inline constexpr char32_t kReplacement = 0xFFFD;

// The Windows-1252 reading of one byte (the five unassigned bytes keep their value).
inline char32_t FromCp1252(unsigned char b) {
    static const char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    if (b >= 0x80 && b < 0xA0) return kHigh[b - 0x80];
    return b;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <typename Unit> void AppendUnits(std::basic_string<Unit>& out, char32_t cp) {
    if constexpr (sizeof(Unit) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<Unit>(cp));
}

// UTF-16 (2-byte units) or UTF-32 (4-byte units) to UTF-8.
template <typename Unit> std::string ToUtf8(const Unit* text, size_t length) {
    std::string out;
    if (!text) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(Unit) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
                char32_t lo = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                    AppendUtf8(out, cp);
                    continue;
                }
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], with its code point in
// *cp; 0 when the byte there starts none (overlong forms, surrogates and values past U+10FFFF
// are not valid).
inline size_t DecodeUtf8At(const unsigned char* s, size_t length, size_t i, char32_t* cp) {
    auto cont = [&](size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return at < length && s[at] >= lo && s[at] <= hi;
    };
    const unsigned char b = s[i];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
        *cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) &&
        cont(i + 2)) {
        *cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
        cont(i + 2) && cont(i + 3)) {
        *cp =
            ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        return 4;
    }
    return 0;
}

// UTF-8 to UTF-16 or UTF-32; invalid bytes are read one at a time as Windows-1252.
// Decodes UTF-8; a byte that starts no valid sequence is read alone through invalidByte.
template <typename Unit, typename InvalidByte>
std::basic_string<Unit> DecodeUtf8(const char* text, size_t length, InvalidByte invalidByte) {
    std::basic_string<Unit> out;
    if (!text) return out;
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        char32_t cp;
        size_t n = DecodeUtf8At(s, length, i, &cp);
        if (n == 0) {
            cp = invalidByte(s[i]);
            n = 1;
        }
        AppendUnits(out, cp);
        i += n;
    }
    return out;
}

template <typename Unit> std::basic_string<Unit> FromUtf8(const char* text, size_t length) {
    return DecodeUtf8<Unit>(text, length, [](unsigned char b) { return FromCp1252(b); });
}

// File names. On Linux a name is bytes in any encoding, so it maps to wide text losslessly, as
// other runtimes map it: valid UTF-8 decodes as usual, and each byte that starts no valid
// sequence becomes the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF, which no valid UTF-8
// yields); those map back to the byte. Other lone surrogates and values past U+10FFFF have no
// byte form and become U+FFFD.
inline constexpr char32_t kEscapedByteFirst = 0xDC80;
inline constexpr char32_t kEscapedByteLast = 0xDCFF;

template <typename Unit> std::basic_string<Unit> PathFromBytes(const char* bytes, size_t length) {
    return DecodeUtf8<Unit>(bytes, length, [](unsigned char b) { return static_cast<char32_t>(0xDC00 + b); });
}

template <typename Unit> std::string PathToBytes(const Unit* text, size_t length) {
    std::string out;
    if (!text) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(Unit) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
                const char32_t lo = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                    continue;
                }
            }
        }
        if (cp >= kEscapedByteFirst && cp <= kEscapedByteLast) {
            out.push_back(static_cast<char>(cp - 0xDC00));
            continue;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace utf
