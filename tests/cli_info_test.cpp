// plovant03 info, run as a process: the summary of valid files and the verdict on invalid ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "cli_process.h"
#include "json.h"
#include "log/utf.h"
#include "models/mocf_builder.h"

namespace {

using clitest::RunCommand;
using clitest::TempDir;

cli::JsonValue InfoJson(const std::string& path, int* status, std::string* text) {
    *status = RunCommand({"info", "--json", path}, text);
    cli::JsonValue root;
    std::string error;
    EXPECT_TRUE(cli::ParseJson(*text, &root, &error)) << error << "\n" << *text;
    return root;
}

std::vector<double> Numbers(const cli::JsonValue* list) {
    std::vector<double> v;
    if (list)
        for (const auto& item : list->items)
            v.push_back(item.number);
    return v;
}

TEST(CliInfo, JsonOfAValidFileListsItsRecords) {
    TempDir dir;
    sim::MocfFile file;
    file.compatIds = {1, 100};
    file.AddFirmware(sim::kRecFirmwareAlt, "BT1.00.07", sim::PatternBytes(4096, 7));
    file.AddFirmware(sim::kRecFirmware, "APP-2.5.1", sim::PatternBytes(12345, 3), {1});
    file.AddUserFile("logo.bmp", sim::PatternBytes(100, 9));
    const sim::Bytes bytes = file.Build();
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "app.mocf", bytes));

    int status = 0;
    std::string text;
    const cli::JsonValue root = InfoJson(dir / "app.mocf", &status, &text);
    EXPECT_EQ(status, 0) << text;
    ASSERT_NE(root.Find("verifies"), nullptr) << text;
    EXPECT_TRUE(root.Find("verifies")->boolean);
    EXPECT_EQ(root.Find("version")->string, "APP-2.5.1");
    EXPECT_EQ(root.Find("firstText")->string, "1.00.07");
    const cli::JsonValue* summary = root.Find("summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->Find("bytes")->number, double(bytes.size()));
    EXPECT_EQ(Numbers(summary->Find("compatibleIds")), (std::vector<double>{1, 100}));
    std::string stored; // the digest record's value: the file's 20 bytes after format and digest headers
    for (size_t i = 28; i < 48; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        stored += hex;
    }
    EXPECT_EQ(summary->Find("digest")->string, stored);
    const cli::JsonValue* images = summary->Find("firmwareImages");
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->items.size(), 2u);
    EXPECT_EQ(images->items[0].Find("version")->string, "BT1.00.07");
    EXPECT_EQ(images->items[0].Find("imageBytes")->number, 4096);
    EXPECT_EQ(images->items[1].Find("imageBytes")->number, 12345);
    EXPECT_EQ(Numbers(images->items[1].Find("compatibleIds")), (std::vector<double>{1}));
    ASSERT_EQ(summary->Find("userFiles")->items.size(), 1u);
    EXPECT_EQ(summary->Find("userFiles")->items[0].Find("name")->string, "logo.bmp");
    EXPECT_EQ(summary->Find("records")->items.size(), 6u);
    EXPECT_TRUE(summary->Find("problems")->items.empty());
}

TEST(CliInfo, JsonOfAMultiImageFileSummarisesEachNestedImage) {
    TempDir dir;
    sim::MocfFile outer;
    outer.compatIds = {2, 3};
    const sim::Bytes first = sim::MakeFirmwareFile(2, "SCANNER-1.0", 2048, 1);
    const sim::Bytes second = sim::MakeFirmwareFile(3, "BASE-2.0", 4096, 2);
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "multi.moc", sim::BuildMultiImage(outer, {first, second})));

    int status = 0;
    std::string text;
    const cli::JsonValue root = InfoJson(dir / "multi.moc", &status, &text);
    const cli::JsonValue* summary = root.Find("summary");
    ASSERT_NE(summary, nullptr) << text;
    const cli::JsonValue* nested = summary->Find("nestedImages");
    ASSERT_EQ(nested->items.size(), 2u) << text;
    const cli::JsonValue* image = nested->items[1].Find("image");
    EXPECT_EQ(image->Find("bytes")->number, double(second.size()));
    EXPECT_EQ(Numbers(image->Find("compatibleIds")), (std::vector<double>{3}));
    EXPECT_EQ(image->Find("firmwareImages")->items[0].Find("version")->string, "BASE-2.0");
    EXPECT_EQ(image->Find("firmwareImages")->items[0].Find("imageBytes")->number, 4096);
}

struct InvalidCase {
    const char* name;
    const char* fileName; // nullptr: the file does not exist
    sim::MocfFaults faults;
    int status;
    const char* reason; // part of the reason given
};

