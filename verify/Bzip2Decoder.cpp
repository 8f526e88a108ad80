// Method 12 with libbz2.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "Decoders.h"

namespace {

// Keeps one libbz2 stream from construction to destruction, and Step carries its state from call
// to call. Copying is ruled out because libbz2's internal state points back to the bz_stream it
// was set up with.
class TBzip2Decoder : public TDecoder {
  public:
    TBzip2Decoder() {
        if (BZ2_bzDecompressInit(&FStream, 0, 0) != BZ_OK) {
            throw std::bad_alloc();
        }
    }
    ~TBzip2Decoder() override { BZ2_bzDecompressEnd(&FStream); }
    TBzip2Decoder(const TBzip2Decoder&) = delete;
    TBzip2Decoder& operator=(const TBzip2Decoder&) = delete;

    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        // libbz2 counts in unsigned int, so longer spans are cut to UINT_MAX; Consumed tells the
        // caller where to go on.
        const auto InCount = static_cast<unsigned>(std::min<size_t>(In.size(), UINT_MAX));
        const auto OutCount = static_cast<unsigned>(std::min<size_t>(Out.size(), UINT_MAX));
        // libbz2 takes the input through a non-const pointer but only reads it.
        FStream.next_in = const_cast<char*>(reinterpret_cast<const char*>(In.data()));
        FStream.avail_in = InCount;
        FStream.next_out = reinterpret_cast<char*>(Out.data());
        FStream.avail_out = OutCount;
        const int Result = BZ2_bzDecompress(&FStream);
        const size_t Consumed = InCount - FStream.avail_in;
        const std::span<const uint8_t> Output = Out.first(OutCount - FStream.avail_out);
        switch (Result) {
            case BZ_OK:
                return {TDecodeState::More, Consumed, Output};
            case BZ_STREAM_END:
                return {TDecodeState::Done, Consumed, Output};
            case BZ_MEM_ERROR:
                throw std::bad_alloc();
            case BZ_DATA_ERROR_MAGIC:
                return Fail(TDecodeState::Damaged, "not a bzip2 stream", Consumed, Output);
            // Also reached when Step is called again after Done, since libbz2 then reports a
            // sequence error. Output still carries what was decoded before the failure.
            default:
                return Fail(TDecodeState::Damaged, "bzip2 data error", Consumed, Output);
        }
    }

  private:
    // Zeroed before the constructor runs, which makes libbz2 use its default allocator.
    bz_stream FStream{};
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeBzip2() {
    return std::make_unique<TBzip2Decoder>();
}
