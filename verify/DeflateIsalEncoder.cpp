// Method 8 with ISA-L's deflate at level 1: several times zlib's speed, at a
// ratio near zlib's default.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "DeflateEncoder.h"

namespace {

// Compresses through one ISA-L stream whose state lasts from call to call, so successive Feed
// calls extend a single raw deflate stream. FOut is refilled for each piece, so Sink must use or
// copy the bytes before it returns. Nothing resets the stream: Finish belongs to the last call.
class TIsalDeflateEncoder : public TDeflateEncoder {
  public:
    TIsalDeflateEncoder() : FLevelBuffer(ISAL_DEF_LVL1_DEFAULT), FOut(256 * 1024) {
        isal_deflate_init(&FStream);
        // Set after isal_deflate_init, which puts these fields back to its defaults. FLevelBuffer
        // is never resized, so the pointer stays valid.
        FStream.level = 1;
        FStream.level_buf = FLevelBuffer.data();
        FStream.level_buf_size = static_cast<uint32_t>(FLevelBuffer.size());
        FStream.gzip_flag = IGZIP_DEFLATE;
    }

    void Feed(std::span<const uint8_t> In, bool Finish, const TSink& Sink) override {
        do {
            const auto Count = static_cast<uint32_t>(std::min<size_t>(In.size(), UINT32_MAX));
            // ISA-L takes the input through a non-const pointer but only reads it.
            FStream.next_in = const_cast<uint8_t*>(In.data());
            FStream.avail_in = Count;
            // With 5 GiB and Finish, the first round takes 4294967295 bytes with Last false, the
            // second the remaining 1073741825 with Last true. An empty In still runs one round, so
            // Finish alone can end the stream.
            const bool Last = Finish && Count == In.size();
            FStream.end_of_stream = Last ? 1 : 0;
            FStream.flush = NO_FLUSH;
            do {
                FStream.next_out = FOut.data();
                FStream.avail_out = static_cast<uint32_t>(FOut.size());
                if (isal_deflate(&FStream) != COMP_OK) {
                    throw std::bad_alloc();
                }
                const size_t Made = FOut.size() - FStream.avail_out;
                if (Made > 0) {
                    Sink({FOut.data(), Made});
                }
            } while (FStream.avail_in > 0 || (Last && FStream.internal_state.state != ZSTATE_END));
            In = In.subspan(Count);
        } while (!In.empty());
    }

  private:
    isal_zstream FStream{};
    std::vector<uint8_t> FLevelBuffer;
    std::vector<uint8_t> FOut;
};

}  // namespace

std::unique_ptr<TDeflateEncoder> MakeDeflateEncoder() {
    return std::make_unique<TIsalDeflateEncoder>();
}
