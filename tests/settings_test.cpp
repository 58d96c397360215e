// SetSetting and GetSetting: every id in both directions, results and messages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "api/context.h"
#include "api/settings.h"
#include "plovant03/plovant03.h"
#include "support/logged_tool.h"

namespace fs = std::filesystem;

namespace {

// A tool whose log (selector 3) goes to a file; NewLog() returns what was written since the
// last call.
class ToolTest : public ::testing::Test {
  protected:
    // A failed ASSERT here ends SetUp(); GoogleTest then skips the test body but still calls
    // TearDown().
    void SetUp() override {
        logged_ = std::make_unique<LoggedTool>("plovant03_settings_", FLASH_LOG_ALL);
        ASSERT_TRUE(logged_->Ready());
        tool_ = logged_->Tool();
        dir_ = logged_->Dir();
    }
    void TearDown() override { logged_.reset(); }
    std::string NewLog() { return logged_->NewLog(); }
    // Any 32-bit id goes through the exported operations, as a host passes it.
    int32_t Call(SettingDirection direction, int id, void* value, int32_t size) {
        auto setting = static_cast<CONST_FLASHTOOL_SETTING>(id);
        return direction == SettingDirection::Set ? tool_->SetSetting(setting, value, size)
                                                  : tool_->GetSetting(setting, value, size);
    }
    int32_t Set(int id, void* value, int32_t size) { return Call(SettingDirection::Set, id, value, size); }
    int32_t Get(int id, void* value, int32_t size) { return Call(SettingDirection::Get, id, value, size); }
    // The call leaves its own line in the log, so a test that compares the log exactly has to call
    // NewLog() first or expect that line.
    int32_t SetInterface(int32_t type) { return Set(CFS_INTERFACE, &type, 4); }

    std::unique_ptr<LoggedTool> logged_;
    CFlashTool* tool_ = nullptr;
    fs::path dir_;
};

// --- the common checks

TEST_F(ToolTest, NullValueAndShortSizeAreRefusedForEveryId) {
    // The list mixes ids that have a meaning with ids that have none, such as 9, 40 and -1. All
    // must give the same message, so these checks have to come before the id is looked at;
    // otherwise 9 would log the "default" line instead.
    const int ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 40, -1};
    int32_t word = 0;
    for (int id : ids) {
        for (bool get : {false, true}) {
            SCOPED_TRACE(testing::Message() << "id " << id << (get ? " get" : " set"));
            auto call = [&](void* value, int32_t size) {
                return get ? Get(id, value, size) : Set(id, value, size);
            };
            EXPECT_EQ(call(nullptr, 4), CUR_FAILURE);
            EXPECT_EQ(NewLog(), "NULL pointer\n");
            // 3 is the largest size refused here, since 4 gets past this check in the rows of
            // SettingTable. The -4 shows that the comparison is signed: read as unsigned it would
            // be a huge size and pass.
            for (int32_t size : {3, 0, -4}) {
                EXPECT_EQ(call(&word, size), CUR_FAILURE);
                EXPECT_EQ(NewLog(), "Must be at least intptr_t size\n");
            }
        }
    }
}

// --- one row per id, direction and rule

std::vector<unsigned char> Int32(int32_t v) {
    // The value is copied byte by byte in the order of the host. A vector's storage is aligned for
    // the basic types, so the tool can read an int32_t or a record from it directly.
    std::vector<unsigned char> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    return bytes;
}

std::vector<unsigned char> Zeros(size_t n) {
    return std::vector<unsigned char>(n, 0);
}

std::vector<unsigned char> WideText(const wchar_t* text) {
    // The + 1 takes in the terminating NUL. The result is a byte count that depends on
    // sizeof(wchar_t), while the table passes 4 as the size for such texts.
    size_t n = (std::wcslen(text) + 1) * sizeof(wchar_t);
    std::vector<unsigned char> bytes(n);
    std::memcpy(bytes.data(), text, n);
    return bytes;
}

// Builds a record that is zero apart from its length field and baud rate. The extra bytes follow
// the record, so that a row can pass a size larger than the record and still own every byte it
// announces: 56 + 4 = 60 in SerialSize60.
std::vector<unsigned char> SerialRecord(uint32_t baud, size_t extra = 0) {
    FlashSerialSettings settings{};
    settings.dcb.DCBlength = sizeof(FlashDcb);
    settings.dcb.BaudRate = baud;
    std::vector<unsigned char> bytes(sizeof settings + extra, 0);
    std::memcpy(bytes.data(), &settings, sizeof settings);
    return bytes;
}

// Only the address of this function matters to the tests, which compare it or pass it on.
int32_t AssistCallback(intptr_t, int32_t, wchar_t*, int32_t) {
    return 0;
}

