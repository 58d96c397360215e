// The MOCF file checks, the object-record parsers and the digest, over files made by the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"
#include "models/mocf_builder.h"

namespace {

using sim::Bytes;
using sim::MocfFile;
using sim::MocfRecord;

// Builds small files through the builder and checks which of them the Gen6 parser accepts, then
// what the record parsers and the digest return. Most fault cases start from the valid file made
// here and pass through a helper that makes one change, so a refusal points at that change. The
// table of cases is run by one loop, which parses a copy of each file. Other tests look a record
// up in a parsed file and hand it to its own parser, with the count of bytes loaded from that
// record on. The digest is checked against a separate SHA-1.
MocfFile ValidFile() {
    MocfFile f;
    f.compatIds = {0x1001, 0x1002};
    // 301 is not a multiple of 4, so 3 padding bytes follow the image. A parser that returned the
    // padded size would report 304.
    f.AddFirmware(sim::kRecFirmware, "AB1.2.3", sim::PatternBytes(301, 3));
    return f;
}

// Parses a copy in an allocation of exactly the file's size (never null, even when empty).
bool Gen6Parses(const Bytes& b) {
    // With no spare bytes behind the data, a memory checker can catch a read even one byte past
    // the end. An empty vector may have a null data pointer, and the parser aborts on null,
    // whereas a zero-length new[] gives a non-null one.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), copy.get());
    return CGen6MocfParser(copy.get(), b.size()).Parse();
}

// Offset of the n-th (0-based) top-level record of a type.
size_t TopRecordOffset(const Bytes& b, uint32_t type, int nth = 0) {
    // Records start after the 8-byte container header and end at 8 plus the length stored at
    // offset 4. Record lengths are not checked against that end, so pass a file whose lengths are
    // right.
    size_t pos = 8, end = 8 + sim::GetLe32(b.data() + 4);
    while (pos + 8 <= end) {
        uint32_t len = sim::GetLe32(b.data() + pos + 4);
        // The count goes down only when the type matches, because && skips its right side
        // otherwise. With nth = 1 the first match lowers it to 0 and the second match returns.
        if (sim::GetLe32(b.data() + pos) == type && nth-- == 0) return pos;
        pos += 8 + len + sim::TlvPadding(len);
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so the caller goes on with offset
    // 0, the start of the file header.
    ADD_FAILURE() << "no record of type " << type;
    return 0;
}

// Follows one file through the whole chain: parse, find a record, wrap it in its own parser,
// validate, then read its fields.
TEST(MocfParser, ValidSingleImageFile) {
    const Bytes image = sim::PatternBytes(301, 3);
    MocfFile f = ValidFile();
    Bytes b = f.Build();
    CGen6MocfParser parser(b.data(), b.size());
    ASSERT_TRUE(parser.Parse());

    const TlvRecord* rec = nullptr;
    int32_t pos = 0;
    ASSERT_TRUE(parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &rec, &pos));
    // Positions count from 1. The format and digest records come first, so the id list is third
    // and the firmware record fourth.
    EXPECT_EQ(pos, 3);
    // The second argument is the number of loaded bytes from the record's start to the end of the
    // file, not the record's own length. The parser needs it to tell whether the record lies
    // wholly in the buffer.
    CMocfCompatProdParser compat(rec, b.size() - static_cast<size_t>(rec->Bytes() - b.data()));
    EXPECT_TRUE(compat.Validate());
    EXPECT_TRUE(compat.IsCompatIdInList(0x1002));
    EXPECT_FALSE(compat.IsCompatIdInList(0x1003));
    EXPECT_EQ(compat.GetIdCount(), 2u);
    EXPECT_EQ(compat.GetId(1), 0x1002u);

    ASSERT_TRUE(parser.FindRecord(MOCF_REC_FIRMWARE, &rec, &pos));
    EXPECT_EQ(pos, 4);
    CFirmwareParser fw(rec, b.size() - static_cast<size_t>(rec->Bytes() - b.data()));
    EXPECT_TRUE(fw.Validate());
    const char* version = nullptr;
    ASSERT_TRUE(fw.GetVersion(&version));
    EXPECT_STREQ(version, "AB1.2.3");
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(fw.GetImage(&data, &length));
    // The length is that of the image itself, 301, without its padding.
    ASSERT_EQ(length, image.size());
    EXPECT_EQ(0, std::memcmp(data, image.data(), image.size()));

    std::vector<std::pair<uint32_t, uint32_t>> nested;
    // Without a nested image the call reports false and adds nothing to the list. The parse above
    // has still succeeded, so false here does not mean a bad file.
    EXPECT_FALSE(parser.CollectNestedImages(&nested));
    EXPECT_TRUE(nested.empty());
}

TEST(MocfParser, DigestMatchesAnIndependentSha1) {
    Bytes b = ValidFile().Build();
    // The digest covers the header and every record but the digest record itself.
    size_t at = TopRecordOffset(b, MOCF_REC_DIGEST);
    Bytes covered(b.begin(), b.begin() + static_cast<long>(at));
    // The digest record takes 28 bytes, 8 of header and 20 of digest. Leaving it out joins the
    // bytes before it straight to those after it.
    covered.insert(covered.end(), b.begin() + static_cast<long>(at) + 28, b.end());
    auto expected = sim::Sha1Digest(covered);
    CMocfParser parser(b.data(), b.size());
    uint8_t digest[20];
    ASSERT_TRUE(parser.ComputeDigest(digest));
    EXPECT_EQ(0, std::memcmp(digest, expected.data(), 20));
    // The stored digest starts behind the record's 8-byte header. Checking it as well shows that
    // the builder and the parser agree on the covered bytes.
    EXPECT_EQ(0, std::memcmp(b.data() + at + 8, expected.data(), 20));
}

// Parses an outer file that carries two complete files as records, with zero, one or two trailing
// records in the outer part.
TEST(MocfParser, MultiImageFile) {
    MocfFile a = ValidFile();
    MocfFile bFile;
    bFile.compatIds = {0x2001};
    bFile.AddFirmware(sim::kRecFirmware, "CD4.5", sim::PatternBytes(1000, 9));
    Bytes nestedA = a.Build(), nestedB = bFile.Build();

    MocfFile outer;
    outer.compatIds = {0x1001, 0x2001};
    for (int trailing = 0; trailing <= 2; ++trailing) {
        SCOPED_TRACE(trailing);
        sim::MultiImageLayout layout;
        // The file is built afresh on each pass because the checks at the end of the loop body
        // damage it.
        Bytes m = sim::BuildMultiImage(outer, {nestedA, nestedB}, trailing, &layout);
        CGen6MocfParser parser(m.data(), m.size());
        ASSERT_TRUE(parser.Parse());
        std::vector<std::pair<uint32_t, uint32_t>> list;
        ASSERT_TRUE(parser.CollectNestedImages(&list));
        ASSERT_EQ(list.size(), 2u);
        // Each pair is the record type and the value length, so the size is that of the nested
        // file without the 8 bytes of its record header.
        EXPECT_EQ(list[0], std::make_pair(MOCF_REC_NESTED_IMAGE, static_cast<uint32_t>(nestedA.size())));
        EXPECT_EQ(list[1], std::make_pair(MOCF_REC_NESTED_IMAGE, static_cast<uint32_t>(nestedB.size())));
        ASSERT_EQ(layout.nestedImages.size(), 2u);
        // The outer part includes its trailing records, so the first nested record begins exactly
        // where that part ends.
        EXPECT_EQ(layout.nestedImages[0].first, layout.outerSize);
        // Each nested image is a file that parses on its own, in place.
        for (const auto& [offset, step] : layout.nestedImages) {
            // The offset points at the record header and the step is the record's whole size.
            // Adding 8 to one and taking 8 from the other leaves just the nested file.
            CGen6MocfParser inner(m.data() + offset + 8, step - 8);
            EXPECT_TRUE(inner.Parse());
        }
        // A byte inside a trailing record is not covered by the digest.
        if (trailing > 0) {
            // Offset 100 is byte 92 of the value, well past the header, so the record's type and
            // length stay intact.
            m[TopRecordOffset(m, MOCF_REC_TRAILING_2) + 100] ^= 0xFF;
            EXPECT_TRUE(Gen6Parses(m));
        }
        // A byte inside a nested image is.
        m[layout.nestedImages[1].first + 40] ^= 0x01;
        EXPECT_FALSE(Gen6Parses(m));
    }
}

// Cuts off the nested images and repairs the outer part by hand: first the container length, then
// the digest.
TEST(MocfParser, RewrittenOuterPartParsesOnItsOwn) {
    MocfFile outer;
    outer.compatIds = {7};
    sim::MultiImageLayout layout;
    Bytes m = sim::BuildMultiImage(outer, {sim::MakeFirmwareFile(7, "X1", 64)}, 2, &layout);
    Bytes part(m.begin(), m.begin() + static_cast<long>(layout.outerSize));
    Bytes length;
    // The container length does not count its own 8-byte header. PutLe32 appends, so the buffer
    // must start empty to end up with just the 4 bytes copied to offset 4.
    sim::PutLe32(length, static_cast<uint32_t>(part.size() - 8));
    std::copy(length.begin(), length.end(), part.begin() + 4);
    CMocfParser digestOnly(part.data(), part.size());
    uint8_t digest[20];
    // The digest covers the header, so it must be computed after the new length is in place. The
    // old digest still in the buffer does no harm, as its record is left out of the sum.
    ASSERT_TRUE(digestOnly.ComputeDigest(digest));
    std::memcpy(part.data() + TopRecordOffset(part, MOCF_REC_DIGEST) + 8, digest, 20);
    EXPECT_TRUE(Gen6Parses(part));
}

// One fault per case and the expected Gen6 result.
struct FileCase {
    const char* name;
    // Builds the file when the case runs rather than when the table is made, so a failure while
    // building is reported under the name of its case.
    std::function<Bytes()> make;
    bool parses;
};

// The change is applied before Build, so the builder lays out the changed file. Cases that must
// damage finished bytes edit the result instead.
Bytes WithFile(const std::function<void(MocfFile&)>& change) {
    MocfFile f = ValidFile();
    change(f);
    return f.Build();
}

// Makes a file that holds the given type twice, each record being valid by itself, so the outcome
// depends on the repetition alone.
Bytes TwoOf(uint32_t type, const std::string& text) {
    return WithFile([&](MocfFile& f) {
        if (type == sim::kRecUserFile) {
            f.AddUserFile(text, {1, 2});
            f.AddUserFile(text, {3});
        } else if (type == sim::kRecFirmware) {
            // One more is enough here, because the valid file already holds a firmware record.
            f.AddFirmware(type, text, {1});
        } else {
            f.AddText(type, text);
            f.AddText(type, text);
        }
    });
}

// AddText stores the text with its closing NUL. Cases that need a value without one go through
// AddRecord with raw bytes.
Bytes WithText(uint32_t type, const std::string& text) {
    return WithFile([&](MocfFile& f) { f.AddText(type, text); });
}

Bytes WithUserFile(const std::string& name) {
    return WithFile([&](MocfFile& f) { f.AddUserFile(name, {9, 9, 9}); });
}

Bytes WithFirmwareValue(const Bytes& value) {
    return WithFile([&](MocfFile& f) {
        // The valid file's own firmware record has to go first. Otherwise there would be two,
        // which is refused whatever the new value holds.
        f.records.clear();
        f.AddRecord(sim::kRecFirmware, value);
    });
}

// Makes a file whose firmware sits in a 0x60000001 record, with no 0x60000000 record beside it.
// The outcome then turns on the id list.
Bytes AltOnly(const std::vector<uint32_t>& ids) {
    MocfFile f;
    f.compatIds = ids;
    f.AddFirmware(sim::kRecFirmwareAlt, "AB1.2.3", {1, 2, 3, 4});
    return f.Build();
}

std::vector<FileCase> FileCases() {
    using sim::Tlv;
    // The lambdas below capture this by value because they run after this function has returned. A
    // reference would dangle by then.
    const Bytes ids = sim::IdListValue({1});
    std::vector<FileCase> c;
    c.push_back({"valid", [] { return ValidFile().Build(); }, true});
    // This is the right magic with its bytes in reverse order: stored little-endian it reads FCOM
    // instead of MOCF.
    c.push_back(
        {"wrong magic", [] { return WithFile([](MocfFile& f) { f.faults.magic = 0x4D4F4346; }); }, false});
    // The format record must be the first one, so a correct record in second place is refused.
    c.push_back({"format record second",
                 [] { return WithFile([](MocfFile& f) { f.faults.formatAfterDigest = true; }); }, false});
    c.push_back(
        {"no format record", [] { return WithFile([](MocfFile& f) { f.faults.noFormat = true; }); }, false});
    c.push_back({"format first byte 1",
                 [] { return WithFile([](MocfFile& f) { f.faults.formatFirstByte = 1; }); }, false});
    c.push_back(
        {"empty format record", [] { return WithFile([](MocfFile& f) { f.format.clear(); }); }, false});
    // The digest record is optional. When it is present it must be the second record, 20 bytes
    // long and correct, as the next three cases show.
    c.push_back(
        {"no digest record", [] { return WithFile([](MocfFile& f) { f.withDigest = false; }); }, true});
    c.push_back({"digest of 16 bytes",
                 [] { return WithFile([](MocfFile& f) { f.faults.digestLength = 16; }); }, false});
    c.push_back({"digest third",
                 [] { return WithFile([](MocfFile& f) { f.faults.digestAfterCompatList = true; }); }, false});
    c.push_back(
        {"digest wrong", [] { return WithFile([](MocfFile& f) { f.faults.corruptDigest = true; }); }, false});
    c.push_back({"container 4 bytes longer than its records",
                 [] {
                     Bytes b = WithFile([](MocfFile& f) { f.faults.containerLengthDelta = 4; });
                     // The file grows along with the stated container length, so the container
                     // still fits in it. What is left to refuse are 4 stray bytes, too few for a
                     // record header.
                     b.resize(b.size() + 4, 0);
                     return b;
                 },
                 false});
    // An id list is a 4-byte count followed by 4 bytes for each id: 4 + 4 * 2 = 12.
    c.push_back({"compat count 2 length 12",
                 [] { return WithFile([](MocfFile& f) {
                          f.compatIds = {5, 6};
                      }); }, true});
    c.push_back({"compat count 2 length 16",
                 [] {
                     return WithFile([](MocfFile& f) {
                         f.compatIds = {5, 6, 7};
                         // Three ids take 16 bytes while the count says 2, which calls for 12. The
                         // two must match exactly; a value that is too long is refused too.
                         f.faults.compatCountDelta = -1;
                     });
                 },
                 false});
    c.push_back({"compat count wraps to the length",
                 [] {
                     // 4 + 4 * 0x40000000 is 4 in 32 bits: the list must still be refused.
                     return WithFile([](MocfFile& f) {
                         f.compatIds = {};
                         f.faults.compatCountDelta = 0x40000000;
                     });
                 },
                 false});
    c.push_back(
        {"no compat list", [] { return WithFile([](MocfFile& f) { f.withCompatList = false; }); }, false});
    // With 0x60000001 alone, the list with two ids is refused and either id by itself is accepted.
    c.push_back({"only 0x60000001, ids 2 and 3", [] { return AltOnly({2, 3}); }, false});
    c.push_back({"only 0x60000001, id 2", [] { return AltOnly({2}); }, true});
    c.push_back({"only 0x60000001, id 3", [] { return AltOnly({3}); }, true});
    // These types may occur once in a file. The user file and execute menu records further down
    // may be repeated.
    c.push_back({"two 0x60000005", [] { return TwoOf(sim::kRecMenuSettings, "A."); }, false});
    c.push_back({"two 0x60000003", [] { return TwoOf(sim::kRecSwKeys, "K."); }, false});
    c.push_back({"two 0x60000000", [] { return TwoOf(sim::kRecFirmware, "X"); }, false});
    // The repetition is what fails here. One such record passes, even an empty one, as the case
    // with unknown records shows.
    c.push_back({"two 0x60000006",
                 [] {
                     return WithFile([](MocfFile& f) {
                         f.AddRecord(sim::kRecUnchecked6, {1});
                         f.AddRecord(sim::kRecUnchecked6, {2});
                     });
                 },
                 false});
    // Both records carry the same file name, and that is accepted as well.
    c.push_back({"two 0x60000002", [] { return TwoOf(sim::kRecUserFile, "a.bin"); }, true});
    c.push_back({"two 0x60000007", [] { return TwoOf(sim::kRecExecuteMenu, "RUN"); }, true});
    c.push_back({"menu letter and stop", [] { return WithText(sim::kRecMenuSettings, "A."); }, true});
    c.push_back({"menu letter alone", [] { return WithText(sim::kRecMenuSettings, "A"); }, false});
    // The closing character is enough by itself, but it cannot be left out: the empty text in the
    // next case fails.
    c.push_back({"menu stop alone", [] { return WithText(sim::kRecMenuSettings, "."); }, true});
    c.push_back({"menu empty", [] { return WithText(sim::kRecMenuSettings, ""); }, false});
    // A hex escape runs on while hex digits follow. The stop ends it, so the text is A, byte 1 and
    // the stop, with a correct ending and one bad character.
    c.push_back({"menu control character", [] { return WithText(sim::kRecMenuSettings, "A\x01."); }, false});
    // The custom menu text ends in an at sign where the menu and sw keys texts end in a stop. The
    // cases swap the endings to show that neither is taken for the other.
    c.push_back({"custom menu letter and at", [] { return WithText(sim::kRecCustomDefMenu, "A@"); }, true});
    c.push_back(
        {"custom menu letter and stop", [] { return WithText(sim::kRecCustomDefMenu, "A."); }, false});
    c.push_back({"sw keys ending in stop", [] { return WithText(sim::kRecSwKeys, "KEY123."); }, true});
    c.push_back({"sw keys ending in at", [] { return WithText(sim::kRecSwKeys, "KEY123@"); }, false});
    // This text needs no closing character, so an empty one is valid. Control characters are
    // refused all the same, including 0x7F.
    c.push_back({"execute menu empty", [] { return WithText(sim::kRecExecuteMenu, ""); }, true});
    c.push_back({"execute menu tab", [] { return WithText(sim::kRecExecuteMenu, "A\tB"); }, false});
    c.push_back({"execute menu byte 0x7F", [] { return WithText(sim::kRecExecuteMenu, "A\x7F"); }, false});
    // The value is 3 bytes long, so a padding byte follows it. The NUL must lie within the
    // record's length; a padding byte does not count as one.
    c.push_back(
        {"menu text without NUL",
         [] { return WithFile([](MocfFile& f) {
                  f.AddRecord(sim::kRecMenuSettings, {'A', 'B', '.'});
              }); },
         false});
    // Four bytes need no padding, so a search for the NUL that went past the length would leave
    // the record at once.
    c.push_back(
        {"execute text without NUL",
         [] {
             return WithFile([](MocfFile& f) { f.AddRecord(sim::kRecExecuteMenu, {'A', 'B', 'C', 'D'}); });
         },
         false});
    c.push_back({"user file name allowed characters", [] { return WithUserFile("Ab_9.(x)"); }, true});
    c.push_back({"user file name with a space", [] { return WithUserFile("a b"); }, false});
    // 57 characters are the most that pass, and the next case goes one over. The closing NUL is
    // not counted in these numbers.
    c.push_back({"user file name 57 characters", [] { return WithUserFile(std::string(57, 'n')); }, true});
    c.push_back({"user file name 58 characters", [] { return WithUserFile(std::string(58, 'n')); }, false});
    c.push_back({"user file name empty", [] { return WithUserFile(""); }, true});
    // In a user file record, sub-record 0 holds the name and sub-record 1 the data. The data is
    // valid here, so the name is the one fault.
    c.push_back({"user file name without NUL",
                 [] {
                     Bytes v = Tlv(0, {'a', 'b', 'c', 'd'});
                     sim::Append(v, Tlv(1, {1}));
                     return WithFile([&](MocfFile& f) { f.AddRecord(sim::kRecUserFile, v); });
                 },
                 false});
    c.push_back({"user file without data",
                 [] {
                     return WithFile(
                         [](MocfFile& f) { f.AddRecord(sim::kRecUserFile, Tlv(0, sim::TextValue("a"))); });
                 },
                 false});
    // Firmware sub-records must come in the order 3, 2, 1: ids, version, image. Here all three are
    // present and the last two have changed places.
    c.push_back({"firmware sub-records 3, 1, 2",
                 [ids] {
                     Bytes v = Tlv(3, ids);
                     sim::Append(v, Tlv(1, {1, 2}));
                     sim::Append(v, Tlv(2, sim::TextValue("V1")));
                     return WithFirmwareValue(v);
                 },
                 false});
    c.push_back({"firmware without image",
                 [ids] {
                     Bytes v = Tlv(3, ids);
                     sim::Append(v, Tlv(2, sim::TextValue("V1")));
                     return WithFirmwareValue(v);
                 },
                 false});
    // The count says 2, which needs 4 + 4 * 2 = 12 bytes, but only one id follows it and the value
    // is 8 bytes long.
    c.push_back({"firmware ids of wrong length",
                 [] {
                     Bytes v = Tlv(3, {2, 0, 0, 0, 1, 0, 0, 0});
                     sim::Append(v, Tlv(2, sim::TextValue("V1")));
                     sim::Append(v, Tlv(1, {1}));
                     return WithFirmwareValue(v);
                 },
                 false});
    // Sub-records after the three required ones are let through, whatever their type.
    c.push_back({"firmware with a fourth sub-record",
                 [] {
                     Bytes v = sim::FirmwareValue({1}, "V1", {1, 2});
                     sim::Append(v, Tlv(9, {7}));
                     return WithFirmwareValue(v);
                 },
                 true});
    // The last sub-record claims 0x100 bytes and has 4. The record around it has a correct length,
    // so the bound must be checked inside the firmware value too.
    c.push_back({"firmware sub-record past the record",
                 [ids] {
                     Bytes v = Tlv(3, ids);
                     sim::Append(v, Tlv(2, sim::TextValue("V1")));
                     sim::Append(v, sim::TlvWithLength(1, 0x100, {1, 2, 3, 4}));
                     return WithFirmwareValue(v);
                 },
                 false});
    // This type and the MOCF magic are refused as top-level records, unlike the unknown types
    // accepted further down.
    c.push_back({"0x50000000 record",
                 [] { return WithFile([](MocfFile& f) { f.AddRecord(0x50000000, {1}); }); }, false});
    c.push_back({"MOCF as a record type",
                 [] { return WithFile([](MocfFile& f) { f.AddRecord(sim::kMocfMagic, {}); }); }, false});
    // Types without a check of their own do not make a file invalid, whether the value is empty,
    // of odd length or large.
    c.push_back({"unknown records",
                 [] {
                     return WithFile([](MocfFile& f) {
                         f.AddRecord(0x60000006, {});
                         f.AddRecord(0x12345, {1, 2, 3, 4, 5});
                         f.AddRecord(sim::kRecTrailing3, Bytes(256, 1));
                     });
                 },
                 true});
    // Non-zero padding is no fault in itself. The digest must be taken over the bytes as they
    // stand, not over assumed zeros.
    c.push_back({"padding bytes as stored are covered",
                 [] { return WithFile([](MocfFile& f) { f.faults.padByte = 0x5A; }); }, true});
    c.push_back({"changed padding byte",
                 [] {
                     Bytes b = WithFile([](MocfFile& f) { f.AddRecord(0x12345, {1, 2, 3, 4, 5}); });
                     // The value starts at 8 and is 5 bytes long, so 8 + 5 is the first of its 3
                     // padding bytes.
                     b[TopRecordOffset(b, 0x12345) + 8 + 5] ^= 0x01;
                     return b;
                 },
                 false});
    c.push_back({"changed image byte",
                 [] {
                     Bytes b = ValidFile().Build();
                     // The image comes last in the file, followed by 3 padding bytes, so the tenth
                     // byte from the end belongs to the image.
                     b[b.size() - 10] ^= 0x80;
                     return b;
                 },
                 false});
    c.push_back({"changed trailing record byte",
                 [] {
                     Bytes b = WithFile([](MocfFile& f) { f.AddRecord(sim::kRecTrailing2, Bytes(256, 0)); });
                     // The value is all zeros, so 0xEE is sure to change it. Offset 50 is past the
                     // header, and the digest leaves out this type of record.
                     b[TopRecordOffset(b, sim::kRecTrailing2) + 50] = 0xEE;
                     return b;
                 },
                 true});
    c.push_back({"top-level record length 0xFFFFFFF0",
                 [] {
                     MocfRecord r;
                     r.type = 0x12345;
                     r.value = Bytes(16, 0);
                     // In 32 bits, 8 + 0xFFFFFFF0 wraps to 0xFFFFFFF8, which is -8. An unchecked
                     // walk would step backwards from this record.
                     r.lengthField = 0xFFFFFFF0u;
                     return WithFile([&](MocfFile& f) {
                         // With no digest in the file, the refusal must come from the bad length
                         // and not from a digest that does not fit.
                         f.withDigest = false;
                         f.AddRecord(r);
                     });
                 },
                 false});
    c.push_back({"top-level record value past the end",
                 [] {
                     MocfRecord r;
                     r.type = 0x12345;
                     r.value = Bytes(16, 0);
                     // The value has 16 bytes and the header claims 20, so the record reaches 4
                     // bytes past the end of the container.
                     r.lengthField = 20;
                     return WithFile([&](MocfFile& f) {
                         f.withDigest = false;
                         f.AddRecord(r);
                     });
                 },
                 false});
    c.push_back({"container length below 8",
                 [] {
                     Bytes b = ValidFile().Build();
                     // A length of 4 cannot hold even one 8-byte record header. The bytes are set
                     // after the build, so the rest of the file is unchanged.
                     b[4] = 4;
                     b[5] = b[6] = b[7] = 0;
                     return b;
                 },
                 false});
    c.push_back({"container length far past the file",
                 [] { return WithFile([](MocfFile& f) { f.faults.containerLengthDelta = 0x7FFFFFF0; }); },
                 false});
    // Four bytes hold the magic but not the length field behind it.
    c.push_back({"header only", [] { return Bytes{'M', 'O', 'C', 'F'}; }, false});
    c.push_back({"empty", [] { return Bytes{}; }, false});
    return c;
}

TEST(MocfParser, FileCases) {
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.name);
        // The file is made under the trace, so a failure inside a helper also names the case.
        Bytes b = c.make();
        EXPECT_EQ(Gen6Parses(b), c.parses);
    }
}

