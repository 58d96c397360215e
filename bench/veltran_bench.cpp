// Block building and CRC throughput of the VELTRAN transmitter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transfer/veltran.h"

namespace {

// Fills the image from a linear congruential generator with a fixed seed, so a given size has the
// same bytes in each run. The arithmetic wraps at 32 bits, and the top byte is taken because the
// low bits of such a generator repeat quickly.
std::vector<uint8_t> Image(size_t n) {
    std::vector<uint8_t> image(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = Image(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(128)->Arg(1024)->Arg(131072);

// One block of each size, built from the middle of a 1 MiB image.
void BM_BuildBlock(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const auto image = Image(1 << 20);
    std::vector<uint8_t> out(kVeltranTransmitBufferSize);
    // The type byte has to go with the block size; a size matching neither constant gets 0x01.
    const uint8_t type = size == kVeltranLargeBlock ? 0x0C : size == kVeltranBlock1K ? 0x02 : 0x01;
    // The number rises with each block while the offset stays at 4096. Even the largest size ends
    // at 4096 + 131072 = 135168, well inside the image, so no block here needs fill.
    uint32_t number = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildVeltranBlock(out.data(), type, size, number++, image.data(),
                                                   static_cast<uint32_t>(image.size()), 4096));
        // Makes the compiler treat the bytes written to out as read, so the stores stay.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_BuildBlock)->Arg(128)->Arg(1024)->Arg(131072);

// The last block of an image: a few image bytes and the zero fill.
void BM_BuildLastLargeBlock(benchmark::State& state) {
    // With a large block of 131072 bytes, the second block has 200000 - 131072 = 68928 image bytes
    // left, and the other 62144 are fill.
    const auto image = Image(200000);
    std::vector<uint8_t> out(kVeltranTransmitBufferSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildVeltranBlock(out.data(), 0x0C, kVeltranLargeBlock, 2, image.data(),
                                                   static_cast<uint32_t>(image.size()), kVeltranLargeBlock));
        benchmark::ClobberMemory();
    }
    // Counts the fill too, so the rate compares directly with that of a full large block.
    state.SetBytesProcessed(int64_t(state.iterations()) * kVeltranLargeBlock);
}
BENCHMARK(BM_BuildLastLargeBlock);

} // namespace