// The 7 is a context value that can be recognised later. A null callback or an enable of 0 builds
// the records that the table expects to be refused.
std::vector<unsigned char> AssistRecord(FlashDllAssistCallback callback, int32_t enable) {
    FlashDllAssistSettings record{callback, 7, enable};
    std::vector<unsigned char> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// The operations take an int32_t size, so the casts are made once here and the rows can use the
// sizes without narrowing.
constexpr int32_t kSerialSize = static_cast<int32_t>(sizeof(FlashSerialSettings));
constexpr int32_t kLogSize = static_cast<int32_t>(sizeof(FlashLogSettings));
constexpr int32_t kAssistSize = static_cast<int32_t>(sizeof(FlashDllAssistSettings));

struct SettingCase {
    const char* name;
    bool get;
    // This is a plain int so that rows can hold ids outside the enumeration, such as 40 and -1.
    int id;
    std::vector<unsigned char> value;
    // The size as the host announces it, which need not be the size of value in bytes:
    // PortGetBeforeSet has 64 bytes and announces 4.
    int32_t size;
    int32_t result;
    // The complete log of the call, not a part of it. An empty text means that the call must log
    // nothing.
    const char* log;
};

void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

// Every row gets a new tool, so no row sees what another one set, and rows can be added or moved
// freely.
class SettingTable : public ToolTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTable, ResultAndMessages) {
    // The row is copied because GetParam() returns a const reference, while the operations take a
    // pointer to non-const data.
    SettingCase c = GetParam();
    int32_t result = c.get ? Get(c.id, c.value.data(), c.size) : Set(c.id, c.value.data(), c.size);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(NewLog(), c.log);
}

// The word "Set" is fixed text and does not tell the direction: CancelGet expects the same line.
// The same holds for kAssist and kDefault, which are used for rows of both directions.
const char kCancel[] = "Set CONST_FLASHTOOL_SETTING -- CFS_CANCELIO\n";
const char kSerial[] = "Set CONST_FLASHTOOL_SETTING -- CFS_WIN32_232_SETTINGS:\n";
const char kAssist[] = "Set CONST_FLASHTOOL_SETTING -- CFS_DLLASSIST_SETTINGS.\n";
const char kDefault[] = "Set CONST_FLASHTOOL_SETTING -- default\n";

