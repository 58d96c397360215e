// GetFileVersion through the exported interface: files on disk, the version record, the log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "platform/utf.h"
#include "plovant03/plovant03.h"
#include "support/forwarding_platform.h"
#include "support/temp_name.h"

namespace {

namespace fs = std::filesystem;
using sim::Bytes;
using sim::MocfFile;

class FileVersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path(testsupport::UniqueTempPath(std::string("fv_") + info->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_log = m_dir / "log.txt";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value.
    fs::path Write(const std::string& name, const Bytes& bytes) {
        fs::path p = m_dir / name;
        EXPECT_TRUE(sim::WriteBytesToFile(p.string(), bytes));
        return p;
    }

    // One call on a fresh tool whose log goes to a file; the log text is kept in m_logText.
    int32_t Query(const fs::path& path, FileVersionInfo* info) {
        CFlashTool* tool = CreateFlashTool();
        EXPECT_NE(tool, nullptr);
        std::wstring logName = m_log.wstring();
        FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
        EXPECT_EQ(tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log), CUR_SUCCESS);
        // The name as the host's runtime hands it over: any bytes, undecodable ones escaped.
        const std::string narrow = path.string();
        std::wstring wide = utf::PathFromBytes<wchar_t>(narrow.data(), narrow.size());
        int32_t result = tool->GetFileVersion(wide.c_str(), info);
        // The tool goes before its log is read, so that the text is complete. Opening in binary
        // keeps the bytes as written.
        DestroyFlashTool(tool);
        std::ifstream in(m_log, std::ios::binary);
        m_logText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return result;
    }

    bool Logged(const char* text) const { return m_logText.find(text) != std::string::npos; }

    fs::path m_dir, m_log;
    std::string m_logText;
};

// The arguments follow the order of the result, not of the file: alt comes back as firstText
// without its first two characters, main as secondText in full. So "AB1.2.3" and "XY9.8" give
// "1.2.3" and "XY9.8".
Bytes TwoImages(const std::string& alt, const std::string& main) {
    MocfFile f;
    f.compatIds = {0x42};
    f.AddFirmware(sim::kRecFirmware, main, sim::PatternBytes(100));
    f.AddFirmware(sim::kRecFirmwareAlt, alt, sim::PatternBytes(60, 2));
    return f.Build();
}

Bytes OneImage(uint32_t type, const std::string& version) {
    MocfFile f;
    f.compatIds = {0x42};
    f.AddFirmware(type, version, sim::PatternBytes(100));
    return f.Build();
}

// Builds the record value by hand, with a version of the four characters V1.0 and no NUL after
// them; the query must then give result 1 and no texts.
Bytes UnterminatedVersion() {
    Bytes v = sim::Tlv(3, sim::IdListValue({0x42}));
    sim::Append(v, sim::Tlv(2, {'V', '1', '.', '0'}));
    sim::Append(v, sim::Tlv(1, {1, 2, 3}));
    MocfFile f;
    f.compatIds = {0x42};
    f.AddRecord(sim::kRecFirmware, v);
    return f.Build();
}

struct Case {
    const char* name;
    // Part of the test: the ending decides whether the file is taken at all, in either letter case
    // and with or without a dot.
    const char* fileName;
    // A function, so that the bytes are built when the row runs.
    std::function<Bytes()> content;
    int32_t result;
    std::string firstText, secondText;
    const char* logged; // an event line the call must leave, or null
};

std::vector<Case> Cases() {
    // Captured by value below, because the returned rows outlive this local. Both fields get 67 of
    // its 100 characters; the alternate one has AB in front, which does not count towards the 67.
    const std::string longText(100, 'L');
    return {
        {"both texts", "fw.MOCF", [] { return TwoImages("AB1.2.3", "XY9.8"); }, 0, "1.2.3", "XY9.8",
         "GetFileVersion End"},
        {"lower-case moc", "fw.moc", [] { return TwoImages("AB1.2.3", "XY9.8"); }, 0, "1.2.3", "XY9.8",
         nullptr},
        {"mixed case, no dot", "firmwareMoCf", [] { return TwoImages("AB1", "XY"); }, 0, "1", "XY", nullptr},
        {"other extension", "fw.bin", [] { return TwoImages("AB1.2.3", "XY9.8"); }, 1, "", "",
         "GetFileVersion End"},
        {"empty file under another name", "fw.bin", [] { return Bytes{}; }, 1, "", "",
         "GetFileVersion Enter"},
        {"main image only", "fw.mocf", [] { return OneImage(sim::kRecFirmware, "XY9.8"); }, 0, "", "XY9.8",
         nullptr},
        {"alternate image only", "fw.mocf", [] { return OneImage(sim::kRecFirmwareAlt, "AB7"); }, 0, "7", "",
         nullptr},
        {"alternate text of two characters", "fw.mocf", [] { return OneImage(sim::kRecFirmwareAlt, "AB"); },
         0, "", "", nullptr},
        {"alternate text of one character", "fw.mocf", [] { return OneImage(sim::kRecFirmwareAlt, "A"); }, 1,
         "", "", nullptr},
        {"alternate text empty", "fw.mocf", [] { return OneImage(sim::kRecFirmwareAlt, ""); }, 1, "", "",
         nullptr},
        {"long texts are cut to the field", "fw.mocf",
         [longText] { return TwoImages("AB" + longText, longText); }, 0, std::string(67, 'L'),
         std::string(67, 'L'), nullptr},
        {"version text without NUL", "fw.mocf", UnterminatedVersion, 1, "", "", "GetFileVersion End"},
        {"empty file", "empty.mocf", [] { return Bytes{}; }, 2, "", "", "Invalid file!"},
        {"corrupt digest", "bad.mocf",
         [] {
             Bytes b = TwoImages("AB1", "X");
             // One flipped bit five bytes from the end, with the length unchanged, is enough for
             // refusal.
             b[b.size() - 5] ^= 1;
             return b;
         },
         2, "", "", "Invalid file!"},
        {"truncated file", "cut.mocf",
         [] {
             Bytes b = TwoImages("AB1", "X");
             b.resize(b.size() / 2);
             return b;
         },
         2, "", "", "Invalid file!"},
        {"no firmware records", "none.mocf",
         [] {
             // A well-formed file that simply has no version to give, hence 1 and not 2.
             MocfFile f;
             f.compatIds = {1};
             return f.Build();
         },
         1, "", "", "GetFileVersion End"},
    };
}

// The native backend maps the file; a platform without a mapping of its own (the forwarding
// one here, the sim) reads it into a buffer. Both give the same results.
TEST_F(FileVersionTest, Cases) {
    testsupport::ForwardingPlatform reading;
    for (const Case& c : Cases())
        for (plat::Platform* platform :
             {static_cast<plat::Platform*>(nullptr), static_cast<plat::Platform*>(&reading)}) {
            testsupport::ScopedPlatform installed(platform);
            SCOPED_TRACE(std::string(c.name) + (platform ? ", read into a buffer" : ", mapped"));
            fs::path p = Write(c.fileName, c.content());
            FileVersionInfo info;
            // Filled with a pattern, so that any text byte the call leaves alone shows up below,
            // on the failing rows as well.
            std::memset(&info, 0xAA, sizeof info);
            EXPECT_EQ(Query(p, &info), c.result);
            EXPECT_EQ(std::string(info.firstText, strnlen(info.firstText, sizeof info.firstText)),
                      c.firstText);
            EXPECT_EQ(std::string(info.secondText, strnlen(info.secondText, sizeof info.secondText)),
                      c.secondText);
            // Everything after the texts is zero: the record was cleared first.
            for (size_t i = c.firstText.size(); i < sizeof info.firstText; ++i)
                ASSERT_EQ(info.firstText[i], 0) << i;
            for (size_t i = c.secondText.size(); i < sizeof info.secondText; ++i)
                ASSERT_EQ(info.secondText[i], 0) << i;
            if (c.logged) {
                EXPECT_TRUE(Logged(c.logged)) << m_logText;
            }
        }
}

TEST_F(FileVersionTest, MissingFile) {
    FileVersionInfo info;
    EXPECT_EQ(Query(m_dir / "absent.mocf", &info), CUR_FAILURE);
    EXPECT_TRUE(Logged("Unable to open given file")) << m_logText;
    // A file that cannot be opened ends the call before this line, unlike a refused name, which
    // still logs it.
    EXPECT_FALSE(Logged("GetFileVersion End"));
}

TEST_F(FileVersionTest, DirectoryIsRefusedCleanly) {
    // A directory is a file that cannot be opened, on every file system.
    fs::create_directories(m_dir / "dir.mocf");
    FileVersionInfo info;
    // The name ends in .mocf, so the refusal comes from opening it and not from the ending.
    EXPECT_EQ(Query(m_dir / "dir.mocf", &info), CUR_FAILURE);
    EXPECT_TRUE(Logged("Unable to open given file")) << m_logText;
}

TEST_F(FileVersionTest, NullArguments) {
    // A good file, so that the null record is the sole reason to fail.
    fs::path p = Write("fw.mocf", TwoImages("AB1", "X"));
    FileVersionInfo info;
    EXPECT_EQ(Query(p, nullptr), CUR_FAILURE);
    EXPECT_TRUE(Logged("GetFileVersion: a parameter is null")) << m_logText;
    // A tool of its own, because Query always passes a name.
    CFlashTool* tool = CreateFlashTool();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->GetFileVersion(nullptr, &info), CUR_FAILURE);
    DestroyFlashTool(tool);
}

