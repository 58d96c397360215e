// plovant03 info, run as a process: the summary of valid files and the verdict on invalid ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "models/mocf_builder.h"
#include "platform/utf.h"

namespace {

using clitest::RunCommand;
using clitest::TempDir;
using Json = nlohmann::json;

// Runs info --json on path, hands the exit status and raw output back through the pointers, and
// returns the parsed object. Output that does not parse, or is not an object, becomes an empty
// object, so callers can go on to test for keys and print the raw text when one is lacking.
Json InfoJson(const std::string& path, int* status, std::string* text) {
    *status = RunCommand({"info", "--json", path}, text);
    // The last argument turns off exceptions: bad text gives a discarded value, which the next
    // line reports together with the output, instead of a throw that would lose it.
    Json root = Json::parse(*text, nullptr, false);
    EXPECT_FALSE(root.is_discarded()) << *text;
    return root.is_object() ? root : Json::object();
}

// The alternate firmware record is placed ahead of the main one, and the main one has an id list
// of its own. The checks can thus tell file order from record type, and file-wide ids from those
// of an image.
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
    const Json root = InfoJson(dir / "app.mocf", &status, &text);
    EXPECT_EQ(status, 0) << text;
    // root is const, and the const operator[] of nlohmann::json needs the key to exist. This
    // assertion ends the test before any indexing when InfoJson fell back to its empty object.
    ASSERT_TRUE(root.contains("verifies")) << text;
    EXPECT_EQ(root["verifies"], true);
    // The version comes from the kRecFirmware image although it is second in the file, while
    // firstText is the text of the alternate image without its leading BT: BT1.00.07 gives
    // 1.00.07.
    EXPECT_EQ(root["version"], "APP-2.5.1");
    EXPECT_EQ(root["firstText"], "1.00.07");
    const Json& summary = root["summary"];
    ASSERT_TRUE(summary.is_object()) << text;
    // The size of the whole container, headers and all records included, unlike imageBytes below,
    // which counts the firmware payload alone.
    EXPECT_EQ(summary["bytes"], bytes.size());
    EXPECT_EQ(summary["compatibleIds"], Json({1, 100}));
    std::string stored; // the digest record's value: the file's 20 bytes after format and digest headers
    // The digest record starts at offset 20 and has an 8-byte header, so its value runs from 28 up
    // to, but not including, 48: the 20 bytes of a SHA-1 digest.
    for (size_t i = 28; i < 48; ++i) {
        // Two hex digits and the closing NUL. The %02x format keeps a leading zero, so byte 0x0a
        // adds "0a" and the text is 40 characters long.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        stored += hex;
    }
    EXPECT_EQ(summary["digest"], stored);
    const Json& images = summary["firmwareImages"];
    // Asserted, not just expected, because the lines below index both entries.
    ASSERT_EQ(images.size(), 2u) << text;
    EXPECT_EQ(images[0]["version"], "BT1.00.07");
    EXPECT_EQ(images[0]["imageBytes"], 4096);
    EXPECT_EQ(images[1]["imageBytes"], 12345);
    // The image's own list, {1}, must not be replaced by the file-wide list, {1, 100}.
    EXPECT_EQ(images[1]["compatibleIds"], Json({1}));
    ASSERT_EQ(summary["userFiles"].size(), 1u);
    EXPECT_EQ(summary["userFiles"][0]["name"], "logo.bmp");
    // Three head records (format, digest, compatible ids), two firmware images and one user file
    // make 6, few enough that none is left out of the listing.
    EXPECT_EQ(summary["records"].size(), 6u);
    EXPECT_EQ(summary["recordsNotListed"], 0);
    EXPECT_TRUE(summary["failure"].is_null());
}