const SettingCase kSettingCases[] = {
    {.name = "CancelSet",
     .get = false,
     .id = CFS_CANCELIO,
     .value = Int32(1),
     .size = 4,
     .result = CUR_SUCCESS,
     .log = kCancel},
    {.name = "CancelSetSize8",
     .get = false,
     .id = CFS_CANCELIO,
     .value = Zeros(8),
     .size = 8,
     .result = CUR_FAILURE,
     .log = "Set CONST_FLASHTOOL_SETTING -- CFS_CANCELIO\nInvalid size\n"},
    {.name = "CancelGet",
     .get = true,
     .id = CFS_CANCELIO,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kCancel},
    {.name = "VersionSet",
     .get = false,
     .id = CFS_VERSION,
     .value = WideText(L"9.99"),
     .size = 4,
     .result = CUR_FAILURE,
     .log = ""},
    {.name = "LogSettingsGet",
     .get = true,
     .id = CFS_LOG_SETTINGS,
     .value = Zeros(kLogSize),
     .size = kLogSize,
     .result = CUR_NOT_SUPPORTED,
     .log = ""},
    {.name = "LogSettingsBadSize",
     .get = false,
     .id = CFS_LOG_SETTINGS,
     .value = Zeros(kLogSize + 4),
     .size = kLogSize + 4,
     .result = CUR_FAILURE,
     .log = "Invalid size\n"},
    {.name = "LogSettingsAgain",
     .get = false,
     .id = CFS_LOG_SETTINGS,
     .value = Zeros(kLogSize),
     .size = kLogSize,
     .result = CUR_FAILURE,
     .log = ""},
    {.name = "PortGetBeforeSet",
     .get = true,
     .id = CFS_PORTFILENAME,
     .value = Zeros(64),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = "Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: (null).\n"},
    {.name = "ProtocolGet",
     .get = true,
     .id = CFS_FLASH_PROTOCOL_SETTINGS,
     .value = WideText(L"a.txt"),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = ""},
    {.name = "ProtocolBadExtension",
     .get = false,
     .id = CFS_FLASH_PROTOCOL_SETTINGS,
     .value = WideText(L"a.cfg"),
     .size = 4,
     .result = CUR_FAILURE,
     .log = "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\n"
            "LOAD Settings: bad extension.  not '.txt' file\n"},
    {.name = "InterfaceSetSize8",
     .get = false,
     .id = CFS_INTERFACE,
     .value = Zeros(8),
     .size = 8,
     .result = CUR_FAILURE,
     .log = "Invalid size\nSet CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 1.\n"},
    {.name = "InterfaceGetSize8",
     .get = true,
     .id = CFS_INTERFACE,
     .value = Zeros(8),
     .size = 8,
     .result = CUR_FAILURE,
     .log = "Invalid size\nSet CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 1.\n"},
    {.name = "InterfaceSetAnyValue",
     .get = false,
     .id = CFS_INTERFACE,
     .value = Int32(42),
     .size = 4,
     .result = CUR_SUCCESS,
     .log = "Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 42.\n"},
    {.name = "SerialGet",
     .get = true,
     .id = CFS_WIN32_232_SETTINGS,
     .value = SerialRecord(9600),
     .size = kSerialSize,
     .result = CUR_NOT_SUPPORTED,
     .log = ""},
    {.name = "SerialBaud110",
     .get = false,
     .id = CFS_WIN32_232_SETTINGS,
     .value = SerialRecord(110),
     .size = kSerialSize,
     .result = CUR_FAILURE,
     .log = ""},
    {.name = "SerialSet",
     .get = false,
     .id = CFS_WIN32_232_SETTINGS,
     .value = SerialRecord(9600),
     .size = kSerialSize,
     .result = CUR_SUCCESS,
     .log = kSerial},
    {.name = "SerialSize60",
     .get = false,
     .id = CFS_WIN32_232_SETTINGS,
     .value = SerialRecord(9600, 4),
     .size = kSerialSize + 4,
     .result = CUR_FAILURE,
     .log = "Set CONST_FLASHTOOL_SETTING -- CFS_WIN32_232_SETTINGS:\nInvalid size\n"},
    // A four-byte value has no BaudRate field to test: it is not read past its end.
    {.name = "SerialFourBytes",
     .get = false,
     .id = CFS_WIN32_232_SETTINGS,
     .value = Int32(110),
     .size = 4,
     .result = CUR_FAILURE,
     .log = "Set CONST_FLASHTOOL_SETTING -- CFS_WIN32_232_SETTINGS:\nInvalid size\n"},
    {.name = "AssistSet",
     .get = false,
     .id = CFS_DLLASSIST_SETTINGS,
     .value = AssistRecord(AssistCallback, 1),
     .size = kAssistSize,
     .result = CUR_SUCCESS,
     .log = kAssist},
    {.name = "AssistGet",
     .get = true,
     .id = CFS_DLLASSIST_SETTINGS,
     .value = AssistRecord(AssistCallback, 1),
     .size = kAssistSize,
     .result = CUR_SUCCESS,
     .log = kAssist},
    {.name = "AssistNotEnabled",
     .get = false,
     .id = CFS_DLLASSIST_SETTINGS,
     .value = AssistRecord(AssistCallback, 0),
     .size = kAssistSize,
     .result = CUR_FAILURE,
     .log = kAssist},
    {.name = "AssistNoCallback",
     .get = true,
     .id = CFS_DLLASSIST_SETTINGS,
     .value = AssistRecord(nullptr, 1),
     .size = kAssistSize,
     .result = CUR_FAILURE,
     .log = kAssist},
    {.name = "AssistShortRecord",
     .get = false,
     .id = CFS_DLLASSIST_SETTINGS,
     .value = Int32(1),
     .size = 4,
     .result = CUR_FAILURE,
     .log = kAssist},
    {.name = "Id9Set",
     .get = false,
     .id = 9,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "Id9Get",
     .get = true,
     .id = 9,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "Id10Set",
     .get = false,
     .id = 10,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "Id12Get",
     .get = true,
     .id = 12,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "Id15Set",
     .get = false,
     .id = 15,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "Id40Set",
     .get = false,
     .id = 40,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
    {.name = "NegativeIdSet",
     .get = false,
     .id = -1,
     .value = Int32(0),
     .size = 4,
     .result = CUR_NOT_SUPPORTED,
     .log = kDefault},
};

INSTANTIATE_TEST_SUITE_P(Ids, SettingTable, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                             return std::string(info.param.name);
                         });

// --- ids with effects to look at

int32_t ProgressCallback(intptr_t, int32_t, int32_t, int32_t) {
    return 0;
}

// For this id the value is the function's own address, not the address of a variable that holds
// it, and the size is that of a function pointer.
TEST_F(ToolTest, ProgressCallbackIsPassedAsTheValue) {
    auto* fn = reinterpret_cast<void*>(&ProgressCallback);
    const int32_t size = static_cast<int32_t>(sizeof(FlashProgressCallback));
    EXPECT_EQ(Set(CFS_FWCALLBACK, fn, size), CUR_SUCCESS);
    EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK.\n");
    EXPECT_EQ(Get(CFS_FWCALLBACK, fn, size), CUR_NOT_SUPPORTED);
    EXPECT_EQ(NewLog(), "Get CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK.\n");
    // With a wrong size both directions give CUR_FAILURE and the same "Set" line. The size is
    // therefore checked before the direction, as a get with the right size gives
    // CUR_NOT_SUPPORTED.
    for (bool get : {false, true}) {
        EXPECT_EQ(get ? Get(CFS_FWCALLBACK, fn, size + 4) : Set(CFS_FWCALLBACK, fn, size + 4), CUR_FAILURE);
        EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_FWCALLBACK Invalid size\n");
    }
}

