// Builds MOCF firmware files in memory: single-image Gen6 files and multi-image files, valid
// or with a chosen fault. Used by the tests, the device models, the fuzz seeds, the benchmarks
// and the command's demo. It carries its own small SHA-1 so that it does not depend on the
// library (and cross-checks the library's digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kMocfMagic = 0x46434F4D; // "MOCF" as a little-endian type
inline constexpr uint32_t kRecFormat = 0;
inline constexpr uint32_t kRecDigest = 1;
inline constexpr uint32_t kRecCompatProducts = 2;
inline constexpr uint32_t kRecNestedMocf = 0x50000000;
inline constexpr uint32_t kRecFirmware = 0x60000000;
inline constexpr uint32_t kRecFirmwareAlt = 0x60000001; // version text read without its first two characters
inline constexpr uint32_t kRecUserFile = 0x60000002;
inline constexpr uint32_t kRecSwKeys = 0x60000003;
inline constexpr uint32_t kRecCustomDefMenu = 0x60000004;
inline constexpr uint32_t kRecMenuSettings = 0x60000005;
inline constexpr uint32_t kRecUnchecked6 = 0x60000006;
inline constexpr uint32_t kRecExecuteMenu = 0x60000007;
inline constexpr uint32_t kRecNestedImage = 0x6000000A;
inline constexpr uint32_t kRecTrailing2 = 0x70000002;
inline constexpr uint32_t kRecTrailing3 = 0x70000003;
// Sub-record types inside a firmware record.
inline constexpr uint32_t kSubImage = 1;
inline constexpr uint32_t kSubVersion = 2;
inline constexpr uint32_t kSubCompatIds = 3;

// --- small helpers
void PutLe32(Bytes& out, uint32_t v);
uint32_t GetLe32(const uint8_t* p);
// Padding that brings a value of this length to a multiple of 4.
inline uint32_t TlvPadding(uint32_t length) {
    return (4 - (length & 3)) & 3;
}
// One TLV record: header, value, padding (filled with padByte).
Bytes Tlv(uint32_t type, const Bytes& value, uint8_t padByte = 0);
// The same with a length field that does not match the value (for bounds tests); the bytes
// written are the value and the padding of the value's real size.
Bytes TlvWithLength(uint32_t type, uint32_t lengthField, const Bytes& value);
// A NUL-terminated text as a record value.
Bytes TextValue(const std::string& text);
// u32 count followed by the ids.
Bytes IdListValue(const std::vector<uint32_t>& ids);
// The value of a firmware record: sub-records 3 (ids), 2 (version text), 1 (image).
Bytes FirmwareValue(const std::vector<uint32_t>& ids, const std::string& version, const Bytes& image);
// The value of a user file record: sub-records 0 (name) and 1 (data).
Bytes UserFileValue(const std::string& name, const Bytes& data);
// Deterministic filler bytes.
Bytes PatternBytes(size_t size, uint32_t seed = 1);
void Append(Bytes& out, const Bytes& more);

// The builder's own SHA-1 (FIPS 180-1).
std::array<uint8_t, 20> Sha1Digest(const uint8_t* data, size_t size);
inline std::array<uint8_t, 20> Sha1Digest(const Bytes& data) {
    return Sha1Digest(data.data(), data.size());
}

// Recomputes the digest record of a MOCF file in place (header, then every top-level record
// except types 1, 0x70000002 and 0x70000003, as stored). False when the file has no digest
// record of 20 bytes or its records do not add up to the container's length.
bool ResealDigest(Bytes& file);

struct MocfRecord {
    uint32_t type = 0;
    Bytes value;
    std::optional<uint32_t> lengthField; // written instead of value.size() when set
};

// Faults a test can ask for. The defaults make a valid file.
struct MocfFaults {
    uint32_t magic = kMocfMagic;        // container type
    int formatFirstByte = 0;            // first value byte of the format record
    bool noFormat = false;              // leave the format record out
    bool formatAfterDigest = false;     // the format record second, the digest first
    bool corruptDigest = false;         // flip one bit of the stored digest
    uint32_t digestLength = 20;         // length of the stored digest record (16: invalid)
    bool digestAfterCompatList = false; // digest record third instead of second
    int32_t compatCountDelta = 0;       // compat count field = ids + delta (length unchanged)
    int32_t containerLengthDelta = 0;   // added to the container's length field
    uint8_t padByte = 0;                // content of every padding byte
    size_t truncateTo = SIZE_MAX;       // cut the finished file to this many bytes
};

// A single-image Gen6 file: format record, digest record (optional), compatible products
// (optional), then the added records in order. Every field may be changed before Build().
struct MocfFile {
    Bytes format = {0x00, 0x06, 0x00, 0x00}; // value of the format record; first byte 0
    bool withDigest = true;
    bool withCompatList = true;
    std::vector<uint32_t> compatIds;
    std::vector<MocfRecord> records; // after the head, in file order
    MocfFaults faults;

    // A firmware image record (type 0x60000000 or 0x60000001) with its compat ids (defaults
    // to the file's list when empty), version text and image bytes.
    MocfFile& AddFirmware(uint32_t type, const std::string& version, const Bytes& image,
                          const std::vector<uint32_t>& ids = {});
    MocfFile& AddUserFile(const std::string& name, const Bytes& data);
    // A text record (0x60000003, 0x60000004, 0x60000005, 0x60000007...), NUL added.
    MocfFile& AddText(uint32_t type, const std::string& text);
    MocfFile& AddRecord(uint32_t type, const Bytes& value);
    MocfFile& AddRecord(const MocfRecord& record);

    Bytes Build() const;
};

// Where the parts of a multi-image file lie.
struct MultiImageLayout {
    size_t outerSize = 0;                                // header + outer records + trailing records
    std::vector<std::pair<size_t, size_t>> nestedImages; // (offset of the 0x6000000A record, its step)
};

// A multi-image file: the outer file's records, trailingCount (0..2) records of types
// 0x70000002 and 0x70000003 with 256 bytes each, then one 0x6000000A record per nested image
// (each a complete MOCF file, e.g. from MocfFile::Build()). The digest covers the whole file.
// The outer file's faults apply to its head; truncateTo applies to the whole result.
Bytes BuildMultiImage(const MocfFile& outer, const std::vector<Bytes>& nested, int trailingCount = 2,
                      MultiImageLayout* layout = nullptr);

// A ready valid file: one 0x60000000 image of imageSize pattern bytes for compatId.
Bytes MakeFirmwareFile(uint32_t compatId, const std::string& version, size_t imageSize, uint32_t seed = 1);

// Writes the bytes to a file (binary, truncating). True on success.
bool WriteBytesToFile(const std::string& path, const Bytes& bytes);

} // namespace sim