TEST_F(FileVersionTest, MultiImageFileGivesTheOuterTexts) {
    MocfFile outer;
    outer.compatIds = {0x42, 0x43};
    outer.AddFirmware(sim::kRecFirmware, "OUTER1", sim::PatternBytes(40));
    // The inner file has a version too, and INNER must not surface. firstText stays empty because
    // the outer file has no alternate record.
    Bytes m = sim::BuildMultiImage(outer, {OneImage(sim::kRecFirmware, "INNER")}, 2);
    fs::path p = Write("multi.mocf", m);
    FileVersionInfo info;
    EXPECT_EQ(Query(p, &info), CUR_SUCCESS);
    EXPECT_STREQ(info.secondText, "OUTER1");
    EXPECT_STREQ(info.firstText, "");
}

// A file is found under its name whatever the name's encoding.
TEST_F(FileVersionTest, NamesInAnyEncodingAreFound) {
    // Only the third name is valid UTF-8. The others hold a lone 0xE9, bytes such as 0xFF that
    // UTF-8 never uses, and an encoded surrogate, which a strict decoder would reject, so the wide
    // name must lead back to the same bytes.
    const char* names[] = {"caf\xe9.moc", "\xff\xfe\x80.mocf", "caf\xc3\xa9.moc", "\xed\xa0\x80.moc"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path path = Write(name, OneImage(sim::kRecFirmware, "V9.9"));
        FileVersionInfo info;
        EXPECT_EQ(Query(path, &info), CUR_SUCCESS);
        EXPECT_STREQ(info.secondText, "V9.9");
    }
}

} // namespace
