// Throughput of the resynchronising deflate decoder, in MiB of compressed
// input per second: a decode of a whole stream from its first block, and the
// bit-by-bit search for a block start over random bytes (where no start lies,
// so the search walks it all) and over a deflated stream's data from just
// after one block's start (where it walks that block to the next).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "DeflateResync.h"

using namespace DeflateResync;

namespace {

// Text of words with stretches of random bytes between.
std::string MixedData(size_t Size) {
    static const char* Words[] = {"salvage ", "archive ", "header ",     "deflate ",   "block ",
                                  "window ",  "central ", "local ",      "entry ",     "data ",
                                  "offset ",  "record ",  "descriptor ", "signature ", "name "};
    std::mt19937 Random(5);
    std::string Out;
    while (Out.size() < Size) {
        if (Random() % 32 == 0) {
            for (unsigned I = Random() % 64; I > 0; --I) {
                Out += static_cast<char>(Random());
            }
        } else {
            Out += Words[Random() % 15];
        }
    }
    Out.resize(Size);
    return Out;
}

const std::string& Deflated() {
    static const std::string Stream = [] {
        const std::string Data = MixedData(size_t{64} << 20);
        z_stream Z{};
        deflateInit2(&Z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string Out(deflateBound(&Z, Data.size()), '\0');
        Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
        Z.avail_in = static_cast<uInt>(Data.size());
        Z.next_out = reinterpret_cast<Bytef*>(Out.data());
        Z.avail_out = static_cast<uInt>(Out.size());
        deflate(&Z, Z_FINISH);
        Out.resize(Z.total_out);
        deflateEnd(&Z);
        return Out;
    }();
    return Stream;
}

std::span<const uint8_t> Bytes(const std::string& S) {
    return {reinterpret_cast<const uint8_t*>(S.data()), S.size()};
}

void BM_DecodeFrom(benchmark::State& State) {
    const auto Data = Bytes(Deflated());
    uint64_t Out = 0;
    for (auto _ : State) {
        TDecodeBudget Budget(UINT64_MAX);
        const TTail Tail = DecodeFrom(
            Data, 0, UINT64_MAX, Budget, {},
            [&](std::span<const uint8_t> Run, bool) { benchmark::DoNotOptimize(Run.data()); });
        Out = Tail.Bytes;
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Data.size()));
    State.counters["output_MiB"] = static_cast<double>(Out) / (1 << 20);
}
BENCHMARK(BM_DecodeFrom)->Unit(benchmark::kMillisecond);

void BM_FindInNoise(benchmark::State& State) {
    static const std::string Noise = [] {
        std::mt19937_64 Random(11);
        std::string Out(size_t{8} << 20, '\0');
        for (auto& C : Out) {
            C = static_cast<char>(Random());
        }
        return Out;
    }();
    for (auto _ : State) {
        TDecodeBudget Budget(UINT64_MAX);
        benchmark::DoNotOptimize(FindBlockStart(Bytes(Noise), 0, Budget, {}));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Noise.size()));
}
BENCHMARK(BM_FindInNoise)->Unit(benchmark::kMillisecond);

// From one bit after each of the first blocks' starts to the next block.
void BM_FindInStream(benchmark::State& State) {
    const auto Data = Bytes(Deflated());
    std::vector<uint64_t> Starts;
    {
        TDecodeBudget Budget(UINT64_MAX);
        DecodeFrom(
            Data, 0, UINT64_MAX, Budget, {}, [](std::span<const uint8_t>, bool) {},
            [&](const TBlock& Block) { Starts.push_back(Block.StartBit); });
    }
    Starts.resize(std::min<size_t>(Starts.size(), 64));
    uint64_t Bits = 0;
    for (auto _ : State) {
        for (size_t I = 0; I + 1 < Starts.size(); ++I) {
            TDecodeBudget Budget(UINT64_MAX);
            const auto Found = FindBlockStart(Data, Starts[I] + 1, Budget, {});
            if (Found != Starts[I + 1]) {
                State.SkipWithError("the search missed the next block");
                return;
            }
            Bits += Starts[I + 1] - Starts[I];
        }
    }
    State.SetBytesProcessed(static_cast<int64_t>(Bits / 8));
}
BENCHMARK(BM_FindInStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
