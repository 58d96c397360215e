/*
 * Summarises a container of typed records without changing or verifying it. Read checks the outer
 * header, then has Walk step through the records and hand them to a callback, which collects
 * digest, product ids, firmware, user files and nested images. Firmware and user file records are
 * containers themselves and get a Walk of their own, while a nested image goes back through Read.
 * Whatever does not add up is added to problems as text, and the data read up to that point is
 * kept. Walk checks a record's length before the callback sees it, and the callbacks rely on that.
 */
#include "mocf_reader.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

// Compared with a little-endian read, so the file's first bytes are 4D 4F 43 46, the letters
// "MOCF".
constexpr uint32_t kMagic = 0x46434F4D;
constexpr uint32_t kFirmware = 0x60000000;
constexpr uint32_t kFirmwareAlt = 0x60000001;
constexpr uint32_t kUserFile = 0x60000002;
constexpr uint32_t kNestedImage = 0x6000000A;
// Limits the recursion that a file can cause. Read runs at depths 0 to 3, and a nested image found
// at depth 3 is listed in records but not opened.
constexpr int kMaxDepth = 3;

// The caller must have checked that four bytes are there. Widening before the shift keeps a top
// byte of 0x80 or more out of the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Distance from one record header to the next: 8 header bytes, the value, and padding to a
// multiple of 4. Length 5 gives 8 + 5 + 3 = 16, and length 8 gives 16 with no padding. The 64-bit
// sum cannot wrap for a length near the 32-bit limit.
uint64_t Step(uint32_t length) {
    return 8ull + length + ((4 - (length & 3)) & 3);
}

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A NUL-terminated text inside [p, p + n); the record's end bounds it when there is no NUL.
std::string Text(const uint8_t* p, size_t n, bool* terminated) {
    const uint8_t* end = std::find(p, p + n, uint8_t(0));
    *terminated = end != p + n;
    std::string s;
    // The backslash is escaped too, so a shown \x0a always stands for a byte and never for those
    // four characters in the file. The limit is tested before a byte is added, so a last escape
    // can take the text to 259 characters. Such a cut does not affect terminated.
    for (const uint8_t* q = p; q != end && s.size() < 256; ++q) {
        if (*q >= 0x20 && *q < 0x7F && *q != '\\') {
            s += static_cast<char>(*q);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", *q);
            s += esc;
        }
    }
    return s;
}

// The records inside a container value [begin, end); stops at the first that does not fit.
struct Walk {
    const uint8_t* data;
    // Offsets into data, not into the container, so reported positions count from the start of the
    // summarised bytes at every level.
    size_t begin, end;
    // Calls f with type, length and header offset for the records that fit, and returns false at
    // the first that does not. With begin 8 and end 28, a record of length 5 takes 16 bytes, and
    // the 4 left at offset 0x18 are reported as stray. An empty container is valid.
    template <typename F> bool Each(F f, std::vector<std::string>* problems, const char* where) const {
        size_t off = begin;
        while (off < end) {
            if (end - off < 8) {
                problems->push_back(std::string(where) + ": " + std::to_string(end - off) +
                                    " stray bytes at offset " + Hex(off));
                return false;
            }
            const uint32_t type = Le32(data + off), length = Le32(data + off + 4);
            // Written as a subtraction from the space left, which the check above keeps at 8 or
            // more; adding length to an offset could overflow where size_t has 32 bits.
            if (length > end - off - 8) {
                problems->push_back(std::string(where) + ": the record of type " + TypeHex(type) +
                                    " at offset " + Hex(off) + " claims " + std::to_string(length) +
                                    " bytes, " + std::to_string(end - off - 8) + " are left");
                return false;
            }
            f(type, length, off);
            const uint64_t step = Step(length);
            if (step >= end - off) break; // the last record; its padding may be missing
            off += static_cast<size_t>(step);
        }
        return true;
    }
};

// off is the header of a record whose length the caller's Walk has already checked. What was read
// is stored even if the inner walk stops early.
void ReadFirmware(const uint8_t* data, size_t off, uint32_t length, uint32_t type, MocfSummary* out) {
    MocfFirmwareInfo fw;
    fw.type = type;
    const Walk walk{data, off + 8, off + 8 + length};
    walk.Each(
        [&](uint32_t sub, uint32_t len, size_t at) {
            const uint8_t* value = data + at + 8;
            if (sub == 3 && len >= 4) {
                // The stored count is limited to the ids that fit: a value of 12 bytes claiming 5
                // ids gives min(5, (12 - 4) / 4) = 2. Repeated id records add to the list, while
                // for version and image the first one counts.
                const uint64_t count = std::min<uint64_t>(Le32(value), (len - 4) / 4);
                for (uint64_t i = 0; i < count; ++i)
                    fw.compatIds.push_back(Le32(value + 4 + 4 * i));
            } else if (sub == 2 && !fw.haveVersion) {
                bool terminated = false;
                fw.version = Text(value, len, &terminated);
                fw.haveVersion = true;
                if (!terminated)
                    out->problems.push_back("the version text of " + TypeHex(type) + " has no end");
            } else if (sub == 1 && !fw.haveImage) {
                fw.imageSize = len;
                fw.haveImage = true;
            }
        },
        &out->problems, TypeHex(type).c_str());
    out->firmware.push_back(std::move(fw));
}

