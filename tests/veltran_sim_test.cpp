// The VELTRAN transmitter against a scripted receiver on a virtual clock, over the serial link
// and over HID.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/context.h"
#include "api/progress.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "support/context_calls.h"
#include "support/memory_channel.h"
#include "support/temp_name.h"
#include "support/veltran_test_receiver.h"
#include "transfer/veltran.h"

namespace {

using veltran_test::Answer;
using veltran_test::Event;
using veltran_test::Receiver;
using veltran_test::ReceiverScript;
using veltran_test::TestPlatform;

// Memory: the transmitter alone, on a channel in memory with the receiver at its far end.
enum class Link { Serial, Hid, Memory };

const char* LinkName(Link link) {
    return link == Link::Serial ? "Serial" : link == Link::Hid ? "Hid" : "Memory";
}
void PrintTo(Link link, std::ostream* os) {
    *os << LinkName(link);
}

// One progress callback as received. With kind 0, a is the bytes acknowledged so far and b the
// total; with kind 2, a is the storage status and b is 0. The equality operator lets whole call
// lists be compared with EXPECT_EQ.
struct Call {
    int32_t kind, a, b;
    bool operator==(const Call& o) const { return kind == o.kind && a == o.a && b == o.b; }
};

struct Recorder {
    std::vector<Call> calls;
    volatile int32_t* cancel = nullptr; // the host's cancel request
    size_t cancelAtCall = 0;            // sets the cancel request from inside this call
};

int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    auto* r = reinterpret_cast<Recorder*>(context);
    r->calls.push_back({kind, a, b});
    if (r->cancelAtCall && r->calls.size() == r->cancelAtCall) *r->cancel = 1;
    return 0;
}

// The receiver as the far end of a memory channel.
class ReceiverEnd final : public testsupport::MemoryDevice {
  public:
    explicit ReceiverEnd(Receiver& receiver) : m_receiver(receiver) {}
    bool Take(const uint8_t* bytes, size_t n, uint64_t nowMs) override {
        if (!m_receiver.AcceptsWrite(bytes, n)) return false;
        m_receiver.Feed(bytes, n, nowMs);
        return true;
    }
    bool Give(uint64_t nowMs, uint8_t* byte) override { return m_receiver.Pop(nowMs, byte); }
    uint64_t NextReady() const override { return m_receiver.NextReady(); }
    void Purge(uint64_t nowMs) override { m_receiver.PurgeArrived(nowMs); }

  private:
    Receiver& m_receiver;
};

// A host as the transmitter's sink sees it: the event lines, and a progress callback that counts
// the acknowledged bytes as the library's context does.
class HostSink final : public TransferSink {
  public:
    HostSink(Recorder& recorder, const volatile int32_t* cancel) : m_recorder(recorder), m_cancel(cancel) {}
    bool Logs() const override { return true; }
    void Event(const wchar_t* message) override {
        std::string narrow;
        for (const wchar_t* p = message; *p; ++p)
            narrow += static_cast<char>(*p);
        messages.push_back(narrow);
    }
    Log* Lines() const override { return nullptr; }
    bool Progress(uint32_t n) override {
        if (n == 0) return true;
        if (callback) {
            bytesSent += n;
            OnProgress(reinterpret_cast<intptr_t>(&m_recorder), 0, static_cast<int32_t>(bytesSent),
                       static_cast<int32_t>(bytesTotal));
        }
        return !CancelFlagSet(m_cancel);
    }
    void StorageStatus(int32_t status) override {
        if (callback) OnProgress(reinterpret_cast<intptr_t>(&m_recorder), 2, status, 0);
    }

    bool callback = true;
    uint32_t bytesSent = 0;
    uint32_t bytesTotal = 0;
    std::vector<std::string> messages;

  private:
    Recorder& m_recorder;
    const volatile int32_t* m_cancel;
};

// A xorshift sequence from a fixed seed, keeping the low byte of each step. Equal sizes give equal
// images, a shorter image is a prefix of a longer one, and n = 0 gives an empty vector. Misplaced
// or repeated blocks therefore show up as differing bytes.
std::vector<uint8_t> MakeImage(size_t n) {
    std::vector<uint8_t> image(n);
    // Must not be zero: xorshift never leaves zero, and an image of zeros could not be told from
    // the fill behind it.
    uint32_t x = 0x2545F491u;
    for (auto& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return image;
}

// The messages of the timestamped event lines of a log file, in order.
std::vector<std::string> EventMessages(const std::string& path) {
    // A file that cannot be opened gives an empty list and no error, so a test that only looks for
    // the absence of a message would pass without a log.
    std::ifstream in(path);
    std::vector<std::string> out;
    // Matches a number, two spaces, a time with milliseconds, two spaces and the text, which is
    // captured. "12  10:20:30:456  Receiver is Ready" yields "Receiver is Ready"; lines of another
    // shape are dropped. Static, so the pattern is compiled once and not for each log read.
    static const std::regex line("^[0-9]+  [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  (.*)$");
    std::smatch m;
    for (std::string s; std::getline(in, s);)
        if (std::regex_match(s, m, line)) out.push_back(m[1]);
    return out;
}

std::string LogPathForThisTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return testsupport::UniqueTempPath(name + ".log");
}

// One transmitter with its receiver: behind a context, a test platform and a log file, or alone
// on a memory channel.
class Harness {
  public:
    Harness(const ReceiverScript& script, Link link, const char* product = "1950g")
        : receiver(script), platform(&receiver), end(receiver), sink(recorder, &cancel) {
        std::snprintf(productName, sizeof productName, "%s", product);
        ResetVeltranParams(&params);
        if (link == Link::Memory) {
            memory = std::make_unique<testsupport::MemoryChannel>(end);
            recorder.cancel = &cancel;
            return;
        }
        plat::SetCurrent(&platform);
        logPath = LogPathForThisTest();
        ctx = std::make_unique<CFlashContext>();
        ctx->Use(plat::Services(platform));
        std::wstring widePath(logPath.begin(), logPath.end());
        LogConfigure(ctx.get(), FLASH_LOG_FILE, widePath.c_str(), FLASH_LOG_ERRORS);
        std::snprintf(ctx->device.m_appProductName, sizeof ctx->device.m_appProductName, "%s", product);
        recorder.cancel = &ctx->flash.m_cancelIo;
        ctx->settings.m_progressCallback = OnProgress;
        ctx->flash.m_callbackContext = reinterpret_cast<intptr_t>(&recorder);
        if (link == Link::Hid) {
            ctx->settings.m_interfaceType = FLASH_INTERFACE_USB_HID;
            EXPECT_TRUE(ctx->flash.m_usb.OpenUSBPort(L"\\\\?\\hid#vid_0c2e&pid_0200#test", ctx->flash.m_log));
        } else {
            ctx->settings.m_interfaceType = FLASH_INTERFACE_RS232;
            EXPECT_TRUE(
                ctx->flash.m_serial.OpenPort(L"COM7", ctx->settings.m_flashSerialSettings, ctx->flash.m_log));
        }
    }

    ~Harness() {
        if (memory) return;
        ctx.reset();
        plat::SetCurrent(nullptr);
        std::remove(logPath.c_str());
    }

    // edit: changes the parameters after their reset, before the transfer.
    TransferOutcome Transmit(const std::vector<uint8_t>* image, bool waitForStorage = false,
                             const std::function<void(VeltranParams&)>& edit = nullptr) {
        uint32_t length = image ? static_cast<uint32_t>(image->size()) : 0;
        // An empty image is still an image: it must not look like a null pointer.
        static const uint8_t kNoBytes = 0;
        const uint8_t* bytes = image ? (image->empty() ? &kNoBytes : image->data()) : nullptr;
        if (memory) {
            ResetVeltranParams(&params);
            if (edit) edit(params);
            sink.bytesTotal = length;
            sink.bytesSent = 0;
            TransferJob job;
            job.image = bytes;
            job.length = length;
            job.productName = productName;
            job.productNameCapacity = sizeof productName;
            job.waitForStorage = waitForStorage;
            job.cancel = &cancel;
            startMs = NowMs();
            const TransferOutcome result = ::Transmit(params, *memory, sink, job);
            endMs = NowMs();
            return result;
        }
        ResetVeltranParams(&ctx->settings.m_veltranParams);
        if (edit) edit(ctx->settings.m_veltranParams);
        ctx->flash.m_bytesTotal = length;
        ctx->flash.m_bytesSent = 0;
        startMs = platform.NowMs();
        const auto result = static_cast<TransferOutcome>(
            TransmitProcessor(&ctx->settings.m_veltranParams, ctx.get(), bytes, length, waitForStorage));
        endMs = platform.NowMs();
        return result;
    }

