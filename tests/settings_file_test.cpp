// The protocol settings file loaded through SetSetting(CFS_FLASH_PROTOCOL_SETTINGS).
#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "plovant03/plovant03.h"
#include "support/forwarding_platform.h"
#include "support/logged_tool.h"

namespace fs = std::filesystem;

namespace {

// The length is given because construction from a bare pointer would stop at the first NUL, and
// the closing NUL belongs to the expected value. Here that is ten characters plus the NUL, 11 in
// all.
const std::wstring kRs232Default(L"\x16M\rVISMNU!\0", 11);
const std::wstring
    kUsbSerialDefault(L"\x16M\rDLYCHR0,FNC0,MSG0,CRX0;TRGMOD0;USBCTS0,ACK0,SER1;TERMID130;BTUACK0!\0", 71);
// One NUL stands for a list holding a single empty string, which is what InitString returns when
// no text is set.
const std::wstring kUsbHidDefault(L"\0", 1);

// Edits text in place. The search for from must not be given an empty string, since that matches
// at every position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains from is
    // not expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Shared fixture: tests write a file with Write, load it with Load, take the log with NewLog and
// then read the outcome with InitString. That order matters because InitString discards unread log
// text.
class SettingsFileTest : public ::testing::Test {
  protected:
    // Most tests compare trace lines, so the full log is the default. If the ASSERT in Fresh fails
    // here, gtest skips the test body, so the body does not run on a null tool_.
    void SetUp() override { Fresh(FLASH_LOG_ALL); }
    void TearDown() override { logged_.reset(); }
    // A new tool with its own directory and its log at this selector.
    void Fresh(int32_t selector) {
        // Assigning the new object destroys the previous one, so tool_ and dir_ must be fetched
        // again below. Files written before a second call to Fresh belong to the earlier
        // directory.
        logged_ = std::make_unique<LoggedTool>("plovant03_settings_file_", selector);
        ASSERT_TRUE(logged_->Ready());
        tool_ = logged_->Tool();
        dir_ = logged_->Dir();
    }
    // The tests rely on each call returning only the text logged since the previous one.
    std::string NewLog() { return logged_->NewLog(); }
    fs::path Write(const std::string& name, const std::string& content) {
        fs::path path = dir_ / name;
        // Needed for names with a directory part, such as "dir.txt/settings".
        fs::create_directories(path.parent_path());
        // Binary mode keeps "\r\n" and control bytes exactly as the test gives them. The temporary
        // stream is closed at the end of this statement, so the content is on disk before Load
        // opens the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Returns the tool's result code unchanged, so callers can tell a refused name (CUR_FAILURE)
    // from a missing or faulty file (CUR_CANCELLED).
    int32_t Load(const fs::path& path) {
        // The path's own wide form depends on the locale; names here are UTF-8.
        const std::string narrow = path.string();
        std::wstring wide = utf::FromUtf8<wchar_t>(narrow.data(), narrow.size());
        // The setting takes the path as a wide string pointer, with a size argument of 4 whatever
        // the path length. The local wide string outlives the call.
        return tool_->SetSetting(CFS_FLASH_PROTOCOL_SETTINGS, const_cast<wchar_t*>(wide.c_str()), 4);
    }
    // The init string list of an interface, without its closing empty string.
    std::wstring InitString(int32_t type) {
        // The init string is read for the selected interface, so this selection must come first.
        // It stays in force after the helper returns.
        tool_->SetSetting(CFS_INTERFACE, &type, 4);
        // The filler is not NUL, so a terminator found below was written by the tool and was not
        // there beforehand.
        std::vector<wchar_t> buffer(600, L'#');
        int32_t result = tool_->GetSetting(CFS_FLASH_INITSTRING, buffer.data(), 600);
        // Drops the lines logged by the two calls above, along with anything not yet read.
        NewLog();
        // No expected list equals this text, so a failed read shows up as a mismatch in the
        // caller.
        if (result != CUR_SUCCESS) return L"<none>";
        // The first string is skipped without testing it, because it may be empty. For "\0abc\0"
        // plus the closing NUL, at starts at 1, the loop moves it to 5, and five characters are
        // returned. For "abc" it stops at 4.
        size_t at = std::wcslen(buffer.data()) + 1;
        while (buffer[at])
            at += std::wcslen(buffer.data() + at) + 1;
        return std::wstring(buffer.data(), at);
    }

    std::unique_ptr<LoggedTool> logged_;
    CFlashTool* tool_ = nullptr;
    fs::path dir_;
};

TEST_F(SettingsFileTest, OnlyTxtNamesAreRead) {
    struct Case {
        const char* name;
        int32_t result;
    };
    // The part after the last dot of the file name decides, in any letter case. A bare ".txt"
    // counts, while a dot in a directory name does not.
    const Case cases[] = {{"settings.txt", CUR_SUCCESS},
                          {"settings.TXT", CUR_SUCCESS},
                          {"settings.tXt", CUR_SUCCESS},
                          {".txt", CUR_SUCCESS},
                          {"settings.txt.bak", CUR_FAILURE},
                          {"settings", CUR_FAILURE},
                          {"settings.tx", CUR_FAILURE},
                          {"settings.txtx", CUR_FAILURE},
                          {"dir.txt/settings", CUR_FAILURE},
                          {"settings.", CUR_FAILURE},
                          // Wide characters whose low bytes spell "txt" or "TXT" are not those letters.
                          {"settings.\u0174\u0178\u0174", CUR_FAILURE},
                          {"settings.\u0154\u0158\u0154", CUR_FAILURE},
                          {"settings.t\u0178t", CUR_FAILURE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file exists with valid content in every case, so a failure can only come from its
        // name.
        fs::path path = Write(c.name, "init-string-usbhid:abc\n");
        EXPECT_EQ(Load(path), c.result);
        std::string log = NewLog();
        // The refusal is compared as a whole log, which shows that no line of the file was traced.
        // Success only looks for the LOAD line, as trace lines follow it.
        if (c.result == CUR_FAILURE)
            EXPECT_EQ(log, "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\n"
                           "LOAD Settings: bad extension.  not '.txt' file\n");
        else
            EXPECT_NE(log.find("LOAD: " + path.string() + "\n"), std::string::npos);
    }
}

TEST_F(SettingsFileTest, MissingFileLogsTheDirectory) {
    fs::path path = dir_ / "missing.txt";
    EXPECT_EQ(Load(path), CUR_CANCELLED);
    EXPECT_EQ(NewLog(), "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\nCWD: " +
                            fs::current_path().string() + "\nLOAD: " + path.string() + " - FAILS\n");
    // The platform is declared before the scope object that points to it, so it is destroyed after
    // that object.
    testsupport::ForwardingPlatform platform;
    testsupport::ScopedPlatform scoped(&platform);
    // With no current directory available, only the CWD text changes; the result and the LOAD line
    // stay the same.
    platform.FailCurrentDirectory(true);
    EXPECT_EQ(Load(path), CUR_CANCELLED);
    EXPECT_EQ(NewLog(),
              "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\nCWD: Unknown CWD\nLOAD: " +
                  path.string() + " - FAILS\n");
}

TEST_F(SettingsFileTest, DetailLinesTraceEveryLine) {
    fs::path path = Write("detail.txt", "# note\ninit-string-usbhid : \"abc\"\n");
    EXPECT_EQ(Load(path), CUR_SUCCESS);
    // The comment line is echoed but gives no NAME line. The name and value are logged trimmed,
    // with the quotes still on, so unquoting happens later: the stored value is abc. End of file
    // counts as one more line, hence 3 for a two-line file.
    std::string expected = "Get CONST_FLASHTOOL_SETTING -- CFS_FLASH_PROTOCOL_SETTINGS.\n"
                           "LOAD: {P}\n"
                           "{P}:1: # note\n"
                           "{P}:2: init-string-usbhid : \"abc\"\n"
                           "{P}:2: NAME: 'init-string-usbhid', Value: '\"abc\"'\n"
                           "{P}:3: *END*OF*FILE*\n";
    ReplaceAll(expected, "{P}", path.string());
    EXPECT_EQ(NewLog(), expected);
    EXPECT_EQ(InitString(FLASH_INTERFACE_USB_HID), std::wstring(L"abc\0", 4));
}

struct FileCase {
    const char* name;
    // Written byte for byte, including NULs. The limits tested are 498 characters for a line, not
    // counting "\r\n", and 150 for a value. In Line498Fits, "#" plus 497 letters makes 498; one
    // more letter stops reading there, so the third line is not applied.
    std::string content;
    // 0 is CUR_SUCCESS. 2 matches the CUR_CANCELLED that ErrorsOnlyAtSelectorOne expects for an
    // unknown name.
    int32_t result;
    // Empty is free to mean "default" because a real list from InitString holds at least one NUL.
    std::wstring rs232 = L"";               // empty: the default stays
    std::wstring usbserial = L"";           // empty: the default stays
    std::wstring usbhid = L"";              // empty: the default stays
    // Each entry must occur somewhere in the log. Columns count from 1: "init-string-usbhid:"
    // takes 19, so in "init-string-usbhid:a\tb" the letter a is column 20 and the tab is 21.
    std::vector<std::string> messages = {}; // {P} is the path
};

// gtest finds this by argument lookup and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFileTable : public SettingsFileTest, public ::testing::WithParamInterface<FileCase> {};

// For lists with inner NULs, which need a length: "first\0second\0" is 5 + 1 + 6 + 1 = 13.
std::wstring L(const wchar_t* text, size_t n) {
    return std::wstring(text, n);
}
// Builds a list of one string with its NUL, so "abc" becomes four characters, as InitString
// returns it.
std::wstring One(const wchar_t* text) {
    return std::wstring(text) + L'\0';
}

TEST_P(SettingsFileTable, AppliesGoodLinesAndReportsBadOnes) {
    const FileCase& c = GetParam();
    fs::path path = Write("settings.txt", c.content);
    EXPECT_EQ(Load(path), c.result);
    std::string log = NewLog();
    // Taken by value because ReplaceAll changes it and the parameter is const.
    for (std::string message : c.messages) {
        ReplaceAll(message, "{P}", path.string());
        EXPECT_NE(log.find(message), std::string::npos) << "missing: " << message << "\nin:\n" << log;
    }
    // The log contains the file path, so neither the directory nor the file name may contain
    // "error", or good cases would fail here.
    if (c.result == CUR_SUCCESS) {
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
    }
    // All three interfaces are compared in every case, so a rejected line must leave its own
    // default in place and must not disturb the others.
    EXPECT_EQ(InitString(FLASH_INTERFACE_RS232), c.rs232.empty() ? kRs232Default : c.rs232);
    EXPECT_EQ(InitString(FLASH_INTERFACE_USB_SERIAL), c.usbserial.empty() ? kUsbSerialDefault : c.usbserial);
    EXPECT_EQ(InitString(FLASH_INTERFACE_USB_HID), c.usbhid.empty() ? kUsbHidDefault : c.usbhid);
}

const char kSyntax[] = "{P}:1: ERROR: String syntax error\n";

// A doubled backslash reaches the file as an escape for the parser to decode, while "\x01" puts
// the raw byte there. "\x93" is split from "a b" because the compiler would read a as another hex
// digit. Good lines stay applied when another line fails, as UnknownNameRestApplied and
// BadFifthLineKeepsTheFirstFour show. The table must follow kRs232Default, which it copies during
// start-up in order of definition.
const FileCase kFileCases[] = {
    {.name = "QuotedDefault",
     .content = "init-string-rs232:\"X\"\ninit-string-rs232:\"\\x16M\\rVISMNU!\"\n",
     .result = 0,
     .rs232 = kRs232Default},
    {.name = "BareValue",
     .content = "init-string-rs232:\\x16M\\rABC!\n",
     .result = 0,
     .rs232 = One(L"\x16M\rABC!")},
    {.name = "AllThree",
     .content = "init-string-rs232:one\ninit-string-usbserial:two\ninit-string-usbhid:three\n",
     .result = 0,
     .rs232 = One(L"one"),
     .usbserial = One(L"two"),
     .usbhid = One(L"three")},
    {.name = "EmptyQuotes", .content = "init-string-usbhid:\"\"\n", .result = 2, .messages = {kSyntax}},
    {.name = "EmptyBare", .content = "init-string-usbhid:   \n", .result = 2, .messages = {kSyntax}},
    {.name = "Tab",
     .content = "init-string-usbhid:a\tb\n",
     .result = 2,
     .messages = {"{P}:1: Syntax error - non-ascii byte: 0x09, column: 21\n"}},
    {.name = "EveryBadByteReported",
     .content = "\x01init-string-usbhid:\xe9\x7f\n",
     .result = 2,
     .messages = {"{P}:1: Syntax error - non-ascii byte: 0x01, column: 1\n",
                  "{P}:1: Syntax error - non-ascii byte: 0xe9, column: 21\n",
                  "{P}:1: Syntax error - non-ascii byte: 0x7f, column: 22\n"}},
    {.name = "NulByte",
     .content = std::string("init-string-usbhid:a\0b\n", 23),
     .result = 2,
     .messages = {"{P}:1: Syntax error - non-ascii byte: 0x00, column: 21\n"}},
    {.name = "UnknownNameRestApplied",
     .content = "baud:9600\ninit-string-usbhid:abc\n",
     .result = 2,
     .usbhid = One(L"abc"),
     .messages = {"{P}:1: ERROR: Setting 'baud' not found\n"}},
    {.name = "NamesAreCaseSensitive",
     .content = "INIT-STRING-USBHID:abc\n",
     .result = 2,
     .messages = {"{P}:1: ERROR: Setting 'INIT-STRING-USBHID' not found\n"}},
    {.name = "Comments",
     .content = "# hash\n// slashes\n; semicolon\n\n    \n  # indented\ninit-string-usbhid:abc\n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "SingleSlashIsNoComment",
     .content = "/x\n/y:1\n",
     .result = 2,
     .messages = {"{P}:1: Syntax Error, missing <colon>\n", "{P}:2: ERROR: Setting '/y' not found\n"}},
    {.name = "MissingColon",
     .content = "init-string-usbhid abc\n",
     .result = 2,
     .messages = {"{P}:1: Syntax Error, missing <colon>\n"}},
    {.name = "SplitAtFirstColon", .content = "init-string-usbhid:a:b\n", .result = 0, .usbhid = One(L"a:b")},
    {.name = "EscapedNulSplitsTheValue",
     .content = "init-string-usbhid:first\\000second\n",
     .result = 0,
     .usbhid = L(L"first\0second\0", 13)},
    {.name = "EscapedNulFirst",
     .content = "init-string-usbhid:\\x00abc\n",
     .result = 0,
     .usbhid = L(L"\0abc\0", 5)},
    {.name = "Escapes",
     .content = "init-string-usbhid:\\\"\\\\\\n\\r\\t\\x4a\\x4B\\u00e9\\u20AC\\101z\n",
     .result = 0,
     .usbhid = One(L"\"\\\n\r\tJK\u00e9\u20acAz")},
    {.name = "BadEscapeLetter", .content = "init-string-usbhid:a\\qb\n", .result = 2, .messages = {kSyntax}},
    {.name = "ShortHex", .content = "init-string-usbhid:\\x4\n", .result = 2, .messages = {kSyntax}},
    {.name = "BadHexDigit", .content = "init-string-usbhid:\\xZ1\n", .result = 2, .messages = {kSyntax}},
    {.name = "ShortUnicode", .content = "init-string-usbhid:\\u12\n", .result = 2, .messages = {kSyntax}},
    {.name = "BadUnicodeDigit",
     .content = "init-string-usbhid:\\u12G4\n",
     .result = 2,
     .messages = {kSyntax}},
    {.name = "OctalAbove377", .content = "init-string-usbhid:\\400\n", .result = 2, .messages = {kSyntax}},
    {.name = "BadOctalDigit", .content = "init-string-usbhid:\\018\n", .result = 2, .messages = {kSyntax}},
    {.name = "ShortOctal", .content = "init-string-usbhid:\\01\n", .result = 2, .messages = {kSyntax}},
    {.name = "TrailingBackslash",
     .content = "init-string-usbhid:abc\\\n",
     .result = 2,
     .messages = {kSyntax}},
    {.name = "QuoteNotLast",
     .content = "init-string-usbhid:\"abc\"def\n",
     .result = 2,
     .messages = {kSyntax}},
    {.name = "EscapedQuoteInQuotes",
     .content = "init-string-usbhid:\"a\\\"b\"\n",
     .result = 0,
     .usbhid = One(L"a\"b")},
    {.name = "OpenQuoteRunsToTheEnd",
     .content = "init-string-usbhid:\"abc\n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "BareQuotesAreOrdinary",
     .content = "init-string-usbhid:ab\"c\"\n",
     .result = 0,
     .usbhid = One(L"ab\"c\"")},
    {.name = "CurlyQuotes",
     .content = "init-string-usbhid:\x93"
                "a b\x94\n",
     .result = 0,
     .usbhid = One(L"a b"),
     .messages = {"{P}:1: init-string-usbhid:\xe2\x80\x9c"
                  "a b\xe2\x80\x9d\n"}},
    {.name = "CrLf",
     .content = "init-string-usbhid:abc\r\ninit-string-rs232:def\r\n",
     .result = 0,
     .rs232 = One(L"def"),
     .usbhid = One(L"abc")},
    {.name = "CrCutsTheLine",
     .content = "init-string-usbhid:abc\rjunk\t\xff\n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "WhiteSpaceAroundNameAndValue",
     .content = "   init-string-usbhid  :   abc   \n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "LaterLineWins",
     .content = "init-string-usbhid:one\ninit-string-usbhid:two\n",
     .result = 0,
     .usbhid = One(L"two")},
    {.name = "BadFifthLineKeepsTheFirstFour",
     .content = "init-string-rs232:a\ninit-string-usbserial:b\n#\ninit-string-usbhid:c\nbad line\n",
     .result = 2,
     .rs232 = One(L"a"),
     .usbserial = One(L"b"),
     .usbhid = One(L"c"),
     .messages = {"{P}:5: Syntax Error, missing <colon>\n"}},
    {.name = "NoFinalLineEnd",
     .content = "init-string-usbhid:abc",
     .result = 0,
     .usbhid = One(L"abc"),
     .messages = {"{P}:2: *END*OF*FILE*\n"}},
    {.name = "Value150",
     .content = "init-string-usbhid:" + std::string(150, 'v') + "\n",
     .result = 0,
     .usbhid = One(std::wstring(150, L'v').c_str())},
    {.name = "Value151",
     .content = "init-string-usbhid:" + std::string(151, 'v') + "\n",
     .result = 2,
     .messages = {"Invalid size\n{P}:1: Cannot set value\n"}},
    {.name = "Line498Fits",
     .content = "#" + std::string(497, 'c') + "\ninit-string-usbhid:abc\n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "Line498CrLfFits",
     .content = "#" + std::string(497, 'c') + "\r\ninit-string-usbhid:abc\r\n",
     .result = 0,
     .usbhid = One(L"abc")},
    {.name = "Line499TooLong",
     .content = "init-string-rs232:x\n#" + std::string(498, 'c') + "\ninit-string-usbhid:abc\n",
     .result = 2,
     .rs232 = One(L"x"),
     .messages = {"{P}:2: line too long\n", "{P}:2: *END*OF*FILE*\n"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, SettingsFileTable, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                             // The name becomes part of the test name, so gtest needs it to be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST_F(SettingsFileTest, ErrorsOnlyAtSelectorOne) {
    // Replaces the tool made in SetUp. It must come before Write, which uses the new dir_.
    Fresh(FLASH_LOG_ERRORS);
    fs::path path = Write("errors.txt", "init-string-usbhid:abc\nbaud:1\n");
    EXPECT_EQ(Load(path), CUR_CANCELLED);
    // The whole log is this one message: the load and trace lines are absent at this selector, and
    // the good first line adds nothing.
    EXPECT_EQ(NewLog(), path.string() + ":2: ERROR: Setting 'baud' not found\n");
}

} // namespace