// The base parser accepts a file without an id list, and the Gen6 parser refuses the same bytes.
// The list is therefore a Gen6 rule, not one of the container.
TEST(MocfParser, ContainerChecksWithoutCompatList) {
    Bytes b = WithFile([](MocfFile& f) { f.withCompatList = false; });
    EXPECT_TRUE(CMocfParser(b.data(), b.size()).Parse());
    EXPECT_FALSE(Gen6Parses(b));
}

// Tries each shorter length from 0 up. The extra user file and menu records make the cuts fall
// inside several kinds of record, their headers and their padding.
TEST(MocfParser, EveryTruncationFails) {
    MocfFile f = ValidFile();
    f.AddUserFile("a.txt", sim::PatternBytes(13));
    f.AddText(sim::kRecMenuSettings, "ABC.");
    Bytes whole = f.Build();
    // The uncut file must parse, or the failures below would prove nothing about the cuts.
    ASSERT_TRUE(Gen6Parses(whole));
    for (size_t n = 0; n < whole.size(); ++n) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_FALSE(Gen6Parses(cut)) << n;
    }
}

// A version without a NUL does not stop the file from parsing, unlike a user file name without
// one. It is the getter that has to refuse it.
TEST(MocfParser, VersionTextWithoutNulIsNotReturned) {
    Bytes v = sim::Tlv(3, sim::IdListValue({1}));
    sim::Append(v, sim::Tlv(2, {'A', 'B', 'C', 'D'}));
    sim::Append(v, sim::Tlv(1, {1}));
    Bytes b = WithFirmwareValue(v);
    CGen6MocfParser parser(b.data(), b.size());
    ASSERT_TRUE(parser.Parse());
    const TlvRecord* rec = nullptr;
    ASSERT_TRUE(parser.FindRecord(MOCF_REC_FIRMWARE, &rec, nullptr));
    CFirmwareParser fw(rec, b.size() - static_cast<size_t>(rec->Bytes() - b.data()));
    const char* text = nullptr;
    EXPECT_FALSE(fw.GetVersion(&text));
    // The caller's pointer must stay untouched on failure, so that nobody reads an unterminated
    // text through it.
    EXPECT_EQ(text, nullptr);
}

