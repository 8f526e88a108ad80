// Method 8 with zlib, where ISA-L is not built.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "DeflateEncoder.h"

namespace {

// Compresses through one zlib stream kept across Feed calls, so output for early input may reach
// Sink only in a later call. Each deflate call writes into FOut, which the next one overwrites, so
// Sink must be done with the bytes when it returns. After a Feed with Finish the object has no way
// to start another stream.
class TZlibDeflateEncoder : public TDeflateEncoder {
  public:
    TZlibDeflateEncoder() : FOut(256 * 1024) {
        if (deflateInit2(&FStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {  // raw deflate
            throw std::bad_alloc();
        }
    }
    ~TZlibDeflateEncoder() override { deflateEnd(&FStream); }
    TZlibDeflateEncoder(const TZlibDeflateEncoder&) = delete;
    TZlibDeflateEncoder& operator=(const TZlibDeflateEncoder&) = delete;

    void Feed(std::span<const uint8_t> In, bool Finish, const TSink& Sink) override {
        do {
            const auto Count = static_cast<uInt>(std::min<size_t>(In.size(), UINT_MAX));
            FStream.next_in = const_cast<Bytef*>(In.data());
            FStream.avail_in = Count;
            // Z_FINISH waits for the slice that reaches In's end, since deflate accepts no new
            // input after it.
            const bool Last = Finish && Count == In.size();
            int Result = Z_OK;
            do {
                FStream.next_out = FOut.data();
                FStream.avail_out = static_cast<uInt>(FOut.size());
                Result = deflate(&FStream, Last ? Z_FINISH : Z_NO_FLUSH);
                // Z_BUF_ERROR is no failure: when output fills exactly 262144 bytes, the loop
                // calls once more, and with nothing pending deflate returns it with Made 0.
                if (Result == Z_STREAM_ERROR) {
                    throw std::bad_alloc();
                }
                const size_t Made = FOut.size() - FStream.avail_out;
                if (Made > 0) {
                    Sink({FOut.data(), Made});
                }
            } while (FStream.avail_in > 0 || FStream.avail_out == 0 ||
                     (Last && Result != Z_STREAM_END));
            In = In.subspan(Count);
        } while (!In.empty());
    }

  private:
    z_stream FStream{};
    std::vector<uint8_t> FOut;
};

}  // namespace

// The ISA-L encoder defines this same function, so a program links one of the two.
std::unique_ptr<TDeflateEncoder> MakeDeflateEncoder() {
    return std::make_unique<TZlibDeflateEncoder>();
}
