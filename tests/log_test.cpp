// The diagnostic log: outputs, level masks, banners, event lines, the wide-format renderer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/context.h"
#include "log/log.h"
#include "platform/utf.h"
#include "support/case_name.h"
#include "support/forwarding_platform.h"

namespace fs = std::filesystem;
using testsupport::ForwardingPlatform;
using testsupport::ScopedPlatform;

namespace {

// Kept apart from the banner because the two come separately: a standard stream gets this line
// with no START, the console at selector 5 gets START without this line.
const char kVers[] = "FlashDLL Vers: 1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:14\n";
// The fixed time of SetUp in the layout of asctime: day of the month padded to two places with a
// blank, line end included.
const char kNow[] = "Fri Aug  1 09:05:07 2025\n";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path UniqueDir() {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() / ("plovant03_log_" + std::to_string(random()));
    fs::create_directories(dir);
    return dir;
}

std::string Cwd() {
    return fs::current_path().string();
}

// Writes one message of every level and one event line.
void WriteEveryLevel(CFlashContext* ctx) {
    // The messages bring their own line end; the event line gets one from the log, along with
    // thread and time in front.
    LogPrintf(ctx, LOG_ALWAYS, L"zero\n");
    LogPrintf(ctx, LOG_INFO, L"two\n");
    LogPrintf(ctx, LOG_ERROR, L"four\n");
    LogPrintf(ctx, LOG_DETAIL, L"eight\n");
    LogEvent(ctx, L"Wireless Scanner Online");
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::LocalTime now;
        now.year = 2025;
        now.month = 8;
        now.day = 1;
        now.weekday = 5;
        now.hour = 9;
        now.minute = 5;
        now.second = 7;
        now.millisecond = 42;
        platform_.FixNow(now);
        platform_.FixThreadId(812);
        dir_ = UniqueDir();
    }
    void TearDown() override { fs::remove_all(dir_); }

    ForwardingPlatform platform_;
    // Declared after platform_, so the forwarding platform is complete when it is put to use and
    // is taken out of use before it is destroyed.
    ScopedPlatform scoped_{&platform_};
    fs::path dir_;
};

TEST_F(LogTest, NothingIsWrittenBeforeConfigure) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        auto ctx = std::make_unique<CFlashContext>();
        WriteEveryLevel(ctx.get());
        LogEventF(ctx.get(), L"Device Port Name is %s", L"COM3");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(platform_.DebugLines().empty());
}

struct SelectorCase {
    int selector;
    // False when the selector lets nothing through: the file must then not exist at all, rather
    // than be empty.
    bool created;
    std::string expected; // {B} banner lines, {E} end banner
};

class LogFileSelector : public LogTest, public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(LogFileSelector, WritesTheLevelsOfTheMask) {
    const SelectorCase& c = GetParam();
    fs::path file = dir_ / "flash.log";
    {
        auto ctx = std::make_unique<CFlashContext>();
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, file.wstring().c_str(), c.selector), 0);
        EXPECT_EQ(ctx->settings.m_logConfigured, 1);
        EXPECT_EQ(ctx->settings.m_logLevel, c.selector);
        EXPECT_EQ(ctx->settings.m_logOutput, FLASH_LOG_FILE);
        EXPECT_EQ(std::wstring(ctx->settings.m_logFileName), file.wstring());
        WriteEveryLevel(ctx.get());
    }
    ASSERT_EQ(fs::exists(file), c.created);
    if (!c.created) return;
    std::string expected = c.expected;
    std::string banner = std::string("START : now -> ") + kNow + "CWD: " + Cwd() + "\n" + kVers;
    std::string end = std::string("END:: now -> ") + kNow;
    if (auto at = expected.find("{B}"); at != std::string::npos) expected.replace(at, 3, banner);
    if (auto at = expected.find("{E}"); at != std::string::npos) expected.replace(at, 3, end);
    EXPECT_EQ(ReadFile(file), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, LogFileSelector,
    ::testing::Values(
        SelectorCase{0, false, ""},
        SelectorCase{1, true, "zero\nfour\n812  09:05:07:042  Wireless Scanner Online\n"},
        SelectorCase{2, true, "{B}zero\ntwo\nfour\n812  09:05:07:042  Wireless Scanner Online\n{E}"},
        SelectorCase{3, true, "{B}zero\ntwo\nfour\neight\n812  09:05:07:042  Wireless Scanner Online\n{E}"},
        SelectorCase{5, true, "zero\n"}),
    [](const ::testing::TestParamInfo<SelectorCase>& info) {
        return "Mask" + std::to_string(info.param.selector);
    });

