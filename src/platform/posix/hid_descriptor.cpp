/*
 * Walks a HID report descriptor item by item and sums, for each top-level collection, the bits of
 * its input, output and feature reports. ParseHidDescriptor keeps the current global values in
 * Globals and the sums in an ordered map under packed keys. Once the walk has ended with the
 * collections closed, ReportLength turns those sums into buffer lengths. A malformed item ends the
 * walk early, with ok still false and the lengths still 0. ScannerCollection picks from the
 * finished result and refuses one that is not ok.
 */
#include "platform/posix/hid_descriptor.h"

#include <algorithm>
#include <map>

namespace plat {
namespace posix {

namespace {

// Values that stay in force from one main item to the next until changed; a push saves them as a
// whole, the report id included.
struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

constexpr size_t kMaxPushDepth = 64;
constexpr size_t kMaxCollections = 4096;

// Bits per report: the key is the collection's index, the kind (input, output, feature) and
// the report id, so each main item adds at most one entry.
using ReportBits = std::map<uint64_t, uint64_t>;

// Collection 1, kind 2, id 5 gives 0x10205. The id sits in the lowest byte, so the ids of one
// collection and kind are neighbours in the map and can be walked as a range.
uint64_t Key(size_t collection, unsigned kind, uint32_t id) {
    return static_cast<uint64_t>(collection) << 16 | kind << 8 | (id & 0xFF);
}

// The longest report of a kind in a collection, as a buffer length (id byte included).
uint16_t ReportLength(const ReportBits& bits, size_t collection, unsigned kind) {
    // Bits round up to whole bytes, then the id byte is added: 504 bits give 63 + 1 = 64, and 9
    // bits give 2 + 1 = 3. Entries of zero bits do not count as reports.
    uint64_t longest = 0;
    bool any = false;
    for (auto it = bits.lower_bound(Key(collection, kind, 0));
         it != bits.end() && it->first <= Key(collection, kind, 255); ++it)
        if (it->second != 0) {
            any = true;
            longest = std::max(longest, (it->second + 7) / 8);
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
    ReportBits bits;
    uint32_t firstUsage = 0;
    bool haveUsage = false;
    bool usageHasPage = false;
    unsigned depth = 0;

    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = data[i];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data
            // The first test must come first: it keeps the subtraction from wrapping and the size
            // byte inside the buffer.
            if (size - i < 3 || size - i - 3 < data[i + 1]) return info;
            i += 3 + static_cast<size_t>(data[i + 1]);
            continue;
        }
        // The low two bits code 0, 1, 2 or 4 data bytes. For example, 0x75 0x08 has one data byte,
        // type 1 and tag 7, so it sets the report size to 8.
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
                // A report outside every collection belongs to none.
                if (depth > 0) {
                    constexpr uint64_t kCap = uint64_t{1} << 40; // far beyond any 16-bit length
                    const uint64_t add = static_cast<uint64_t>(g.reportSize) * g.reportCount;
                    uint64_t& b =
                        bits[Key(info.collections.size() - 1, static_cast<unsigned>(kind), g.reportId)];
                    // The sum sticks at kCap. As b never exceeds it, kCap - b cannot wrap, and a
                    // huge size times count cannot overflow into a small length.
                    b = add >= kCap - b ? kCap : b + add;
                }
            } else if (tag == 10) { // Collection
                // Only a collection opened at depth 0 gets an entry; nested ones just deepen, so
                // their reports count towards the last entry.
                if (depth == 0) {
                    if (info.collections.size() >= kMaxCollections) return info;
                    HidCollection c;
                    c.usage = static_cast<uint16_t>(haveUsage ? firstUsage & 0xFFFF : 0);
                    // A four-byte usage carries its own page in the upper half: 0x008C0002 is
                    // usage 2 on page 0x8C, whatever the global page is.
                    c.usagePage = static_cast<uint16_t>(usageHasPage ? firstUsage >> 16 : g.usagePage);
                    info.collections.push_back(c);
                }
                ++depth;
            } else if (tag == 12) { // End Collection
                if (depth == 0) return info;
                --depth;
            }
            // Usages last for one main item only, while the globals carry on.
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
                // Key keeps only eight bits of the id, so 256 would be mixed up with the entry for
                // 0, which stands for reports without an id.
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
    // A collection still open at the end: the descriptor was cut short.
    if (info.collections.empty() || depth != 0) return info;
    for (size_t c = 0; c < info.collections.size(); ++c) {
        HidCollection& col = info.collections[c];
        col.inputLength = ReportLength(bits, c, 0);
        col.outputLength = ReportLength(bits, c, 1);
        col.featureLength = ReportLength(bits, c, 2);
        // The range starts at 1 to leave out reports declared before the first id. Map order makes
        // the list ascending, without duplicates.
        if (info.reportIds)
            for (auto it = bits.lower_bound(Key(c, 0, 1)); it != bits.end() && it->first <= Key(c, 0, 255);
                 ++it)
                if (it->second != 0) col.inputReportIds.push_back(static_cast<uint8_t>(it->first & 0xFF));
    }
    info.ok = true;
    return info;
}

const HidCollection* ScannerCollection(const HidDescriptorInfo& info) {
    if (!info.ok) return nullptr;
    // Two passes, so a bar code page match wins even when a vendor page match comes earlier. The
    // pointer leads into info.collections and lasts only as long as that vector is left unchanged.
    for (bool vendor : {false, true})
        for (const HidCollection& c : info.collections)
            if (c.usage == kScannerUsage &&
                (vendor ? c.usagePage >= kVendorPageFirst : c.usagePage == kBarCodeScannerPage))
                return &c;
    return nullptr;
}

} // namespace posix
} // namespace plat