    // The virtual time, the product name, the progress count and the cancel request of either
    // kind of host.
    uint64_t NowMs() { return memory ? memory->NowMs() : platform.NowMs(); }
    char* ProductName() { return memory ? productName : ctx->device.m_appProductName; }
    size_t ProductNameCapacity() const {
        return memory ? sizeof productName : sizeof ctx->device.m_appProductName;
    }
    uint32_t BytesSent() const { return memory ? sink.bytesSent : ctx->flash.m_bytesSent; }
    void RequestCancel() {
        if (memory)
            cancel = 1;
        else
            ctx->flash.m_cancelIo = 1;
    }
    void DropProgressCallback() {
        if (memory)
            sink.callback = false;
        else
            ctx->settings.m_progressCallback = nullptr;
    }
    // The channel of either kind of host, and a sink that writes to its log.
    Channel& LinkChannel() { return memory ? static_cast<Channel&>(*memory) : ctx->LinkChannel(); }
    TransferSink& Sink() {
        if (memory) return sink;
        if (!contextSink) contextSink = std::make_unique<ContextSink>(ctx.get());
        return *contextSink;
    }

    std::vector<std::string> Messages() const { return memory ? sink.messages : EventMessages(logPath); }

    // Counts whole messages, not substrings, and reads the log again on each call. A text that
    // ends in a space must be given with that space.
    size_t CountMessage(const std::string& text) const {
        auto all = Messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }

    // The receiver's view: S start, A announcement, H header, B<n> block n, R recovery byte,
    // T EOT, E ESC, ? anything else.
    std::string Trace() const {
        // Builds the letters in order of arrival, separated by single spaces; nothing received
        // gives an empty string. A block that is resent appears again, so a recovered block 2
        // reads "B2 R B2".
        std::string t;
        for (const Event& e : receiver.Events()) {
            if (!t.empty()) t += ' ';
            switch (e.kind) {
            case Event::Start:
                t += 'S';
                break;
            case Event::Announcement:
                t += 'A';
                break;
            case Event::Header:
                t += 'H';
                break;
            case Event::Block:
                // This is the number from the wire, which is one byte: the 256th block would print
                // as B0.
                t += 'B' + std::to_string(e.number);
                break;
            case Event::Recovery:
                t += 'R';
                break;
            case Event::Eot:
                t += 'T';
                break;
            case Event::Esc:
                t += 'E';
                break;
            case Event::Other:
                t += '?';
                break;
            }
        }
        return t;
    }

    // The stored image is the image followed by zero fill only.
    ::testing::AssertionResult StoredIs(const std::vector<uint8_t>& image) const {
        // Compares sizes, then content, then the remainder, and names the first of these that
        // fails. For 1100 bytes in blocks of 1024 and 128, the store holds 1152 bytes and the last
        // 52 must be zero. An empty image passes with an empty store.
        const auto& stored = receiver.Stored();
        // Has to come before the comparison, which reads image.size() bytes from the store without
        // a bound of its own.
        if (stored.size() < image.size())
            return ::testing::AssertionFailure() << "stored " << stored.size() << " of " << image.size();
        if (!std::equal(image.begin(), image.end(), stored.begin()))
            return ::testing::AssertionFailure() << "stored bytes differ from the image";
        if (std::any_of(stored.begin() + image.size(), stored.end(), [](uint8_t b) { return b != 0; }))
            return ::testing::AssertionFailure() << "fill after the image is not zero";
        return ::testing::AssertionSuccess();
    }

    Receiver receiver;
    TestPlatform platform;
    std::unique_ptr<CFlashContext> ctx;
    Recorder recorder;
    std::string logPath;
    uint64_t startMs = 0, endMs = 0;
    // The memory host.
    ReceiverEnd end;
    std::unique_ptr<testsupport::MemoryChannel> memory;
    volatile int32_t cancel = 0;
    HostSink sink;
    VeltranParams params{};
    char productName[256] = {};
    std::unique_ptr<ContextSink> contextSink;
};

// Leaves out the storage reports, whose a is a status and would upset checks on byte counts.
std::vector<Call> KindZero(const std::vector<Call>& calls) {
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [](const Call& c) { return c.kind == 0; });
    return out;
}

// --- block layout by model and size

struct LayoutCase {
    // Goes into the instance name, so it may hold letters, digits and underscores and must be
    // unique in its table.
    const char* label;
    const char* product;
    uint32_t length;
    // The expected type byte of each block, in sending order; its length is also the expected
    // number of blocks.
    std::vector<uint8_t> types;
    // Compared with the header's padded-size field alone; what arrived in the store is checked
    // separately through StoredIs.
    uint32_t padded;
};

// Rows sit on the edges of the layout rules. Type 0x01 carries 128 bytes, 0x02 carries 1024 and
// 0x0C carries 131072. A tail of up to 128 bytes goes as 0x01, so 1030 = 1024 + 6 ends with one,
// while 2200 = 2048 + 152 needs a third full block. The last two rows show that the product name
// must match whole and in case to get large blocks.
const LayoutCase kLayouts[] = {
    {"Short1100", "1950g", 1100, {0x02, 0x01}, 1152},
    {"Exact1152", "1950g", 1152, {0x02, 0x01}, 1152},
    {"Only128", "1950g", 128, {0x01}, 128},
    {"Only1024", "1950g", 1024, {0x02}, 1024},
    {"Just129", "1950g", 129, {0x02}, 1024},
    {"Tail6", "1950g", 1030, {0x02, 0x01}, 1152},
    {"Tail152", "1950g", 2200, {0x02, 0x02, 0x02}, 3072},
    {"Large200000", "5207-RB", 200000, {0x0C, 0x0C}, 330752},
    {"LargeLastRow", "QDX-M04-RB", 131072, {0x0C}, 131072},
    {"LargeTail100", "4418W", 131172, {0x0C, 0x01}, 131200},
    {"CaseDiffers", "5207-rb", 1100, {0x02, 0x01}, 1152},
    {"LongerName", "5207-RBX", 1100, {0x02, 0x01}, 1152},
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.label;
}

// Each row runs on both links, since the layout must not depend on how the bytes are carried.
class Layout : public ::testing::TestWithParam<std::tuple<Link, LayoutCase>> {};

