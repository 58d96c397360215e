// The exported entry points and the checks FlashScanner makes before any link is opened.
#include <gtest/gtest.h>

#include <memory>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "plovant03/plovant03.h"
#include "support/fifo_writer.h"
#include "support/forwarding_platform.h"
#include "support/logged_tool.h"

namespace fs = std::filesystem;

namespace {

// Two tools alive at once must be distinct objects, and destroying null must be accepted.
TEST(Exports, CreateAndDestroy) {
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    CFlashTool* other = CreateFlashTool();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(tool, other);
    DestroyFlashTool(other);
    DestroyFlashTool(tool);
    DestroyFlashTool(nullptr);
}

TEST(Exports, ReservedOperationsHaveFixedResults) {
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    // Zeros, a negative value and both ends of the int range show that the results do not depend
    // on the arguments.
    const int32_t args[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, INT_MAX, INT_MIN}};
    for (const auto& a : args) {
        EXPECT_EQ(tool->ReservedA(a[0], a[1], a[2]), 13);
        EXPECT_EQ(tool->ReservedB(a[0], a[1], a[2]), CUR_NOT_SUPPORTED);
    }
    DestroyFlashTool(tool);
}

TEST(Exports, UnconfiguredToolLogsNothingAnywhere) {
    testsupport::ForwardingPlatform platform;
    // The platform is in place before the tool is created, so debugger lines and console opens
    // made during creation count too.
    testsupport::ScopedPlatform scoped(&platform);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    // A tool with a log set writes lines for this same refusal, as the cases further down show, so
    // silence here comes from the log not being configured.
    EXPECT_EQ(tool->FlashScanner(0, L"fw.moc"), CUR_FAILURE);
    EXPECT_EQ(tool->SetSetting(CFS_PORTFILENAME, nullptr, 4), CUR_FAILURE);
    DestroyFlashTool(tool);
    // Read after the tool is destroyed, so that output from its destruction is caught as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(platform.DebugLines().empty());
    EXPECT_EQ(platform.ConsoleOpens(), 0);
}

// Gives each test a tool with a log. A test sets it up with Prepare, runs an operation and
// compares what NewLog returns. An ASSERT that fails inside Fresh or Prepare leaves only that
// helper; the test itself goes on.
class FlashScannerTest : public ::testing::Test {
  protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { logged_.reset(); }
    // A new tool with its own log file.
    void Fresh() {
        // The new LoggedTool is built before the assignment destroys the old one. The pointer kept
        // in tool_ then belongs to the old one and has to be taken anew.
        logged_ = std::make_unique<LoggedTool>("plovant03_api_", FLASH_LOG_NORMAL);
        ASSERT_TRUE(logged_->Ready());
        tool_ = logged_->Tool();
        dir_ = logged_->Dir();
    }
    std::string NewLog() { return logged_->NewLog(); }
    // A null port or a zero baud rate skips that setting, so the tool keeps what it had: its
    // initial state after Fresh, otherwise the values of the case before.
    void Prepare(const wchar_t* port, int32_t type, uint32_t baud) {
        if (port) {
            std::wstring name(port);
            // The size counts characters without the terminator, 4 for COM7.
            ASSERT_EQ(tool_->SetSetting(CFS_PORTFILENAME, &name[0], static_cast<int32_t>(name.size())),
                      CUR_SUCCESS);
        }
        ASSERT_EQ(tool_->SetSetting(CFS_INTERFACE, &type, 4), CUR_SUCCESS);
        if (baud) {
            FlashSerialSettings serial{};
            // Only the baud rate is given; the braces set every other field to zero.
            serial.dcb.BaudRate = baud;
            ASSERT_EQ(tool_->SetSetting(CFS_WIN32_232_SETTINGS, &serial, sizeof serial), CUR_SUCCESS);
        }
        // Reads away the lines the settings logged, so that the next NewLog begins with those of
        // the operation under test.
        NewLog();
    }

    std::unique_ptr<LoggedTool> logged_;
    // Borrowed from logged_, and valid only until the next Fresh or TearDown.
    CFlashTool* tool_ = nullptr;
    fs::path dir_;
};

