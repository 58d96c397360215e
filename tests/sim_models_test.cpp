// The device models on their own, driven by hand-built host bytes and a hand-held clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/scanner_model.h"

namespace {

using sim::HidScanner;
using sim::ScannerConfig;
using sim::SerialScanner;
using Bytes = std::vector<uint8_t>;

// The one-byte answers and signals of a transfer. The device answers with ACK or NAK, and ESC ends
// a session from either side. The host closes an image with EOT. ACK followed by 0x11 is the
// handshake that releases a serial P_INFO reply.
constexpr uint8_t ACK = 0x06, NAK = 0x15, ESC = 0x1B, EOT = 0x04;

// A literal passed here becomes a std::string that ends at its first zero byte, so the 0x00
// announcement has to be sent as a braced byte list, not as text.
Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string S(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
// Puts the three lead bytes 0x16, 'M', CR before the text. The closing '.' is part of the text and
// must come from the caller: Cmd("P_INFO.") is 3 + 7 = 10 bytes.
Bytes Cmd(const std::string& text) {
    return B("\x16M\r" + text);
}

// Repeatable test data: the same seed gives the same bytes, and a shorter pattern is a prefix of a
// longer one, so a failure can be reproduced exactly.
Bytes Pattern(size_t n, uint32_t seed = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The step relies on unsigned arithmetic wrapping at 32 bits. The byte is taken from bits
        // 16 to 23 because the low bits of such a generator repeat with short periods.
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// Writes the low byte first into space that must already exist; b has to hold at least off + 2
// bytes.
void Put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}
// Appends the checksum of the n bytes starting at from, high byte first, the reverse of the order
// Put16 uses. The sum is computed before the first push_back, which may move the buffer.
void PutCrc(Bytes& b, size_t from, size_t n) {
    uint16_t crc = sim::Crc16Xmodem(b.data() + from, n);
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc));
}

// Builds 128 bytes plus a two-byte CRC. The front holds four records of 8 bytes: a 16-bit tag, the
// value's length 4, and a 32-bit value. Header(1024, 1000) starts 64 00 04 00 00 04 00 00, then 65
// 00 04 00 E8 03 00 00 (hex); the space after the fourth record stays zero.
Bytes Header(uint32_t padded, uint32_t size) {
    Bytes h(128, 0);
    const uint16_t tags[] = {100, 101, 200, 300};
    const uint32_t values[] = {padded, size, 0, 1};
    for (int i = 0; i < 4; ++i) {
        Put16(h, 8 * i, tags[i]);
        Put16(h, 8 * i + 2, 4);
        Put32(h, 8 * i + 4, values[i]);
    }
    PutCrc(h, 0, 128);
    return h;
}

// Frames one block as type, number, complement of the number, payload and CRC, so a 1024-byte
// block takes 3 + 1024 + 2 = 1029 bytes on the line. Only the low 8 bits of the index are sent:
// block 256 goes out as 0 with complement 255.
Bytes Block(uint8_t type, uint32_t index, const Bytes& image, size_t offset) {
    size_t size = type == 0x01 ? 128 : type == 0x02 ? 1024 : 131072;
    Bytes b = {type, uint8_t(index), uint8_t(255 - uint8_t(index))};
    // Payload past the end of the image is zero. For an 1100-byte image, a 128-byte block at
    // offset 1024 carries 76 image bytes and 52 zeros.
    for (size_t i = 0; i < size; ++i)
        b.push_back(offset + i < image.size() ? image[offset + i] : 0);
    // The CRC starts after the three lead bytes, so it does not cover the number or its
    // complement; damage there has to be caught by comparing those two.
    PutCrc(b, 3, size);
    return b;
}

// One link to a model, serial or HID, with a clock the test moves.
struct Link {
    std::function<void(const Bytes&)> send;
    std::function<Bytes()> take; // the data bytes due now, or else the next reply (see Settle)
    uint32_t now = 1000;
    // When nothing is due, a take waits up to this long for a reply (its delay and its time on
    // the line), then for the rest of it.
    std::shared_ptr<uint32_t> settleMs = std::make_shared<uint32_t>(20);
};

