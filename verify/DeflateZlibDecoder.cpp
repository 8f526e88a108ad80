// Method 8 with zlib: the inflate on processors that ISA-L is not built for,
// and the one that finishes a cut stream to its last determined byte.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "Decoders.h"

namespace {

// Inflates one raw deflate stream over repeated Step calls, with zlib keeping the window and
// partial codes between them. A call runs inflate once on the caller's buffers and tells what it
// consumed and wrote; input not consumed must be passed again. Output is a view into Out, valid
// only as long as that buffer.
class TZlibDeflateDecoder : public TDecoder {
  public:
    TZlibDeflateDecoder() {
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK) {  // raw deflate
            throw std::bad_alloc();
        }
    }
    ~TZlibDeflateDecoder() override { inflateEnd(&FStream); }
    // A copy would share zlib's internal state, and both destructors would free it.
    TZlibDeflateDecoder(const TZlibDeflateDecoder&) = delete;
    TZlibDeflateDecoder& operator=(const TZlibDeflateDecoder&) = delete;

    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        const auto InCount = static_cast<uInt>(std::min<size_t>(In.size(), UINT_MAX));
        const auto OutCount = static_cast<uInt>(std::min<size_t>(Out.size(), UINT_MAX));
        FStream.next_in = const_cast<Bytef*>(In.data());
        FStream.avail_in = InCount;
        FStream.next_out = Out.data();
        FStream.avail_out = OutCount;
        const int Result = inflate(&FStream, Z_NO_FLUSH);
        const size_t Consumed = InCount - FStream.avail_in;
        const std::span<const uint8_t> Output = Out.first(OutCount - FStream.avail_out);
        // zlib leaves whole bytes past the stream's end unread, so Consumed needs no correction
        // here.
        if (Result == Z_STREAM_END) {
            return {TDecodeState::Done, Consumed, Output};
        }
        // Z_BUF_ERROR only means that no progress was possible, for lack of input or of room; a
        // later Step can go on.
        if (Result == Z_OK || Result == Z_BUF_ERROR) {
            return {TDecodeState::More, Consumed, Output};
        }
        if (Result == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        // What was decoded before the damage is still handed over with the failure.
        return Fail(TDecodeState::Damaged,
                    FStream.msg != nullptr ? FStream.msg : "invalid deflate stream", Consumed,
                    Output);
    }

  private:
    z_stream FStream{};
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeDeflateZlib() {
    return std::make_unique<TZlibDeflateDecoder>();
}
