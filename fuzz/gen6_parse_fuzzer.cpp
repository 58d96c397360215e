// Whole-file Gen6 parse, every walk over the records, the object-record checks and the version
// lookup, on arbitrary bytes. Every record handed out must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"

namespace {

// Bounds of the input copy being parsed, set before each top-level ParseFile. Nested images are
// checked against these same outer bounds, not their own.
const uint8_t* g_begin;
const uint8_t* g_end;

void CheckInside(const TlvRecord* r) {
    const uint8_t* p = r->Bytes();
    // The order matters: once p + 8 is known not to pass g_end, g_end - p - 8 cannot go negative
    // and turn into a huge unsigned value. In a 20-byte input, a record at offset 8 may have a
    // length of at most 4.
    if (p < g_begin || p + 8 > g_end || uint64_t(r->Length()) > uint64_t(g_end - p - 8)) __builtin_trap();
}

// Counts from the record's header to the end of the whole input, so for a record in a nested image
// it also covers what follows that image.
size_t LoadedFrom(const TlvRecord* r) {
    return static_cast<size_t>(g_end - r->Bytes());
}

// Volatile, so the compiler must keep the reads and calls whose results are added here.
volatile size_t g_sink;

void Exercise(const TlvRecord* r) {
    CheckInside(r);
    CGen6ObjectRecordParser* p = CreateObjectRecordParser(r, LoadedFrom(r));
    if (!p) return;
    g_sink = g_sink + p->Validate() + p->IsMenuSettingsRecord();
    for (const TlvRecord* s = p->FirstRecord(); s; s = p->NextRecord())
        CheckInside(s);
    if (auto* fw = dynamic_cast<CFirmwareParser*>(p)) {
        const char* text = nullptr;
        // strlen runs to the terminator, so text without one inside the copy shows up as a read
        // past its end.
        if (fw->GetVersion(&text)) g_sink = g_sink + std::strlen(text);
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        // Touching the last byte tests the reported length; a zero length would wrap the index.
        if (fw->GetImage(&data, &length) && length) g_sink = g_sink + data[length - 1];
    } else if (auto* menu = dynamic_cast<CMenuSettingsParser*>(p)) {
        if (const char* text = menu->GetText()) g_sink = g_sink + std::strlen(text) + menu->GetTerminator();
    } else if (auto* exec = dynamic_cast<CExecuteMenuSettingsParser*>(p)) {
        if (const char* text = exec->GetText()) g_sink = g_sink + std::strlen(text);
    }
    delete p;
}

void ParseFile(const uint8_t* data, size_t size, int depth) {
    CGen6MocfParser parser(data, size);
    // A failed parse does not stop here: the digest, the record walk and the compatibility list
    // must also cope with a rejected file.
    bool valid = parser.Parse();

    uint8_t digest[20];
    g_sink = g_sink + parser.ComputeDigest(digest) + digest[0];
    for (const TlvRecord* r = parser.FirstRecord(); r; r = parser.NextRecord())
        Exercise(r);

    const TlvRecord* compat = nullptr;
    if (parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &compat, nullptr)) {
        CheckInside(compat);
        CMocfCompatProdParser list(compat, LoadedFrom(compat));
        // With an empty list, count minus one is no valid index, so GetId is tried out of range
        // too.
        g_sink = g_sink + list.Validate() + list.IsCompatIdInList(2) + list.GetId(list.GetIdCount() - 1);
    }
    if (!valid) return;

    // The version lookup of the host query.
    for (uint32_t type : {MOCF_REC_FIRMWARE_ALT, MOCF_REC_FIRMWARE}) {
        const TlvRecord* r = nullptr;
        if (!parser.FindRecord(type, &r, nullptr)) continue;
        CheckInside(r);
        CFirmwareParser fw(r, LoadedFrom(r));
        const char* text = nullptr;
        if (fw.GetVersion(&text)) g_sink = g_sink + std::strlen(text);
    }

    // Nested images are complete files of their own.
    std::vector<std::pair<uint32_t, uint32_t>> nested;
    // Only the outermost file descends, which limits recursion to one level. Each call has its own
    // parser, so the outer walk keeps its place.
    if (depth == 0 && parser.CollectNestedImages(&nested)) {
        for (const TlvRecord* r = parser.FirstRecord(); r; r = parser.NextRecord()) {
            if (r->Type() != MOCF_REC_NESTED_IMAGE) continue;
            ParseFile(r->Value(), r->Length(), depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy: a read one byte past the input is caught even for empty inputs.
    uint8_t* copy = new uint8_t[size];
    if (size) std::memcpy(copy, data, size);
    g_begin = copy;
    g_end = copy + size;
    ParseFile(copy, size, 0);
    delete[] copy;
    return 0;
}