// The log is compared whole, which also fixes the order of the checks. A missing port is told
// before a zero baud rate, as the second case shows, and the firmware name is logged before the
// interface type is refused. A null firmware name is logged as (null).
TEST_F(FlashScannerTest, RefusesBeforeOpeningAnything) {
    struct Case {
        const char* name;
        const wchar_t* port;
        int32_t type;
        const wchar_t* firmware;
        const char* log;
    };
    const Case cases[] = {
        {"no port", nullptr, 1, L"fw.moc", "FlashScanner: interface type: 1\nNo portname specified\n"},
        {"no port serial", nullptr, 0, L"fw.moc", "FlashScanner: interface type: 0\nNo portname specified\n"},
        {"rs232 zero baud", L"COM7", 0, L"fw.moc",
         "FlashScanner: interface type: 0\nFlashScanner firmware: fw.moc.\nSerial Device: COM7\n"
         "ZERO is an invalid baudrate\n"},
        {"usb serial zero baud", L"/dev/ttyACM0", 2, L"fw.moc",
         "FlashScanner: interface type: 2\nFlashScanner firmware: fw.moc.\nSerial Device: /dev/ttyACM0\n"
         "ZERO is an invalid baudrate\n"},
        {"interface 3", L"COM7", 3, L"fw.moc",
         "FlashScanner: interface type: 3\nFlashScanner firmware: fw.moc.\nInvalid interface type\n"},
        {"negative interface", L"COM7", -1, nullptr,
         "FlashScanner: interface type: -1\nFlashScanner firmware: (null).\nInvalid interface type\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Baud 0 leaves the serial settings unset, so the zero that types 0 and 2 are refused for
        // is the fresh tool's own.
        Prepare(c.port, c.type, 0);
        EXPECT_EQ(tool_->FlashScanner(5, c.firmware), CUR_FAILURE);
        EXPECT_EQ(NewLog(), c.log);
    }
}

// Whatever the procedure answers for a device that is not there, FlashScanner logs it and
// passes it on.
TEST_F(FlashScannerTest, HidAndSerialGoToTheirProcedures) {
    struct Case {
        const wchar_t* port;
        int32_t type;
        uint32_t baud;
        const char* device;
    };
    fs::path missing = dir_ / "missing.moc";
    std::string missingText = missing.string();
    const Case cases[] = {
        {L"/nonexistent/hidraw9", 1, 0, "HID Device: /nonexistent/hidraw9\n"},
        {L"/nonexistent/ttyS9", 0, 9600, "Serial Device: /nonexistent/ttyS9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // One tool serves both cases, and Prepare replaces its port and type. The serial case
        // needs a nonzero baud rate, or it would be refused before reaching its procedure.
        Prepare(c.port, c.type, c.baud);
        int32_t result = tool_->FlashScanner(0, missing.wstring().c_str());
        // The exact code is left open; the end of the log must show the same number that was
        // returned.
        EXPECT_NE(result, CUR_SUCCESS);
        std::string log = NewLog();
        std::string head = "FlashScanner: interface type: " + std::to_string(c.type) +
                           "\nFlashScanner firmware: " + missingText + ".\n" + c.device;
        EXPECT_EQ(log.substr(0, head.size()), head);
        std::string tail = "FlashScanner result: " + std::to_string(result) + ".\n";
        // With a log shorter than the tail, the subtraction below would wrap round and substr
        // would throw.
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
}

// A directory or a FIFO under a firmware or settings name is a file that cannot be opened,
// told without waiting for a FIFO's writer. (The serial flash reads its file before it opens
// the port; the HID flash reads it through the same function.)
TEST_F(FlashScannerTest, PathsThatAreNotRegularFilesCannotBeOpened) {
    enum class Op { Version, Settings, FlashSerial };
    struct Case {
        const char* name; // made a directory, a FIFO, or (starting with /) taken as it is
        bool fifo;
        Op op;
        int32_t result;
        const char* log; // the line that says the file could not be opened
    };
    const Case cases[] = {
        {"dir.moc", false, Op::Version, CUR_FAILURE, "Unable to open given file\n"},
        {"fifo.moc", true, Op::Version, CUR_FAILURE, "Unable to open given file\n"},
        {"/dev/null", false, Op::Version, CUR_FAILURE, "Unable to open given file\n"},
        {"dir.txt", false, Op::Settings, CUR_CANCELLED, " - FAILS\n"},
        {"fifo.txt", true, Op::Settings, CUR_CANCELLED, " - FAILS\n"},
        {"dir.moc", false, Op::FlashSerial, CUR_FILE_ERROR, "Unable to open the firmware file\n"},
        {"fifo.moc", true, Op::FlashSerial, CUR_FILE_ERROR, "Unable to open the firmware file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " op " << static_cast<int>(c.op));
        // dir.moc and fifo.moc each occur twice, and creating a name that exists fails the case,
        // so each case relies on a directory of its own.
        Fresh();
        // A name with a leading slash, such as /dev/null, is used in place and nothing is created
        // for it.
        const fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir_ / c.name;
        if (c.name[0] != '/') {
            if (c.fifo)
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            else
                ASSERT_TRUE(fs::create_directory(path));
        }
        std::unique_ptr<FifoWriterStandIn> writer;
        if (c.fifo) writer = std::make_unique<FifoWriterStandIn>(path.string());
        std::wstring wide = path.wstring();
        int32_t result = -1;
        switch (c.op) {
        case Op::Version: {
            FileVersionInfo info;
            result = tool_->GetFileVersion(wide.c_str(), &info);
            break;
        }
        case Op::Settings:
            result = tool_->SetSetting(CFS_FLASH_PROTOCOL_SETTINGS, &wide[0], 4);
            break;
        case Op::FlashSerial:
            // The port name and the nonzero baud rate get the flash past the earlier refusals. As
            // this port does not exist, CUR_FILE_ERROR also shows that the file was judged first.
            Prepare(L"/nonexistent/ttyS9", FLASH_INTERFACE_RS232, 9600);
            result = tool_->FlashScanner(0, wide.c_str());
            break;
        }
        writer.reset();
        EXPECT_EQ(result, c.result);
        // Other lines may surround this one, so the log is searched here and not compared whole.
        EXPECT_NE(NewLog().find(c.log), std::string::npos);
    }
}

} // namespace