TEST_F(LogTest, SettingsAreTakenOnce) {
    fs::path first = dir_ / "first.log";
    fs::path second = dir_ / "second.log";
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, first.wstring().c_str(), 1), 0);
    EXPECT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, second.wstring().c_str(), 3), 1);
    EXPECT_EQ(ctx->settings.m_logLevel, 1);
    LogPrintf(ctx.get(), LOG_DETAIL, L"eight\n");
    LogPrintf(ctx.get(), LOG_ERROR, L"four\n");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(ReadFile(first), "four\n");
}

TEST_F(LogTest, UnopenableFileLeavesTheLogSilent) {
    fs::path file = dir_ / "missing" / "flash.log";
    auto ctx = std::make_unique<CFlashContext>();
    EXPECT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, file.wstring().c_str(), 3), 1);
    EXPECT_EQ(ctx->flash.m_log->m_writer, nullptr);
    EXPECT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 3), 1);
    WriteEveryLevel(ctx.get());
    EXPECT_TRUE(platform_.DebugLines().empty());
}

TEST_F(LogTest, NoFileNameOrUnknownOutputOpensNothing) {
    // A file log with no name and an output number that is not known both return 0 and still write
    // nothing; the return alone does not show that a log is open.
    for (int output : {static_cast<int>(FLASH_LOG_FILE), 7}) {
        testing::internal::CaptureStdout();
        auto ctx = std::make_unique<CFlashContext>();
        EXPECT_EQ(LogConfigure(ctx.get(), output, nullptr, 3), 0) << output;
        WriteEveryLevel(ctx.get());
        ctx.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << output;
    }
    EXPECT_TRUE(platform_.DebugLines().empty());
}

TEST_F(LogTest, DebuggerGetsBeginBannerAtSelectorTwo) {
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 2), 0);
    WriteEveryLevel(ctx.get());
    // The debugger banner begins with BEGIN where the file has START. The lines come in separate
    // calls, hence one entry for each of time, directory and version.
    std::vector<std::wstring> expected = {
        L"BEGIN:: now -> Fri Aug  1 09:05:07 2025\n",
        L"CWD: " + fs::current_path().wstring() + L"\n",
        L"FlashDLL Vers: 1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:14\n",
        L"zero\n",
        L"two\n",
        L"four\n",
        L"812  09:05:07:042  Wireless Scanner Online\n"};
    EXPECT_EQ(platform_.DebugLines(), expected);
}

TEST_F(LogTest, DebuggerWithoutLevelTwoHasNoBanner) {
    platform_.FailCurrentDirectory(true);
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 1), 0);
    LogPrintf(ctx.get(), LOG_ERROR, L"four\n");
    EXPECT_EQ(platform_.DebugLines(), std::vector<std::wstring>{L"four\n"});
}

TEST_F(LogTest, UnreadableDirectoryIsUnknownCwd) {
    platform_.FailCurrentDirectory(true);
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 3), 0);
    std::vector<std::wstring> lines = platform_.DebugLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], L"CWD: Unknown CWD\n");
    EXPECT_EQ(LogCurrentDirectory(platform_), L"Unknown CWD");
}

