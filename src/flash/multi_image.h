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

// Builds the image table over the file buffer and rewrites the outer part in place.
// False when the file has no nested image or the outer part cannot be made to stand alone
// (also when an entry would reach outside the buffer).
bool BuildImageTable(uint8_t* file, size_t fileSize, std::vector<ImageEntry>* table);