TEST_F(ToolTest, VersionIsCopiedWhenItFits) {
    const std::wstring version = L"1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:19";
    const std::string line =
        "Set CONST_FLASHTOOL_SETTING -- CFS_VERSION: 1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:19.\n";
    // The length is 48 characters without the NUL. The size is compared with that number, so 48 is
    // accepted and 47 is refused.
    const int32_t length = static_cast<int32_t>(version.size());
    struct Case {
        int32_t size;
        int32_t result;
    };
    for (Case c : {Case{100, CUR_SUCCESS}, Case{length, CUR_SUCCESS}, Case{length - 1, CUR_FAILURE},
                   Case{10, CUR_FAILURE}}) {
        SCOPED_TRACE(c.size);
        // The buffer is 200 characters long whatever size is announced. The '#' filling shows
        // whether anything was written, and a copy without its NUL would run on into it and fail
        // the comparison.
        std::vector<wchar_t> buffer(200, L'#');
        EXPECT_EQ(Get(CFS_VERSION, buffer.data(), c.size), c.result);
        // The line is the same for a refused call: it carries the whole version even when nothing
        // is copied.
        EXPECT_EQ(NewLog(), line);
        if (c.result == CUR_SUCCESS) {
            EXPECT_EQ(std::wstring(buffer.data()), version);
        } else {
            // A refusal must leave the buffer alone and not hand back a cut version.
            EXPECT_EQ(buffer[0], L'#');
        }
    }
}

// The logged name is the stored one after the attempt. That is how the refusals below show that
// COM7 was kept.
TEST_F(ToolTest, PortNameIsReplacedWhenItFits) {
    wchar_t com7[] = L"COM7";
    wchar_t com10[] = L"COM10";
    EXPECT_EQ(Set(CFS_PORTFILENAME, com7, 4), CUR_SUCCESS);
    EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: COM7.\n");
    // "COM10" has five characters and the size is 4, so it does not fit, while the four of "COM7"
    // do. The NUL is not counted in the size.
    EXPECT_EQ(Set(CFS_PORTFILENAME, com10, 4), CUR_FAILURE);
    EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: COM7.\n");
    // Size + 1 characters without a NUL: refused without reading further.
    auto unterminated = std::make_unique<wchar_t[]>(5);
    // The array holds exactly five characters on the heap, so a memory checker would report a read
    // of a sixth.
    std::wmemset(unterminated.get(), L'A', 5);
    EXPECT_EQ(Set(CFS_PORTFILENAME, unterminated.get(), 4), CUR_FAILURE);
    EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: COM7.\n");
    // A get is not supported even when a name is stored. The text in the buffer must survive the
    // call; the name appears only in the log.
    wchar_t out[16] = L"untouched";
    EXPECT_EQ(Get(CFS_PORTFILENAME, out, 16), CUR_NOT_SUPPORTED);
    EXPECT_EQ(NewLog(), "Set CONST_FLASHTOOL_SETTING -- CFS_PORTFILENAME: COM7.\n");
    EXPECT_EQ(std::wstring(out), L"untouched");
    // The stored name is what FlashScanner uses.
    SetInterface(FLASH_INTERFACE_RS232);
    NewLog();
    // The result is a failure here; what matters is that the log names the stored port as the
    // device.
    EXPECT_EQ(tool_->FlashScanner(0, L"fw.moc"), CUR_FAILURE);
    EXPECT_NE(NewLog().find("Serial Device: COM7\n"), std::string::npos);
}

// Any number is stored, including 3, for which no init string list exists.
TEST_F(ToolTest, InterfaceReadsBack) {
    // The 1 comes after the 2, so it too has to replace a different value; a new tool already
    // starts at 1.
    for (int32_t type : {0, 2, 1, 3}) {
        EXPECT_EQ(SetInterface(type), CUR_SUCCESS);
        // The -7 is none of the types set here, so a get that wrote nothing would be noticed.
        int32_t got = -7;
        EXPECT_EQ(Get(CFS_INTERFACE, &got, 4), CUR_SUCCESS);
        EXPECT_EQ(got, type);
        std::string line = "Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: " + std::to_string(type) + ".\n";
        // The line appears twice, once for the set and once for the get, because both directions
        // log the same words.
        EXPECT_EQ(NewLog(), line + line);
    }
}

// --- sizes