TEST_P(Layout, BlocksHeaderStoredImageAndProgress) {
    const auto& [link, c] = GetParam();
    Harness h(ReceiverScript{}, link, c.product);
    const auto image = MakeImage(c.length);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);

    auto headers = h.receiver.EventsOf(Event::Header);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_TRUE(headers[0].crcOk);
    EXPECT_EQ(headers[0].paddedSize, c.padded);
    EXPECT_EQ(headers[0].imageSize, c.length);

    auto blocks = h.receiver.EventsOf(Event::Block);
    ASSERT_EQ(blocks.size(), c.types.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].type, c.types[i]) << "block " << i + 1;
        EXPECT_EQ(blocks[i].number, i + 1);
        EXPECT_EQ(blocks[i].complement, static_cast<uint8_t>(~(i + 1)));
        EXPECT_TRUE(blocks[i].crcOk) << "block " << i + 1;
    }
    EXPECT_TRUE(h.StoredIs(image));
    EXPECT_EQ(h.receiver.EventsOf(Event::Eot).size(), 1u);

    // One report per acknowledged block, growing to the image size.
    auto reports = KindZero(h.recorder.calls);
    ASSERT_EQ(reports.size(), blocks.size());
    EXPECT_EQ(reports.back().a, static_cast<int32_t>(c.length));
    for (const Call& r : reports)
        EXPECT_EQ(r.b, static_cast<int32_t>(c.length));
    EXPECT_EQ(h.BytesSent(), c.length);

    const uint32_t wbl = c.types[0] == 0x0C ? 131072 : 1024;
    const auto messages = h.Messages();
    const std::vector<std::string> expected = {
        std::string("veltrantransitreceive app-p_name = ") + c.product,
        "writeBufferLength Size: " + std::to_string(wbl),
        "Receiver is Ready",
        "Transmit Header",
        "ACK Received for Transmit Header",
        "Sending the Header",
        "Sending Firmware Data",
        "ACK_RECEIVED for Block: 1",
        "Finish sending Last Packet",
        "Send  the first ASCII_EOT",
        "Did not receive NAK after sending the first ASCII EOT ACKWaitStatus 24",
        "ACK Received - after Sending Second EOT!",
    };
    for (const auto& m : expected)
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
}

INSTANTIATE_TEST_SUITE_P(Models, Layout,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid, Link::Memory),
                                            ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

TEST(VeltranStream, ExactBytesOfA1100ByteImage) {
    Harness h(ReceiverScript{}, Link::Memory);
    const auto image = MakeImage(1100);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);

    std::vector<uint8_t> expected = {0x16, 'N', ',', 'N', 'E', 'W', 'A', 'P', 'P', 0x0D, 0x00};
    std::vector<uint8_t> header = {0x64, 0, 4, 0, 0x80, 0x04, 0, 0, 0x65, 0, 4, 0, 0x4C, 0x04, 0, 0,
                                   0xC8, 0, 4, 0, 0,    0,    0, 0, 0x2C, 1, 4, 0, 1,    0,    0, 0};
    header.resize(128, 0);
    uint16_t crc = Crc16(header.data(), 128);
    header.push_back(static_cast<uint8_t>(crc >> 8));
    header.push_back(static_cast<uint8_t>(crc));
    expected.insert(expected.end(), header.begin(), header.end());
    auto block = [&](uint8_t type, uint8_t number, size_t from, size_t size) {
        std::vector<uint8_t> payload(size, 0);
        std::copy(image.begin() + from, image.begin() + std::min(from + size, image.size()), payload.begin());
        expected.push_back(type);
        expected.push_back(number);
        expected.push_back(static_cast<uint8_t>(~number));
        expected.insert(expected.end(), payload.begin(), payload.end());
        uint16_t c = Crc16(payload.data(), payload.size());
        expected.push_back(static_cast<uint8_t>(c >> 8));
        expected.push_back(static_cast<uint8_t>(c));
    };
    block(0x02, 1, 0, 1024);
    block(0x01, 2, 1024, 128); // the last 76 image bytes and 52 zeros
    expected.push_back(0x04);
    EXPECT_EQ(h.receiver.Written(), expected);
}

TEST(VeltranStream, BlockNumbersWrapAt256) {
    Harness h(ReceiverScript{}, Link::Memory);
    const auto image = MakeImage(256 * 1024 + 100);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);
    auto blocks = h.receiver.EventsOf(Event::Block);
    ASSERT_EQ(blocks.size(), 257u);
    EXPECT_EQ(blocks[254].number, 0xFF);
    EXPECT_EQ(blocks[254].complement, 0x00);
    EXPECT_EQ(blocks[255].number, 0x00);
    EXPECT_EQ(blocks[255].complement, 0xFF);
    EXPECT_EQ(blocks[256].number, 0x01);
    EXPECT_EQ(blocks[256].type, 0x01);
    EXPECT_TRUE(h.StoredIs(image));
    EXPECT_EQ(h.CountMessage("ACK_RECEIVED for Block: 256"), 1u);
}

TEST(VeltranStream, HidCarriesALargeBlockIn2115DataReports) {
    Harness h(ReceiverScript{}, Link::Hid, "5207-TK");
    const auto image = MakeImage(131072);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);
    EXPECT_EQ(h.Trace(), "S A H B1 T");
    EXPECT_TRUE(h.StoredIs(image));
    // start command 1, announcement 1, header 3 (62 + 62 + 6), block 2115, EOT 1
    const auto& reports = h.platform.hidReports;
    ASSERT_EQ(reports.size(), 1u + 1 + 3 + 2115 + 1);
    size_t carried = 0;
    for (const auto& r : reports) {
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[0], 0xFD);
        ASSERT_LE(r[1], 62);
        EXPECT_TRUE(std::all_of(r.begin() + 2 + r[1], r.end(), [](uint8_t b) { return b == 0; }));
        carried += r[1];
    }
    EXPECT_EQ(carried, 10u + 1 + 130 + 131077 + 1);
    EXPECT_EQ(reports[5 + 2114][1], 131077 - 2114 * 62); // the block's last report
}

// --- failures, retries and recovery, on both links

struct FlowCase {
    const char* label;
    std::function<void(ReceiverScript&)> script;
    uint32_t length;
    TransferOutcome result;
    const char* trace;
    std::vector<std::string> messages;
    bool storedWhole;
};