// Bytes due now; when none, moves the clock on (1 ms steps, up to settleMs) to the first that
// come, and on while the rest of that reply follows within 2 ms.
template <typename Take> Bytes Settle(uint32_t* now, uint32_t settleMs, Take takeDue) {
    // Bytes already due are returned without moving the clock or waiting for more, so a test that
    // has moved the clock itself sees just what was due at that moment. Anything later is left for
    // the next take.
    Bytes out = takeDue();
    if (!out.empty()) return out;
    // An unanswered take costs exactly settleMs of test time. With settleMs at 0 the clock does
    // not move at all, which the tests of exact timing depend on.
    for (uint32_t waited = 0; out.empty() && waited < settleMs; ++waited) {
        ++*now;
        out = takeDue();
    }
    // Ends after two empty milliseconds in a row; a single empty one is forgiven, because new
    // bytes set the count back to 0. The clock is therefore left 2 ms after the last byte
    // collected.
    for (uint32_t quiet = 0; !out.empty() && quiet < 2 && settleMs;) {
        ++*now;
        Bytes more = takeDue();
        quiet = more.empty() ? quiet + 1 : 0;
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// The lambdas keep a reference to dev and the pointer now, so both must outlive the Link. Reads
// and writes use the device's current line settings, so this link stays matched even after a
// reboot changes them.
Link SerialLink(SerialScanner& dev, uint32_t* now) {
    Link l;
    l.send = [&dev, now](const Bytes& b) { dev.Write(b.data(), b.size(), *now, dev.DeviceLine()); };
    // The lambda holds its own copy of the shared pointer, so writing *l.settleMs after the link
    // is built still changes how take waits, and the Link can be returned or copied without losing
    // that tie.
    l.take = [&dev, now, settle = l.settleMs] {
        return Settle(now, *settle, [&dev, now] {
            Bytes out;
            dev.TakeDue(*now, &out, dev.DeviceLine());
            return out;
        });
    };
    return l;
}

// Data reports of up to 62 bytes, as the transmitter sends a byte stream over HID.
Link HidLink(HidScanner& dev, uint32_t* now) {
    Link l;
    l.send = [&dev, now](const Bytes& b) {
        size_t off = 0;
        // The body runs at least once, so an empty buffer still goes out as one report with count
        // 0. A 130-byte header becomes three reports carrying 62, 62 and 6 bytes.
        do {
            size_t n = std::min<size_t>(62, b.size() - off);
            Bytes rep(64, 0);
            rep[0] = 0xFD;
            rep[1] = uint8_t(n);
            std::copy_n(b.begin() + off, n, rep.begin() + 2);
            dev.WriteOutputReport(rep.data(), rep.size(), *now);
            off += n;
        } while (off < b.size());
    };
    l.take = [&dev, now, settle = l.settleMs] {
        return Settle(now, *settle, [&dev, now] {
            Bytes out, rep;
            // Input reports are laid out differently from output reports: the count is again at
            // index 1, but the data starts at index 5. All reports due now are joined, so callers
            // see the same byte stream as over serial.
            while (dev.TakeInputReport(*now, &rep))
                out.insert(out.end(), rep.begin() + 5, rep.begin() + 5 + rep[1]);
            return out;
        });
    };
    return l;
}

// The transmitter's side of one session, checking every answer.
void Transmit(Link& l, const Bytes& image, uint8_t largeType, bool plain) {
    size_t large = largeType == 0x0C ? 131072 : 1024;
    l.send(B("\x16N,NEWAPP\r"));
    ASSERT_EQ(S(l.take()), "C");
    l.send({0x00});
    if (plain) {
        ASSERT_TRUE(l.take().empty()) << "a plain receiver ignores the announcement";
    } else {
        ASSERT_EQ(l.take(), Bytes{ACK});
        // The padded size is sent as 0 here, and the header must still be acknowledged; the image
        // size in the second record is the value that matters to these sessions.
        l.send(Header(0, uint32_t(image.size())));
        ASSERT_EQ(l.take(), Bytes{ACK});
    }
    size_t off = 0;
    for (uint32_t k = 1; off < image.size(); ++k) {
        // A remainder of up to 128 bytes goes as a short block, anything longer as a large one.
        // 1100 bytes become 1024 + 128; 200000 bytes become two blocks of 131072, since 68928 are
        // left after the first. The loop condition keeps the subtraction from wrapping.
        uint8_t type = image.size() - off <= 128 ? 0x01 : largeType;
        l.send(Block(type, k, image, off));
        ASSERT_EQ(l.take(), Bytes{ACK}) << "block " << k;
        off += type == 0x01 ? 128 : large;
    }
    l.send({EOT});
    ASSERT_EQ(l.take(), Bytes{ACK});
}

// ------------------------------------------------------------------ identification and commands

TEST(SimModel, SerialPinfoIsReleasedByTheHandshake) {
    ScannerConfig cfg;
    cfg.kind = sim::DeviceKind::CordlessBase;
    cfg.flashType = 5;
    cfg.productName = "ABC";
    cfg.linked = {{}, {}};
    cfg.pinfoChunk = 40;
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    l.send({ACK});
    // The literal is split because C is a hex digit: written together, the escape would swallow it
    // instead of ending at 0x16.
    l.send(B("\x16"
             "C\r"));
    EXPECT_EQ(l.take(), Bytes{ACK}) << "the ping is answered";
    EXPECT_EQ(dev.Model().Pings(), 1u);
    l.send(Cmd("P_INFO."));
    EXPECT_TRUE(l.take().empty()) << "nothing before the host's ACK DC1";
    std::string reply;
    // The expected text is 65 bytes, more than one chunk of 40, so it has to be gathered over
    // several handshakes. All four are counted, and the comparison of the joined text shows that
    // none of them repeats or adds a byte.
    for (int i = 0; i < 4; ++i) {
        l.send({ACK, 0x11});
        reply += S(l.take());
    }
    EXPECT_EQ(reply, "P_INFOfmt: 1\r\nflash: 5\r\napp-p_name: ABC\r\nhub-connections: 2\r\n\r\n\x06.");
    EXPECT_EQ(dev.Model().Handshakes(), 4u);
}

TEST(SimModel, RptscnReplyCountsLinkedScannersInLineFeeds) {
    for (size_t k : {0u, 1u, 3u}) {
        ScannerConfig cfg;
        cfg.kind = sim::DeviceKind::CordlessBase;
        cfg.linked.resize(k);
        // A refused command is echoed with 0x05 where an accepted one has 0x06; the base must
        // still answer RPTSCN afterwards.
        cfg.faults.pinfoRefused = true;
        HidScanner dev(cfg);
        uint32_t now = 1000;
        Link l = HidLink(dev, &now);
        l.send(Cmd("P_INFO."));
        EXPECT_EQ(S(l.take()), "P_INFO\x05.");
        l.send(Cmd("RPTSCN."));
        std::string r = S(l.take());
        EXPECT_EQ(r.rfind("RPTSCN", 0), 0u);
        // Two line feeds belong to the reply itself and each linked scanner adds one, so three
        // scanners give five. With fewer than two line feeds the unsigned subtraction wraps to a
        // huge number and the check fails, as it should.
        EXPECT_EQ(size_t(std::count(r.begin(), r.end(), '\n')) - 2, k) << r;
    }
}

// The compatible id is read from offset 6 up to the last two characters of the reply.
uint32_t ReplyId(const std::string& r) {
    // "COMPID123\x06." has 11 characters, so 3 are read from offset 6, giving 123. The leading "0"
    // makes a reply without digits yield 0 instead of an exception from stoul, and the size check
    // keeps size - 8 from wrapping.
    return r.size() < 8 ? 0 : uint32_t(std::stoul("0" + r.substr(6, r.size() - 8)));
}

TEST(SimModel, CommandRepliesCarryIdsAndAcknowledgements) {
    struct Case {
        const char* name;
        sim::DeviceKind kind;
        bool noAck;
        const char* command;
        bool acked;
        // Compared only when acked is true; in the other rows it is a placeholder.
        uint32_t id;
    };
    const Case cases[] = {
        {"corded COMPID?", sim::DeviceKind::CordedScanner, false, "COMPID?.", true, 123},
        {"COMPID? without ACK", sim::DeviceKind::CordedScanner, true, "COMPID?.", false, 0},
        {"corded :*:COMPID?", sim::DeviceKind::CordedScanner, false, ":*:COMPID?.", false, 0},
        {"base relays its scanner", sim::DeviceKind::CordlessBase, false, ":*:COMPID?.", true, 77},
        {"readiness", sim::DeviceKind::CordedScanner, false, "COMPID*.", true, 123},
        {"corded BT_ACM1", sim::DeviceKind::CordedScanner, false, ":*:BT_ACM1.", false, 0},
        {"unknown command", sim::DeviceKind::CordedScanner, false, "FOO.", false, 0},
    };
    for (const Case& c : cases) {
        ScannerConfig cfg;
        cfg.kind = c.kind;
        cfg.compatId = 123;
        // The scanner is configured for the corded rows too, so their lack of an ACK to a ":*:"
        // command comes from the device kind and not from an empty list.
        cfg.linked = {{77, "RF", 3}};
        cfg.faults.noAckCompid = c.noAck;
        SerialScanner dev(cfg);
        uint32_t now = 1000;
        Link l = SerialLink(dev, &now);
        l.send(Cmd(c.command));
        std::string r = S(l.take());
        EXPECT_EQ(r.find('\x06') != std::string::npos, c.acked) << c.name << ": " << r;
        if (c.acked) {
            EXPECT_EQ(ReplyId(r), c.id) << c.name;
        }
        // The command is recorded as sent, with its '.', even when it is refused or unknown.
        EXPECT_EQ(dev.Model().Commands().back(), c.command);
    }
}

TEST(SimModel, BtAcm1RefusedTheConfiguredNumberOfTimes) {
    ScannerConfig cfg;
    cfg.kind = sim::DeviceKind::CordlessBase;
    cfg.linked = {{}};
    cfg.faults.noBtAcm1Ack = true;
    // Limits the refusal to the first request; the second, identical one must be accepted.
    cfg.faults.noBtAcm1AckTimes = 1;
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    l.send(Cmd(":*:BT_ACM1."));
    EXPECT_EQ(S(l.take()), "BT_ACM1\x05.");
    l.send(Cmd(":*:BT_ACM1."));
    EXPECT_EQ(S(l.take()), "BT_ACM1\x06.");
}

TEST(SimModel, QorbPacketsSurroundRepliesAndSplitPacketsArriveLater) {
    ScannerConfig cfg;
    cfg.compatId = 5;
    cfg.faults.qorbBefore = true;
    cfg.faults.qorbAfter = true;
    cfg.faults.qorbSplit = true;
    cfg.faults.qorbSplitAt = 3;
    cfg.faults.qorbSplitGapMs = 600;
    cfg.replyDelayMs = 0;
    SerialScanner dev(cfg);
    // At one microsecond a byte the whole reply takes less than a millisecond on the line, so only
    // the configured gap separates the pieces.
    dev.byteTimeUs = 1;
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    *l.settleMs = 0;
    l.send(Cmd("COMPID?."));
    const Bytes packet = {0x16, 0xFE, 3, 0, 0, 0, 0x0D, 'q', 'q', 'q'};
    EXPECT_EQ(l.take(), Bytes(packet.begin(), packet.begin() + 3));
    // The rest of the first packet is due 600 ms after its start: nothing at 599, everything at
    // 600. The reply waits behind that rest and is followed at once by the first 3 bytes of the
    // second packet, whose remaining 7 need another 600 ms.
    now += 599;
    EXPECT_TRUE(l.take().empty());
    now += 1;
    Bytes expected(packet.begin() + 3, packet.end());
    for (char c : std::string("COMPID5\x06."))
        expected.push_back(uint8_t(c));
    expected.insert(expected.end(), packet.begin(), packet.begin() + 3);
    EXPECT_EQ(l.take(), expected);
    now += 600;
    EXPECT_EQ(l.take(), Bytes(packet.begin() + 3, packet.end()));
}

TEST(SimModel, LineTimeSpacesTheBytesOfAReply) {
    ScannerConfig cfg;
    cfg.compatId = 5;
    cfg.replyDelayMs = 0;
    SerialScanner dev(cfg);
    dev.byteTimeUs = 1500;
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    *l.settleMs = 0;
    l.send(Cmd("COMPID?."));
    EXPECT_TRUE(l.take().empty());
    // Byte n is due 1.5 * n ms after the command, so 3 ms bring two bytes. The nine-byte reply
    // needs 13.5 ms and is complete at the next look, 15 ms after the command.
    now += 3;
    EXPECT_EQ(S(l.take()), "CO") << "1.5 ms a byte";
    now += 12;
    EXPECT_EQ(S(l.take()), "MPID5\x06.");
}

// ------------------------------------------------------------------ the VELTRAN receiver

struct TransferCase {
    const char* name;
    size_t size;
    std::string product;
    uint8_t largeType;
    bool plain;
    bool hid;
};

class SimModelTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(SimModelTransfer, StoresExactlyTheImage) {
    const TransferCase& c = GetParam();
    ScannerConfig cfg;
    cfg.productName = c.product;
    cfg.faults.plainXmodem = c.plain;
    Bytes image = Pattern(c.size);
    SerialScanner serial(cfg);
    HidScanner hid(cfg);
    uint32_t now = 1000;
    // Both devices are built from the same configuration, but only the one chosen here is driven,
    // and m must refer to that same one.
    Link l = c.hid ? HidLink(hid, &now) : SerialLink(serial, &now);
    sim::ScannerModel& m = c.hid ? hid.Model() : serial.Model();
    Transmit(l, image, c.largeType, c.plain);
    EXPECT_TRUE(m.Images().empty()) << "stored only after the store time";
    now += cfg.storeDelayMs;
    // Images takes no time argument, so this call with the new clock value has to come first: it
    // is what tells the model that the store time has passed.
    EXPECT_FALSE(m.Online(now)) << "reboots after storing";
    ASSERT_EQ(m.Images().size(), 1u) << m.TraceText();
    Bytes expected = image;
    if (c.plain) { // without the header the receiver keeps the zero fill of the last block
        // The padding follows from the blocks received: 1100 image bytes arrive as 1024 + 128 =
        // 1152, so 52 zeros stay at the end of the stored image.
        size_t total = 0;
        for (const auto& b : m.Blocks())
            total += b.payload;
        expected.resize(total, 0);
    }
    EXPECT_EQ(m.Images()[0].bytes, expected);
    // A target of -1 means the device itself; a relayed image carries the index of the linked
    // scanner instead.
    EXPECT_EQ(m.Images()[0].target, -1);
    // Errors()[0] is evaluated only when the check fails, and then the list has an entry; on
    // success the message expression is not run.
    EXPECT_TRUE(m.Errors().empty()) << m.Errors()[0];
    EXPECT_EQ(m.Header().imageSize, c.plain ? 0u : c.size);
}

// The sizes sit on the edges of the block rules: 1152 fills a 1024 and a 128 block with no
// padding, and 300 * 1024 + 5 needs 301 blocks, so the 8-bit number passes from 255 to 0. The
// product must be one that takes the large type where 0x0C is used.
const TransferCase kTransferCases[] = {
    {.name = "stx_1100", .size = 1100, .product = "1950g", .largeType = 0x02, .plain = false, .hid = false},
    {.name = "stx_exact", .size = 1152, .product = "1950g", .largeType = 0x02, .plain = false, .hid = true},
    {.name = "large_200000",
     .size = 200000,
     .product = "5207-RB",
     .largeType = 0x0C,
     .plain = false,
     .hid = false},
    {.name = "large_hid",
     .size = 140000,
     .product = "QDX-M04-VD",
     .largeType = 0x0C,
     .plain = false,
     .hid = true},
    {.name = "wraps_block_numbers",
     .size = 300 * 1024 + 5,
     .product = "1950g",
     .largeType = 0x02,
     .plain = false,
     .hid = true},
    {.name = "plain_xmodem",
     .size = 1100,
     .product = "1950g",
     .largeType = 0x02,
     .plain = true,
     .hid = false},
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, SimModelTransfer, ::testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver checks every block: the bad ones are refused and leave no trace in the image.
TEST(SimModel, RefusesDamagedBlocksAndKeepsTheImageExact) {
    ScannerConfig cfg;
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    Bytes image = Pattern(2048 + 100);
    l.send(B("\x16N,NEWAPP\r"));
    l.take();
    l.send({0x00});
    l.take();
    // The image is 2148 bytes and its blocks carry 2176. EOT is accepted at that point although
    // the padded size says 3200, so the end is judged by the image size.
    l.send(Header(3200, uint32_t(image.size())));
    ASSERT_EQ(l.take(), Bytes{ACK});

    Bytes bad = Block(0x02, 1, image, 0);
    // Index 100 lies in the payload, so the number and its complement still agree and only the CRC
    // can reveal the flipped bit.
    bad[100] ^= 0x40;
    l.send(bad);
    EXPECT_EQ(l.take(), Bytes{NAK}) << "bad CRC";
    bad = Block(0x02, 1, image, 0);
    // The right complement of 1 is 254. The CRC covers the payload alone and still matches, so the
    // refusal rests on this byte.
    bad[2] = 0x00;
    l.send(bad);
    EXPECT_EQ(l.take(), Bytes{NAK}) << "bad complement";
    l.send(Block(0x02, 2, image, 1024));
    EXPECT_EQ(l.take(), Bytes{NAK}) << "skipped a number";
    // The receiver has to take in the whole frame of 131077 bytes and answer it with a single NAK;
    // treating the payload as new frames would produce further answers.
    l.send(Block(0x0C, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{NAK}) << "a large block for a product that takes 1024-byte blocks";
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{ACK});
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{ACK}) << "a repeated block is acknowledged again";
    l.send({EOT});
    EXPECT_EQ(l.take(), Bytes{NAK}) << "EOT before the whole image";
    // Two blocks are sent before anything is read, so both ACKs are collected by one take.
    l.send(Block(0x02, 2, image, 1024));
    l.send(Block(0x01, 3, image, 2048));
    EXPECT_EQ(l.take(), (Bytes{ACK, ACK}));
    l.send({EOT});
    EXPECT_EQ(l.take(), Bytes{ACK});
    dev.Model().Advance(now + cfg.storeDelayMs);
    ASSERT_EQ(dev.Model().Images().size(), 1u);
    EXPECT_EQ(dev.Model().Images()[0].bytes, image);
    // One error for each NAK above: bad CRC, bad complement, skipped number, wrong block type and
    // early EOT. The repeated block is not an error.
    EXPECT_EQ(dev.Model().Errors().size(), 5u);
    // Refused blocks are listed too: entries 0 to 3 are the four bad ones, 4 is the first good
    // block and 5 its repeat.
    EXPECT_TRUE(dev.Model().Blocks()[5].duplicate);
}

// Having acknowledged the announcement the device takes nothing but the header: a block in its
// place (the host lost the ACK and went on without a header) is refused, and the header can still
// follow; an ESC there ends the session.
TEST(SimModel, BlocksBeforeTheHeaderAreRefused) {
    for (bool headerLater : {true, false}) {
        SCOPED_TRACE(headerLater ? "header after the refused block" : "ESC after the refused block");
        ScannerConfig cfg;
        SerialScanner dev(cfg);
        uint32_t now = 1000;
        Link l = SerialLink(dev, &now);
        Bytes image = Pattern(1000);
        l.send(B("\x16N,NEWAPP\r"));
        l.take();
        l.send({0x00});
        ASSERT_EQ(l.take(), Bytes{ACK});
        l.send(Block(0x02, 1, image, 0));
        EXPECT_EQ(l.take(), Bytes{NAK});
        if (headerLater) {
            l.send(Header(1024, uint32_t(image.size())));
            ASSERT_EQ(l.take(), Bytes{ACK});
            l.send(Block(0x02, 1, image, 0));
            ASSERT_EQ(l.take(), Bytes{ACK});
            l.send({EOT});
            ASSERT_EQ(l.take(), Bytes{ACK});
            dev.Model().Advance(now + cfg.storeDelayMs);
            ASSERT_EQ(dev.Model().Images().size(), 1u);
            EXPECT_EQ(dev.Model().Images()[0].bytes, image);
        } else {
            l.send({ESC});
            // The host's ESC gets no answer, so silence is the expected result here.
            EXPECT_TRUE(l.take().empty());
            EXPECT_FALSE(dev.Model().InTransfer());
            dev.Model().Advance(now + 60000);
            EXPECT_TRUE(dev.Model().Images().empty());
        }
    }
    // A block with no announcement before it is refused the same way (only a plain receiver
    // takes an image without its size).
    ScannerConfig cfg;
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    const Bytes image = Pattern(1000);
    l.send(B("\x16N,NEWAPP\r"));
    ASSERT_EQ(S(l.take()), "C");
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send({ESC});
    EXPECT_FALSE(dev.Model().InTransfer());
    // This takes the model 60 s ahead while the link's clock stays behind. The clock is moved by
    // the same amount before the next send, or time would run backwards for the model.
    dev.Model().Advance(now + 60000);
    EXPECT_TRUE(dev.Model().Images().empty());

    // A damaged header is refused and leaves the device waiting for a good one.
    now += 60000;
    l.send(B("\x16N,NEWAPP\r"));
    ASSERT_EQ(S(l.take()), "C");
    l.send({0x00});
    ASSERT_EQ(l.take(), Bytes{ACK});
    Bytes damaged = Header(1024, uint32_t(image.size()));
    // Byte 20 lies in the value of the third record, away from both sizes, so the header can only
    // be refused because its CRC no longer matches.
    damaged[20] ^= 0x01;
    l.send(damaged);
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send(Header(1024, uint32_t(image.size())));
    EXPECT_EQ(l.take(), Bytes{ACK});
}

TEST(SimModel, FaultKnobsShapeTheAnswers) {
    ScannerConfig cfg;
    cfg.faults.nakBlocks = {1};
    // Block 1 is refused on its first two tries and taken on the third. The 0x03 sent between them
    // is acknowledged but does not use up a try: the next copy of the block is still refused.
    cfg.faults.nakTimes = 2;
    cfg.faults.silentBlocks = {2};
    cfg.faults.nakFirstEot = true;
    HidScanner dev(cfg);
    uint32_t now = 1000;
    Link l = HidLink(dev, &now);
    Bytes image = Pattern(1024 + 128);
    l.send(B("\x16N,NEWAPP\r"));
    l.take();
    l.send({0x00});
    l.take();
    l.send(Header(1152, uint32_t(image.size())));
    l.take();
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send({0x03});
    EXPECT_EQ(l.take(), Bytes{ACK}) << "the recovery byte is acknowledged";
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{ACK});
    l.send(Block(0x01, 2, image, 1024));
    EXPECT_TRUE(l.take().empty()) << "silent block";
    // After the silence the transmitter repeats the same number, which must be acknowledged
    // without its data entering the image twice; the comparison at the end would show that.
    l.send(Block(0x01, 2, image, 1024));
    EXPECT_EQ(l.take(), Bytes{ACK});
    l.send({EOT});
    EXPECT_EQ(l.take(), Bytes{NAK});
    l.send({EOT});
    EXPECT_EQ(l.take(), Bytes{ACK});
    dev.Model().Advance(now + cfg.storeDelayMs);
    ASSERT_EQ(dev.Model().Images().size(), 1u);
    EXPECT_EQ(dev.Model().Images()[0].bytes, image);
}

TEST(SimModel, EscapeAtABlockEndsTheSessionWithNothingStored) {
    ScannerConfig cfg;
    cfg.faults.escAtBlock = 2;
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    Bytes image = Pattern(3000);
    l.send(B("\x16N,NEWAPP\r"));
    l.take();
    l.send({0x00});
    l.take();
    l.send(Header(3072, 3000));
    l.take();
    l.send(Block(0x02, 1, image, 0));
    EXPECT_EQ(l.take(), Bytes{ACK});
    l.send(Block(0x02, 2, image, 1024));
    EXPECT_EQ(l.take(), Bytes{ESC});
    EXPECT_FALSE(dev.Model().InTransfer());
    now += 60000;
    // A session ended by ESC leaves nothing to store, so the device must still be online a minute
    // later instead of rebooting.
    EXPECT_TRUE(dev.Model().Online(now));
    EXPECT_TRUE(dev.Model().Images().empty());
}

TEST(SimModel, ReadyRepeatsUntilTheAnnouncement) {
    ScannerConfig cfg;
    cfg.readyIntervalMs = 1000;
    SerialScanner dev(cfg);
    // The start is 256 ms before the 32-bit clock wraps, so the next ready byte falls due at a
    // number smaller than now. A plain less-than comparison of times would get this wrong.
    uint32_t now = 0xFFFFFF00u; // across the wrap of the clock
    Link l = SerialLink(dev, &now);
    l.send(B("\x16N,NEWAPP\r"));
    EXPECT_EQ(S(l.take()), "C");
    EXPECT_EQ(dev.NextEventTime(now), now + 1000);
    // Repeats fall due after 1000 and 2000 ms, so 2500 ms bring exactly two more; the third would
    // need 3000.
    now += 2500;
    EXPECT_EQ(S(l.take()), "CC");
    l.send({0x00});
    EXPECT_EQ(l.take(), Bytes{ACK});
    now += 10000;
    EXPECT_TRUE(l.take().empty());
}

// ------------------------------------------------------------------ storage, reboot, relink

TEST(SimModel, FlashType5ReportsStorageThenReboots) {
    for (auto reply : {sim::StorageReply::Ack, sim::StorageReply::Nak}) {
        ScannerConfig cfg;
        cfg.flashType = 5;
        cfg.storeDelayMs = 30000;
        cfg.rebootDelayMs = 4000;
        cfg.faults.storage = reply;
        SerialScanner dev(cfg);
        uint32_t now = 1000;
        Link l = SerialLink(dev, &now);
        Transmit(l, Pattern(500), 0x02, false);
        EXPECT_EQ(dev.NextEventTime(now), now + 30000);
        // The clock moves on while this take waits in vain, so adding the full 30000 ms below
        // lands beyond the end of the store.
        l.send(Cmd("COMPID?."));
        EXPECT_TRUE(l.take().empty()) << "no answers while storing";
        now += 30000;
        bool ok = reply == sim::StorageReply::Ack;
        EXPECT_EQ(l.take(), Bytes{ok ? ACK : NAK});
        // The report comes before the reboot, separated by this gap, so the host can still read
        // the ACK. After a NAK the device stays online.
        now += cfg.reportGapMs;
        EXPECT_EQ(dev.Online(now), !ok) << "a failed store does not reboot";
        EXPECT_EQ(dev.Model().Images().size(), ok ? 1u : 0u);
        now += cfg.rebootDelayMs;
        EXPECT_TRUE(dev.Online(now));
        // The generation goes up once the device has come back, so it tells a device that rebooted
        // from one that never left.
        EXPECT_EQ(dev.Generation(), ok ? 1u : 0u);
    }
}

// A reset half-way through storing loses the image and sends no report; the device comes back
// after its time away, or never.
TEST(SimModel, ResetWhileStoringLosesTheImageAndSendsNoReport) {
    for (int flashType : {3, 5})
        for (uint32_t away : {0u, 3000u}) {
            SCOPED_TRACE("flash type " + std::to_string(flashType) + ", away " + std::to_string(away));
            ScannerConfig cfg;
            cfg.flashType = flashType;
            cfg.storeDelayMs = 2000;
            cfg.faults.resetWhileStoring = true;
            cfg.faults.resetAwayMs = away;
            SerialScanner dev(cfg);
            uint32_t now = 1000;
            Link l = SerialLink(dev, &now);
            Transmit(l, Pattern(500), 0x02, false);
            // Half of the 2000 ms store time is 1000, so the checks at 999 and 1001 ms bracket the
            // reset.
            now += 999;
            EXPECT_TRUE(dev.Online(now)) << "still storing";
            now += 2;
            EXPECT_FALSE(dev.Online(now)) << "reset half-way through storing";
            now += 10000;
            EXPECT_TRUE(l.take().empty()) << "no storage report";
            EXPECT_TRUE(dev.Model().Images().empty());
            // An away time of 0 means the device never returns, not that it returns at once; its
            // generation then stays at 0.
            EXPECT_EQ(dev.Online(now), away != 0);
            EXPECT_EQ(dev.Generation(), away != 0 ? 1u : 0u);
        }
}

TEST(SimModel, BaseRelaysToItsScannerWhichDropsOffAndRelinks) {
    ScannerConfig cfg;
    cfg.kind = sim::DeviceKind::CordlessBase;
    cfg.compatId = 10;
    cfg.linked = {{77, "RF", 3}};
    SerialScanner dev(cfg);
    uint32_t now = 1000;
    Link l = SerialLink(dev, &now);
    // A minimal MOCF image listing the scanner's id only.
    Bytes image = {'M', 'O', 'C', 'F', 28, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0,  0, 0, 0,
                   0,   0,   2,   0,   0,  0, 8, 0, 0, 0, 1, 0, 0, 0, 77, 0, 0, 0};
    // The image lists 77, the linked scanner's id, and not the base's own 10, which is why the
    // base relays it and target is 0, the scanner's index.
    ASSERT_EQ(sim::ImageCompatIds(image), std::vector<uint32_t>{77});
    Transmit(l, image, 0x02, false);
    now += cfg.storeDelayMs;
    EXPECT_EQ(l.take(), Bytes{ACK}) << "the base acknowledges the relayed image";
    ASSERT_EQ(dev.Model().Images().size(), 1u);
    EXPECT_EQ(dev.Model().Images()[0].target, 0);
    EXPECT_EQ(dev.Model().Images()[0].bytes, image);
    EXPECT_EQ(dev.Model().LinkedCount(now + cfg.linkedDropAfterMs - 1), 1u);
    EXPECT_EQ(dev.Model().LinkedCount(now + cfg.linkedDropAfterMs), 0u);
    // The three delays follow one another: the scanner stays linked for a while after the ACK,
    // then reboots, then links again.
    now += cfg.linkedDropAfterMs + cfg.rebootDelayMs + cfg.relinkDelayMs;
    EXPECT_EQ(dev.Model().LinkedCount(now), 1u);
    EXPECT_TRUE(dev.Online(now)) << "the base itself stays";
    EXPECT_EQ(dev.Model().LinkedGeneration(0), 1u);

    l.send(Cmd("RESET_."));
    l.take();
    EXPECT_EQ(dev.Model().LinkedCount(now), 1u) << "a reset written at full speed never arrives whole";
    EXPECT_EQ(dev.Model().CountCommand("RESET_."), 0u);
    // One byte for each send with 10 ms between them is the pacing the model demands of RESET_.;
    // the same bytes in one write are neither acted on nor counted.
    for (uint8_t b : Cmd("RESET_.")) {
        l.send({b});
        now += 10;
    }
    l.take();
    EXPECT_EQ(dev.Model().LinkedCount(now), 0u) << "a paced reset is taken";
    now += cfg.relinkDelayMs;
    EXPECT_EQ(dev.Model().LinkedCount(now), 1u);
}

// One line speed at a time: the flash-time line until the first reboot or reset, the device's
// own after; whatever crosses at other settings is garbled both ways.
TEST(SimModel, BytesAtOtherLineSettingsAreGarbled) {
    ScannerConfig cfg;
    cfg.compatId = 5;
    cfg.ownLine = {9600, 7, 2, 0};
    SerialScanner dev(cfg);
    const sim::LineSettings flash{115200, 8, 0, 0};
    uint32_t now = 1000;
    // The settings for writing and for reading are separate, so each direction can be mismatched
    // alone. The 100 ms in between let the reply become due, since nothing here waits for it as
    // Settle does.
    auto ask = [&](const sim::LineSettings& host, const sim::LineSettings& hostReads) {
        Bytes c = Cmd("COMPID?.");
        dev.Write(c.data(), c.size(), now, host);
        now += 100;
        Bytes out;
        dev.TakeDue(now, &out, hostReads);
        return S(out);
    };
    EXPECT_EQ(ask(flash, flash), "COMPID5\x06.");
    EXPECT_EQ(ask(cfg.ownLine, flash), "") << "a command at another speed is not understood";
    // Counts bytes, not commands: all 11 bytes of the request are garbled, including the three
    // lead bytes.
    EXPECT_EQ(dev.GarbledToDevice(), Cmd("COMPID?.").size());
    std::string r = ask(flash, {115200, 7, 2, 0});
    // Garbling changes the values but not the number of bytes: the reply is still nine long.
    EXPECT_EQ(r.size(), 9u);
    EXPECT_EQ(r.find_first_of("COMPID\x06."), std::string::npos) << "read at other settings, nothing is left";
    dev.Model().Reboot(now);
    now += cfg.rebootDelayMs;
    ASSERT_TRUE(dev.Online(now));
    EXPECT_EQ(dev.DeviceLine(), cfg.ownLine);
    EXPECT_EQ(ask(flash, flash), "") << "after its reboot the device is at its own speed";
    EXPECT_EQ(ask(cfg.ownLine, cfg.ownLine), "COMPID5\x06.");
}

TEST(SimModel, NewNameAndNeverReturningAreVisibleInTheGeneration) {
    ScannerConfig cfg;
    cfg.faults.neverReturns = true;
    HidScanner dev(cfg);
    dev.Model().Reboot(1000);
    EXPECT_FALSE(dev.Online(1001));
    // neverReturns applies to the reboot after a stored image; one started by the test itself
    // still ends after rebootDelayMs.
    EXPECT_TRUE(dev.Online(1000 + cfg.rebootDelayMs)) << "a test-driven reboot always returns";
    uint32_t now = 10000;
    uint32_t* pnow = &now;
    Link l = HidLink(dev, pnow);
    Transmit(l, Pattern(10), 0x02, false);
    now += 24 * 3600 * 1000u;
    EXPECT_FALSE(dev.Online(now));
    // With no return scheduled there is no next event, and the model must say so instead of naming
    // a time.
    EXPECT_EQ(dev.NextEventTime(now), std::nullopt);
}

// ------------------------------------------------------------------ HID report framing

TEST(SimModel, HidReportsFrameCommandsAndReplies) {
    ScannerConfig cfg;
    cfg.productName = std::string(100, 'x'); // a P_INFO reply of three reports
    HidScanner dev(cfg);
    Bytes rep(64, 0);
    Bytes cmd = Cmd("P_INFO.");
    rep[0] = 0xFD;
    // In a command report the count is the command's length plus 2, here 10 + 2 = 12. The data
    // reports of HidLink carry the bare data length in the same place.
    rep[1] = uint8_t(cmd.size() + 2);
    std::copy(cmd.begin(), cmd.end(), rep.begin() + 2);
    dev.WriteOutputReport(rep.data(), rep.size(), 5);
    ASSERT_EQ(dev.OutputReports().size(), 1u);
    EXPECT_EQ(dev.OutputReports()[0].kind, sim::ReportKind::Command);
    EXPECT_EQ(dev.CommandReports(), std::vector<std::string>{"P_INFO."});

    std::string reply;
    Bytes in;
    std::vector<int> counts;
    // Over HID the reply needs no ACK DC1 handshake; it is due as soon as the reply delay has
    // passed.
    while (dev.TakeInputReport(5 + cfg.replyDelayMs, &in)) {
        ASSERT_EQ(in.size(), 64u);
        counts.push_back(in[1]);
        EXPECT_TRUE(std::all_of(in.begin() + 5 + in[1], in.end(), [](uint8_t b) { return b == 0; }));
        reply.append(in.begin() + 5, in.begin() + 5 + in[1]);
    }
    size_t total = reply.size();
    // A 64-byte report leaves 59 bytes after its five lead bytes, so two full reports carry 118
    // and the third carries the rest, with zeros behind it.
    EXPECT_THAT(counts, ::testing::ElementsAre(59, 59, int(total - 118)));
    EXPECT_EQ(reply.substr(reply.size() - 2), "\x06.");

    Bytes feature(64, 0);
    feature[0] = 0xFE;
    feature[1] = 0x01;
    dev.SetFeature(feature.data(), feature.size(), 6);
    ASSERT_EQ(dev.FeatureReports().size(), 1u);
    EXPECT_EQ(dev.FeatureReports()[0].raw, feature);
}

} // namespace

