/*
 * Turns a finished firmware inspection into a JSON object or a text table. InspectionJson and
 * PrintInspection run in parallel: each renders the whole file through a shared contents routine,
 * then, if the file has nested image records, renders the parts of the split through that same
 * routine. A change to what is shown normally has to be made in both branches. The inspection may
 * hold fewer entries than it counted, so lists come with the number left out. Nothing is read or
 * judged here, and no state is kept between calls.
 */
#include "info_report.h"

#include "util.h"

#include <cinttypes>

namespace cli {

// Declared in util.h; defined here so the firmware report builds on its own (the fuzz target).
std::string HexBytes(const uint8_t* data, size_t n) {
    // Two digits per byte, high half first, so 0x0A gives "0a" and the result has exactly 2 * n
    // characters; n of 0 gives an empty string.
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

namespace {

using Json = nlohmann::ordered_json;

// Zero-padded to eight digits, so each type takes ten characters and fills its table column: 0x1F
// becomes 0x0000001F.
std::string TypeHex(uint32_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", type);
    return text;
}

// count is the number of ids found, ids the part that was kept. With count 10 and 8 ids kept, the
// text ends in " and 2 more"; the comparison keeps the unsigned subtraction from wrapping.
std::string Ids(const MocfIdList& list) {
    if (list.count == 0) return "none";
    std::string s;
    for (size_t i = 0; i < list.ids.size(); ++i)
        s += (i ? ", " : "") + std::to_string(list.ids[i]);
    if (list.count > list.ids.size()) s += " and " + std::to_string(list.count - list.ids.size()) + " more";
    return s;
}

// Holds only the ids that were kept; callers write the number left out as a separate member, so
// the array stays purely numeric.
Json IdsJson(const MocfIdList& list) {
    return Json(list.ids);
}

// null means that the file has no such item, which differs from an empty or zero one:
// compatibleIds is null without a list but [] for an empty list. The NotListed members are a total
// minus the entries kept, in unsigned arithmetic, so each total must be at least the size of its
// list.
Json ContentsJson(const MocfContents& c) {
    Json j;
    j["bytes"] = c.bytes;
    j["mocf"] = c.isMocf;
    j["verifies"] = c.verifies;
    j["failure"] = c.verifies ? Json(nullptr) : Json(c.failure);
    j["digest"] = c.haveDigest ? Json(HexBytes(c.digest, sizeof c.digest)) : Json(nullptr);
    j["compatibleIds"] = c.haveCompat ? IdsJson(c.compatIds) : Json(nullptr);
    j["compatibleIdsNotListed"] = c.compatIds.count - c.compatIds.ids.size();
    // Starting from Json::array() makes an empty list print as [] and not null, and makes
    // push_back add each braced group of pairs as one object.
    Json records = Json::array();
    for (const auto& r : c.records)
        records.push_back({{"type", TypeHex(r.type)},
                           {"name", MocfRecordName(r.type)},
                           {"offset", r.offset},
                           {"length", r.length}});
    j["records"] = std::move(records);
    j["recordsNotListed"] = c.recordCount - c.records.size();
    Json firmware = Json::array();
    for (const auto& f : c.firmware)
        firmware.push_back(
            {{"type", TypeHex(f.type)},
             {"offset", f.offset},
             {"version", f.haveVersion ? Json(Printable(f.version.data(), f.version.size())) : Json(nullptr)},
             {"imageBytes", f.haveImage ? Json(f.imageBytes) : Json(nullptr)},
             {"compatibleIds", IdsJson(f.compatIds)},
             {"compatibleIdsNotListed", f.compatIds.count - f.compatIds.ids.size()}});
    j["firmwareImages"] = std::move(firmware);
    j["firmwareImagesNotListed"] = c.firmwareCount - c.firmware.size();
    Json files = Json::array();
    for (const auto& u : c.userFiles)
        files.push_back({{"name", Printable(u.name.data(), u.name.size())},
                         {"bytes", u.haveData ? Json(u.dataBytes) : Json(nullptr)}});
    j["userFiles"] = std::move(files);
    j["userFilesNotListed"] = c.userFileCount - c.userFiles.size();
    return j;
}

// Prints one image, or the whole file, with indent before each line so that nested images stand
// out below their heading. The column widths of each heading row repeat those of its data rows and
// must be changed together.
void PrintContents(std::FILE* out, const MocfContents& c, const std::string& indent) {
    const char* in = indent.c_str();
    std::fprintf(out, "%sDigest:         %s\n", in,
                 c.haveDigest ? ("SHA-1 " + HexBytes(c.digest, sizeof c.digest)).c_str() : "none");
    std::fprintf(out, "%sCompatible ids: %s\n", in, c.haveCompat ? Ids(c.compatIds).c_str() : "no list");
    if (!c.firmware.empty()) {
        std::fprintf(out, "%sFirmware images:\n", in);
        std::fprintf(out, "%s  %-10s  %-24s  %12s  %s\n", in, "TYPE", "VERSION", "BYTES", "COMPATIBLE IDS");
        for (const auto& f : c.firmware)
            std::fprintf(out, "%s  %-10s  %-24s  %12s  %s\n", in, TypeHex(f.type).c_str(),
                         f.haveVersion ? Printable(f.version.data(), f.version.size()).c_str() : "(none)",
                         f.haveImage ? std::to_string(f.imageBytes).c_str() : "(none)",
                         Ids(f.compatIds).c_str());
        if (c.firmwareCount > c.firmware.size())
            std::fprintf(out, "%s  and %zu more firmware images\n", in, c.firmwareCount - c.firmware.size());
    }
    // A user file record without data prints "no" in place of the size, giving "(no bytes)", while
    // an empty one prints "(0 bytes)".
    for (const auto& u : c.userFiles)
        std::fprintf(out, "%sUser file:      %s (%s bytes)\n", in,
                     Printable(u.name.data(), u.name.size()).c_str(),
                     u.haveData ? std::to_string(u.dataBytes).c_str() : "no");
    if (c.userFileCount > c.userFiles.size())
        std::fprintf(out, "%s                and %zu more user files\n", in,
                     c.userFileCount - c.userFiles.size());
    std::fprintf(out, "%sRecords:\n", in);
    std::fprintf(out, "%s  %-10s  %10s  %10s  %s\n", in, "TYPE", "OFFSET", "LENGTH", "WHAT");
    for (const auto& r : c.records)
        std::fprintf(out, "%s  %-10s  %10zu  %10" PRIu32 "  %s\n", in, TypeHex(r.type).c_str(), r.offset,
                     r.length, MocfRecordName(r.type));
    if (c.recordCount > c.records.size())
        std::fprintf(out, "%s  and %zu more records\n", in, c.recordCount - c.records.size());
}

} // namespace

// Stops at n even without a NUL, so fixed-size fields that are completely filled can be passed.
// The byte is made unsigned before the range test and the formatting; otherwise 0xE9 could be
// negative and print as more than two digits.
std::string Printable(const char* text, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

// The inspection is itself passed as the contents of the whole file, so its members come first at
// the top level. The split members are added only when nested image records exist, and a reader of
// the JSON must expect them to be absent.
nlohmann::ordered_json InspectionJson(const MocfInspection& m) {
    Json j = ContentsJson(m);
    if (m.nestedImageRecords == 0) return j;
    // A multi-image file as the flash procedures cut it: the outer part, then the nested images.
    j["split"] = m.split;
    j["outerPart"] = m.images.empty() ? Json(nullptr) : ContentsJson(m.images[0].contents);
    Json nested = Json::array();
    // Index 0 is the outer part, already written above, so the nested images start at 1. With no
    // images at all the loop does not run and the list stays [].
    for (size_t i = 1; i < m.images.size(); ++i)
        nested.push_back({{"offset", m.images[i].offset}, {"image", ContentsJson(m.images[i].contents)}});
    j["nestedImages"] = std::move(nested);
    // Both numbers include the outer part, so it cancels out: 10 images counted and 8 kept leave
    // 2. The comparison guards the unsigned subtraction.
    j["nestedImagesNotListed"] = m.imageCount > m.images.size() ? m.imageCount - m.images.size() : 0;
    return j;
}

// Unlike the JSON form, the table ends after one sentence when the file could not be split, and
// lists no parts.
void PrintInspection(std::FILE* out, const MocfInspection& m) {
    PrintContents(out, m, "");
    if (m.nestedImageRecords == 0) return;
    if (!m.split) {
        std::fprintf(out,
                     "Nested images:  %zu records; the flash procedures cannot cut this file into images\n",
                     m.nestedImageRecords);
        return;
    }
    for (size_t i = 0; i < m.images.size(); ++i) {
        const MocfSplitImage& image = m.images[i];
        if (i == 0)
            std::fprintf(out, "Outer part (%zu bytes, as sent alone):\n", image.contents.bytes);
        else
            std::fprintf(out, "Nested image %zu (at offset %zu, %zu bytes):\n", i, image.offset,
                         image.contents.bytes);
        // The failure text is built as a temporary whose c_str() is used within the same call; it
        // may not be stored in a variable for later.
        std::fprintf(out, "    Verifies:       %s\n",
                     image.contents.verifies ? "yes" : ("no: " + image.contents.failure).c_str());
        PrintContents(out, image.contents, "    ");
    }
    if (m.imageCount > m.images.size())
        std::fprintf(out, "and %zu more nested images\n", m.imageCount - m.images.size());
}

} // namespace cli