const FlowCase kFlows[] = {
    {"NakOnceRecovers",
     [](ReceiverScript& s) { s.blocks[2] = Answer::Nak; },
     3000,
     TransferOutcome::Success,
     "S A H B1 B2 R B2 B3 T",
     {"NAK_RECEIVED for Block: 2. Need resending Data Packet NumberOfRetries = 1",
      "Retry to send package again. BytesRemainingToBeSent = 1976, BytesRemainingToBeACKed = 1976, "
      "BlockNumToSend = 2, BlockNumToBeACKed = 2",
      "Retries to Wait for ACK status 24  times 1 after Send RECOVERY_HEADER_BLOCK_BYTE 3",
      "Received ACK after Retransmission"},
     true},
    {"ThreeNaks",
     [](ReceiverScript& s) { s.blocks[1] = s.blocks[2] = s.blocks[3] = Answer::Nak; },
     1100,
     TransferOutcome::NakRetries,
     "S A H B1 R B1 R B1 E E",
     {"NAK_RECEIVED for Block: 1. Need resending Data Packet NumberOfRetries = 3",
      "NumberOfRetries >= MaximumNumberOfRetries. Send ASCII_ESC to end this session"},
     false},
    {"SilentBlockRecovers",
     [](ReceiverScript& s) { s.blocks[1] = Answer::Silent; },
     1100,
     TransferOutcome::Success,
     "S A H B1 R B1 B2 T",
     {"WAIT_FOR_ACK read empty data 2000 ",
      "Veltran receiver is unresponsive for Block: 1. Need resending Data Packet NumberOfRetries = 1"},
     true},
    {"SilentBlockAndRecovery",
     [](ReceiverScript& s) {
         // With the recovery byte unanswered as well, three R go out, the block is not resent and
         // two ESC end the session. The result reflects the silence of the block.
         s.blocks[1] = Answer::Silent;
         s.recovery = Answer::Silent;
     },
     1100,
     TransferOutcome::Unresponsive,
     "S A H B1 R R R E E",
     {"Retries to Wait for ACK status 7  times 3 after Send RECOVERY_HEADER_BLOCK_BYTE 3",
      "WaitStatus = 7 after Retransmission and terminate the session"},
     false},
    {"RecoveryAnsweredByEsc",
     [](ReceiverScript& s) {
         // An ESC answer stops the recovery after one R. The result is VELTRAN_NAK_RETRIES because
         // it was a NAK that led into the recovery.
         s.blocks[1] = Answer::Nak;
         s.recovery = Answer::Esc;
     },
     1100,
     TransferOutcome::NakRetries,
     "S A H B1 R E E",
     {"WaitStatus = 10 after Retransmission and terminate the session"},
     false},
    {"RecoveryNakedResendsBlock",
     [](ReceiverScript& s) {
         // Unlike silence, NAKs to the recovery byte do not end the session: after the third R the
         // block is sent again, and the default ACK for that second arrival lets the transfer
         // finish.
         s.blocks[1] = Answer::Nak;
         s.recovery = Answer::Nak;
     },
     1100,
     TransferOutcome::Success,
     "S A H B1 R R R B1 B2 T",
     {"Retries to Wait for ACK status 25  times 3 after Send RECOVERY_HEADER_BLOCK_BYTE 3"},
     true},
    {"EscDuringBlocks",
     [](ReceiverScript& s) { s.blocks[2] = Answer::Esc; },
     3000,
     TransferOutcome::Terminated,
     "S A H B1 B2",
     {"TERMINATE_RECEIVED for Block: 2. Need resending Data Packet NumberOfRetries = 0"},
     false},
    {"PlainReceiver",
     [](ReceiverScript& s) {
         // Silence after the announcement makes the transmitter leave out the header. In that mode
         // a refused block is resent directly, with no R before it.
         s.announcement = Answer::Silent;
         s.blocks[2] = Answer::NakTwice;
     },
     3000,
     TransferOutcome::Success,
     "S A B1 B2 B2 B3 T",
     {"Do not receive ACK after send HEADER_BLOCK_128_BYTE",
      "Retries to Wait for ACK times 1 for XModemOnly"},
     true},
    // The repeated answer to block 1 is not taken for block 2's: block 2 goes again.
    {"RepeatedAckIsNotTheNextBlocksAnswer",
     [](ReceiverScript& s) {
         // If the spare ACK were counted for block 2, the trace would lose its R and the second
         // B2, and data the receiver never acknowledged would pass as delivered.
         s.blocks[1] = Answer::AckTwice;
         s.blocks[2] = Answer::Silent;
     },
     3000,
     TransferOutcome::Success,
     "S A H B1 B2 R B2 B3 T",
     {"Veltran receiver is unresponsive for Block: 2. Need resending Data Packet NumberOfRetries = 1"},
     true},
    {"HeaderNak",
     [](ReceiverScript& s) { s.header = Answer::Nak; },
     1100,
     TransferOutcome::Success,
     "S A H B1 B2 T",
     {"VELTRAN header not acknowledged by receiver"},
     true},
    {"HeaderNakEmptyImage",
     [](ReceiverScript& s) { s.header = Answer::Nak; },
     0,
     TransferOutcome::HeaderNotAcked,
     "S A H",
     {"VELTRAN header not acknowledged by receiver"},
     true},
    {"EscAfterAnnouncement",
     [](ReceiverScript& s) { s.announcement = Answer::Esc; },
     1100,
     TransferOutcome::Terminated,
     "S A",
     {"Receiver terminated VELTRAN after send HEADER_BLOCK_128_BYTE"},
     false},
    {"EscAfterHeader",
     [](ReceiverScript& s) { s.header = Answer::Esc; },
     1100,
     TransferOutcome::Terminated,
     "S A H",
     {"Receiver terminated VELTRAN after sending the Header"},
     false},
    {"EotNakThenAck",
     [](ReceiverScript& s) {
         // One entry for each EOT, in order: the first is refused and the second accepted, hence
         // two T in the trace.
         s.eot = {Answer::Nak, Answer::Ack};
     },
     1100,
     TransferOutcome::Success,
     "S A H B1 B2 T T",
     {"NAK Received and Sending Second EOT", "ACK Received - after Sending Second EOT!"},
     true},
    {"EotSilent",
     [](ReceiverScript& s) { s.eot = {Answer::Silent}; },
     1100,
     TransferOutcome::Unresponsive,
     "S A H B1 B2 T",
     {"Did not receive NAK after sending the first ASCII EOT ACKWaitStatus 26"},
     true},
    {"EotNakTwice",
     [](ReceiverScript& s) {
         // The second NAK is final; there is no third EOT. The image is already complete in the
         // store, although the result is a failure.
         s.eot = {Answer::Nak, Answer::Nak};
     },
     1100,
     TransferOutcome::Unresponsive,
     "S A H B1 B2 T T",
     {"NAK Received and Sending Second EOT"},
     true},
    {"WriteFailure",
     [](ReceiverScript& s) { s.failBlockWrite = 2; },
     3000,
     TransferOutcome::WriteError,
     "S A H B1",
     {"TransmitProcessor() - WRITE_TRANSMISSION_ERROR Send Block Number: 2"},
     false},
    {"NoReady",
     [](ReceiverScript& s) { s.sendReady = false; },
     1100,
     TransferOutcome::NotReady,
     "S",
     {"Veltran receiver is unresponsive"},
     false},
    {"EscInsteadOfReady",
     [](ReceiverScript& s) { s.escInsteadOfReady = true; },
     1100,
     TransferOutcome::NotReady,
     "S",
     {"Receive ASCIIESC, receiver terminated VELTRAN", "Veltran receiver is unresponsive"},
     false},
    {"LateReady",
     [](ReceiverScript& s) { s.readyDelayMs = 3000; },
     1100,
     TransferOutcome::Success,
     "S A H B1 B2 T",
     {"Receiver is Ready"},
     true},
    {"ZeroLength",
     [](ReceiverScript&) {},
     0,
     TransferOutcome::Success,
     "S A H",
     {"Sending Firmware Data"},
     true},
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.label;
}

// Runs the cases on both links with one expected trace for each, so retries must behave alike
// whether bytes or reports carry them.
class Flow : public ::testing::TestWithParam<std::tuple<Link, FlowCase>> {};

TEST_P(Flow, ResultTraceAndMessages) {
    const auto& [link, c] = GetParam();
    ReceiverScript script;
    c.script(script);
    Harness h(script, link);
    const auto image = MakeImage(c.length);
    EXPECT_EQ(h.Transmit(&image), c.result);
    EXPECT_EQ(h.Trace(), c.trace);
    const auto messages = h.Messages();
    for (const auto& m : c.messages)
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
    if (c.storedWhole) {
        EXPECT_TRUE(h.StoredIs(image));
    }
    for (const Event& b : h.receiver.EventsOf(Event::Block))
        EXPECT_TRUE(b.crcOk);
    // Progress never runs ahead of what the receiver acknowledged.
    auto reports = KindZero(h.recorder.calls);
    if (!reports.empty()) {
        EXPECT_LE(reports.back().a, static_cast<int32_t>(c.length));
    }
    if (c.result == TransferOutcome::Success) {
        EXPECT_EQ(h.BytesSent(), c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flow,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid, Link::Memory),
                                            ::testing::ValuesIn(kFlows)),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

TEST(VeltranTiming, NoReadyFailsAfterTenSecondsAndAPause) {
    ReceiverScript script;
    script.sendReady = false;
    Harness h(script, Link::Memory);
    const auto image = MakeImage(1100);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::NotReady);
    const uint64_t elapsed = h.endMs - h.startMs;
    EXPECT_GE(elapsed, 14000u);
    EXPECT_LT(elapsed, 14100u);
    EXPECT_EQ(h.receiver.Written().size(), 10u); // the start command only
}

TEST(VeltranTiming, HeaderNotAcknowledgedPausesBeforeTheBlocks) {
    ReceiverScript script;
    script.header = Answer::Nak;
    Harness h(script, Link::Memory);
    const auto image = MakeImage(1100);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);
    auto header = h.receiver.EventsOf(Event::Header);
    auto blocks = h.receiver.EventsOf(Event::Block);
    ASSERT_EQ(header.size(), 1u);
    ASSERT_FALSE(blocks.empty());
    EXPECT_GE(blocks[0].atMs - header[0].atMs, 4000u);
}

