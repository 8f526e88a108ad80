// Throughput of the CRC-32 that verification computes over every decoded
// byte, on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Crc32.h"

namespace {

constexpr size_t BufferSize = 64 << 20;

const std::vector<uint8_t>& RandomBytes() {
    static const std::vector<uint8_t> Bytes = [] {
        std::vector<uint8_t> Data(BufferSize);
        std::mt19937_64 Random(42);
        for (auto& Byte : Data) {
            Byte = static_cast<uint8_t>(Random());
        }
        return Data;
    }();
    return Bytes;
}

void BM_Crc32(benchmark::State& State) {
    const auto& Bytes = RandomBytes();
    const auto Chunk = static_cast<size_t>(State.range(0));
    uint32_t Crc = 0;
    for (auto _ : State) {
        for (size_t At = 0; At < Bytes.size(); At += Chunk) {
            Crc = Crc32Update(Crc, Bytes.data() + At, Chunk);
        }
        benchmark::DoNotOptimize(Crc);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes.size()));
}

}  // namespace

// Whole 256 KiB output buffers, as verification hands them over, and 4 KiB.
BENCHMARK(BM_Crc32)->Arg(256 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
