// The cut of a multi-image file into its images (the image table, which rewrites the outer
// part in place), then each image judged as the gate judges it, on arbitrary bytes. Every
// entry must lie inside the input, back to back after the outer part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"
#include "mocf_shared/MultiImage.h"

namespace {

volatile size_t g_sink;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, written by the cut: a touch one byte past the input is caught.
    uint8_t* copy = new uint8_t[size];
    if (size) std::memcpy(copy, data, size);

    std::vector<ImageEntry> table;
    const bool built = BuildImageTable(copy, size, &table);
    Check(built == !table.empty());
    if (built) {
        Check(table.size() >= 2 && table[0].offset == 0);
        Check(table[0].length >= 8 && table[0].length <= size);
        size_t next = table[0].length;
        for (size_t i = 1; i < table.size(); ++i) {
            // Each nested image's data follows its own 8-byte record header.
            Check(table[i].offset == next + 8);
            Check(table[i].length <= size - table[i].offset);
            next = table[i].offset + table[i].length;
        }
        Check(next == size);
        // The outer length field now ends inside the outer part.
        Check(8 + uint64_t(TlvReadU32(copy + 4)) <= table[0].length);
        for (const ImageEntry& entry : table) {
            CGen6MocfParser parser(copy + entry.offset, entry.length);
            const bool valid = parser.Parse();
            Check(valid == (parser.FailedCheck() == MocfCheck::None));
            const TlvRecord* compat = nullptr;
            if (valid && parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &compat, nullptr)) {
                CMocfCompatProdParser list(
                    compat, entry.length - static_cast<size_t>(compat->Bytes() - (copy + entry.offset)));
                g_sink = g_sink + list.GetIdCount() + list.IsCompatIdInList(3);
            }
        }
    }
    delete[] copy;
    return 0;
}