TEST(VeltranTiming, ChattyPlainReceiverIsLeftAfterOneWait) {
    ReceiverScript script;
    script.announcement = Answer::Silent;
    Harness h(script, Link::Memory);
    for (uint64_t t = 250; t < 600000; t += 500)
        h.receiver.Emit('C', t); // never falls silent
    const auto image = MakeImage(1100);
    ASSERT_EQ(h.Transmit(&image), TransferOutcome::Success);
    EXPECT_TRUE(h.StoredIs(image));
    auto announcement = h.receiver.EventsOf(Event::Announcement);
    auto blocks = h.receiver.EventsOf(Event::Block);
    ASSERT_EQ(announcement.size(), 1u);
    ASSERT_FALSE(blocks.empty());
    // 30 s of acknowledgement wait, then at most 30 s of discarding.
    EXPECT_GE(blocks[0].atMs - announcement[0].atMs, 60000u);
    EXPECT_LT(blocks[0].atMs - announcement[0].atMs, 63000u);
}

// --- the storage report of flash type 5

struct StorageCase {
    const char* label;
    Answer storage;
    bool waitForStorage;
    TransferOutcome result;
    int32_t status; // -1: no kind-2 report
    // Must be logged exactly once, which also catches a wait that is run or reported twice.
    const char* message;
};

const StorageCase kStorage[] = {
    {"Stored", Answer::Ack, true, TransferOutcome::Success, 0,
     "WAIT_FOR_TEVRA7_STORAGE receive ACK after storage completion"},
    {"Refused", Answer::Nak, true, TransferOutcome::StorageNak, 1,
     "WAIT_FOR_TEVRA7_STORAGE receive NAK after storage completion."},
    {"Silent", Answer::Silent, true, TransferOutcome::Unresponsive, 2,
     "WAIT_FOR_TEVRA7_STORAGE is not responding after download completion"},
    {"Escaped", Answer::Esc, true, TransferOutcome::Unresponsive, 2,
     "WAIT_FOR_TEVRA7_STORAGE is not responding after download completion"},
    {"NotWaited", Answer::Ack, false, TransferOutcome::Success, -1,
     "ACK Received - after Sending Second EOT!"},
};

void PrintTo(const StorageCase& c, std::ostream* os) {
    *os << c.label;
}

class Storage : public ::testing::TestWithParam<std::tuple<Link, StorageCase>> {};

// Checks that a storage verdict changes the result and adds one callback, but leaves the block
// transfer before it as it was: the image is stored and reported in each row.
TEST_P(Storage, ResultCallbackAndMessage) {
    const auto& [link, c] = GetParam();
    ReceiverScript script;
    script.storage = c.storage;
    // Longer than several 10 s reads, so the wait must carry on after empty reads to see the
    // answer.
    script.storageDelayMs = 45000;
    Harness h(script, link);
    const auto image = MakeImage(2048);
    EXPECT_EQ(h.Transmit(&image, c.waitForStorage), c.result);
    EXPECT_TRUE(h.StoredIs(image));
    // 2048 bytes are two full blocks, so two progress reports come first; the storage status, if
    // there is one, must be last.
    std::vector<Call> expected = {{0, 1024, 2048}, {0, 2048, 2048}};
    if (c.status >= 0) expected.push_back({2, c.status, 0});
    EXPECT_EQ(h.recorder.calls, expected);
    EXPECT_EQ(h.CountMessage(c.message), 1u);

    // Measured from the last EOT, because the storage wait begins once the EOT has been answered.
    const uint64_t sinceEot = h.endMs - h.receiver.EventsOf(Event::Eot).back().atMs;
    if (c.storage == Answer::Silent) {
        // 600 s of 10 s reads; the tick count wraps on the way.
        EXPECT_GE(sinceEot, 600000u);
        // The limit is noticed when a read returns, so the wait may run one 10 s read past 600 s;
        // another second is left for the rest.
        EXPECT_LT(sinceEot, 611000u);
        // 600 s of 10 s reads are about 60 messages; 55 leaves room for reads that fall on the
        // limit.
        EXPECT_GE(h.CountMessage("WAIT_FOR_STORAGE STATUS read empty data 10000 "), 55u);
    } else if (c.waitForStorage) {
        EXPECT_GE(sinceEot, 45000u);
        EXPECT_LT(sinceEot, 46000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Storage,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid, Link::Memory),
                                            ::testing::ValuesIn(kStorage)),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

TEST(VeltranStorage, EmptyImageStillWaitsForTheReport) {
    Harness h(ReceiverScript{}, Link::Memory);
    h.receiver.Emit(0x15, 20000); // the device's verdict, without any block
    const std::vector<uint8_t> image;
    EXPECT_EQ(h.Transmit(&image, true), TransferOutcome::StorageNak);
    EXPECT_EQ(h.recorder.calls, (std::vector<Call>{{2, 1, 0}}));
    EXPECT_EQ(h.Trace(), "S A H");
    auto header = h.receiver.EventsOf(Event::Header);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].paddedSize, 0u);
    EXPECT_EQ(header[0].imageSize, 0u);
}

// --- the host

TEST(VeltranHost, CancelInsideTheCallbackStopsAfterThatBlock) {
    Harness h(ReceiverScript{}, Link::Memory);
    h.recorder.cancelAtCall = 2;
    const auto image = MakeImage(4096);
    EXPECT_EQ(h.Transmit(&image), TransferOutcome::Cancelled);
    // The device is taken out of its download mode with ESC twice; no EOT.
    EXPECT_EQ(h.Trace(), "S A H B1 B2 E E");
    EXPECT_EQ(h.recorder.calls, (std::vector<Call>{{0, 1024, 4096}, {0, 2048, 4096}}));
    EXPECT_EQ(h.CountMessage("We (transmitter) terminated VELTRAN while sending package and receive ack"),
              1u);
}

// A cancel already requested is honoured before anything goes out, on either link.
TEST(VeltranHost, CancelSetBeforehandSendsNothing) {
    for (Link link : {Link::Hid, Link::Serial, Link::Memory}) {
        SCOPED_TRACE(LinkName(link));
        Harness h(ReceiverScript{}, link);
        h.DropProgressCallback();
        h.RequestCancel();
        const auto image = MakeImage(4096);
        EXPECT_EQ(h.Transmit(&image), TransferOutcome::Cancelled);
        EXPECT_EQ(h.Trace(), "");
        EXPECT_TRUE(h.receiver.Written().empty()) << "not even the bytes that end a session";
        EXPECT_EQ(h.BytesSent(), 0u);
    }
}

TEST(VeltranHost, NullImageSendsNothing) {
    Harness h(ReceiverScript{}, Link::Memory, "5207-VD");
    EXPECT_EQ(h.Transmit(nullptr), TransferOutcome::NoImage);
    EXPECT_TRUE(h.receiver.Written().empty());
    EXPECT_EQ(h.Messages(), (std::vector<std::string>{"veltrantransitreceive app-p_name = 5207-VD",
                                                      "writeBufferLength Size: 131072"}));
}

TEST(VeltranHost, UnterminatedProductNameIsReadWithinItsField) {
    Harness h(ReceiverScript{}, Link::Memory);
    std::memset(h.ProductName(), 'A', h.ProductNameCapacity());
    EXPECT_EQ(h.Transmit(nullptr), TransferOutcome::NoImage);
    auto messages = h.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "veltrantransitreceive app-p_name = " + std::string(256, 'A'));
}

TEST(VeltranHost, SendAheadReportsEveryBlockOnce) {
    Harness h(ReceiverScript{}, Link::Memory);
    const auto image = MakeImage(3000);
    EXPECT_EQ(h.Transmit(&image, false, [](VeltranParams& p) { p.bSendAhead = 1; }),
              TransferOutcome::Success);
    EXPECT_EQ(h.Trace(), "S A H B1 B2 B3 T");
    EXPECT_TRUE(h.StoredIs(image));
    EXPECT_EQ(h.recorder.calls, (std::vector<Call>{{0, 1024, 3000}, {0, 2048, 3000}, {0, 3000, 3000}}));
}

// --- against the full device model of the simulated world

struct ModelCase {
    const char* label;
    const char* product;
    int flashType;
    std::function<void(sim::Faults&)> faults;
    uint32_t length;
    TransferOutcome result;
    bool stored;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.label;
}

