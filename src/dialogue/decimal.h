// Reading the decimal numbers in device replies.
#pragma once

#include <cstddef>
#include <cstdint>

// The leading decimal number of the first n bytes of a text, read as atoi reads it (leading
// blanks, a sign, digits up to the first other character; no digits give 0), stopping at a
// zero byte and saturating instead of overflowing.
inline int32_t LeadingDecimal(const char* text, size_t n) {
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < n && space(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}
