// Throughput of the signature searches over large buffers: random bytes,
// deflate-like data and data dense in 'P' and 'K' bytes, for each search
// path. Each run walks the whole buffer as the scan would, restarting 4 bytes
// after every find.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "zip/SignatureSearch.h"
#include "zip/ZipLayout.h"

using namespace SignatureSearch;

namespace {

constexpr size_t BufferSize = 256 << 20;

enum class TData { Random, Deflated, DensePK };

// Bytes in which a header signature is as rare as in real data: uniformly
// random bytes stand in for deflated ones; "deflated" adds the skew of a
// Huffman-coded stream (low bytes more frequent); dense data holds only the
// signatures' bytes, a zero and a space, so candidates and whole signatures
// abound (one start in 4096 is a signature): the worst case for a filter.
const std::vector<uint8_t>& Data(TData Kind) {
    static std::vector<uint8_t> Buffers[3];
    auto& Bytes = Buffers[static_cast<int>(Kind)];
    if (!Bytes.empty()) {
        return Bytes;
    }
    Bytes.resize(BufferSize);
    std::mt19937_64 Random(42);
    switch (Kind) {
        case TData::Random:
            for (size_t I = 0; I < BufferSize; I += 8) {
                const uint64_t V = Random();
                std::memcpy(Bytes.data() + I, &V, 8);
            }
            break;
        case TData::Deflated: {
            std::geometric_distribution<int> Skewed(1.0 / 48);
            for (auto& Byte : Bytes) {
                Byte = static_cast<uint8_t>(Skewed(Random));
            }
            break;
        }
        case TData::DensePK: {
            const uint8_t Alphabet[] = {0x50, 0x4B, 0x03, 0x04, 0x07, 0x08, 0x00, 0x20};
            for (auto& Byte : Bytes) {
                Byte = Alphabet[Random() % sizeof Alphabet];
            }
            break;
        }
    }
    return Bytes;
}

template <uint32_t Signature, int64_t MinBytes>
void BM_Search(benchmark::State& State) {
    const auto Path = static_cast<TPath>(State.range(0));
    const auto Kind = static_cast<TData>(State.range(1));
    if (!IsAvailable(Path)) {
        State.SkipWithError("not available on this processor");
        return;
    }
    const auto& Bytes = Data(Kind);
    TSkipTable Skip;
    FillSkipTable(Skip, Signature);
    const auto Size = static_cast<int64_t>(Bytes.size());
    int64_t Finds = 0;
    for (auto _ : State) {
        int64_t Cursor = 3;
        while (FindWith(Path, Bytes.data(), Size, Skip, Signature, MinBytes, Cursor)) {
            ++Finds;
            Cursor += 4;
        }
        benchmark::DoNotOptimize(Cursor);
    }
    State.SetBytesProcessed(State.iterations() * Size);
    State.counters["finds"] =
        benchmark::Counter(static_cast<double>(Finds), benchmark::Counter::kAvgIterations);
    static const char* const DataNames[] = {"random", "deflated", "dense-PK"};
    State.SetLabel(std::string(PathName(Path)) + " " + DataNames[static_cast<int>(Kind)]);
}

void Arguments(benchmark::internal::Benchmark* Bench) {
    Bench->ArgNames({"path", "data"});
    for (const TPath Path : {TPath::Plain, TPath::Sse2, TPath::Avx2}) {
        for (const TData Kind : {TData::Random, TData::Deflated, TData::DensePK}) {
            Bench->Args({static_cast<int64_t>(Path), static_cast<int64_t>(Kind)});
        }
    }
    Bench->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Search<ZipLayout::LocalHeaderSignature, LocalHeaderMinBytes>)
    ->Name("FindLocalHeader")
    ->Apply(Arguments);
BENCHMARK(BM_Search<ZipLayout::DataDescriptorSignature, DescriptorMinBytes>)
    ->Name("FindDataDescriptor")
    ->Apply(Arguments);

BENCHMARK_MAIN();