const ModelCase kModelCases[] = {
    {"Plain1K", "1950g", 3, [](sim::Faults&) {}, 5000, TransferOutcome::Success, true},
    {"Large", "3092aPN", 3, [](sim::Faults&) {}, 300000, TransferOutcome::Success, true},
    {"NakTwiceThenStored", "1950g", 3,
     [](sim::Faults& f) {
         f.nakBlocks = {2};
         f.nakTimes = 2;
     },
     5000, TransferOutcome::Success, true},
    {"NakUntilRetriesRunOut", "1950g", 3,
     [](sim::Faults& f) {
         f.nakBlocks = {3};
         f.nakTimes = 3;
     },
     5000, TransferOutcome::NakRetries, false},
    {"SilentBlock", "1950g", 3, [](sim::Faults& f) { f.silentBlocks = {2}; }, 5000, TransferOutcome::Success,
     true},
    {"EscAtBlock", "1950g", 3, [](sim::Faults& f) { f.escAtBlock = 2; }, 5000, TransferOutcome::Terminated,
     false},
    {"PlainXmodem", "1950g", 3, [](sim::Faults& f) { f.plainXmodem = true; }, 5000, TransferOutcome::Success,
     true},
    // The receiver waits for the header the host no longer sends: nothing is stored, padded or not.
    {"AnnouncementAckLost", "1950g", 3, [](sim::Faults& f) { f.announcementAckLost = true; }, 5000,
     TransferOutcome::NakRetries, false},
    {"QorbAroundControlBytes", "1950g", 3,
     [](sim::Faults& f) {
         f.qorbInTransfer = true;
         f.qorbBefore = true;
     },
     5000, TransferOutcome::Success, true},
    {"QorbSplitAfterControlBytes", "1950g", 3,
     [](sim::Faults& f) {
         f.qorbInTransfer = true;
         f.qorbAfter = true;
         f.qorbSplit = true;
     },
     5000, TransferOutcome::Success, true},
    {"Stored5", "1950g", 5, [](sim::Faults&) {}, 5000, TransferOutcome::Success, true},
    {"StorageNak5", "1950g", 5, [](sim::Faults& f) { f.storage = sim::StorageReply::Nak; }, 5000,
     TransferOutcome::StorageNak, false},
    {"StorageSilent5", "1950g", 5, [](sim::Faults& f) { f.storage = sim::StorageReply::Silent; }, 5000,
     TransferOutcome::Unresponsive, false},
    {"NoReady", "1950g", 3, [](sim::Faults& f) { f.noReady = true; }, 5000, TransferOutcome::NotReady, false},
    {"LoneSynBeforeControlBytes", "1950g", 3, [](sim::Faults& f) { f.loneSynInTransfer = true; }, 5000,
     TransferOutcome::Success, true},
};

// Late acknowledgements: whatever the timing, the result is what the device did and the device
// holds exactly the image. 5000 bytes go in five blocks.
std::vector<ModelCase> LateAckCases() {
    struct Late {
        const char* label;
        std::function<void(sim::Faults&)> faults;
    };
    const Late lates[] = {
        {"JustUnderTheReadTimeOut", [](sim::Faults& f) { f.lateAckBlocks = {2}, f.lateAckMs = 1900; }},
        {"JustOverTheReadTimeOut", [](sim::Faults& f) { f.lateAckBlocks = {2}, f.lateAckMs = 2100; }},
        {"AfterARecovery",
         [](sim::Faults& f) {
             f.nakBlocks = {2};
             f.lateAckBlocks = {2};
             f.lateAckMs = 2100;
         }},
        {"OnTheLastBlock", [](sim::Faults& f) { f.lateAckBlocks = {5}, f.lateAckMs = 2100; }},
        {"OnTwoBlocks",
         [](sim::Faults& f) {
             f.lateAckBlocks = {1, 4}, f.lateAckMs = 2600;
         }},
        {"OnTheEot", [](sim::Faults& f) { f.lateEotAck = true, f.lateAckMs = 2100; }},
    };
    const struct {
        const char* label;
        int flashType;
        sim::StorageReply storage;
        TransferOutcome result;
        bool stored;
    } ends[] = {
        {"Type3", 3, sim::StorageReply::Ack, TransferOutcome::Success, true},
        {"Type5Stored", 5, sim::StorageReply::Ack, TransferOutcome::Success, true},
        {"Type5StorageNak", 5, sim::StorageReply::Nak, TransferOutcome::StorageNak, false},
    };
    static std::deque<std::string> labels; // stable storage for the labels
    std::vector<ModelCase> cases;
    for (const auto& late : lates)
        for (const auto& end : ends) {
            labels.push_back(std::string(late.label) + "_" + end.label);
            auto faults = late.faults;
            const sim::StorageReply storage = end.storage;
            cases.push_back({labels.back().c_str(), "1950g", end.flashType,
                             [faults, storage](sim::Faults& f) {
                                 faults(f);
                                 f.storage = storage;
                             },
                             5000, end.result, end.stored});
        }
    return cases;
}

// The device model of a case behind the sim platform, on the link it names; the sim is the
// current platform while this lives.
struct ModelWorld {
    // Declared before the member that makes it current. Destruction runs in reverse, so it stops
    // being the current platform before it is destroyed.
    sim::SimPlatform world;
    sim::SerialScanner serialDevice;
    sim::HidScanner hidDevice;
    Link link;
    sim::ScopedPlatform use{world};

    // Both device models are built from the same configuration, but only the one for the chosen
    // link is attached; the other stays idle.
    ModelWorld(Link l, const sim::ScannerConfig& cfg, sim::HidOptions hidOptions = {})
        : serialDevice(cfg), hidDevice(cfg), link(l) {
        if (link == Link::Serial)
            world.AttachSerial(L"COM3", serialDevice);
        else
            world.AttachHid(L"/dev/hidraw3", hidDevice, hidOptions);
    }
    // Has to follow the link: the idle model would report no blocks and no images whatever the
    // transfer did.
    sim::ScannerModel& Device() { return link == Link::Serial ? serialDevice.Model() : hidDevice.Model(); }
};

sim::ScannerConfig ConfigFor(const char* product, int flashType,
                             const std::function<void(sim::Faults&)>& faults) {
    sim::ScannerConfig cfg;
    cfg.productName = product;
    cfg.flashType = flashType;
    faults(cfg.faults);
    return cfg;
}

// Opens the context's link to the model, as the flash procedures leave it for the transmitter.
bool OpenLinkTo(CFlashContext& ctx, Link link, const char* product) {
    ctx.Use(plat::Services(plat::Current()));
    std::snprintf(ctx.device.m_appProductName, sizeof ctx.device.m_appProductName, "%s", product);
    if (link == Link::Serial) {
        ctx.settings.m_interfaceType = FLASH_INTERFACE_USB_SERIAL;
        Serial::InitFlashPortSettings(&ctx.settings.m_flashSerialSettings);
        return ctx.flash.m_serial.OpenPort(L"COM3", ctx.settings.m_flashSerialSettings, ctx.flash.m_log);
    }
    ctx.settings.m_interfaceType = FLASH_INTERFACE_USB_HID;
    return ctx.flash.m_usb.OpenUSBPort(L"/dev/hidraw3", ctx.flash.m_log);
}

class Model : public ::testing::TestWithParam<std::tuple<Link, ModelCase>> {};

