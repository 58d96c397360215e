// Report descriptors and uevent messages, as a device and the kernel send them: the walk
// stays within the bytes given, and the scanner's collection it picks is one of Usage 2 with
// its own report ids. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/posix/hid_descriptor.h"
#include "platform/posix/posix_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Exact-size copies, so that a read past the end is caught.
    const std::vector<uint8_t> rest(data + 1, data + size);
    if (data[0] & 1) {
        const std::vector<char> message(rest.begin(), rest.end());
        (void)plat::posix::IsHidrawRemoval(message.data(), message.size());
        return 0;
    }
    const plat::posix::HidDescriptorInfo info = plat::posix::ParseHidDescriptor(rest.data(), rest.size());
    if (info.ok && info.collections.empty()) std::abort();
    const plat::posix::HidCollection* scanner = plat::posix::ScannerCollection(info);
    if (scanner && scanner->usage != plat::posix::kScannerUsage) std::abort();
    for (const auto& c : info.collections) {
        if (!info.reportIds && !c.inputReportIds.empty()) std::abort();
        for (size_t i = 1; i < c.inputReportIds.size(); ++i)
            if (c.inputReportIds[i] <= c.inputReportIds[i - 1]) std::abort();
        if (!c.inputReportIds.empty() && c.inputLength == 0) std::abort();
    }
    return 0;
}