// The public header says, next to each setting id and record, what size a host passes on a
// 32-bit and on a 64-bit build; this build's sizeof agrees.
TEST(SettingSizes, TheHeaderDocumentsEachForBothBuilds) {
    std::ifstream in(std::string(PLOVANT03_SOURCE_DIR) + "/include/plovant03/plovant03.h");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string header = buffer.str();
    // A header that could not be opened leaves an empty text. Stopping here gives one clear
    // failure instead of one for each row.
    ASSERT_FALSE(header.empty());
    // The comment just before a declaration, its lines joined.
    auto commentBefore = [&](const std::string& declaration) {
        // The first occurrence of the text counts, so a declaration has to be written exactly as
        // in the table, spaces included.
        const size_t at = header.find(declaration);
        if (at == std::string::npos) return std::string();
        // Takes the nearest comment opening before the declaration, then the first end after that
        // opening. Other declarations may stand between the two, since only the order is checked.
        const size_t open = header.rfind("/*", at);
        const size_t close = header.find("*/", open);
        // An end beyond the declaration means that the text was found inside a comment, and this
        // counts as no comment at all.
        if (open == std::string::npos || close > at) return std::string();
        std::string text;
        // Starts behind the two characters of the opening and stops before the end mark.
        for (size_t i = open + 2; i < close; ++i) {
            if (header[i] == '\n') {
                // Skips the indentation and stars of the next line, so that a phrase broken over
                // two lines can be found as one. "4 on 32-bit builds,", a line break and " * 8 on
                // 64-bit" become "4 on 32-bit builds, 8 on 64-bit".
                while (i + 1 < close && (header[i + 1] == ' ' || header[i + 1] == '*'))
                    ++i;
                text += ' ';
            } else {
                text += header[i];
            }
        }
        return text;
    };
    struct Case {
        const char* declaration;
        size_t size32, size64; // 0: the size is not a byte count
        size_t actual;         // sizeof on this build
        const char* says;      // otherwise, what the comment says
    };
    // Rows with a fixed text are those whose size counts characters or is only a lower bound, so
    // there is no sizeof to compare. A plain int32_t stays at 4 bytes, a callback pointer grows
    // from 4 to 8, and FlashDllAssistSettings grows from 12 to 24 bytes.
    const Case cases[] = {
        {"CFS_CANCELIO = 0", 4, 4, sizeof(int32_t), nullptr},
        {"CFS_FWCALLBACK = 1", 4, 8, sizeof(FlashProgressCallback), nullptr},
        {"CFS_VERSION = 2", 0, 0, 0, "Size in characters on every build"},
        {"CFS_LOG_SETTINGS = 3", 12, 24, sizeof(FlashLogSettings), nullptr},
        {"CFS_PORTFILENAME = 4", 0, 0, 0, "Size in characters on every build"},
        {"CFS_FLASH_PROTOCOL_SETTINGS = 5", 0, 0, 0, "Size at least 4 on every build"},
        {"CFS_FLASH_INITSTRING = 6", 0, 0, 0, "Size in characters on every build, at most 300"},
        {"CFS_INTERFACE = 7", 4, 4, sizeof(int32_t), nullptr},
        {"CFS_WIN32_232_SETTINGS = 8", 56, 56, sizeof(FlashSerialSettings), nullptr},
        {"CFS_DLLASSIST_SETTINGS = 11", 12, 24, sizeof(FlashDllAssistSettings), nullptr},
        {"typedef struct FlashLogSettings {", 12, 24, sizeof(FlashLogSettings), nullptr},
        {"typedef struct FlashSerialSettings {", 56, 56, sizeof(FlashSerialSettings), nullptr},
        {"typedef struct FlashDllAssistSettings {", 12, 24, sizeof(FlashDllAssistSettings), nullptr},
        {"typedef struct FileVersionInfo {", 136, 136, sizeof(FileVersionInfo), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration);
        const std::string comment = commentBefore(c.declaration);
        // An empty comment ends the whole test here, so the rows after it are not checked.
        ASSERT_FALSE(comment.empty());
        if (c.says) {
            EXPECT_NE(comment.find(c.says), std::string::npos) << comment;
            // The zeros in such a row are placeholders and must not reach the size comparison
            // below.
            continue;
        }
        const std::string both =
            std::to_string(c.size32) + " on 32-bit builds, " + std::to_string(c.size64) + " on 64-bit";
        EXPECT_NE(comment.find(both), std::string::npos) << comment;
        // Only the column of the running build is compared with sizeof. The other number is
        // checked against the header text alone, so a full check needs both a 32-bit and a 64-bit
        // build.
        EXPECT_EQ(c.actual, sizeof(void*) == 4 ? c.size32 : c.size64);
    }
}

// --- init strings

const char kInit[] = "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_INITSTRING.\n";

// The count must cover the NULs inside and at the end of the list, which a construction from the
// pointer alone would cut off. It may also take in the NUL that the compiler adds to the literal.
std::wstring List(const wchar_t* text, size_t n) {
    return std::wstring(text, n);
}

