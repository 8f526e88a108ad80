// Zstandard read again after damage: at the next frame whose header checks
// out, frame after frame to the data's end. Inside a frame there is no
// point to start anew.
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "StreamResync.h"

namespace {

constexpr uint8_t FrameMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t DecodeChunk = 64 << 10;

// Frees the context on every way out of DecodeFrames, also when CheckPoint or Sink throws.
struct TFreeContext {
    void operator()(ZSTD_DCtx* Context) const { ZSTD_freeDCtx(Context); }
};

// A frame begins at Offset: its magic and a header that reads.
bool FrameBegins(std::span<const uint8_t> Data, size_t Offset) {
    if (!std::equal(std::begin(FrameMagic), std::end(FrameMagic), Data.begin() + Offset)) {
        return false;
    }
    // An unknown content size passes, since a frame may leave it out; a header that is invalid or
    // cut short does not.
    return ZSTD_getFrameContentSize(Data.data() + Offset, Data.size() - Offset) !=
           ZSTD_CONTENTSIZE_ERROR;
}

struct TFramesRead {
    uint64_t Bytes = 0;
    size_t End = 0;  // where the decode stopped, in Data
    bool StreamEnd = false;
    bool Damaged = false;
};

// Serves both passes: Next calls it without a Sink to measure a piece, Emit with one to deliver
// it.
TFramesRead DecodeFrames(std::span<const uint8_t> Data, size_t Offset, uint64_t Limit,
                         TDecodeBudget& Budget, const std::function<void()>& CheckPoint,
                         const TByteSink& Sink) {
    const std::unique_ptr<ZSTD_DCtx, TFreeContext> Context(ZSTD_createDCtx());
    if (!Context) {
        throw std::bad_alloc();
    }
    std::vector<uint8_t> Out(DecodeChunk);
    ZSTD_inBuffer In{Data.data() + Offset, Data.size() - Offset, 0};
    TFramesRead Read;
    while (Read.Bytes < Limit) {
        CheckPoint();
        // Keeps the output within Limit: with 100000 and a first step that fills 65536, the second
        // gets room for 34464.
        const auto Room = static_cast<size_t>(std::min<uint64_t>(Out.size(), Limit - Read.Bytes));
        ZSTD_outBuffer Output{Out.data(), Room, 0};
        const size_t Result = ZSTD_decompressStream(Context.get(), &Output, &In);
        // Output of a failed or refused step is neither counted nor sent to Sink; a spent budget
        // leaves Damaged false.
        if (ZSTD_isError(Result) != 0 || !Budget.Spend(Output.pos)) {
            Read.Damaged = ZSTD_isError(Result) != 0;
            break;
        }
        if (Output.pos > 0 && Sink) {
            Sink({Out.data(), Output.pos});
        }
        Read.Bytes += Output.pos;
        if (Result == 0 && In.pos == In.size) {
            Read.StreamEnd = true;
            break;
        }
        // Both conditions are needed: with the input used up, the context may still hold output to
        // flush.
        if (Output.pos == 0 && In.pos == In.size) {
            break;  // the data ends inside a frame
        }
    }
    Read.End = Offset + In.pos;
    return Read;
}

class TZstdFrames : public TStreamResync {
  public:
    std::optional<TResyncPiece> Next(std::span<const uint8_t> Data, uint64_t FromBit,
                                     uint64_t Limit, TDecodeBudget& Budget,
                                     const std::function<void()>& CheckPoint) override {
        // Rounds up to a whole byte, so FromBit 17 starts at byte 3.
        for (size_t Offset = (FromBit + 7) / 8; Offset + sizeof(FrameMagic) <= Data.size();
             ++Offset) {
            if (!FrameBegins(Data, Offset)) {
                continue;
            }
            const TFramesRead Read = DecodeFrames(Data, Offset, Limit, Budget, CheckPoint, {});
            if (Read.Bytes == 0) {
                // No bytes without damage means that the data, Limit or the budget allowed nothing
                // more, so the search ends; after damage the next offset is tried.
                if (!Read.Damaged) {
                    return std::nullopt;
                }
                continue;
            }
            TResyncPiece Piece;
            Piece.Bit = uint64_t{Offset} * 8;
            Piece.Length = Read.Bytes;
            Piece.EndsStream = Read.StreamEnd;
            Piece.Damaged = Read.Damaged;
            // A frame at byte 1000 read up to 5000 resumes at bit 40000; the minimum of Offset + 1
            // keeps a search from this bit moving forward.
            Piece.ResumeBit = uint64_t{std::max(Read.End, Offset + 1)} * 8;
            return Piece;
        }
        return std::nullopt;
    }

    // One block of a frame at most.
    uint64_t RunOn() const override { return 128 << 10; }

    void Emit(std::span<const uint8_t> Data, const TResyncPiece& Piece,
              const std::function<void()>& CheckPoint, const TByteSink& Sink) override {
        // Next already charged these bytes to its budget, so the second decode runs without one,
        // and Piece.Length as the limit stops it at the same byte.
        TDecodeBudget Again(UINT64_MAX);
        DecodeFrames(Data, static_cast<size_t>(Piece.Bit / 8), Piece.Length, Again, CheckPoint,
                     Sink);
    }
};

}  // namespace

std::unique_ptr<TStreamResync> MakeZstdFrames() {
    return std::make_unique<TZstdFrames>();
}
