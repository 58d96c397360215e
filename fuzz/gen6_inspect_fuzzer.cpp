// The command's inspection of a firmware file, as `info` and `info --json` show it: the
// library's parsers, the multi-image cut, and the report built from them, on arbitrary bytes.
// What the report holds is bounded whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "info_report.h"
#include "mocf_shared/MocfInspect.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::FILE* NullOutput() {
    static std::FILE* out = std::fopen("/dev/null", "w");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* copy = new uint8_t[size];
    if (size) std::memcpy(copy, data, size);

    const MocfInspectLimits limits;
    const MocfInspection m = InspectMocf(copy, size, limits);
    Check(m.verifies == (m.failedCheck == MocfCheck::None));
    Check(m.verifies == m.failure.empty());
    Check(m.records.size() <= limits.maxRecords && m.records.size() <= m.recordCount);
    Check(m.firmware.size() <= limits.maxEntries && m.userFiles.size() <= limits.maxEntries);
    Check(m.compatIds.ids.size() <= limits.maxIds && m.compatIds.ids.size() <= m.compatIds.count);
    Check(m.images.size() <= limits.maxImages && m.images.size() <= m.imageCount);
    Check(!m.split || (m.verifies && m.nestedImageRecords > 0 && m.images.at(0).offset == 0));
    for (const auto& r : m.records)
        Check(r.offset + 8 + uint64_t(r.length) <= size);
    for (const auto& image : m.images)
        Check(image.offset + image.contents.bytes <= size);

    const std::string json = cli::InspectionJson(m).dump(2);
    Check(json.size() < (size_t(4) << 20));
    if (std::FILE* out = NullOutput()) cli::PrintInspection(out, m);
    delete[] copy;
    return 0;
}