TEST_F(LogTest, DebuggerCutsLongMessages) {
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_DEBUGGER, nullptr, 1), 0);
    // 3000 letters and the mark are cut to 2047 characters, so the mark is lost. 2046 and the mark
    // make exactly 2047 and come through whole: the last place is usable.
    std::wstring longText(3000, L'x');
    LogPrintf(ctx.get(), LOG_ERROR, L"%s!", longText.c_str());
    LogPrintf(ctx.get(), LOG_ERROR, L"%s!", longText.substr(0, 2046).c_str());
    std::vector<std::wstring> lines = platform_.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::wstring(2047, L'x'));
    EXPECT_EQ(lines[1], std::wstring(2046, L'x') + L"!");
}

TEST_F(LogTest, FileTakesLongMessagesWhole) {
    fs::path file = dir_ / "long.log";
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, file.wstring().c_str(), 1), 0);
    std::wstring longText(5000, L'y');
    LogPrintf(ctx.get(), LOG_ERROR, L"%s\n", longText.c_str());
    EXPECT_EQ(ReadFile(file), std::string(5000, 'y') + "\n");
}

struct StreamCase {
    const char* name;
    const wchar_t* path;
    bool isStdout;
};

class LogStandardStream : public LogTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LogStandardStream, NoBannersAndStreamStaysOpen) {
    const StreamCase& c = GetParam();
    std::FILE* stream = c.isStdout ? stdout : stderr;
    if (c.isStdout)
        testing::internal::CaptureStdout();
    else
        testing::internal::CaptureStderr();
    {
        auto ctx = std::make_unique<CFlashContext>();
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, c.path, 2), 0);
        LogPrintf(ctx.get(), LOG_INFO, L"hello %hs\n", "stream");
    }
    // Destruction flushes but does not close the standard stream.
    EXPECT_GE(std::fputs("after\n", stream), 0);
    std::fflush(stream);
    std::string captured =
        c.isStdout ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured, std::string(kVers) + "hello stream\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(Names, LogStandardStream,
                         ::testing::Values(StreamCase{"Dash", L"-", true},
                                           StreamCase{"Stdout", L"stdout", true},
                                           StreamCase{"DevStdout", L"/dev/stdout", true},
                                           StreamCase{"Stderr", L"stderr", false},
                                           StreamCase{"DevStderr", L"/dev/stderr", false}),
                         testsupport::CaseName());

TEST_F(LogTest, NamesOtherThanTheStandardOnesAreFiles) {
    fs::path file = dir_ / "STDOUT";
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, file.wstring().c_str(), 1), 0);
    LogPrintf(ctx.get(), LOG_ERROR, L"four\n");
    EXPECT_EQ(ReadFile(file), "four\n");
}

// What has arrived on fd, waiting at most a few seconds for the first bytes.
std::string Arrived(int fd) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return text;
    char buf[512];
    ssize_t n;
    // Ends when read has nothing more to give, which needs a non-blocking descriptor; a blocking
    // one would wait here with the writer still open.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// A pipe through /dev/fd/N, a FIFO with a reader, a terminal and /dev/null (twice at once) are
// written as they are: only a regular file is locked and truncated.
TEST_F(LogTest, OutputsThatAreNotRegularFilesAreWritten) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    const fs::path fifo = dir_ / "log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader comes first: opening a FIFO for writing normally waits for a reader, and opening
    // it for reading without O_NONBLOCK would wait for a writer.
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifoReader, 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    // The terminal's other side can be opened by name only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    struct Case {
        std::string name;
        int readFd; // where the message shows, -1 for nowhere
    };
    // /dev/null stands here twice because a lock taken on it by the first context would turn the
    // second away.
    const Case cases[] = {
        {"/dev/fd/" + std::to_string(pipeFds[1]), pipeFds[0]},
        {fifo.string(), fifoReader},
        {ptsname(master), master},
        {"/dev/null", -1},
        {"/dev/null", -1},
    };
    // Holds the contexts until clear, so the outputs are open together; with a context local to
    // the loop the two /dev/null logs would never meet.
    std::vector<std::unique_ptr<CFlashContext>> open;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open.push_back(std::make_unique<CFlashContext>());
        CFlashContext* ctx = open.back().get();
        const std::wstring name = utf::PathFromBytes<wchar_t>(c.name.data(), c.name.size());
        const int32_t result = LogConfigure(ctx, FLASH_LOG_FILE, name.c_str(), 1);
        EXPECT_EQ(result, 0);
        LogPrintf(ctx, LOG_ERROR, L"four\n");
        if (result == 0 && c.readFd >= 0) {
            // A search, not an equality: a terminal may turn the line end into CR LF.
            EXPECT_NE(Arrived(c.readFd).find("four"), std::string::npos);
        }
    }
    // The logs go first. Closing a read end while its writer is still in use would make a later
    // write raise SIGPIPE.
    open.clear();
    for (int fd : {pipeFds[0], pipeFds[1], fifoReader, master})
        close(fd);
}

