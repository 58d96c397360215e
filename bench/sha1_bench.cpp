// SHA-1 throughput by input size, and the full Gen6 parse (structure and digest) of a file.
#include <benchmark/benchmark.h>

#include <vector>

#include "mocf_shared/MocfParser.h"
#include "mocf_shared/sha1.h"
#include "models/mocf_builder.h"

namespace {

// The input is made once before the loop, so only hashing is timed.
void BM_Sha1Compute(benchmark::State& state) {
    const std::vector<uint8_t> data = sim::PatternBytes(static_cast<size_t>(state.range(0)));
    CSha1 sha;
    uint8_t digest[20];
    for (auto _ : state) {
        sha.Compute(data.data(), static_cast<uint32_t>(data.size()), digest);
        // Makes the digest count as used, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Compute)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

// Input arriving in small unaligned pieces goes through the message block.
void BM_Sha1SmallPieces(benchmark::State& state) {
    const std::vector<uint8_t> data = sim::PatternBytes(1 << 20);
    const size_t piece = static_cast<size_t>(state.range(0));
    CSha1 sha;
    uint8_t digest[20];
    for (auto _ : state) {
        // The hasher is reused, so each pass must start from a fresh state before its Updates and
        // end with Final.
        sha.Reset();
        // The last piece is cut to what is left: at 7 bytes a piece, 1048576 bytes make 149796
        // full pieces and one of 4.
        for (size_t at = 0; at < data.size(); at += piece)
            sha.Update(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
        sha.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
// Neither size is a multiple of SHA-1's 64-byte block, so pieces keep straddling block boundaries.
BENCHMARK(BM_Sha1SmallPieces)->Arg(7)->Arg(100);

// A new parser is built in each iteration, so its construction is timed and no state carries over.
void BM_Gen6Parse(benchmark::State& state) {
    const sim::Bytes file = sim::MakeFirmwareFile(1, "V1", static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CGen6MocfParser parser(file.data(), file.size());
        bool ok = parser.Parse();
        benchmark::DoNotOptimize(ok);
        // Reports an error instead of a throughput figure that an early rejection would make look
        // fast.
        if (!ok) state.SkipWithError("parse failed");
    }
    // Counts the whole file, since the argument gives only the image's size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Gen6Parse)->Arg(4096)->Arg(4 << 20);

} // namespace
