// Method 93 with libzstd. Frames that follow each other are one stream.
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "Decoders.h"

namespace {

// One context serves the decoder's whole life and keeps the frame state between Step calls, so
// input must come in order, and bytes that a step did not take must be passed again.
class TZstdDecoder : public TDecoder {
  public:
    TZstdDecoder() : FContext(ZSTD_createDCtx()) {
        if (FContext == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~TZstdDecoder() override { ZSTD_freeDCtx(FContext); }
    TZstdDecoder(const TZstdDecoder&) = delete;
    TZstdDecoder& operator=(const TZstdDecoder&) = delete;

    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        ZSTD_inBuffer Input{In.data(), In.size(), 0};
        ZSTD_outBuffer Output{Out.data(), Out.size(), 0};
        const size_t Result = ZSTD_decompressStream(FContext, &Output, &Input);
        // A view into the caller's Out, not a copy: it holds only until Out is written again.
        const std::span<const uint8_t> Decoded = Out.first(Output.pos);
        if (ZSTD_isError(Result) != 0) {
            // A window beyond the decoder's memory limit is a valid frame
            // this program declines to decode.
            const TDecodeState State =
                ZSTD_getErrorCode(Result) == ZSTD_error_frameParameter_windowTooLarge
                    ? TDecodeState::Unsupported
                    : TDecodeState::Damaged;
            return Fail(State, ZSTD_getErrorName(Result), Input.pos, Decoded);
        }
        // Zero means that a frame is decoded and flushed in full. If it ends at byte 60 of 100,
        // the step returns More with FrameEnded set, and the next call starts the next frame.
        const bool FrameEnded = Result == 0;
        const bool Done = FrameEnded && Input.pos == Input.size;
        return {Done ? TDecodeState::Done : TDecodeState::More, Input.pos, Decoded, FrameEnded};
    }

  private:
    ZSTD_DCtx* FContext;
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeZstd() {
    return std::make_unique<TZstdDecoder>();
}
