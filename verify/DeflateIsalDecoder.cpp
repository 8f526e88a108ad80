// Method 8 with ISA-L's inflate, the fastest inflate that Debian packages.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>

#include "Decoders.h"

namespace {

const char* IsalMessage(int Code) {
    switch (Code) {
        case ISAL_INVALID_BLOCK:
            return "invalid deflate block";
        case ISAL_INVALID_SYMBOL:
            return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid deflate distance";
        default:
            return "invalid deflate stream";
    }
}

class TIsalDeflateDecoder : public TDecoder {
  public:
    TIsalDeflateDecoder() {
        isal_inflate_init(&FState);
        FState.crc_flag = ISAL_DEFLATE;  // raw deflate, as ZIP stores it
    }

    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        const auto InCount = static_cast<uint32_t>(std::min<size_t>(In.size(), UINT32_MAX));
        const auto OutCount = static_cast<uint32_t>(std::min<size_t>(Out.size(), UINT32_MAX));
        // ISA-L takes the input through a non-const pointer but only reads it.
        FState.next_in = const_cast<uint8_t*>(In.data());
        FState.avail_in = InCount;
        FState.next_out = Out.data();
        FState.avail_out = OutCount;
        const int Result = isal_inflate(&FState);
        const size_t Consumed = InCount - FState.avail_in;
        const std::span<const uint8_t> Output = Out.first(OutCount - FState.avail_out);
        if (Result < 0) {
            return Fail(TDecodeState::Damaged, IsalMessage(Result), Consumed, Output);
        }
        const bool Done = FState.block_state == ISAL_BLOCK_FINISH;
        if (Done) {
            // ISA-L reads ahead into its bit buffer; the whole bytes left
            // there lie past the stream's end.
            return {TDecodeState::Done, Consumed - FState.read_in_length / 8, Output};
        }
        return {TDecodeState::More, Consumed, Output};
    }

  private:
    inflate_state FState{};
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeDeflate() {
    return std::make_unique<TIsalDeflateDecoder>();
}

const char Decoders::DeflateName[] = "deflate (ISA-L)";