TEST_P(Model, TransferIntoTheDeviceModel) {
    const auto& [link, c] = GetParam();
    const sim::ScannerConfig cfg = ConfigFor(c.product, c.flashType, c.faults);
    ModelWorld models(link, cfg);
    sim::SimPlatform& world = models.world;
    sim::ScannerModel& device = models.Device();

    const std::string logPath = LogPathForThisTest();
    {
        CFlashContext ctx;
        std::wstring widePath(logPath.begin(), logPath.end());
        LogConfigure(&ctx, FLASH_LOG_FILE, widePath.c_str(), FLASH_LOG_ERRORS);
        ASSERT_TRUE(OpenLinkTo(ctx, link, c.product));
        Recorder recorder;
        recorder.cancel = &ctx.flash.m_cancelIo;
        ctx.settings.m_progressCallback = OnProgress;
        ctx.flash.m_callbackContext = reinterpret_cast<intptr_t>(&recorder);
        const auto image = MakeImage(c.length);
        ResetVeltranParams(&ctx.settings.m_veltranParams);
        ctx.flash.m_bytesTotal = c.length;
        ctx.flash.m_bytesSent = 0;
        EXPECT_EQ(static_cast<TransferOutcome>(TransmitProcessor(&ctx.settings.m_veltranParams, &ctx,
                                                                 image.data(), c.length, c.flashType == 5)),
                  c.result)
            << device.TraceText();

        world.AdvanceClock(cfg.storeDelayMs + 50); // the device stores after the EOT
        if (c.stored) {
            ASSERT_EQ(device.Images().size(), 1u) << device.TraceText();
            const auto& stored = device.Images()[0].bytes;
            if (device.Header().accepted) {
                EXPECT_EQ(stored, image);
            } else { // a plain receiver keeps the zero fill of the last block
                ASSERT_GE(stored.size(), image.size());
                EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()));
                EXPECT_TRUE(std::all_of(stored.begin() + image.size(), stored.end(),
                                        [](uint8_t b) { return b == 0; }));
            }
            EXPECT_EQ(ctx.flash.m_bytesSent, c.length);
        } else {
            EXPECT_TRUE(device.Images().empty()) << device.TraceText();
        }
        for (const auto& b : device.Blocks())
            EXPECT_TRUE(b.crcOk);
        const bool large = std::string(c.product) == "3092aPN";
        for (const auto& b : device.Blocks())
            EXPECT_TRUE(b.type == 0x01 || b.type == (large ? 0x0C : 0x02)) << int(b.type);
        if (c.flashType == 5) {
            ASSERT_FALSE(recorder.calls.empty());
            EXPECT_EQ(recorder.calls.back().kind, 2);
        } else {
            for (const Call& call : recorder.calls)
                EXPECT_EQ(call.kind, 0);
        }
        if (link == Link::Serial)
            ctx.flash.m_serial.ClosePort();
        else
            ctx.flash.m_usb.CloseUSBPort();
    }
    std::remove(logPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Devices, Model,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid),
                                            ::testing::ValuesIn(kModelCases)),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });
// A second prefix for the same suite keeps the timing cases apart from the table above, so they
// can be filtered on their own.
INSTANTIATE_TEST_SUITE_P(LateAcks, Model,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid),
                                            ::testing::ValuesIn(LateAckCases())),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

// A device that stops reading ends the transfer at the write's bound (result 27, a failure); a
// cancel in any write, wait or pause of the transfer ends it within a second (result 11).
struct StallCase {
    const char* label;
    const char* product;
    int flashType;
    std::function<void(sim::Faults&)> faults;
    uint32_t length;
    uint32_t cancelAtMs; // 0: no cancel
    TransferOutcome result;
    uint32_t atMostMs; // without a cancel: the run's length at most
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.label;
}

// A serial line that stops taking bytes.
const StallCase kStallCases[] = {
    {"StopsReadingInA128KBlock", "3092aPN", 3, [](sim::Faults& f) { f.stopReadingAfter = 200000; }, 300000, 0,
     TransferOutcome::WriteError, Serial::WriteBoundMs(131077) + 1000},
    {"StopsReadingIn1KBlocks", "1950g", 3, [](sim::Faults& f) { f.stopReadingAfter = 3000; }, 5000, 0,
     TransferOutcome::WriteError, Serial::WriteBoundMs(1029) + 1000},
    {"CancelInAStalledWrite", "3092aPN", 3, [](sim::Faults& f) { f.stopReadingAfter = 200000; }, 300000, 5000,
     TransferOutcome::Cancelled, 0},
};

// Cancels, on either link.
const StallCase kCancelCases[] = {
    {"CancelInTheReadyWait", "1950g", 3, [](sim::Faults& f) { f.noReady = true; }, 5000, 5000,
     TransferOutcome::Cancelled, 0},
    {"CancelInThePauseAfterAHeaderNak", "1950g", 3, [](sim::Faults& f) { f.nakHeader = true; }, 5000, 2000,
     TransferOutcome::Cancelled, 0},
    {"CancelInABlockWait", "1950g", 3,
     [](sim::Faults& f) {
         f.lateAckBlocks = {2};
         f.lateAckMs = 20000;
     },
     5000, 1000, TransferOutcome::Cancelled, 0},
    {"CancelInTheRecoveryExchange", "1950g", 3,
     [](sim::Faults& f) {
         f.silentBlocks = {2};
         f.noRecoveryAck = true;
     },
     5000, 3000, TransferOutcome::Cancelled, 0},
    {"CancelInTheEotWait", "1950g", 3, [](sim::Faults& f) { f.silentEot = true; }, 5000, 10000,
     TransferOutcome::Cancelled, 0},
    {"CancelInTheStorageWait", "1950g", 5, [](sim::Faults& f) { f.storage = sim::StorageReply::Silent; },
     5000, 60000, TransferOutcome::Cancelled, 0},
};

class Stall : public ::testing::TestWithParam<std::tuple<Link, StallCase>> {};

