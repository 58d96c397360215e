// What the library needs from a HID report descriptor: the top-level collections with their
// usages, report ids and report lengths, and the rule that picks the scanner's collection.
// No OS calls, so it can be tested alone and shared with the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {
namespace posix {

inline constexpr uint16_t kScannerUsage = 2;
inline constexpr uint16_t kBarCodeScannerPage = 0x8C;
inline constexpr uint16_t kVendorPageFirst = 0xFF00;

struct HidCollection {
    uint16_t usage = 0;
    uint16_t usagePage = 0;
    // Byte lengths as the caller's report buffers need them: the longest report of each kind
    // declared in this collection plus its report id byte (0 for a device without numbered
    // reports); 0 when there is none.
    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
    uint16_t featureLength = 0;
    // The ids of the input reports declared in this collection (numbered devices only).
    std::vector<uint8_t> inputReportIds;
};

struct HidDescriptorInfo {
    bool ok = false;        // walked to the end without a malformed item, every collection closed, one found
    bool reportIds = false; // reports are numbered (their first byte is the report id)
    std::vector<HidCollection> collections; // top-level, in descriptor order
};

// Reads at most size bytes from data.
HidDescriptorInfo ParseHidDescriptor(const uint8_t* data, size_t size);

// The scanner's collection: Usage 2 on the bar code scanner page, else Usage 2 on a
// vendor-defined page (0xFF00 up), wherever it stands among the collections; Usage 2 on other
// pages is another kind of device (a mouse on Generic Desktop). Null when there is none.
const HidCollection* ScannerCollection(const HidDescriptorInfo& info);

} // namespace posix
} // namespace plat
