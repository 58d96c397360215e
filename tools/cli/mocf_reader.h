// A read-only summary of a MOCF firmware file for `info`: its records, compatible products,
// firmware images, user files, nested images and stored digest. It judges nothing the library
// judges (verification is the library's); it only reports what is there, and every read is
// bounded by the bytes of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct MocfRecordInfo {
    uint32_t type = 0;
    uint32_t length = 0;
    size_t offset = 0; // of the record header, from the start of the summarised bytes
};

struct MocfFirmwareInfo {
    uint32_t type = 0;
    std::string version; // shown as stored, non-printable bytes escaped
    bool haveVersion = false;
    uint64_t imageSize = 0;
    bool haveImage = false;
    std::vector<uint32_t> compatIds;
};

struct MocfUserFileInfo {
    std::string name;
    uint64_t size = 0;
};

struct MocfSummary {
    size_t size = 0;     // bytes summarised
    bool isMocf = false; // starts with the "MOCF" container header
    uint32_t containerLength = 0;
    std::vector<MocfRecordInfo> records;
    bool haveDigest = false;
    std::vector<uint8_t> digest;
    bool haveCompat = false;
    std::vector<uint32_t> compatIds;
    std::vector<MocfFirmwareInfo> firmware;
    std::vector<MocfUserFileInfo> userFiles;
    struct Nested;
    std::vector<Nested> nested;
    std::vector<std::string> problems; // what does not add up, in words
};

struct MocfSummary::Nested {
    size_t offset = 0; // of the 0x6000000A record
    MocfSummary summary;
};

// Summarises data[0, size). Nested images are summarised up to a small depth.
MocfSummary ReadMocf(const uint8_t* data, size_t size);

// "firmware image", "digest", ... for a top-level record type.
const char* MocfRecordName(uint32_t type);
std::string TypeHex(uint32_t type);

} // namespace cli
