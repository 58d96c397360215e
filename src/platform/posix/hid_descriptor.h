// What the library needs from a HID report descriptor: the first top-level collection's usage
// and the longest input, output and feature report. No OS calls, so it can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {
namespace posix {

struct HidDescriptorInfo {
    bool ok = false;        // walked to the end without a malformed item, and a collection found
    bool reportIds = false; // reports are numbered (their first byte is the report id)
    uint16_t usage = 0;
    uint16_t usagePage = 0;
    // Byte lengths as the caller's report buffers need them: the longest report of each kind
    // plus its report id byte (0 for a device without numbered reports); 0 when there is none.
    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
    uint16_t featureLength = 0;
};

// Reads at most size bytes from data.
HidDescriptorInfo ParseHidDescriptor(const uint8_t* data, size_t size);

} // namespace posix
} // namespace plat
