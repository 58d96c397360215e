// The posix serial backend against real pseudo-terminals: the test holds the master side and
// the backend opens the slave by its path, as it would a USB serial port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"

namespace {

using plat::Handle;
using plat::kInvalidHandle;
using plat::Native;

// Runs the native backend's serial calls against a pseudo-terminal pair. The fixture opens the
// pair, gives the slave's path to the backend and keeps the master, through which the tests play
// the device: they feed bytes, collect what was written, inspect the line settings or hang up.
// Fixture tests start with port_ open at 115200 8N1. A test that closes the port must reset port_,
// because TearDown closes whatever handle it still holds. The expected LastError values are Win32
// error numbers.
constexpr uint32_t kFlashFlags = 0x00001011; // fBinary, DTR and RTS enabled

// Parity and stop are Win32 codes, not counts: parity 0 to 4 is none, odd, even, mark, space, and
// stop 0, 1, 2 is one, one and a half, two. Dcb(9600, 7, 2, 2) is therefore 7E2. Fields not set
// here, such as XonChar, stay zero.
FlashDcb Dcb(uint32_t baud, uint8_t bits, uint8_t parity, uint8_t stop, uint32_t flags = kFlashFlags) {
    FlashDcb d{};
    d.DCBlength = sizeof(FlashDcb);
    d.BaudRate = baud;
    d.flags = flags;
    d.ByteSize = bits;
    d.Parity = parity;
    d.StopBits = stop;
    return d;
}

class PtyTest : public testing::Test {
  protected:
    void SetUp() override {
        int slave = -1;
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        slavePath_ = name;
        close(slave);
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        // Settings made through the master apply to the slave, so the line is already raw, without
        // echo, when the backend opens it.
        tcsetattr(master_, TCSANOW, &t);
        port_ = Open(slavePath_);
        ASSERT_NE(port_, kInvalidHandle) << Native().LastError();
        ASSERT_TRUE(Native().SerialSetState(port_, Dcb(115200, 8, 0, 0)));
    }

    void TearDown() override {
        if (port_ != kInvalidHandle) Native().SerialClose(port_);
        CloseMaster();
    }

    static Handle Open(const std::string& path) {
        return Native().SerialOpen(plat::posix::FromUtf8(path).c_str());
    }

    // Closing the master is what the slave side sees as a hang-up. The reset to -1 lets TearDown
    // call this again after a test has already done so.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    void MasterWrite(const std::string& s) {
        ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size()));
    }

    // Collects up to n bytes and returns fewer when the line stays silent for 2 s or the read
    // fails, so callers must compare the result. The 2 s start anew with each chunk.
    std::string MasterRead(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buf[4096];
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // The slave's line settings, as seen through the master.
    termios SlaveTermios() {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }

    int master_ = -1;
    std::string slavePath_;
    Handle port_ = kInvalidHandle;
};

TEST_F(PtyTest, OpensByPathAndBySymlinkButNotTwice) {
    auto& p = Native();
    // No sharing: a second open of the same line is refused while the first holds it.
    EXPECT_EQ(Open(slavePath_), kInvalidHandle);
    EXPECT_EQ(p.LastError(), 32u);
    // The link leads to the same line, so the first handle has to go before the open through the
    // link can succeed.
    p.SerialClose(port_);
    port_ = kInvalidHandle;

    char dir[] = "/tmp/plovant03-pty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyScanner";
    ASSERT_EQ(symlink(slavePath_.c_str(), link.c_str()), 0);
    port_ = Open(link);
    EXPECT_NE(port_, kInvalidHandle);
    unlink(link.c_str());
    rmdir(dir);
}