// The factory picks a parser by record type and the caller deletes it. Each type here gets a
// parser, even those whose records cannot be valid.
TEST(MocfObjectParsers, FactoryAndKinds) {
    struct Kind {
        uint32_t type;
        bool validatesEmptyRecord;
    };
    // An empty value separates the kinds: parsers that check their content refuse it, and the ones
    // for unchecked types accept it.
    const Kind kinds[] = {{0x46434F4D, false}, {0x50000000, false}, {0x60000000, false}, {0x60000005, false},
                          {0x60000006, true},  {0x6000000A, true},  {0x7FFFFFFF, true}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.type);
        Bytes r = sim::Tlv(k.type, {});
        CGen6ObjectRecordParser* p = CreateObjectRecordParser(AsTlvRecord(r.data()), r.size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Validate(), k.validatesEmptyRecord);
        delete p;
    }
    Bytes menu = sim::Tlv(0x60000005, sim::TextValue("A."));
    CGen6ObjectRecordParser* p = CreateObjectRecordParser(AsTlvRecord(menu.data()), menu.size());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsMenuSettingsRecord());
    // The cast is not checked at run time. It holds because the record type decides the class, so
    // a change in the factory's choice must be matched here.
    EXPECT_STREQ(static_cast<CMenuSettingsParser*>(p)->GetText(), "A.");
    EXPECT_EQ(static_cast<CMenuSettingsParser*>(p)->GetTerminator(), '.');
    delete p;
    Bytes custom = sim::Tlv(0x60000004, sim::TextValue("A@"));
    p = CreateObjectRecordParser(AsTlvRecord(custom.data()), custom.size());
    ASSERT_NE(p, nullptr);
    // A 0x60000004 record is read through the same class as 0x60000005 but does not count as a
    // menu settings record. The closing character differs too.
    EXPECT_FALSE(p->IsMenuSettingsRecord());
    EXPECT_EQ(static_cast<CMenuSettingsParser*>(p)->GetTerminator(), '@');
    delete p;
    EXPECT_EQ(CreateObjectRecordParser(nullptr, 0), nullptr);
    // Seven bytes cannot hold the 8-byte record header, so the factory returns null before there
    // is a type to choose by.
    EXPECT_EQ(CreateObjectRecordParser(AsTlvRecord(menu.data()), 7), nullptr);
}