class InitStringTest : public ToolTest {
  protected:
    // The list as stored: Get with a roomy buffer, up to its closing empty string.
    std::wstring Stored() {
        // 400 characters are enough for any list that a set accepts. The size is at most 300 and
        // the length L up to the last string's NUL at most one more, so with the closing NUL a
        // list has at most 302 characters.
        std::vector<wchar_t> buffer(400, L'#');
        // On this way out the message of the failed get stays in the log.
        if (Get(CFS_FLASH_INITSTRING, buffer.data(), 400) != CUR_SUCCESS) return L"<none>";
        // The first string is passed over before the loop starts, so a list that begins with an
        // empty string is still read to its end. For L"\0xy\0\0" at is 1, then 1 + 2 + 1 = 4,
        // where the closing NUL stands.
        size_t at = std::wcslen(buffer.data()) + 1;
        while (buffer[at])
            at += std::wcslen(buffer.data() + at) + 1;
        NewLog();
        // The + 1 keeps the closing empty string, so an expected list here ends in two NULs.
        return std::wstring(buffer.data(), at + 1);
    }
};

// No set comes before the gets, so this shows what a new tool holds for each type.
TEST_F(InitStringTest, DefaultsPerInterface) {
    struct Case {
        int32_t type;
        std::wstring list;
    };
    const Case cases[] = {
        {FLASH_INTERFACE_USB_HID, List(L"\0\0", 2)},
        {FLASH_INTERFACE_RS232, List(L"\x16M\rVISMNU!\0\0", 12)},
        {FLASH_INTERFACE_USB_SERIAL,
         List(L"\x16M\rDLYCHR0,FNC0,MSG0,CRX0;TRGMOD0;USBCTS0,ACK0,SER1;TERMID130;BTUACK0!\0\0", 72)},
    };
    for (const Case& c : cases) {
        SetInterface(c.type);
        EXPECT_EQ(Stored(), c.list) << c.type;
    }
}

// A get needs a size of at least L + 1, where L counts up to the NUL of the last string and the
// one more is the closing empty string. The RS-232 list with L = 11 is refused at 11 and copied at
// 12. A set is less strict and compares L - 1 with the size.
TEST_F(InitStringTest, GetNeedsRoomForTheWholeList) {
    struct Case {
        int32_t type;
        int32_t size;
        int32_t result;
    };
    // HID default: L = 1; RS-232 default: L = 11.
    const Case cases[] = {{1, 10, CUR_SUCCESS},        {1, 4, CUR_SUCCESS},  {0, 10, CUR_FAILURE},
                          {0, 11, CUR_FAILURE},        {0, 12, CUR_SUCCESS}, {3, 100, CUR_NOT_SUPPORTED},
                          {-1, 100, CUR_NOT_SUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " size " << c.size);
        SetInterface(c.type);
        // Drops the line of SetInterface(), so that the log below holds the get alone.
        NewLog();
        std::vector<wchar_t> buffer(100, L'#');
        EXPECT_EQ(Get(CFS_FLASH_INITSTRING, buffer.data(), c.size), c.result);
        EXPECT_EQ(NewLog(), kInit);
        if (c.result == CUR_SUCCESS && c.type == 1) {
            // The empty list is written as exactly two NULs, and the '#' behind them shows that
            // nothing more was touched.
            EXPECT_EQ(List(buffer.data(), 3), List(L"\0\0#", 3));
        }
        if (c.result != CUR_SUCCESS) {
            // Neither a size that is too small nor a type without a list may leave a part of a
            // list in the buffer.
            EXPECT_EQ(buffer[0], L'#');
        }
    }
}

TEST_F(InitStringTest, SetReplacesTheListOfTheCurrentInterface) {
    SetInterface(FLASH_INTERFACE_RS232);
    // The literal spells six characters, and the NUL that the compiler adds is the closing empty
    // string. The list is complete although only one NUL is written at its end.
    const wchar_t two[] = L"ab\0cd\0";
    EXPECT_EQ(Set(CFS_FLASH_INITSTRING, const_cast<wchar_t*>(two), 6), CUR_SUCCESS);
    // The first line comes from SetInterface() above. The second says "Get" although this call is
    // a set, because both directions log kInit.
    EXPECT_EQ(NewLog(), std::string("Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 0.\n") + kInit);
    EXPECT_EQ(Stored(), List(L"ab\0cd\0\0", 7));
    // The first string may be empty; the walk still takes the ones after it.
    const wchar_t leadingEmpty[] = L"\0xy\0";
    EXPECT_EQ(Set(CFS_FLASH_INITSTRING, const_cast<wchar_t*>(leadingEmpty), 4), CUR_SUCCESS);
    EXPECT_EQ(Stored(), List(L"\0xy\0\0", 5));
    // The other interfaces keep theirs.
    SetInterface(FLASH_INTERFACE_USB_HID);
    // Each type has a list of its own. The set made under RS-232 must not appear here, and the one
    // below goes to the USB serial list.
    EXPECT_EQ(Stored(), List(L"\0\0", 2));
    SetInterface(FLASH_INTERFACE_USB_SERIAL);
    EXPECT_EQ(Set(CFS_FLASH_INITSTRING, const_cast<wchar_t*>(two), 6), CUR_SUCCESS);
    EXPECT_EQ(Stored(), List(L"ab\0cd\0\0", 7));
}