// Wraps two complete firmware files in an outer one. They differ in id, version and size, so
// mixing up the nested entries, or reporting the outer ids {7} for one of them, would fail the
// checks on the second.
TEST(CliInfo, JsonOfAMultiImageFileSummarisesEachNestedImage) {
    TempDir dir;
    sim::MocfFile outer;
    outer.compatIds = {7};
    const sim::Bytes first = sim::MakeFirmwareFile(2, "SCANNER-1.0", 2048, 1);
    const sim::Bytes second = sim::MakeFirmwareFile(3, "BASE-2.0", 4096, 2);
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "multi.moc", sim::BuildMultiImage(outer, {first, second})));

    int status = 0;
    std::string text;
    const Json root = InfoJson(dir / "multi.moc", &status, &text);
    const Json& summary = root["summary"];
    ASSERT_TRUE(summary.is_object()) << text;
    EXPECT_EQ(summary["split"], true) << text;
    // The outer part as the flash procedures send it: standing alone, with its own digest.
    EXPECT_EQ(summary["outerPart"]["verifies"], true) << text;
    const Json& nested = summary["nestedImages"];
    ASSERT_EQ(nested.size(), 2u) << text;
    const Json& image = nested[1]["image"];
    // bytes is the length of the nested file with its own headers and records; its firmware
    // payload, checked last, is 4096 bytes.
    EXPECT_EQ(image["bytes"], second.size());
    EXPECT_EQ(image["verifies"], true);
    EXPECT_EQ(image["compatibleIds"], Json({3}));
    EXPECT_EQ(image["firmwareImages"][0]["version"], "BASE-2.0");
    EXPECT_EQ(image["firmwareImages"][0]["imageBytes"], 4096);
}

// One row of the table below: how to make the file, and what both output forms must say of it.
struct InvalidCase {
    const char* name;
    // The name matters as well as the content: a valid container called app.bin is still refused.
    const char* fileName; // nullptr: the file does not exist
    sim::MocfFaults faults;
    // Expected both as the exit code and as the JSON result. In the table, 1 stands for a path
    // refused by its name or not opened, 2 for content that fails verification.
    int status;
    const char* reason;  // part of the reason given
    size_t appended = 0; // bytes added after the container
};