TEST(PosixSerial, NamesThatDoNotExist) {
    auto& p = Native();
    for (const wchar_t* name : {L"COM3", L"/dev/plovant03-no-such-tty", L""}) {
        EXPECT_EQ(p.SerialOpen(name), kInvalidHandle) << name;
        EXPECT_EQ(p.LastError(), 2u) << name;
    }
    // Something that exists but is no terminal.
    EXPECT_EQ(p.SerialOpen(L"/dev/null"), kInvalidHandle);
    EXPECT_NE(p.LastError(), 0u);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The three flags are the termios bits expected for dcb: PARODD, CMSPAR and CSTOPB.
struct StateCase {
    const char* name;
    FlashDcb dcb;
    bool odd, mark, twoStops;
};

class PtyStateTest : public PtyTest, public testing::WithParamInterface<StateCase> {};

TEST_P(PtyStateTest, RoundTrip) {
    const StateCase& c = GetParam();
    auto& p = Native();
    ASSERT_TRUE(p.SerialSetState(port_, c.dcb)) << p.LastError();
    // A pseudo-terminal forces 8 bits without parity; the rest of the framing it keeps.
    const termios t = SlaveTermios();
    // Mark parity is CMSPAR together with PARODD, space parity CMSPAR alone, so these two bits
    // tell odd, mark and space apart even with parity itself switched off.
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.mark);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u); // raw
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    FlashDcb back{};
    ASSERT_TRUE(p.SerialGetState(port_, &back));
    EXPECT_EQ(back.DCBlength, sizeof(FlashDcb));
    EXPECT_EQ(back.BaudRate, c.dcb.BaudRate);
    // The line holds 8 bits without parity, so the 7 bits and even parity of host_9600_7E2 can
    // come back only from what the backend remembered of the request.
    EXPECT_EQ(back.ByteSize, c.dcb.ByteSize);
    EXPECT_EQ(back.Parity, c.dcb.Parity);
    EXPECT_EQ(back.StopBits, c.dcb.StopBits);
    EXPECT_EQ(back.flags, c.dcb.flags);
    EXPECT_EQ(back.XonChar, c.dcb.XonChar);
    EXPECT_EQ(back.XoffChar, c.dcb.XoffChar);
}

FlashDcb WithXon(FlashDcb d) {
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

const StateCase kStates[] = {
    {"flash_115200_8N1", Dcb(115200, 8, 0, 0), false, false, false},
    {"host_9600_7E2", Dcb(9600, 7, 2, 2, kFlashFlags | 0x2), false, false, true},
    {"odd_5_bits", Dcb(19200, 5, 1, 0), true, false, false},
    {"mark_6_bits", Dcb(38400, 6, 3, 0), true, true, false},
    {"space", Dcb(57600, 8, 4, 0), false, true, false},
    {"non_standard_speed", Dcb(250000, 8, 0, 0), false, false, false},
    {"xon_xoff", WithXon(Dcb(57600, 8, 0, 0, kFlashFlags | 0x300)), false, false, false},
    {"rts_handshake", Dcb(115200, 8, 0, 0, 0x00002015), false, false, false},
    {"one_and_a_half_stops", Dcb(1200, 5, 0, 1), false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, PtyStateTest, testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<StateCase>& i) { return i.param.name; });

TEST_F(PtyTest, RefusesImpossibleLineSettings) {
    auto& p = Native();
    // Each entry has one value out of range: speed 0, 4 data bits, 9 data bits, parity code 5,
    // stop code 3. Error 87 is invalid parameter.
    for (const FlashDcb& d :
         {Dcb(0, 8, 0, 0), Dcb(9600, 4, 0, 0), Dcb(9600, 9, 0, 0), Dcb(9600, 8, 5, 0), Dcb(9600, 8, 0, 3)}) {
        EXPECT_FALSE(p.SerialSetState(port_, d));
        EXPECT_EQ(p.LastError(), 87u);
    }
    FlashDcb back{};
    ASSERT_TRUE(p.SerialGetState(port_, &back));
    EXPECT_EQ(back.BaudRate, 115200u); // the line kept its settings
}

TEST_F(PtyTest, ReadsReturnWhatIsThereAndWaitOnlyWhenAsked) {
    auto& p = Native();
    char buf[16] = {};
    uint32_t got = 99;
    EXPECT_TRUE(p.SerialRead(port_, buf, sizeof buf, &got, 0));
    EXPECT_EQ(got, 0u);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.SerialRead(port_, buf, sizeof buf, &got, 60));
    EXPECT_EQ(got, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

    MasterWrite("abc");
    ASSERT_TRUE(p.SerialRead(port_, buf, sizeof buf, &got, 2000));
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // A byte that arrives during the wait ends it.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        MasterWrite("Z");
    });
    // This must stay a check that does not return: leaving before the join would destroy a
    // joinable thread and end the program.
    EXPECT_TRUE(p.SerialRead(port_, buf, 1, &got, 5000));
    late.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 'Z');
}