TEST(MocfObjectParsers, TextRecordLongerThanTheLoadedBytesFails) {
    Bytes menu = sim::Tlv(0x60000005, sim::TextValue("ABC."));
    // The text and its NUL take 5 bytes, padded to 8, so the record is 16 bytes long. With 12
    // loaded, the 13 needed for header and value are not there, and the missing byte is the NUL.
    CMenuSettingsParser p(menu.data(), menu.size() - 4); // value not loaded whole
    EXPECT_FALSE(p.Validate());
    EXPECT_EQ(p.GetText(), nullptr);
}

// A null buffer is a caller's mistake and ends the process, with a message that names the member
// and the source file. Each statement runs in a child process, so the test itself goes on.
TEST(MocfParserInvariantDeathTest, NullBuffers) {
    EXPECT_DEATH(CGen6MocfParser(nullptr, 0).Parse(), "m_pTlvContainer.*mocf_shared/Gen6ObjectParser");
    EXPECT_DEATH(CFirmwareParser(nullptr, 0).Validate(), "m_pTlvContainer.*mocf_shared/Gen6ObjectParser");
    EXPECT_DEATH(CMenuSettingsParser(nullptr, 0).Validate(), "m_pTlvContainer.*mocf_shared/Gen6ObjectParser");
    EXPECT_DEATH(CUnkownParser(nullptr, 0).Validate(), "m_pTlvContainer.*mocf_shared/Gen6ObjectParser");
    uint8_t digest[20];
    EXPECT_DEATH(CMocfParser(nullptr, 0).ComputeDigest(digest), "m_pTlvContainer.*mocf_shared/MocfParser");
    // The base parser's Parse is the exception: it returns false on null, although ComputeDigest
    // on the same object aborts.
    EXPECT_FALSE(CMocfParser(nullptr, 0).Parse());
}

} // namespace