// Starts from default faults and lets the callback change some, so a row states just what differs
// from a well-formed file. The parameter is a plain function pointer, so the lambdas passed in
// must not capture anything.
sim::MocfFaults Faults(void (*set)(sim::MocfFaults&)) {
    sim::MocfFaults f;
    set(f);
    return f;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InvalidCase. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class CliInfoInvalid : public testing::TestWithParam<InvalidCase> {};

// Builds the faulty file, or none at all, then runs info twice on the same path, first as JSON and
// then as a table, and requires the same verdict and exit code from both.
TEST_P(CliInfoInvalid, SaysWhyAndExitsWithTheResultCode) {
    const InvalidCase& c = GetParam();
    TempDir dir;
    // The directory is new for each case, so missing.moc cannot be left over from another one.
    const std::string path = dir / (c.fileName ? c.fileName : "missing.moc");
    if (c.fileName) {
        sim::MocfFile file;
        file.compatIds = {1};
        file.AddFirmware(sim::kRecFirmware, "APP-1", sim::PatternBytes(1024, 1));
        file.faults = c.faults;
        sim::Bytes bytes = file.Build();
        // Added after Build, so the container's own lengths and digest do not cover these bytes.
        // With appended at 0 the size stays as it is, which keeps the empty file empty.
        bytes.resize(bytes.size() + c.appended, 0xEE);
        ASSERT_TRUE(sim::WriteBytesToFile(path, bytes));
    }
    int status = 0;
    std::string text;
    const Json root = InfoJson(path, &status, &text);
    EXPECT_EQ(status, c.status) << text;
    ASSERT_TRUE(root.contains("verifies")) << text;
    EXPECT_EQ(root["verifies"], false);
    EXPECT_EQ(root["result"], c.status);
    ASSERT_TRUE(root["reason"].is_string()) << text;
    // A substring match: rows quote as much of the reason as identifies the fault, some with the
    // record and offset, some without.
    EXPECT_NE(root["reason"].get<std::string>().find(c.reason), std::string::npos) << root["reason"];

    // The table says the same in words.
    std::string table;
    EXPECT_EQ(RunCommand({"info", path}, &table), c.status);
    EXPECT_NE(table.find("Verifies:       no"), std::string::npos) << table;
    EXPECT_NE(table.find("The file does not verify: "), std::string::npos) << table;
}

// The truncated case cuts inside the 1024-byte image, since 700 lies beyond the short head
// records, so the firmware record claims more than is left. The last row raises the id count by
// 1000000 while the record holds one id, which must be refused from the record's length. The
// lambda at the end turns the row name into the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CliInfoInvalid,
    testing::Values(
        InvalidCase{"Missing", nullptr, {}, 1, "cannot open"},
        InvalidCase{"NotAFirmwareName", "app.bin", {}, 1, "does not end in .moc or .mocf"},
        InvalidCase{"CorruptDigest", "app.moc", Faults([](sim::MocfFaults& f) { f.corruptDigest = true; }), 2,
                    "not a valid firmware file: the stored SHA-1 digest is not the digest"},
        // Bytes after the container are accepted; the fault named is the digest.
        InvalidCase{"BadDigestAndBytesAfterTheContainer", "app.moc",
                    Faults([](sim::MocfFaults& f) { f.corruptDigest = true; }), 2,
                    "the stored SHA-1 digest is not the digest of the file (record 0x00000001 at offset 20)",
                    12},
        InvalidCase{"Truncated", "app.moc", Faults([](sim::MocfFaults& f) { f.truncateTo = 700; }), 2,
                    "reaches past the bytes of the file"},
        InvalidCase{"FormatNotFirst", "app.moc",
                    Faults([](sim::MocfFaults& f) { f.formatAfterDigest = true; }), 2,
                    "the format record is not the first record"},
        InvalidCase{"Empty", "empty.moc", Faults([](sim::MocfFaults& f) { f.truncateTo = 0; }), 2,
                    "shorter than a container header"},
        InvalidCase{"CompatCountTooLarge", "app.moc",
                    Faults([](sim::MocfFaults& f) { f.compatCountDelta = 1000000; }), 2,
                    "count does not match its length (record 0x00000002"}),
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
        // Traces with the escaped form, since the raw name may not be printable as UTF-8.
        SCOPED_TRACE(c.json);
        ASSERT_TRUE(sim::WriteBytesToFile(dir / c.name, sim::MakeFirmwareFile(1, "APP-7", 1024, 1)));
        std::string text;
        EXPECT_EQ(RunCommand({"info", "--json", dir / c.name}, &text), 0) << text;
        // Searches the raw text instead of going through InfoJson, because nlohmann::json rejects
        // a lone low surrogate escape as a parse error.
        EXPECT_NE(text.find("\"file\": \"" + (dir / c.json) + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"verifies\": true"), std::string::npos) << text;
        // Walks the output one code point at a time, from lead byte to lead byte, to show that all
        // of it decodes.
        for (size_t i = 0; i < text.size();) {
            char32_t cp;
            const size_t n =
                utf::DecodeUtf8At(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, &cp);
            // Zero means nothing could be decoded here. The loop has to stop, as i would not
            // advance again.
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
    // Both names end in .moc, so the refusal has to come from the kind of file and not from its
    // name.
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
    // Reads sample.moc from the build directory, so it must have been generated before this test
    // runs.
    EXPECT_EQ(RunCommand({"info", std::string(PLOVANT03_BINARY_DIR) + "/sample.moc"}, &text), 0);
    EXPECT_NE(text.find("Verifies:       yes"), std::string::npos) << text;
    EXPECT_NE(text.find("Version:        SAMPLE-1.43.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Compatible ids: 1, 100"), std::string::npos) << text;
}

// Files the library verifies that hold no version text to copy: result 1, yet they verify.
struct NoVersionCase {
    const char* name;
    // Called once the compatible ids are set and before Build, to add the records that make the
    // case.
    void (*fill)(sim::MocfFile&);
};

void PrintTo(const NoVersionCase& c, std::ostream* os) {
    *os << c.name;
}

class CliInfoNoVersion : public testing::TestWithParam<NoVersionCase> {};

// Exit code 1 does not by itself mean an invalid file: here verifies is true and the reason speaks
// of the missing version text. Scripts have to read verifies to tell the two apart.
TEST_P(CliInfoNoVersion, VerifiesAndSaysThereIsNoVersionText) {
    TempDir dir;
    sim::MocfFile file;
    file.compatIds = {1};
    GetParam().fill(file);
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "app.moc", file.Build()));
    int status = 0;
    std::string text;
    const Json root = InfoJson(dir / "app.moc", &status, &text);
    EXPECT_EQ(status, 1) << text;
    EXPECT_EQ(root["verifies"], true) << text;
    EXPECT_EQ(root["summary"]["verifies"], true) << text;
    ASSERT_TRUE(root["reason"].is_string()) << text;
    EXPECT_NE(root["reason"].get<std::string>().find("no firmware image with a version text"),
              std::string::npos);

    std::string table;
    EXPECT_EQ(RunCommand({"info", dir / "app.moc"}, &table), 1);
    EXPECT_NE(table.find("Verifies:       yes"), std::string::npos) << table;
    // The table must not use the wording that the invalid cases above require.
    EXPECT_EQ(table.find("does not verify"), std::string::npos) << table;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliInfoNoVersion,
    testing::Values(NoVersionCase{"OnlyAUserFile",
                                  [](sim::MocfFile& f) {
                                      f.AddUserFile("logo.bmp", sim::PatternBytes(64, 2));
                                  }},
                    NoVersionCase{"VersionWithoutItsEnd",
                                  [](sim::MocfFile& f) {
                                      // The record value is put together by hand from its inner
                                      // parts, ids, text and image, so that the text can lack its
                                      // closing NUL while all the lengths stay correct and the
                                      // file still verifies.
                                      sim::Bytes value;
                                      sim::Append(value, sim::Tlv(3, sim::IdListValue({1})));
                                      sim::Append(value, sim::Tlv(2, {'V', '1', '.', '0'})); // no NUL
                                      sim::Append(value, sim::Tlv(1, sim::PatternBytes(16)));
                                      f.AddRecord(sim::kRecFirmware, value);
                                  }},
                    NoVersionCase{"SecondImageTextOfOneCharacter",
                                  [](sim::MocfFile& f) {
                                      // One character is shorter than the two that come off the
                                      // front of an alternate image's text, as in BT1.00.07, so
                                      // nothing remains to report.
                                      f.AddFirmware(sim::kRecFirmwareAlt, "B", sim::PatternBytes(32, 3));
                                  }}),
    [](const testing::TestParamInfo<NoVersionCase>& info) { return std::string(info.param.name); });