// ------------------------------------------------------------------ an abandoned transfer

// Where a transmitter stopped: the host bytes it sent before it went quiet.
struct AbandonedCase {
    const char* name;
    std::function<void(Link&, const Bytes&)> sendUntil;
    bool partialBlock; // stopped inside a block: its rest must come before an ESC counts
};

// The takes between the sends let each answer arrive before the next step, so the session really
// stands at the point the name gives.
const AbandonedCase kAbandoned[] = {
    {"AfterTheStartCommand", [](Link& l, const Bytes&) { l.send(B("\x16N,NEWAPP\r")); }, false},
    {"AfterTheAnnouncement",
     [](Link& l, const Bytes&) {
         l.send(B("\x16N,NEWAPP\r"));
         l.take();
         l.send({0x00});
     },
     false},
    {"BetweenBlocks",
     [](Link& l, const Bytes& image) {
         l.send(B("\x16N,NEWAPP\r"));
         l.take();
         l.send({0x00});
         l.take();
         l.send(Header(3072, uint32_t(image.size())));
         l.take();
         l.send(Block(0x02, 1, image, 0));
     },
     false},
    {"InsideABlock",
     [](Link& l, const Bytes& image) {
         l.send(B("\x16N,NEWAPP\r"));
         l.take();
         l.send({0x00});
         l.take();
         l.send(Header(3072, uint32_t(image.size())));
         l.take();
         const Bytes block = Block(0x02, 1, image, 0);
         // 300 of the 1029 bytes are sent, leaving the receiver waiting for 729 more.
         l.send(Bytes(block.begin(), block.begin() + 300));
     },
     true},
};