sim::MocfFaults Faults(void (*set)(sim::MocfFaults&)) {
    sim::MocfFaults f;
    set(f);
    return f;
}

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class CliInfoInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(CliInfoInvalid, SaysWhyAndExitsWithTheResultCode) {
    const InvalidCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / (c.fileName ? c.fileName : "missing.moc");
    if (c.fileName) {
        sim::MocfFile file;
        file.compatIds = {1};
        file.AddFirmware(sim::kRecFirmware, "APP-1", sim::PatternBytes(1024, 1));
        file.faults = c.faults;
        ASSERT_TRUE(sim::WriteBytesToFile(path, file.Build()));
    }
    int status = 0;
    std::string text;
    const cli::JsonValue root = InfoJson(path, &status, &text);
    EXPECT_EQ(status, c.status) << text;
    ASSERT_NE(root.Find("verifies"), nullptr) << text;
    EXPECT_FALSE(root.Find("verifies")->boolean);
    EXPECT_EQ(root.Find("result")->number, c.status);
    ASSERT_EQ(root.Find("reason")->kind, cli::JsonValue::Kind::String) << text;
    EXPECT_NE(root.Find("reason")->string.find(c.reason), std::string::npos) << root.Find("reason")->string;

    // The table says the same in words.
    std::string table;
    EXPECT_EQ(RunCommand({"info", path}, &table), c.status);
    EXPECT_NE(table.find("Verifies:       no"), std::string::npos) << table;
    EXPECT_NE(table.find("The file does not verify: "), std::string::npos) << table;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliInfoInvalid,
    testing::Values(InvalidCase{"Missing", nullptr, {}, 1, "cannot open"},
                    InvalidCase{"NotAFirmwareName", "app.bin", {}, 1, "does not end in .moc or .mocf"},
                    InvalidCase{"CorruptDigest", "app.moc",
                                Faults([](sim::MocfFaults& f) { f.corruptDigest = true; }), 2,
                                "not a valid firmware file"},
                    InvalidCase{"Truncated", "app.moc",
                                Faults([](sim::MocfFaults& f) { f.truncateTo = 700; }), 2,
                                "the container claims"},
                    InvalidCase{"Empty", "empty.moc", Faults([](sim::MocfFaults& f) { f.truncateTo = 0; }), 2,
                                "shorter than a container header"},
                    InvalidCase{"CompatCountTooLarge", "app.moc",
                                Faults([](sim::MocfFaults& f) { f.compatCountDelta = 1000000; }), 2,
                                "counts 1000001 ids"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// Names in any encoding reach the library as they are, and --json escapes a byte that is not
// UTF-8 as its lone surrogate, so the output stays UTF-8 and the name can be told back.
TEST(CliInfo, NamesInAnyEncoding) {
    struct Case {
        const char* name;
        const char* json; // the name as --json writes it
    };
    const Case cases[] = {
        {"caf\xe9.moc", "caf\\udce9.moc"},
        {"\xff\xc3\xa9\xc3.mocf", "\\udcff\xc3\xa9\\udcc3.mocf"},
        {"caf\xc3\xa9.moc", "caf\xc3\xa9.moc"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ASSERT_TRUE(sim::WriteBytesToFile(dir / c.name, sim::MakeFirmwareFile(1, "APP-7", 1024, 1)));
        std::string text;
        EXPECT_EQ(RunCommand({"info", "--json", dir / c.name}, &text), 0) << text;
        EXPECT_NE(text.find("\"file\": \"" + (dir / c.json) + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"verifies\": true"), std::string::npos) << text;
        for (size_t i = 0; i < text.size();) {
            char32_t cp;
            const size_t n =
                utf::DecodeUtf8At(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, &cp);
            if (n == 0) {
                ADD_FAILURE() << "a byte that is not UTF-8 at " << i;
                break;
            }
            i += n;
        }
    }
}

// A directory or a FIFO is a file that cannot be opened, told without waiting for a writer:
// no writer ever comes (a command that waited would be ended by RunCommand's bound).
TEST(CliInfo, PathsThatAreNotRegularFiles) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "dir.moc").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.moc").c_str(), 0600), 0);
    for (const char* name : {"dir.moc", "fifo.moc"}) {
        SCOPED_TRACE(name);
        std::string text;
        EXPECT_EQ(RunCommand({"info", dir / name}, &text), 1) << text; // the file cannot be opened
        EXPECT_NE(text.find("The file does not verify: '" + (dir / name) + "' is not a regular file."),
                  std::string::npos)
            << text;
    }
}

TEST(CliInfo, TableOfTheSampleFile) {
    std::string text;
    EXPECT_EQ(RunCommand({"info", std::string(PLOVANT03_BINARY_DIR) + "/sample.moc"}, &text), 0);
    EXPECT_NE(text.find("Verifies:       yes"), std::string::npos) << text;
    EXPECT_NE(text.find("Version:        SAMPLE-1.43.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Compatible ids: 1, 100"), std::string::npos) << text;
}

} // namespace