// A file of many tiny nested images: the listing is capped and says how much it left out, and
// the command's memory stays within a small multiple of the file.
TEST(CliInfo, ManyTinyNestedImagesAreListedWithinBounds) {
    TempDir dir;
    sim::MocfFile tiny;
    // Without digest or firmware the nested image is about as small as a container gets, which
    // drives the number of records up.
    tiny.withDigest = false;
    tiny.compatIds = {1};
    const sim::Bytes image = tiny.Build();
    constexpr size_t kFileBytes = size_t(8) << 20;
    // Each nested image costs its own size plus an 8-byte record header. A 32-byte image, for
    // example, would give 8388608 / 40 = 209715 of them.
    const size_t count = kFileBytes / (image.size() + 8);
    sim::MocfFile outer;
    outer.compatIds = {1};
    const sim::Bytes file = sim::BuildMultiImage(outer, std::vector<sim::Bytes>(count, image));
    ASSERT_TRUE(sim::WriteBytesToFile(dir / "many.moc", file));

    int status = 0;
    std::string text;
    const Json root = InfoJson(dir / "many.moc", &status, &text);
    rusage usage{};
    // RUSAGE_CHILDREN covers children that have ended and been waited for, and ru_maxrss is the
    // largest among them, not a sum. The call must therefore follow InfoJson, and a bigger command
    // run earlier in the same process would count too.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    // Peak resident size of the command (ru_maxrss in KiB): a few copies of the file at most,
    // beside the program itself (more under the sanitizers).
#if defined(__SANITIZE_ADDRESS__)
    const size_t allowed = 6 * kFileBytes + (size_t(160) << 20);
#else
    // 4 * 8 + 48 = 80 MiB here; the sanitizer branch above allows 6 * 8 + 160 = 208 MiB.
    const size_t allowed = 4 * kFileBytes + (size_t(48) << 20);
#endif
    EXPECT_LT(size_t(usage.ru_maxrss) * 1024, allowed) << "peak " << usage.ru_maxrss << " KiB";
    const Json& summary = root["summary"];
    // Prints just the start of the output, which could be very long if the cap failed.
    ASSERT_TRUE(summary.is_object()) << text.substr(0, 2000);
    EXPECT_EQ(summary["verifies"], true);
    EXPECT_EQ(summary["split"], true);
    const size_t listed = summary["records"].size();
    EXPECT_LT(listed, 1000u);
    // Listed and unlisted records must add up to the true total, so a capped listing cannot lose
    // entries silently. The nested images are held to the same rule below.
    EXPECT_EQ(listed + summary["recordsNotListed"].get<size_t>(), 3 + 2 + count); // head, trailing, nested
    const size_t images = summary["nestedImages"].size();
    EXPECT_LT(images, 100u);
    EXPECT_EQ(images + summary["nestedImagesNotListed"].get<size_t>(), count);
    // Under 1 MiB of output for a file of about 8 MiB: the text must not grow with the number of
    // records.
    EXPECT_LT(text.size(), size_t(1) << 20);
}

} // namespace
