// The usages of the top-level collections of a HID report descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct HidUsage {
    uint32_t page = 0;
    uint32_t usage = 0;
};

// Reads the descriptor within its size; a malformed tail ends the walk.
std::vector<HidUsage> TopLevelUsages(const uint8_t* data, size_t size);

std::string Lowercase(std::string s);

} // namespace cli