std::string ReadWhole(std::FILE* stream) {
    // Relies on the position standing at the end, which is where the last write left it; ftell
    // then gives the length.
    std::fflush(stream);
    long end = std::ftell(stream);
    std::string text(static_cast<size_t>(end), '\0');
    std::rewind(stream);
    size_t got = std::fread(&text[0], 1, text.size(), stream);
    text.resize(got);
    // Back to the end, so that the next log line is appended; C also asks for a reposition between
    // reading a stream and writing to it.
    std::fseek(stream, 0, SEEK_END);
    return text;
}

TEST_F(LogTest, ConsoleIsOpenedOncePerProcess) {
    // The console sink lives for the process, so its stream does too.
    static std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    platform_.SetConsole(console);
    std::string banner = std::string("START : now -> ") + kNow + "CWD: " + Cwd() + "\n";
    {
        auto ctx = std::make_unique<CFlashContext>();
        // At selector 5 a file has no banner, but the console still gets its START and directory
        // lines; the version line is missing.
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_CONSOLE, nullptr, 5), 0);
        LogPrintf(ctx.get(), LOG_INFO, L"two\n");
        LogPrintf(ctx.get(), LOG_ALWAYS, L"zero\n");
    }
    EXPECT_EQ(platform_.ConsoleOpens(), 1);
    EXPECT_EQ(ReadWhole(console), banner + "zero\n");
    {
        auto ctx = std::make_unique<CFlashContext>();
        ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_CONSOLE, nullptr, 2), 0);
        LogPrintf(ctx.get(), LOG_INFO, L"again\n");
    }
    // Still 1: the second context writes to the stream the first one opened, with a banner of its
    // own and no END line in between.
    EXPECT_EQ(platform_.ConsoleOpens(), 1);
    EXPECT_EQ(ReadWhole(console), banner + "zero\n" + banner + kVers + "again\n");
}

TEST_F(LogTest, EventLineCarriesThreadAndTime) {
    fs::path file = dir_ / "events.log";
    auto ctx = std::make_unique<CFlashContext>();
    ASSERT_EQ(LogConfigure(ctx.get(), FLASH_LOG_FILE, file.wstring().c_str(), 1), 0);
    LogEvent(ctx.get(), L"Wireless Scanner Online");
    LogEventF(ctx.get(), L"Device Port Name is %s", L"COM3");
    // LogEvent takes its text as it is. Read as a format, the percent sign here would begin a
    // conversion.
    LogEvent(ctx.get(), L"100% done");
    EXPECT_EQ(ReadFile(file), "812  09:05:07:042  Wireless Scanner Online\n"
                              "812  09:05:07:042  Device Port Name is COM3\n"
                              "812  09:05:07:042  100% done\n");
}