// Characters placed so that the last one ends right at an inaccessible page: reading one
// character past them faults, in every build.
class GuardedChars {
  public:
    // The constructor cannot return an error, so on failure data_ stays null. A test has to check
    // data() before it uses the block.
    explicit GuardedChars(const std::wstring& chars) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the characters up to whole pages and adds one page for the barrier. With
        // 4096-byte pages and a 4-byte wchar_t, 10 characters are 40 bytes, which round up to
        // 4096, so 8192 bytes are mapped.
        bytes_ = (chars.size() * sizeof(wchar_t) + page - 1) / page * page + page;
        void* map = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<char*>(map);
        // base_ is already set at this point, so the destructor still unmaps the block when the
        // protection fails.
        if (mprotect(base_ + bytes_ - page, page, PROT_NONE) != 0) return;
        // Counts back from the start of the protected page, so the last character touches it. In
        // the example above the text starts at byte 4096 - 40 = 4056. The start is aligned because
        // the distance is a whole number of characters.
        data_ = reinterpret_cast<wchar_t*>(base_ + bytes_ - page) - chars.size();
        std::wmemcpy(data_, chars.data(), chars.size());
    }
    ~GuardedChars() {
        // Unmaps both parts, the characters and the protected page, so a pointer from data() is
        // invalid once the object is gone.
        if (base_) munmap(base_, bytes_);
    }
    // A copy would hold the same base_, and both destructors would unmap the same memory.
    GuardedChars(const GuardedChars&) = delete;
    GuardedChars& operator=(const GuardedChars&) = delete;
    wchar_t* data() const { return data_; }

  private:
    char* base_ = nullptr;
    size_t bytes_ = 0;
    wchar_t* data_ = nullptr;
};

// A list of length L (up to the NUL of its last string) is taken when L - 1 does not exceed
// size, and is never read past its closing empty string.
TEST_F(InitStringTest, SetTakesAListWhoseLengthLessOneFitsTheSize) {
    SetInterface(FLASH_INTERFACE_RS232);
    const std::wstring rs232Default = List(L"\x16M\rVISMNU!\0\0", 12);
    const std::wstring single = List(L"abcdefgh\0\0", 10);    // L = 9
    const std::wstring list = List(L"ab\0cd\0efg\0\0", 11);   // L = 10
    const std::wstring leadingEmpty = List(L"\0abcd\0\0", 7); // L = 6
    struct Case {
        const std::wstring* value;
        int32_t size;
        int32_t result;
    };
    // For each list the rows stand on both sides of the limit. single has L = 9, so L - 1 = 8:
    // size 7 is refused and 8 accepted. The rows with size 300 announce far more than the block
    // holds and pass only if reading stops at the closing empty string.
    const Case cases[] = {
        {&single, 7, CUR_FAILURE},       {&single, 8, CUR_SUCCESS},       {&single, 9, CUR_SUCCESS},
        {&single, 300, CUR_SUCCESS},     {&list, 8, CUR_FAILURE},         {&list, 9, CUR_SUCCESS},
        {&list, 10, CUR_SUCCESS},        {&list, 300, CUR_SUCCESS},       {&leadingEmpty, 4, CUR_FAILURE},
        {&leadingEmpty, 5, CUR_SUCCESS}, {&leadingEmpty, 6, CUR_SUCCESS}, {&leadingEmpty, 300, CUR_SUCCESS},
    };
    for (const Case& c : cases) {
        // The strings include the closing NUL, so their size less one is L.
        SCOPED_TRACE(testing::Message() << "L " << c.value->size() - 1 << " size " << c.size);
        // Start from the default, so that a refusal shows as the default kept.
        ASSERT_EQ(Set(CFS_FLASH_INITSTRING, const_cast<wchar_t*>(rs232Default.data()), 11), CUR_SUCCESS);
        NewLog();
        // The block ends with the closing NUL of the list, so a read of one more character hits
        // the protected page.
        GuardedChars value(*c.value);
        ASSERT_NE(value.data(), nullptr);
        EXPECT_EQ(Set(CFS_FLASH_INITSTRING, value.data(), c.size), c.result);
        EXPECT_EQ(NewLog(), kInit);
        EXPECT_EQ(Stored(), c.result == CUR_SUCCESS ? *c.value : rs232Default);
    }
}