TEST_F(PtyTest, WritesEverythingAndPurgesInput) {
    auto& p = Native();
    uint32_t written = 0;
    // SYN, M and CR plus the 8 characters of COMPID?. make 11. The CR must reach the master
    // unchanged.
    ASSERT_TRUE(p.SerialWrite(port_, "\x16M\rCOMPID?.", 11, &written));
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(MasterRead(11), "\x16M\rCOMPID?.");

    // More than the line buffers hold: the write waits for room until all of it is gone.
    std::string big(300000, '\0');
    // 7 is odd, so the low byte passes through all 256 values before it repeats, and the line must
    // carry control characters too.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::string received;
    // No write time-out is set, so the write can finish only while another thread drains the
    // master. The main thread looks at received only after the join.
    std::thread reader([&] { received = MasterRead(big.size()); });
    EXPECT_TRUE(p.SerialWrite(port_, big.data(), static_cast<uint32_t>(big.size()), &written));
    reader.join();
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(received == big);

    uint32_t queued = 99;
    EXPECT_TRUE(p.SerialOutQueue(port_, &queued));
    EXPECT_TRUE(p.SerialFlush(port_));

    MasterWrite("stale");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p.SerialPurge(port_, plat::kPurgeAll));
    char buf[8];
    uint32_t got = 99;
    EXPECT_TRUE(p.SerialRead(port_, buf, sizeof buf, &got, 0));
    EXPECT_EQ(got, 0u);
}

TEST_F(PtyTest, WriteTimeOutReturnsThePartCount) {
    auto& p = Native();
    FlashCommTimeouts t{};
    t.WriteTotalTimeoutConstant = 50;
    ASSERT_TRUE(p.SerialSetTimeouts(port_, t));
    std::vector<char> data(4 << 20, 'x'); // nobody reads the master
    uint32_t written = 0;
    // Running into the time-out is still a success; only a count below the size tells the caller
    // that data was left over.
    EXPECT_TRUE(p.SerialWrite(port_, data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
}

// The bounded write holds to its own limit whatever the port's write time-outs (none here).
TEST_F(PtyTest, BoundedWriteEndsAtItsLimitOnALineNobodyReads) {
    auto& p = Native();
    std::vector<char> data(4 << 20, 'x');
    uint32_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.SerialWriteFor(port_, data.data(), static_cast<uint32_t>(data.size()), &written, 100));
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_LT(spent, std::chrono::milliseconds(2000)); // ended by its own limit, not held
}

TEST_F(PtyTest, HangUpFailsReadsAndEndsTheDsrWait) {
    auto& p = Native();
    uint32_t events = 0;
    // The mask has to be set before the wait; without one the call is refused as an invalid
    // parameter.
    EXPECT_FALSE(p.SerialWaitCommEvent(port_, &events, 10)); // no event asked for
    EXPECT_EQ(p.LastError(), 87u);

    ASSERT_TRUE(p.SerialSetCommMask(port_, plat::kEvDsr));
    EXPECT_FALSE(p.SerialWaitCommEvent(port_, &events, 40)); // nothing happens
    // 1460 is the Win32 time-out error: unlike a read, a wait that ends with nothing counts as a
    // failure.
    EXPECT_EQ(p.LastError(), 1460u);
    EXPECT_EQ(events, 0u);

    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        CloseMaster();
    });
    // A hang-up is reported as the awaited DSR event, so a caller can learn of an unplugged device
    // without reading.
    EXPECT_TRUE(p.SerialWaitCommEvent(port_, &events, 5000));
    unplug.join();
    EXPECT_EQ(events, plat::kEvDsr);

    char buf[4];
    uint32_t got = 99;
    // On a line that has gone even a read with time-out 0 fails, where a merely empty line gives
    // true and no bytes.
    EXPECT_FALSE(p.SerialRead(port_, buf, sizeof buf, &got, 0));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(p.LastError(), 22u); // as the comm driver reports a device that has gone
    EXPECT_FALSE(p.SerialRead(port_, buf, sizeof buf, &got, 100));
    uint32_t written = 0;
    EXPECT_FALSE(p.SerialWrite(port_, "x", 1, &written));
}

TEST_F(PtyTest, ClosedHandlesAreRefused) {
    auto& p = Native();
    p.SerialClose(port_);
    const Handle stale = port_;
    port_ = kInvalidHandle;
    char buf[4];
    uint32_t n = 0;
    FlashDcb d{};
    EXPECT_FALSE(p.SerialRead(stale, buf, sizeof buf, &n, 0));
    EXPECT_EQ(p.LastError(), 6u);
    EXPECT_FALSE(p.SerialWrite(stale, "x", 1, &n));
    EXPECT_FALSE(p.SerialGetState(stale, &d));
    // The settings are valid, so the refusal can only be about the handle.
    EXPECT_FALSE(p.SerialSetState(kInvalidHandle, Dcb(9600, 8, 0, 0)));
    EXPECT_EQ(p.LastError(), 6u);
    p.SerialClose(stale); // harmless
    // The line is free again once closed.
    port_ = Open(slavePath_);
    EXPECT_NE(port_, kInvalidHandle);
}

} // namespace
