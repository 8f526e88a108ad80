// The scan over inputs made only of streamed (flag bit 3) deflate headers
// that no descriptor closes: each header followed by a descriptor signature
// whose sizes fit no header, or the headers back to back with no signature at
// all. Every header is judged and dropped, after the descriptor lookup, the
// central directory (there is none) and the decode of its stream (which ends
// at once), as the command line runs them. The time must grow linearly with
// the input's size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "DecodingStreamEnd.h"
#include "platform/Classes.h"
#include "salvage/ArcMend.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

namespace {

void Put16(std::string& Out, uint16_t Value) {
    Out.push_back(static_cast<char>(Value & 0xFF));
    Out.push_back(static_cast<char>(Value >> 8));
}

void Put32(std::string& Out, uint32_t Value) {
    Put16(Out, static_cast<uint16_t>(Value & 0xFFFF));
    Put16(Out, static_cast<uint16_t>(Value >> 16));
}

// One header with a 1-byte name; with a signature, a descriptor after it
// whose compressed size of 1 matches no header's data start (the headers are
// 47 bytes apart).
std::string Unit(bool WithSignature) {
    std::string Out;
    Put32(Out, LocalHeaderSignature);
    Put16(Out, 20);
    Put16(Out, FlagDataDescriptor);
    Put16(Out, ZipMethod::Deflate);
    Put16(Out, 0);
    Put16(Out, 0x21);
    for (int I = 0; I < 3; ++I) {
        Put32(Out, 0);
    }
    Put16(Out, 1);
    Put16(Out, 0);
    Out.push_back('a');
    if (WithSignature) {
        Put32(Out, DataDescriptorSignature);
        Put32(Out, 0);
        Put32(Out, 1);
        Put32(Out, 1);
    }
    return Out;
}

class TBenchInput : public TCustomMemoryStream {
  public:
    explicit TBenchInput(const std::string& Bytes) { SetPointer(Data(Bytes), Size(Bytes)); }
    int64_t Write(const void*, int64_t) override { return 0; }

  private:
    static const uint8_t* Data(const std::string& Bytes) {
        return reinterpret_cast<const uint8_t*>(Bytes.data());
    }
    static int64_t Size(const std::string& Bytes) { return static_cast<int64_t>(Bytes.size()); }
};

void BM_StreamedHeaders(benchmark::State& State) {
    const auto Megabytes = static_cast<size_t>(State.range(0));
    const bool WithSignature = State.range(1) != 0;
    const std::string One = Unit(WithSignature);
    std::string Bytes;
    Bytes.reserve(Megabytes << 20);
    while (Bytes.size() + One.size() <= Megabytes << 20) {
        Bytes += One;
    }
    const TBenchInput Input(Bytes);
    TDecodingStreamEnd StreamEnd;
    int64_t Headers = 0;
    for (auto _ : State) {
        TMemoryStream Output;
        TArcMend ArcMend(nullptr);
        ArcMend.SetStreamEndFinder(&StreamEnd);
        ArcMend.SetOnFileFound([&](TObject*, const std::string&, bool) { ++Headers; });
        ArcMend.Repair(&Input, &Output);
        benchmark::DoNotOptimize(Output.Size());
    }
    State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(Bytes.size()));
    State.counters["headers"] =
        benchmark::Counter(static_cast<double>(Headers), benchmark::Counter::kAvgIterations);
    State.SetLabel(WithSignature ? "descriptor signature after each" : "no signature");
}

}  // namespace

BENCHMARK(BM_StreamedHeaders)
    ->Name("ScanStreamedHeaders")
    ->ArgNames({"MB", "signature"})
    ->ArgsProduct({{1, 4, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
