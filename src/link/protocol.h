// The scanner protocol's control bytes and its command frames, defined once for every layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace protocol {

inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kEnq = 0x05;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kLf = 0x0A;
inline constexpr uint8_t kCr = 0x0D;
inline constexpr uint8_t kDc1 = 0x11;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kSyn = 0x16;
inline constexpr uint8_t kEsc = 0x1B;

// The menu command that SYN 'M' CR introduces.
inline constexpr uint8_t kMenuCommand = 'M';
// SYN 'M' CR ahead of the command text.
inline constexpr size_t kCommandFrameHead = 3;

// The id of every HID output report: a command report (its count byte counts the whole report,
// the two leading bytes included) or a data report (its count byte counts its data only).
inline constexpr uint8_t kHidOutputReportId = 0xFD;
// Id and count ahead of a HID output report's bytes.
inline constexpr size_t kHidReportHead = 2;

// Writes SYN 'M' CR and the n bytes of text into out (room for n + 3 bytes); returns n + 3.
inline size_t WriteCommandFrame(uint8_t* out, const char* text, size_t n) {
    out[0] = kSyn;
    out[1] = kMenuCommand;
    out[2] = kCr;
    if (n) std::memcpy(out + kCommandFrameHead, text, n);
    return n + kCommandFrameHead;
}

// SYN 'M' CR and a literal text (its terminator left out), built at compile time:
//   constexpr auto kProbe = protocol::CommandFrame("COMPID?.");
template <size_t N>
constexpr std::array<uint8_t, N - 1 + kCommandFrameHead> CommandFrame(const char (&text)[N]) {
    std::array<uint8_t, N - 1 + kCommandFrameHead> frame{};
    frame[0] = kSyn;
    frame[1] = kMenuCommand;
    frame[2] = kCr;
    for (size_t i = 0; i + 1 < N; ++i)
        frame[kCommandFrameHead + i] = static_cast<uint8_t>(text[i]);
    return frame;
}

// The HID command report of a literal text: id, count (the report's length), SYN 'M' CR, text.
template <size_t N>
constexpr std::array<uint8_t, N - 1 + kCommandFrameHead + kHidReportHead>
HidCommandReport(const char (&text)[N]) {
    std::array<uint8_t, N - 1 + kCommandFrameHead + kHidReportHead> report{};
    const auto frame = CommandFrame(text);
    report[0] = kHidOutputReportId;
    report[1] = static_cast<uint8_t>(report.size());
    for (size_t i = 0; i < frame.size(); ++i)
        report[kHidReportHead + i] = frame[i];
    return report;
}

// Writes the HID command report of n bytes of text into out (room for n + 5 bytes); returns n + 5.
inline size_t WriteHidCommandReport(uint8_t* out, const char* text, size_t n) {
    const size_t length = n + kCommandFrameHead + kHidReportHead;
    out[0] = kHidOutputReportId;
    out[1] = static_cast<uint8_t>(length);
    WriteCommandFrame(out + kHidReportHead, text, n);
    return length;
}

} // namespace protocol
