#include "platform/posix/hid_descriptor.h"

#include <algorithm>
#include <vector>

namespace plat {
namespace posix {

namespace {

struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

constexpr size_t kMaxPushDepth = 64;

uint16_t ReportLength(const std::vector<uint64_t>& bits) {
    uint64_t longest = 0;
    bool any = false;
    for (uint64_t b : bits)
        if (b != 0) {
            any = true;
            longest = std::max(longest, (b + 7) / 8);
        }
    if (!any) return 0;
    return static_cast<uint16_t>(std::min<uint64_t>(longest + 1, 0xFFFF));
}

} // namespace

HidDescriptorInfo ParseHidDescriptor(const uint8_t* data, size_t size) {
    HidDescriptorInfo info;
    if (!data) return info;
    Globals g;
    std::vector<Globals> stack;
    // Bits per report id, for input, output and feature reports.
    std::vector<uint64_t> bits[3] = {std::vector<uint64_t>(256), std::vector<uint64_t>(256),
                                     std::vector<uint64_t>(256)};
    uint32_t firstUsage = 0;
    bool haveUsage = false;
    bool usageHasPage = false;
    unsigned depth = 0;
    bool collectionFound = false;

    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = data[i];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data
            if (size - i < 3 || size - i - 3 < data[i + 1]) return info;
            i += 3 + static_cast<size_t>(data[i + 1]);
            continue;
        }
        const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - i - 1 < n) return info; // item runs past the end
        uint32_t value = 0;
        for (size_t k = 0; k < n; ++k)
            value |= static_cast<uint32_t>(data[i + 1 + k]) << (8 * k);
        i += 1 + n;
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        if (type == 0) { // main
            int kind = -1;
            if (tag == 8)
                kind = 0; // Input
            else if (tag == 9)
                kind = 1; // Output
            else if (tag == 11)
                kind = 2; // Feature
            if (kind >= 0) {
                constexpr uint64_t kCap = uint64_t{1} << 40; // far beyond any 16-bit length
                const uint64_t add = static_cast<uint64_t>(g.reportSize) * g.reportCount;
                uint64_t& b = bits[kind][g.reportId];
                b = add >= kCap - b ? kCap : b + add;
            } else if (tag == 10) { // Collection
                if (depth == 0 && !collectionFound) {
                    collectionFound = true;
                    info.usage = static_cast<uint16_t>(haveUsage ? firstUsage & 0xFFFF : 0);
                    info.usagePage = static_cast<uint16_t>(usageHasPage ? firstUsage >> 16 : g.usagePage);
                }
                ++depth;
            } else if (tag == 12) { // End Collection
                if (depth == 0) return info;
                --depth;
            }
            haveUsage = usageHasPage = false;
        } else if (type == 1) { // global
            switch (tag) {
            case 0:
                g.usagePage = value;
                break;
            case 7:
                g.reportSize = value;
                break;
            case 8:
                if (value == 0 || value > 255) return info;
                g.reportId = value;
                info.reportIds = true;
                break;
            case 9:
                g.reportCount = value;
                break;
            case 10:
                if (stack.size() >= kMaxPushDepth) return info;
                stack.push_back(g);
                break;
            case 11:
                if (stack.empty()) return info;
                g = stack.back();
                stack.pop_back();
                break;
            default:
                break;
            }
        } else if (type == 2 && tag == 0 && !haveUsage) { // the first Usage of the item
            firstUsage = value;
            haveUsage = true;
            usageHasPage = n == 4;
        }
    }
    if (!collectionFound) return info;
    info.inputLength = ReportLength(bits[0]);
    info.outputLength = ReportLength(bits[1]);
    info.featureLength = ReportLength(bits[2]);
    info.ok = true;
    return info;
}

} // namespace posix
} // namespace plat
