// Cutting a multi-image file into its outer part and nested images, and making the outer part
// stand alone (its length field and digest rewritten in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ImageEntry {
    size_t offset;
    size_t length;
};

// Builds the image table over the file buffer and rewrites the outer part in place: entry 0 is
// the outer part (offset 0), entries 1.. the data of the nested-image records, which must
// follow the outer part back to back at the end of the file. False, with the table empty, when
// the file has no nested image, a nested image's length is not a multiple of 4, a record does
// not stand where the table puts it or would reach outside the buffer, or the outer part cannot
// be made to stand alone (format record not first or not starting with 0, digest record not
// second or not 20 bytes, digest not computable).
bool BuildImageTable(uint8_t* file, size_t fileSize, std::vector<ImageEntry>* table);