TEST_P(Stall, EndsInBoundedTime) {
    const auto& [link, c] = GetParam();
    ModelWorld models(link, ConfigFor(c.product, c.flashType, c.faults));
    sim::SimPlatform& world = models.world;
    CFlashContext ctx;
    ASSERT_TRUE(OpenLinkTo(ctx, link, c.product));
    const auto image = MakeImage(c.length);
    ResetVeltranParams(&ctx.settings.m_veltranParams);
    ctx.flash.m_bytesTotal = c.length;
    const uint32_t start = world.Elapsed();
    if (c.cancelAtMs) world.RaiseAt(start + c.cancelAtMs, &ctx.flash.m_cancelIo);
    const auto result = static_cast<TransferOutcome>(
        TransmitProcessor(&ctx.settings.m_veltranParams, &ctx, image.data(), c.length, c.flashType == 5));
    const uint32_t spent = world.Elapsed() - start;
    EXPECT_EQ(result, c.result);
    if (c.cancelAtMs) {
        EXPECT_GE(spent, c.cancelAtMs);
        EXPECT_LE(spent, c.cancelAtMs + 1000);
    } else {
        EXPECT_LE(spent, c.atMostMs);
    }
    EXPECT_TRUE(models.Device().Images().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Stall, ::testing::Combine(::testing::Values(Link::Serial), ::testing::ValuesIn(kStallCases)),
    [](const auto& info) {
        return std::string(LinkName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).label;
    });
INSTANTIATE_TEST_SUITE_P(Cancels, Stall,
                         ::testing::Combine(::testing::Values(Link::Serial, Link::Hid),
                                            ::testing::ValuesIn(kCancelCases)),
                         [](const auto& info) {
                             return std::string(LinkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

// A HID device that stops taking output reports: each report write waits its 5 s and the
// transfer fails; a cancel during such a write ends the transfer within a second.
TEST(HidStall, ReportWritesEndAtTheirBoundOrOnACancel) {
    for (const uint32_t cancelAtMs : {0u, 2500u}) {
        SCOPED_TRACE(cancelAtMs);
        sim::HidOptions options;
        options.writeTimeout = true;
        ModelWorld models(Link::Hid, sim::ScannerConfig{}, options);
        sim::SimPlatform& world = models.world;
        CFlashContext ctx;
        ASSERT_TRUE(OpenLinkTo(ctx, Link::Hid, "1950g"));
        const auto image = MakeImage(5000);
        ResetVeltranParams(&ctx.settings.m_veltranParams);
        ctx.flash.m_bytesTotal = 5000;
        const uint32_t start = world.Elapsed();
        if (cancelAtMs) world.RaiseAt(start + cancelAtMs, &ctx.flash.m_cancelIo);
        const auto result = static_cast<TransferOutcome>(
            TransmitProcessor(&ctx.settings.m_veltranParams, &ctx, image.data(), 5000, false));
        const uint32_t spent = world.Elapsed() - start;
        if (cancelAtMs) {
            EXPECT_EQ(result, TransferOutcome::Cancelled);
            EXPECT_GE(spent, cancelAtMs);
            EXPECT_LE(spent, cancelAtMs + 1000);
        } else {
            EXPECT_NE(result, TransferOutcome::Success);
            EXPECT_NE(result, TransferOutcome::Cancelled);
            EXPECT_GE(spent, Usb::kWriteTimeoutMs);
            EXPECT_LE(spent, 3 * Usb::kWriteTimeoutMs + 15000);
        }
        EXPECT_TRUE(models.Device().Images().empty());
        ctx.flash.m_usb.CloseUSBPort();
    }
}

// --- the waits

class Waits : public ::testing::Test {
  protected:
    Waits() : h(ReceiverScript{}, Link::Memory) { ResetVeltranParams(&p); }
    uint64_t Elapsed() { return h.NowMs() - t0; }
    AckStatus Ack(uint32_t seconds) {
        t0 = h.NowMs();
        return WaitForAck(p, h.LinkChannel(), h.Sink(), seconds);
    }
    void Stream(uint8_t byte, uint64_t from, uint64_t to, uint64_t every) {
        for (uint64_t t = from; t < to; t += every)
            h.receiver.Emit(byte, t);
    }
    Harness h;
    VeltranParams p{};
    uint64_t t0 = 0;
};

TEST_F(Waits, EmptyReadEndsTheWaitWithSeven) {
    EXPECT_EQ(Ack(30), AckStatus::Empty);
    EXPECT_GE(Elapsed(), 2000u);
    EXPECT_LT(Elapsed(), 2100u);
    EXPECT_EQ(h.CountMessage("WAIT_FOR_ACK read empty data 2000 "), 1u);
}

TEST_F(Waits, EmptyReadPastTheLimitIsTwentySix) {
    EXPECT_EQ(Ack(2), AckStatus::Timeout);
}

TEST_F(Waits, OtherBytesKeepReadingUntilTheLimit) {
    Stream('x', 0, 60000, 500);
    EXPECT_EQ(Ack(5), AckStatus::Timeout);
    EXPECT_GE(Elapsed(), 5000u);
    EXPECT_LT(Elapsed(), 5600u);
}

TEST_F(Waits, QueuedOutputRestartsTheClock) {
    Stream('x', 0, 60000, 500);
    h.memory->outQueueReads = 10; // about the first five seconds
    EXPECT_EQ(Ack(5), AckStatus::Timeout);
    EXPECT_GE(Elapsed(), 9000u);
}

TEST_F(Waits, NakAndEscAreAnswers) {
    h.receiver.Emit('x', 10);
    h.receiver.Emit(0x15, 20);
    EXPECT_EQ(Ack(30), AckStatus::Nak);
    h.receiver.Emit(0x1B, h.NowMs() + 5);
    EXPECT_EQ(Ack(30), AckStatus::Esc);
}

TEST_F(Waits, StorageWaitReadsThroughSilence) {
    t0 = h.NowMs();
    h.receiver.Emit(0x06, t0 + 100000);
    EXPECT_EQ(WaitForStorageStatus(p, h.LinkChannel(), h.Sink()), AckStatus::Ack);
    EXPECT_GE(Elapsed(), 100000u);
    EXPECT_LT(Elapsed(), 101000u);
    EXPECT_EQ(h.CountMessage("WAIT_FOR_STORAGE STATUS read empty data 10000 "), 9u);
}

// --- link steps and parameters

TEST(VeltranLink, HidStreamsSplitIntoReportsOf62) {
    struct Case {
        uint32_t n;
        std::vector<uint8_t> counts;
    };
    for (const Case& c : {Case{124, {62, 62}}, Case{63, {62, 1}}, Case{0, {0}}, Case{1, {1}}}) {
        Harness h(ReceiverScript{}, Link::Hid);
        const auto bytes = MakeImage(c.n);
        EXPECT_TRUE(h.ctx->LinkChannel().Write(bytes.data(), c.n));
        std::vector<uint8_t> counts;
        std::vector<uint8_t> carried;
        for (const auto& r : h.platform.hidReports) {
            counts.push_back(r[1]);
            carried.insert(carried.end(), r.begin() + 2, r.begin() + 2 + r[1]);
        }
        EXPECT_EQ(counts, c.counts) << c.n;
        EXPECT_EQ(carried, bytes) << c.n;
    }
}

TEST(VeltranLink, ClosedSerialPortFailsTheWrite) {
    Harness h(ReceiverScript{}, Link::Serial);
    h.ctx->flash.m_serial.ClosePort();
    const uint8_t b = 0x04;
    EXPECT_FALSE(h.ctx->LinkChannel().Write(&b, 1));
    uint8_t buffer[1] = {0};
    EXPECT_FALSE(h.ctx->LinkChannel().ReadByte(10, buffer, 1));
}

TEST(VeltranLink, NullContextTransmitsNothing) {
    VeltranParams p{};
    ResetVeltranParams(&p);
    const uint8_t b = 0x04;
    EXPECT_EQ(TransmitProcessor(&p, nullptr, &b, 1, false), static_cast<int32_t>(TransferOutcome::NoImage));
    EXPECT_EQ(TransmitProcessor(nullptr, nullptr, &b, 1, false),
              static_cast<int32_t>(TransferOutcome::NoImage));
}

TEST(VeltranParamsTest, ResetWritesDefaultsButKeepsTheStartTick) {
    VeltranParams p;
    // A pattern that is none of the defaults, so a field the reset leaves out is noticed, and the
    // start tick can be shown to keep its old value.
    std::memset(&p, 0xA5, sizeof p);
    ResetVeltranParams(&p);
    EXPECT_EQ(p.bSendAhead, 0);
    EXPECT_EQ(p.bStopSendAheadOnRetry, 0);
    EXPECT_EQ(p.b128BytePackets, 0);
    EXPECT_EQ(p.SwitchTo128BytePacketsOnRetry, 0);
    EXPECT_EQ(p.dwReadTimeoutMs, 2000u);
    EXPECT_EQ(p.MaximumNumberOfRetries, 3u);
    EXPECT_EQ(p.dwReadyTimeoutSec, 10u);
    EXPECT_EQ(p.dwAckTimeoutSec, 30u);
    EXPECT_EQ(p.dwStartTick, 0xA5A5A5A5u);
}

// --- progress reports

TEST(Progress, ZeroBytesNeitherCallsNorLooksAtCancel) {
    CFlashContext ctx;
    Recorder r;
    r.cancel = &ctx.flash.m_cancelIo;
    ctx.settings.m_progressCallback = OnProgress;
    ctx.flash.m_callbackContext = reinterpret_cast<intptr_t>(&r);
    ctx.flash.m_cancelIo = 1;
    EXPECT_TRUE(ReportProgress(&ctx, 0));
    EXPECT_TRUE(r.calls.empty());
    ctx.flash.m_bytesTotal = 500;
    EXPECT_FALSE(ReportProgress(&ctx, 200));
    EXPECT_EQ(r.calls, (std::vector<Call>{{0, 200, 500}}));
    ReportStorageStatus(&ctx, 1);
    EXPECT_EQ(r.calls.back(), (Call{2, 1, 0}));
}

TEST(Progress, WithoutCallbackCountsNothingButHonoursCancel) {
    CFlashContext ctx;
    EXPECT_TRUE(ReportProgress(&ctx, 100));
    EXPECT_EQ(ctx.flash.m_bytesSent, 0u);
    ctx.flash.m_cancelIo = 1;
    EXPECT_FALSE(ReportProgress(&ctx, 100));
    ReportStorageStatus(&ctx, 0); // no callback: nothing to call
}

} // namespace
