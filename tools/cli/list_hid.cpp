#include "list_hid.h"

namespace cli {

std::vector<HidUsage> TopLevelUsages(const uint8_t* data, size_t size) {
    constexpr size_t kMaxStack = 16;
    std::vector<HidUsage> out;
    std::vector<uint32_t> pages; // Push and Pop of the usage page
    uint32_t page = 0;
    std::vector<uint32_t> usages; // local items since the last main item, page in the upper half
    unsigned depth = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = data[i];
        if (prefix == 0xFE) { // a long item: size, tag, data
            if (size - i < 3 || size - i - 3 < data[i + 1]) break;
            i += 3 + size_t(data[i + 1]);
            continue;
        }
        const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - i - 1 < n) break;
        uint32_t value = 0;
        for (size_t k = 0; k < n; ++k)
            value |= uint32_t(data[i + 1 + k]) << (8 * k);
        const uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 0) { // main
            if (tag == 0xA) {
                if (depth == 0) {
                    const uint32_t u = usages.empty() ? 0 : usages.front();
                    out.push_back({u >> 16, u & 0xFFFF});
                }
                ++depth;
            } else if (tag == 0xC && depth > 0) {
                --depth;
            }
            usages.clear();
        } else if (type == 1) { // global
            if (tag == 0x0) page = value;
            if (tag == 0xA && pages.size() < kMaxStack) pages.push_back(page);
            if (tag == 0xB && !pages.empty()) {
                page = pages.back();
                pages.pop_back();
            }
        } else if (type == 2 && tag == 0x0 && usages.size() < 256) { // local Usage
            usages.push_back(n == 4 ? value : (page << 16 | (value & 0xFFFF)));
        }
        i += 1 + n;
    }
    return out;
}

std::string Lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace cli