TEST(AscTime, MatchesTheCLibraryLayout) {
    struct Case {
        plat::LocalTime time;
        const char* text;
    };
    auto at = [](int y, int mo, int d, int wd, int h, int mi, int s) {
        plat::LocalTime t;
        t.year = y;
        t.month = mo;
        t.day = d;
        t.weekday = wd;
        t.hour = h;
        t.minute = mi;
        t.second = s;
        return t;
    };
    const Case cases[] = {
        {at(2025, 8, 1, 5, 15, 21, 14), "Fri Aug  1 15:21:14 2025\n"},
        {at(1999, 12, 31, 5, 23, 59, 59), "Fri Dec 31 23:59:59 1999\n"},
        {at(2024, 1, 10, 3, 0, 0, 0), "Wed Jan 10 00:00:00 2024\n"},
        {at(2024, 2, 29, 4, 7, 8, 9), "Thu Feb 29 07:08:09 2024\n"},
        {at(2030, 13, 5, 9, 1, 2, 3), "??? ???  5 01:02:03 2030\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AscTime(plat::Current(), c.time), c.text);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, ReleaseWithoutReferenceIsFatal) {
    platform_.EchoDebugOutputA(true);
    EXPECT_EXIT(
        {
            CFlashContext ctx;
            ctx.flash.m_log->m_refCount = 0;
            LogRelease(&ctx);
        },
        ::testing::ExitedWithCode(1), "BAD REF COUNT: 0 for Log::Log\n");
}

TEST_F(LogDeathTest, DestroyingAHeldLogIsFatal) {
    platform_.EchoDebugOutputA(true);
    EXPECT_EXIT(
        {
            auto* log = new Log();
            log->m_refCount = 3;
            delete log;
        },
        ::testing::ExitedWithCode(1), "BAD REF COUNT: 3 for Log::Log\n");
}

TEST_F(LogTest, ContextReleasesItsReference) {
    auto ctx = std::make_unique<CFlashContext>();
    EXPECT_EQ(ctx->flash.m_log->m_refCount, 1);
    ctx.reset(); // would be fatal if the count were wrong
    EXPECT_TRUE(platform_.DebugLinesA().empty());
}

// --- the renderer

struct FormatCase {
    std::wstring expected;
    std::wstring got;
};

TEST(WideFormat, StringsAndCharacters) {
    // Typed, so that %s gets a null wide string and %hs a null narrow one; both print (null), and
    // a precision of 3 cuts that to (nu.
    const char* nullNarrow = nullptr;
    const wchar_t* nullWide = nullptr;
    // In a wide format plain %s is wide and %S narrow; h makes it narrow, l and w wide. Precision
    // cuts first, then width pads: 5 and 2 on abc give three blanks and ab. A width of -5 passed
    // by * pads on the right, a precision of -1 counts as none. An unknown conversion such as %k,
    // or a lone % at the end, is copied out.
    const FormatCase cases[] = {
        {L"[wide]", FormatWide(L"[%s]", L"wide")},
        {L"[wide]", FormatWide(L"[%ws]", L"wide")},
        {L"[wide]", FormatWide(L"[%ls]", L"wide")},
        {L"[wide]", FormatWide(L"[%lS]", L"wide")},
        {L"[narrow]", FormatWide(L"[%S]", "narrow")},
        {L"[narrow]", FormatWide(L"[%hs]", "narrow")},
        {L"[narrow]", FormatWide(L"[%hS]", "narrow")},
        {L"[  abc]", FormatWide(L"[%5s]", L"abc")},
        {L"[abc  ]", FormatWide(L"[%-5s]", L"abc")},
        {L"[  abc]", FormatWide(L"[%5hs]", "abc")},
        {L"[ab]", FormatWide(L"[%.2s]", L"abc")},
        {L"[ab]", FormatWide(L"[%.2hs]", "abc")},
        {L"[   ab]", FormatWide(L"[%*.*s]", 5, 2, L"abc")},
        {L"[ab   ]", FormatWide(L"[%*.*s]", -5, 2, L"abc")},
        {L"[abc]", FormatWide(L"[%.*s]", -1, L"abc")},
        {L"[abcdef]", FormatWide(L"[%2s]", L"abcdef")},
        {L"[(null)]", FormatWide(L"[%s]", nullWide)},
        {L"[(null)]", FormatWide(L"[%hs]", nullNarrow)},
        {L"[(nu]", FormatWide(L"[%.3s]", nullWide)},
        {L"[x]", FormatWide(L"[%c]", L'x')},
        {L"[x]", FormatWide(L"[%hc]", 'x')},
        {L"[x]", FormatWide(L"[%C]", 'x')},
        {L"[x]", FormatWide(L"[%lc]", L'x')},
        {L"[  x]", FormatWide(L"[%3c]", L'x')},
        {L"[\u00e9\u20ac]", FormatWide(L"[%s]", L"\u00e9\u20ac")},
        {L"[\u00e9\u20ac]", FormatWide(L"[%hs]", "\xc3\xa9\xe2\x82\xac")},
        // Bytes that are not UTF-8 read as Windows-1252.
        {L"[\u201cq\u201d \u00e9]", FormatWide(L"[%hs]", "\x93q\x94 \xe9")},
        {L"[\u00e9]", FormatWide(L"[%hc]", '\xe9')},
        {L"%", FormatWide(L"%%")},
        {L"[%k]", FormatWide(L"[%k]")},
        {L"tail%", FormatWide(L"tail%")},
        {L"no args", FormatWide(L"no args")},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(WideFormat, Numbers) {
    int counted = 0;
    // 70000 as a short is 70000 - 65536 = 4464, and 300 as a char is 300 - 256 = 44. The sign
    // counts in the width, so %05d of -5 has three zeros. %n must take its argument without
    // writing, or the %hs after it would read the wrong one. %p has two digits per byte of a
    // pointer.
    const FormatCase cases[] = {
        {L"-5", FormatWide(L"%d", -5)},
        {L"42", FormatWide(L"%i", 42)},
        {L"[   -5]", FormatWide(L"[%5d]", -5)},
        {L"[-5   ]", FormatWide(L"[%-5d]", -5)},
        {L"[-0005]", FormatWide(L"[%05d]", -5)},
        {L"+5  5", FormatWide(L"%+d % d", 5, 5)},
        {L"007", FormatWide(L"%.3d", 7)},
        {L"[    7]", FormatWide(L"[%*d]", 5, 7)},
        {L"09:05:07:042", FormatWide(L"%02d:%02d:%02d:%03d", 9, 5, 7, 42)},
        {L"4294967295", FormatWide(L"%u", 0xFFFFFFFFu)},
        {L"ff FF 0xff", FormatWide(L"%x %X %#x", 255u, 255u, 255u)},
        {L"0x09", FormatWide(L"0x%02x", 9u)},
        {L"17 017", FormatWide(L"%o %#o", 15u, 15u)},
        {L"-9000000000", FormatWide(L"%lld", -9000000000LL)},
        {L"-9000000000", FormatWide(L"%I64d", static_cast<int64_t>(-9000000000LL))},
        {L"18446744073709551615", FormatWide(L"%llu", ~0ULL)},
        {L"123456789", FormatWide(L"%ld", 123456789L)},
        {L"123456789", FormatWide(L"%lu", 123456789UL)},
        {L"4464", FormatWide(L"%hd", 70000)},
        {L"44 44", FormatWide(L"%hhd %hhu", 300, 300)},
        {L"12", FormatWide(L"%zu", static_cast<size_t>(12))},
        {L"-3", FormatWide(L"%I32d", static_cast<int32_t>(-3))},
        {L"1.50 2.5e+00 0.25", FormatWide(L"%.2f %.1e %g", 1.5, 2.5, 0.25)},
        {L"[ 1.2]", FormatWide(L"[%4.1Lf]", 1.25L)},
        {L"[a][b]", FormatWide(L"[%hs]%n[%hs]", "a", &counted, "b")},
        {L"[" + std::wstring(2 * sizeof(void*), L'0') + L"]",
         FormatWide(L"[%p]", static_cast<void*>(nullptr))},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(counted, 0); // %n never writes
}

TEST(WideFormat, LongOutputIsWhole) {
    std::wstring text(5000, L'z');
    EXPECT_EQ(FormatWide(L"%s|%d", text.c_str(), 1), text + L"|1");
    EXPECT_EQ(FormatWide(L"%300d", 1).size(), 300u);
    // One digit, the point and 200 decimals: 202 characters, none cut.
    EXPECT_EQ(FormatWide(L"%.200f", 1.0).size(), 202u);
}

// --- UTF-8 conversions, both wchar_t shapes

TEST(Utf8, NarrowAndWiden) {
    EXPECT_EQ(NarrowUtf8(L"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(NarrowUtf8(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(WidenUtf8("caf\xc3\xa9"), L"caf\u00e9");
    EXPECT_EQ(WidenUtf8(static_cast<const char*>(nullptr)), L"");
    // The length wins over the terminator: three bytes are read and def stays out.
    EXPECT_EQ(WidenUtf8("abcdef", 3), L"abc");
    // Overlong, surrogate and cut sequences fall back byte by byte.
    EXPECT_EQ(WidenUtf8("\xc0\x80"), L"\u00c0\u20ac");
    // These three bytes would encode 0xD800, a surrogate, so they are not taken as UTF-8. Each is
    // read as Windows-1252 instead, where 0x80 is the euro sign; likewise 0x82 below becomes
    // 0x201A.
    EXPECT_EQ(WidenUtf8("\xed\xa0\x80"), L"\u00ed\u00a0\u20ac");
    EXPECT_EQ(WidenUtf8("\xe2\x82"), L"\u00e2\u201a");
}

TEST(Utf8, SixteenBitUnitsUseSurrogatePairs) {
    // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600: one character of four bytes in UTF-8, not two of
    // three.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(utf::ToUtf8(pair, 2), "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf::FromUtf8<char16_t>("\xf0\x9f\x98\x80", 4), std::u16string(pair));
    // A high half not followed by a low one, then a low half alone. Both become U+FFFD, and the a
    // between them must not be swallowed as the missing half.
    const char16_t lone[] = {0xD83D, u'a', 0xDE00};
    EXPECT_EQ(utf::ToUtf8(lone, 3), "\xef\xbf\xbd"
                                    "a"
                                    "\xef\xbf\xbd");
    // The high half is the last unit and there is no terminator: the look for its partner must
    // stop at the length.
    const char16_t cut[] = {0xD83D};
    EXPECT_EQ(utf::ToUtf8(cut, 1), "\xef\xbf\xbd");
}

TEST(Utf8, ThirtyTwoBitUnits) {
    const char32_t text[] = {0x1F600, 0xD800, 0x110000, U'z'};
    EXPECT_EQ(utf::ToUtf8(text, 4), "\xf0\x9f\x98\x80"
                                    "\xef\xbf\xbd"
                                    "\xef\xbf\xbd"
                                    "z");
    EXPECT_EQ(utf::FromUtf8<char32_t>("\xf0\x9f\x98\x80", 4), std::u32string(1, 0x1F600));
    // F4 90 80 80 would be 0x110000, one past the last code point, so its bytes are read one by
    // one. 0x90 has no character in Windows-1252 and keeps its value.
    EXPECT_EQ(utf::FromUtf8<char32_t>("\xf4\x90\x80\x80", 4), (std::u32string{0xF4, 0x90, 0x20AC, 0x20AC}));
}

// Names in 16-bit units: the escaped bytes sit beside surrogate pairs, which stay one
// character.
TEST(Utf8, NamesInSixteenBitUnits) {
    const std::string bytes = "\xf0\x9f\x98\x80\xe9\xed\xa0\x80";
    // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so E9 gives 0xDCE9;
    // PathToBytes takes that off again and the name comes back unchanged.
    const std::u16string wide = {0xD83D, 0xDE00, 0xDCE9, 0xDCED, 0xDCA0, 0xDC80};
    EXPECT_EQ(utf::PathFromBytes<char16_t>(bytes.data(), bytes.size()), wide);
    EXPECT_EQ(utf::PathToBytes(wide.data(), wide.size()), bytes);
    // 0xDC7F lies just below 0xDC80, where the escapes begin, since a byte under 0x80 is valid
    // UTF-8 by itself. It is therefore a lone half and is replaced.
    const char16_t unmapped[] = {0xD83D, u'a', 0xDC7F};
    EXPECT_EQ(utf::PathToBytes(unmapped, 3), "\xef\xbf\xbd"
                                             "a"
                                             "\xef\xbf\xbd");
}

} // namespace
