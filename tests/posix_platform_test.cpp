/*
 * Exercises the POSIX platform backend against the running system: real files, threads,
 * pseudo-terminals and the clock. Tests reach it through the object that Native() returns, or call
 * the text, watcher and uevent helpers in plat::posix directly. Failures show up as a null or
 * invalid result, and the code is then read with LastError() or LastNativeError() on the same
 * thread, before another platform call can replace it. The working directory and the notice
 * handler belong to the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "plovant03/plovant03_linux.h"

namespace {

using plat::Native;

// Owns a fresh directory for one test and deletes it with its whole contents when the object
// leaves scope, so tests need not remove the files they create, even when an ASSERT returns early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated name over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/plovant03-posix-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::wstring Wide(const std::string& name) const { return plat::posix::FromUtf8(path_ + "/" + name); }

  private:
    std::string path_;
};

// A file that can't be opened gives the same empty string as an empty file, so a caller expecting
// "" must know by other means that the file exists.
std::string ReadAll(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

TEST(PosixTime, TickCountFollowsSleep) {
    auto& p = Native();
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32. There
    // is no upper bound on the result because a busy machine may wake the thread late.
    const uint32_t before = p.TickCount();
    p.Sleep(30);
    const uint32_t elapsed = p.TickCount() - before;
    EXPECT_GE(elapsed, 30u);
}

TEST(PosixTime, NowIsTheLocalTime) {
    // Minute and second are left out of the comparison, since either may tick over between this
    // call and Now(). tm counts years from 1900 and months from 0, so 124 and 0 must come back as
    // 2024 and 1; the weekday is compared unshifted, with Sunday as 0.
    const time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    const plat::LocalTime now = Native().Now();
    EXPECT_EQ(now.year, lt.tm_year + 1900);
    EXPECT_EQ(now.month, lt.tm_mon + 1);
    EXPECT_EQ(now.day, lt.tm_mday);
    EXPECT_EQ(now.weekday, lt.tm_wday);
    EXPECT_EQ(now.hour, lt.tm_hour);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

TEST(PosixThreads, ThreadIdsAndLastErrorArePerThread) {
    auto& p = Native();
    EXPECT_EQ(p.ThreadId(), static_cast<uint32_t>(gettid()));
    EXPECT_EQ(p.OpenFile(L"/nonexistent-dir/file", "rb"), nullptr);
    EXPECT_EQ(p.LastError(), 2u);
    // 99 is a value the new thread must overwrite, so a final 0 proves that it read its own clean
    // error and not the 2 this thread has just stored.
    uint32_t otherId = 0, otherError = 99;
    std::thread([&] {
        otherId = p.ThreadId();
        otherError = p.LastError();
    }).join();
    EXPECT_NE(otherId, p.ThreadId());
    EXPECT_EQ(otherError, 0u);
    EXPECT_EQ(p.LastError(), 2u);
}

// A failure carries the errno and its text after the call and the name it concerned, beside
// the Win32 code LastError() reports.
TEST(PosixNativeError, NamesTheCallTheNameAndTheSystemsText) {
    auto& p = Native();
    TempDir dir;
    const std::string missingPort = dir.path() + "/ttyUSB0";
    const std::string missingNode = dir.path() + "/hidraw0";
    struct Case {
        const char* name;
        std::function<bool()> fails;
        uint32_t win32;
        uint32_t native;
        std::string text;
    } cases[] = {
        {"a missing port",
         [&] { return p.SerialOpen(plat::posix::FromUtf8(missingPort).c_str()) == plat::kInvalidHandle; }, 2,
         ENOENT, "open " + missingPort + ": No such file or directory"},
        {"a device that is no terminal", [&] { return p.SerialOpen(L"/dev/null") == plat::kInvalidHandle; },
         1, ENOTTY, "tcgetattr /dev/null: Inappropriate ioctl for device"},
        {"a missing hidraw node, exclusive",
         [&] { return p.HidOpen(plat::posix::FromUtf8(missingNode).c_str(), true) == plat::kInvalidHandle; },
         2, ENOENT, "open " + missingNode + ": No such file or directory"},
        {"a missing hidraw node, probing",
         [&] { return p.HidOpen(plat::posix::FromUtf8(missingNode).c_str(), false) == plat::kInvalidHandle; },
         2, ENOENT, "open " + missingNode + ": No such file or directory"},
        // No system call failed: the backend's own words for its code, and no errno.
        {"a handle that is not open", [&] { return !p.SerialSetupComm(0x7FFF0000, 0, 0); }, 6, 0,
         "the handle is not open"},
    };
    // Each closure makes its failing call, and both error reads follow at once. The order of the
    // table matters too: the unopened handle comes after four failures that left an errno, so its
    // native code 0 shows that the old errno is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.fails());
        EXPECT_EQ(p.LastError(), c.win32);
        const plat::NativeError e = p.LastNativeError();
        EXPECT_EQ(e.code, c.native);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(PosixNativeError, IsPerThread) {
    auto& p = Native();
    ASSERT_EQ(p.SerialOpen(L"/nonexistent-dir/ttyS9"), plat::kInvalidHandle);
    // Filled with values that no successful read would leave, so the 0 and the empty text below
    // must come from the other thread's own state.
    plat::NativeError other{99, "unset"};
    std::thread([&] { other = p.LastNativeError(); }).join();
    EXPECT_EQ(other.code, 0u);
    EXPECT_EQ(other.text, "");
    EXPECT_EQ(p.LastNativeError().text, "open /nonexistent-dir/ttyS9: No such file or directory");
}

TEST(PosixThreads, StartAndJoin) {
    auto& p = Native();
    struct Arg {
        std::atomic<int> ran{0};
        uint32_t thread = 0;
    } arg;
    // The lambda captures nothing, which lets it convert to a plain function pointer; its state
    // travels through the void pointer. arg lives on this stack, so the thread must be joined
    // before the test returns.
    const plat::Handle h = p.StartThread(
        [](void* a) {
            auto* x = static_cast<Arg*>(a);
            // The delay keeps the thread running while JoinThread is called, so a join that
            // returned early would find ran still 0.
            Native().Sleep(20);
            x->thread = Native().ThreadId();
            x->ran = 1;
        },
        &arg);
    ASSERT_NE(h, plat::kInvalidHandle);
    p.JoinThread(h);
    EXPECT_EQ(arg.ran.load(), 1); // JoinThread returned only after the thread ended
    EXPECT_NE(arg.thread, p.ThreadId());
    EXPECT_EQ(p.StartThread(nullptr, nullptr), plat::kInvalidHandle);
    p.JoinThread(h); // a released handle is refused, not joined twice
    EXPECT_EQ(p.LastError(), 6u);
}

TEST(PosixFiles, WidePathsAreUtf8) {
    TempDir dir;
    auto& p = Native();
    // The file is created from the wide name but read back below through its literal bytes: U+00E9
    // is c3 a9 and U+6587 is e6 96 87. A wrong conversion would create another name, and ReadAll
    // would return "".
    const std::wstring path = dir.Wide("t\u00e9st-\u6587.txt");
    std::FILE* f = p.OpenFile(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    EXPECT_EQ(ReadAll(dir.path() + "/t\xc3\xa9st-\xe6\x96\x87.txt"), "abc");
}

TEST(PosixFiles, CurrentDirectory) {
    TempDir dir;
    const std::string sub = dir.path() + "/d\xc3\xbc";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    std::wstring cwd;
    const bool ok = Native().CurrentDirectory(&cwd);
    // The directory is restored before the result is checked. With the ASSERT first, a failure
    // would leave the process inside a directory that TempDir is about to delete, and later tests
    // would inherit it.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cwd, plat::posix::FromUtf8(dir.path()) + L"/d\u00fc");
}

TEST(PosixFiles, LogFileTruncatesAndRefusesASecondWriter) {
    TempDir dir;
    auto& p = Native();
    const std::string narrow = dir.path() + "/flash.log";
    {
        std::FILE* old = std::fopen(narrow.c_str(), "w");
        std::fputs("old content that must go", old);
        std::fclose(old);
    }
    const std::wstring path = dir.Wide("flash.log");
    std::FILE* first = p.OpenLogFile(path.c_str());
    ASSERT_NE(first, nullptr);
    std::fputs("line 1\n", first);
    // Without the flush the line could still sit in the stdio buffer, and the checks below would
    // not show whether the refused open had truncated the file.
    std::fflush(first);

    // Another writer of ours is refused and leaves the first one's text alone.
    EXPECT_EQ(p.OpenLogFile(path.c_str()), nullptr);
    EXPECT_EQ(p.LastError(), 32u);
    // Readers are welcome while it is open.
    EXPECT_EQ(ReadAll(narrow), "line 1\n");

    std::fclose(first);
    // Closing the first stream gives up its claim, so this open succeeds. It writes nothing, so
    // the empty file read afterwards proves the truncation.
    std::FILE* again = p.OpenLogFile(path.c_str());
    ASSERT_NE(again, nullptr);
    std::fclose(again);
    EXPECT_EQ(ReadAll(narrow), "");

    // A missing parent directory is not created: the open fails with 2, distinct from the 32 of a
    // log that is already being written.
    EXPECT_EQ(p.OpenLogFile(dir.Wide("missing/x.log").c_str()), nullptr);
    EXPECT_EQ(p.LastError(), 2u);
}

TEST(PosixConsole, OneStreamForTheProcess) {
    auto& p = Native();
    std::FILE* c = p.OpenConsole(L"Debug Console", 500);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(p.OpenConsole(L"Debug Console", 500), c);
}

// Records what the handler was given and holds the answer it will give. The strings are copies, so
// they can be checked after MessageBox has returned.
struct NoticeCall {
    int calls = 0;
    std::wstring text, title;
    uint32_t type = 0;
    int32_t answer = PLOVANT03_IDOK;
};

int32_t RecordNotice(void* context, const wchar_t* text, const wchar_t* title, uint32_t type) {
    auto* call = static_cast<NoticeCall*>(context);
    ++call->calls;
    call->text = text;
    call->title = title;
    call->type = type;
    return call->answer;
}

TEST(PosixNotice, HandlerAnswersTheBox) {
    auto& p = Native();
    // Clears the process-wide handler first, so the 0 below does not depend on which tests ran
    // before.
    Plovant03SetNoticeHandler(nullptr, nullptr);
    EXPECT_EQ(p.MessageBox(L"text", L"title", 49), 0); // nobody to ask

    NoticeCall call;
    // Differs from the default answer, so the result checked below can only match if the handler's
    // return value is passed through.
    call.answer = PLOVANT03_IDCANCEL;
    Plovant03SetNoticeHandler(&RecordNotice, &call);
    EXPECT_EQ(p.MessageBox(L"Flash now?", L"Notice", 49), plat::kIdCancel);
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.text, L"Flash now?");
    EXPECT_EQ(call.title, L"Notice");
    EXPECT_EQ(call.type, 49u);

    // A null function removes the handler even though a context is given. It also matters for
    // lifetime: call is a local, and a handler left registered would point to it after the test
    // ends.
    Plovant03SetNoticeHandler(nullptr, &call);
    EXPECT_EQ(p.MessageBox(L"text", L"title", 49), 0);
    EXPECT_EQ(call.calls, 1);
}

TEST(PosixFatalExitDeathTest, EndsWithTheCode) {
    // This style starts the test binary afresh for the child instead of continuing straight from a
    // fork, which is fragile once a process has other threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(Native().FatalExit(3), testing::ExitedWithCode(3), "");
}

struct Utf8Case {
    std::string narrow;
    std::wstring wide;
};

TEST(PosixText, Utf8Conversions) {
    const Utf8Case cases[] = {
        {"", L""},
        {"COM3", L"COM3"},
        {"/dev/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", L"/dev/\u00e9\u20ac\U0001F600"},
    };
    // wchar_t holds a full code point here, so U+1F600 is one wide character, not a surrogate
    // pair, and maps to the four bytes f0 9f 98 80.
    for (const auto& c : cases) {
        EXPECT_EQ(plat::posix::ToUtf8(c.wide.c_str()), c.narrow);
        EXPECT_EQ(plat::posix::FromUtf8(c.narrow), c.wide);
    }
}

// A name is bytes in any encoding: each byte that starts no valid UTF-8 sequence (a lone
// continuation, an overlong form, a cut sequence, a surrogate's encoding, Latin-1) is the lone
// surrogate U+DC00 + byte, and every name comes back byte for byte.
TEST(PosixText, NamesInAnyEncodingMapBothWays) {
    // ed b3 a9 is the case that protects the round trip. Decoded as ordinary UTF-8 it would be
    // U+DCE9, which already stands for the single byte e9, so converting back would yield one byte
    // instead of three; hence each byte is escaped separately. The literals are split because b
    // and c are hex digits and would otherwise extend the escape before them.
    const Utf8Case cases[] = {
        {"caf\xe9.moc", L"caf\xDCE9.moc"},
        {"a\x80"
         "b\xc0\xaf"
         "c\xe2\x82",
         L"a\xDC80"
         L"b\xDCC0\xDCAF"
         L"c\xDCE2\xDC82"},
        {"\xed\xb3\xa9\xff", L"\xDCED\xDCB3\xDCA9\xDCFF"},
        {"\xc3\xa9\xe9", L"\u00e9\xDCE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(plat::posix::FromUtf8(c.narrow), c.wide);
        EXPECT_EQ(plat::posix::ToUtf8(c.wide.c_str()), c.narrow);
    }
    // Wide text with no byte form (other lone surrogates, values past U+10FFFF).
    const wchar_t unmapped[] = {L'a', 0xDC41, 0xD800, 0x110000, 0};
    // Each of the three values becomes U+FFFD, ef bf bd. U+DC41 is refused because it would stand
    // for byte 41, plain ASCII that is valid by itself and so is never escaped.
    EXPECT_EQ(plat::posix::ToUtf8(unmapped), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

} // namespace

namespace {

// A node whose device has left hangs up: a pseudo-terminal whose master is closed stands for
// it. The hang-up is a removal for the watcher (once), and the open node fails its read and
// every later probe, with or without any uevent.
TEST(PosixHidRemovals, AHungUpNodeCountsAsARemovalOnce) {
    auto& p = Native();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process, whose hang-up could then signal the process. grantpt and unlockpt must both succeed
    // before the slave side can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    auto watcher = plat::posix::MakeRemovalWatcher(false, &failed);
    ASSERT_NE(watcher, nullptr) << p.LastError();
    const plat::Handle node = p.HidOpen(plat::posix::FromUtf8(slave).c_str(), true);
    ASSERT_NE(node, plat::kInvalidHandle) << p.LastError();
    // Baseline: with the master still open, a node opened after the watcher was made counts
    // nothing.
    EXPECT_EQ(watcher->Pump(20), 0);

    close(master);
    int removals = 0;
    // The hang-up may take a moment to be noticed, so this pumps up to 100 times and stops at the
    // first report. The sum must then be exactly 1, which also rules out one Pump counting the
    // same node twice.
    for (int i = 0; i < 100 && removals == 0; ++i)
        removals += watcher->Pump(20);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(watcher->Pump(20), 0) << "one hang-up, one removal";
    uint8_t report[64];
    EXPECT_EQ(p.HidRead(node, report, sizeof report, 1000), plat::WaitResult::Failed);
    EXPECT_EQ(p.LastError(), plat::posix::kErrorDeviceNotConnected);
    uint16_t vid = 0, pid = 0;
    EXPECT_FALSE(p.HidGetAttributes(node, &vid, &pid));
    EXPECT_EQ(p.LastError(), plat::posix::kErrorDeviceNotConnected);
    p.HidClose(node);
}

// A read that fails as on a departed device counts too, for a watcher that starts after it.
TEST(PosixHidRemovals, AFailedReadCountsForALaterWatcher) {
    auto& p = Native();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const plat::Handle node = p.HidOpen(plat::posix::FromUtf8(ptsname(master)).c_str(), true);
    ASSERT_NE(node, plat::kInvalidHandle) << p.LastError();
    close(master);
    uint8_t report[64];
    // No watcher exists yet, so this failed read is what notes the departure. The note has to
    // outlast the call until the watcher below picks it up.
    EXPECT_EQ(p.HidRead(node, report, sizeof report, 1000), plat::WaitResult::Failed);
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    auto watcher = plat::posix::MakeRemovalWatcher(true, &failed);
    ASSERT_NE(watcher, nullptr) << p.LastError();
    // A zero wait is enough because the removal is already recorded; the second Pump shows that
    // reporting it uses it up.
    EXPECT_EQ(watcher->Pump(0), 1);
    EXPECT_EQ(watcher->Pump(0), 0);
    p.HidClose(node);
}

} // namespace

namespace {

std::string Message(std::initializer_list<const char*> parts) {
    std::string m;
    for (const char* p : parts)
        m.append(p, std::strlen(p) + 1);
    return m;
}

// udevd's header: "libudev", magic, header size, properties offset and length.
std::string UdevMessage(const std::string& properties, uint32_t offsetShift = 0, uint32_t lengthExtra = 0) {
    // The zero fill supplies the NUL after "libudev" and leaves bytes 8 to 15 at zero. True values
    // are offset 40 and the size of the properties; the two extra arguments make the header claim
    // a range that the message does not hold.
    std::string m(40, '\0');
    std::memcpy(&m[0], "libudev", 7);
    const uint32_t offset = 40 + offsetShift, length = static_cast<uint32_t>(properties.size()) + lengthExtra;
    std::memcpy(&m[16], &offset, 4);
    std::memcpy(&m[20], &length, 4);
    return m + properties;
}

TEST(PosixHidRemovals, UeventMessagesOfBothSenders) {
    const std::string removeHidraw = Message(
        {"ACTION=remove", "DEVPATH=/devices/x/hidraw/hidraw0", "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"});
    struct Case {
        const char* name;
        std::string message;
        bool removal;
    };
    // The same properties are a removal behind a kernel "remove@" line or a udevd header, but not
    // bare. A length one byte too large is enough for refusal, and the 12-byte header ends before
    // the offset at byte 16.
    const Case cases[] = {
        {"kernel_remove", Message({"remove@/devices/x/hidraw/hidraw0"}) + removeHidraw, true},
        {"kernel_add", Message({"add@/devices/x/hidraw/hidraw0", "ACTION=add", "SUBSYSTEM=hidraw"}), false},
        {"kernel_other_subsystem", Message({"remove@/devices/x/tty/ttyS0", "ACTION=remove", "SUBSYSTEM=tty"}),
         false},
        {"kernel_without_header", removeHidraw, false},
        {"udevd_remove", UdevMessage(removeHidraw), true},
        {"udevd_offset_past_the_end", UdevMessage(removeHidraw, 4096), false},
        {"udevd_length_past_the_end", UdevMessage(removeHidraw, 0, 1), false},
        {"udevd_short_header", std::string("libudev\0\0\0\0", 12), false},
        {"empty", "", false},
        // The last property without its NUL still counts, and nothing past the end is read.
        {"kernel_unterminated", Message({"remove@/x", "ACTION=remove"}) + "SUBSYSTEM=hidraw", true},
    };
    for (const auto& c : cases) {
        // An exact-size copy, so that a read past it is a fault under the sanitizers.
        std::vector<char> bytes(c.message.begin(), c.message.end());
        // A std::string keeps a NUL after its last character, which would hide an overrun in the
        // unterminated case; the vector has no such byte. The empty case passes size 0, where
        // data() may be null.
        EXPECT_EQ(plat::posix::IsHidrawRemoval(bytes.data(), bytes.size()), c.removal) << c.name;
    }
}

} // namespace
