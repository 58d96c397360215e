// What a MOCF file holds and why it does not verify, for a tool that shows it to a person.
// Everything here is judged by the library's own parsers (CGen6MocfParser and the object-record
// parsers), so the verdict and its reason are the library's. Every listing is capped, so what
// an inspection holds is bounded whatever the file; the counts say how much was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mocf_shared/MocfParser.h"

struct MocfInspectLimits {
    size_t maxRecords = 256; // records listed per container
    size_t maxIds = 64;      // ids listed per list
    size_t maxEntries = 32;  // firmware images and user files listed per container
    size_t maxImages = 16;   // images of a multi-image file described
    size_t maxText = 128;    // bytes kept of a version text or file name
};

struct MocfRecordEntry {
    uint32_t type = 0;
    uint32_t length = 0;
    size_t offset = 0; // of the record header, from the start of the container
};

struct MocfIdList {
    std::vector<uint32_t> ids; // the first ids, at most maxIds
    size_t count = 0;          // ids in the list (bounded by its length)
};

struct MocfFirmwareEntry {
    uint32_t type = 0;
    size_t offset = 0;
    bool haveVersion = false; // the version text ends inside its sub-record
    std::string version;      // its first bytes, as stored
    bool haveImage = false;
    uint32_t imageBytes = 0;
    MocfIdList compatIds;
};

struct MocfUserFileEntry {
    std::string name; // its first bytes, as stored (empty when the name does not end inside its record)
    bool haveData = false;
    uint32_t dataBytes = 0;
};

// One container: the whole file, or one image of a multi-image file.
struct MocfContents {
    size_t bytes = 0;
    bool isMocf = false; // starts with a "MOCF" header
    bool verifies = false;
    MocfCheck failedCheck = MocfCheck::None;
    std::string failure; // the failed check in words, with the record it failed on
    bool haveDigest = false;
    uint8_t digest[MOCF_DIGEST_SIZE] = {};
    bool haveCompat = false;
    MocfIdList compatIds;
    std::vector<MocfRecordEntry> records;
    size_t recordCount = 0; // records a bounded walk met
    std::vector<MocfFirmwareEntry> firmware;
    size_t firmwareCount = 0;
    std::vector<MocfUserFileEntry> userFiles;
    size_t userFileCount = 0;
    size_t nestedImageRecords = 0;
};

struct MocfSplitImage {
    size_t offset = 0; // in the file
    MocfContents contents;
};

struct MocfInspection : MocfContents {
    // A file with nested images, as the flash procedures cut it: image 0 the outer part made
    // to stand alone, then each nested image.
    bool split = false;
    std::vector<MocfSplitImage> images;
    size_t imageCount = 0;
};

// Inspects the file in the buffer. The verdict is taken first; then, for a file with nested
// images, the buffer's outer part is rewritten in place exactly as the flash procedures do
// (BuildImageTable) and each image is judged as they judge it.
MocfInspection InspectMocf(uint8_t* file, size_t size, const MocfInspectLimits& limits = {});

// Name of a record type, for listings.
const char* MocfRecordName(uint32_t type);