void ReadUserFile(const uint8_t* data, size_t off, uint32_t length, MocfSummary* out) {
    MocfUserFileInfo file;
    const Walk walk{data, off + 8, off + 8 + length};
    walk.Each(
        [&](uint32_t sub, uint32_t len, size_t at) {
            // Text needs the flag, but a name without an end is not reported here. If a name or
            // size record is repeated, the last one stays.
            bool terminated = false;
            if (sub == 0) file.name = Text(data + at + 8, len, &terminated);
            if (sub == 1) file.size = len;
        },
        &out->problems, "user file");
    out->userFiles.push_back(std::move(file));
}

MocfSummary Read(const uint8_t* data, size_t size, int depth) {
    MocfSummary out;
    out.size = size;
    // The size test must stay first, as Le32 reads four bytes and the length after it four more.
    if (size < 8 || Le32(data) != kMagic) {
        out.problems.push_back(size < 8 ? "the file is shorter than a container header"
                                        : "the file does not begin with \"MOCF\"");
        return out;
    }
    out.isMocf = true;
    out.containerLength = Le32(data + 4);
    // The walk ends at the claimed length or the end of the file, whichever comes first. For a
    // 58-byte file, a claim of 100 is reported and the walk ends at 58; a claim of 40 ends it at
    // 48 and reports 10 bytes following.
    size_t end = size;
    if (out.containerLength > size - 8) {
        out.problems.push_back("the container claims " + std::to_string(out.containerLength) +
                               " bytes, the file holds " + std::to_string(size - 8) + " after its header");
    } else {
        end = 8 + static_cast<size_t>(out.containerLength);
        if (end < size) out.problems.push_back(std::to_string(size - end) + " bytes follow the container");
    }
    const Walk walk{data, 8, end};
    walk.Each(
        [&](uint32_t type, uint32_t length, size_t off) {
            // Recorded before the switch, so types with no case of their own are listed as well.
            out.records.push_back({type, length, off});
            const uint8_t* value = data + off + 8;
            switch (type) {
            case 1:
                if (!out.haveDigest) {
                    out.haveDigest = true;
                    out.digest.assign(value, value + std::min<uint32_t>(length, 64));
                }
                break;
            case 2:
                if (!out.haveCompat && length >= 4) {
                    out.haveCompat = true;
                    const uint32_t count = Le32(value);
                    const uint64_t listed = std::min<uint64_t>(count, (length - 4) / 4);
                    for (uint64_t i = 0; i < listed; ++i)
                        out.compatIds.push_back(Le32(value + 4 + 4 * i));
                    // Computed in 64 bits so that a huge count cannot wrap round to a matching
                    // length. A count of 3 in 12 bytes needs 16, so it is reported, with the 2 ids
                    // that fit already listed.
                    if (4ull + 4ull * count != length)
                        out.problems.push_back("the compatible products record counts " +
                                               std::to_string(count) + " ids in " + std::to_string(length) +
                                               " bytes");
                }
                break;
            case kFirmware:
            case kFirmwareAlt:
                ReadFirmware(data, off, length, type, &out);
                break;
            case kUserFile:
                ReadUserFile(data, off, length, &out);
                break;
            case kNestedImage:
                // The nested summary starts afresh: its offsets count from the start of this
                // value, and its problems stay in its own list. A value without the container
                // header is still added, with isMocf false.
                if (depth < kMaxDepth) out.nested.push_back({off, Read(value, length, depth + 1)});
                break;
            default:
                break;
            }
        },
        &out.problems, "container");
    return out;
}

} // namespace

MocfSummary ReadMocf(const uint8_t* data, size_t size) {
    return Read(data, size, 0);
}

std::string TypeHex(uint32_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", type);
    return text;
}

// Meant for top-level types alone. Inside a firmware record the numbers 1 and 2 stand for image
// and version, not for the names given here.
const char* MocfRecordName(uint32_t type) {
    switch (type) {
    case 0:
        return "format";
    case 1:
        return "digest (SHA-1)";
    case 2:
        return "compatible products";
    case 0x46434F4D:
    case 0x50000000:
        return "nested MOCF";
    case kFirmware:
        return "firmware image";
    case kFirmwareAlt:
        return "firmware image (second)";
    case kUserFile:
        return "user file";
    case 0x60000003:
        return "software keys";
    case 0x60000004:
        return "custom default menu settings";
    case 0x60000005:
        return "menu settings";
    case 0x60000006:
        return "object record";
    case 0x60000007:
        return "execute menu settings";
    case kNestedImage:
        return "nested image";
    case 0x70000002:
    case 0x70000003:
        return "trailing record";
    default:
        return "record";
    }
}

} // namespace cli