TEST_F(InitStringTest, SetRefusals) {
    SetInterface(FLASH_INTERFACE_USB_HID);
    NewLog();
    // Ten letters and 390 NULs make a short and valid list. Only the announced size differs
    // between the first two rows, which sets the limit at 300.
    std::wstring big(400, 0);
    std::fill_n(big.begin(), 10, L'a');
    struct Case {
        std::wstring chars; // exactly the characters the host buffer has
        int32_t size;
        int32_t result;
        const char* log;
    };
    // The rows keep pointers into this string, so it has to be a named variable that lives as long
    // as they do.
    const std::string invalid = std::string(kInit) + "Invalid size\n";
    // An accepted list has L - 1 <= size, so its closing empty string is at most the character
    // with index size + 1, and no more than size + 2 characters need to be read. The last three
    // rows hold exactly that many, 6 for size 4 and 7 for size 5, so reading any further hits the
    // protected page.
    const Case cases[] = {
        {big, 301, CUR_FAILURE, invalid.c_str()},
        {big, 300, CUR_SUCCESS, kInit},
        {List(L"abcdef\0", 8), 7, CUR_SUCCESS, kInit},
        {List(L"abcdefgh", 6), 4, CUR_FAILURE, kInit},  // no NUL within size + 2 characters
        {List(L"ab\0cd\0e", 7), 5, CUR_FAILURE, kInit}, // a third string runs past them
        {List(L"ab\0cd\0", 6), 4, CUR_FAILURE, kInit},  // its closing empty string lies past them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        GuardedChars exact(c.chars);
        ASSERT_NE(exact.data(), nullptr);
        EXPECT_EQ(Set(CFS_FLASH_INITSTRING, exact.data(), c.size), c.result);
        EXPECT_EQ(NewLog(), c.log);
    }
    // The three refusals after the last accepted list have left it in place. By now every guarded
    // block is unmapped, so the tool must hold its own copy of the characters.
    EXPECT_EQ(Stored(), List(L"abcdef\0\0", 8));
}

// --- effects inside the context

class DispatchTest : public ::testing::Test {
  protected:
    // These tests call DispatchSetting() on a context of their own, without the exported tool, so
    // that they can look at the fields a setting changes. Each test starts with a new context.
    CFlashContext ctx_;
    int32_t Set(uint32_t id, void* value, int32_t size) {
        return DispatchSetting(&ctx_, SettingDirection::Set, id, value, size);
    }
};

// The value pointed to decides, not the call itself: 1 raises the request and 0 takes it back.
TEST_F(DispatchTest, CancelRequestIsStoredAndWithdrawn) {
    int32_t on = 1, off = 0;
    EXPECT_EQ(Set(CFS_CANCELIO, &on, 4), CUR_SUCCESS);
    EXPECT_TRUE(CancelRequested(&ctx_));
    EXPECT_EQ(Set(CFS_CANCELIO, &off, 4), CUR_SUCCESS);
    EXPECT_FALSE(CancelRequested(&ctx_));
}

TEST_F(DispatchTest, CallbackAndSerialSettingsAreStored) {
    EXPECT_EQ(Set(CFS_FWCALLBACK, reinterpret_cast<void*>(&ProgressCallback), sizeof(FlashProgressCallback)),
              CUR_SUCCESS);
    EXPECT_EQ(ctx_.settings.m_progressCallback, &ProgressCallback);
    std::vector<unsigned char> serial = SerialRecord(57600);
    EXPECT_EQ(Set(CFS_WIN32_232_SETTINGS, serial.data(), kSerialSize), CUR_SUCCESS);
    EXPECT_EQ(ctx_.settings.m_hostSerialSettings.dcb.BaudRate, 57600u);
    std::vector<unsigned char> slow = SerialRecord(110);
    EXPECT_EQ(Set(CFS_WIN32_232_SETTINGS, slow.data(), kSerialSize), CUR_FAILURE);
    EXPECT_EQ(ctx_.settings.m_hostSerialSettings.dcb.BaudRate, 57600u);
}

TEST_F(DispatchTest, RefusedAssistRecordKeepsThePreviousCallback) {
    FlashDllAssistSettings good{AssistCallback, 7, 1};
    EXPECT_EQ(DispatchSetting(&ctx_, SettingDirection::Get, CFS_DLLASSIST_SETTINGS, &good, kAssistSize),
              CUR_SUCCESS);
    EXPECT_EQ(ctx_.settings.m_dllAssistCallback, &AssistCallback);
    EXPECT_EQ(ctx_.settings.m_dllAssistContext, 7);
    EXPECT_EQ(ctx_.settings.m_dllAssist, &good);
    FlashDllAssistSettings off{AssistCallback, 9, 0};
    EXPECT_EQ(Set(CFS_DLLASSIST_SETTINGS, &off, kAssistSize), CUR_FAILURE);
    EXPECT_EQ(ctx_.settings.m_dllAssist, &off);
    EXPECT_EQ(ctx_.settings.m_dllAssistCallback, &AssistCallback);
    EXPECT_EQ(ctx_.settings.m_dllAssistContext, 7);
}

} // namespace