// GoogleTest finds this overload through the parameter's type and prints the name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const AbandonedCase& c, std::ostream* os) {
    *os << c.name;
}

class SimModelAbandoned : public ::testing::TestWithParam<std::tuple<bool, AbandonedCase>> {};

// A device left in its download mode answers no identification, however long it waits, until
// the transfer is ended with ESC or the device is power-cycled.
TEST_P(SimModelAbandoned, AnswersNoIdentificationUntilEscOrPowerCycle) {
    const bool hid = std::get<0>(GetParam());
    const AbandonedCase& c = std::get<1>(GetParam());
    const Bytes image = Pattern(3000);
    enum class End { None, Esc, PowerCycle };
    // Each ending starts from fresh devices, so none inherits the session or clock of the one
    // before.
    for (const End end : {End::None, End::Esc, End::PowerCycle}) {
        SCOPED_TRACE(end == End::None ? "left as it is" : end == End::Esc ? "ESC" : "power cycle");
        ScannerConfig cfg;
        cfg.rebootDelayMs = 1000;
        cfg.ownLine = cfg.flashLine; // one line setting before and after the power cycle
        SerialScanner serialDev(cfg);
        HidScanner hidDev(cfg);
        uint32_t now = 1000;
        Link l = hid ? HidLink(hidDev, &now) : SerialLink(serialDev, &now);
        sim::ScannerModel& model = hid ? hidDev.Model() : serialDev.Model();
        auto identified = [&] {
            // HID: a command report; serial: the command, then the handshake that releases it.
            if (hid) {
                // The request has to be a command report with the count plus 2. Sent through
                // l.send it would go out as a data report with the bare length.
                Bytes rep(64, 0);
                const Bytes cmd = Cmd("P_INFO.");
                rep[0] = 0xFD;
                rep[1] = uint8_t(cmd.size() + 2);
                std::copy(cmd.begin(), cmd.end(), rep.begin() + 2);
                hidDev.WriteOutputReport(rep.data(), rep.size(), now);
            } else {
                l.send(Cmd("P_INFO."));
                l.send({ACK, 0x11});
            }
            return S(l.take()).find("app-p_name") != std::string::npos;
        };
        c.sendUntil(l, image);
        now += 120000;
        l.take();
        EXPECT_TRUE(model.InTransfer());
        switch (end) {
        case End::None:
            // Repeated probes a minute apart show that neither the waiting nor the request itself
            // ends the session.
            for (int probe = 0; probe < 3; ++probe) {
                EXPECT_FALSE(identified()) << model.TraceText();
                now += 60000;
            }
            EXPECT_TRUE(model.InTransfer());
            break;
        case End::Esc:
            if (c.partialBlock) {
                l.send({ESC, ESC});
                EXPECT_TRUE(model.InTransfer()) << "an ESC inside a block is a byte of the block";
                // Completes the block: 300 bytes were sent and the two ESCs counted as payload, so
                // 727 are left of 1029. The answer to this damaged block is taken and dropped, and
                // only after it is an ESC read as a signal.
                l.send(Bytes(1029 - 300 - 2, 0));
                l.take();
            }
            l.send({ESC});
            // The second ESC reaches a device with no session open and must not disturb the
            // identification that follows.
            l.send({ESC});
            EXPECT_FALSE(model.InTransfer());
            EXPECT_TRUE(identified()) << model.TraceText();
            break;
        case End::PowerCycle:
            model.Reboot(now);
            // Longer than the 1000 ms reboot delay set above, so the device is back before it is
            // asked.
            now += 2000;
            EXPECT_FALSE(model.InTransfer());
            EXPECT_TRUE(identified()) << model.TraceText();
            break;
        }
        // No ending may leave a stored image, since none of the transfers reached its EOT.
        EXPECT_TRUE(model.Images().empty());
    }
}

// Combine pairs both transports with the four stopping points, giving eight tests with names such
// as Serial_BetweenBlocks and Hid_InsideABlock.
INSTANTIATE_TEST_SUITE_P(Stops, SimModelAbandoned,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kAbandoned)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Hid_" : "Serial_") +
                                    std::get<1>(info.param).name;
                         });
