// Deflate read again after damage: at the next block that reads as one,
// block by block to the stream's end, with the window before it lost.
#include <algorithm>
#include <map>

#include "DeflateResync.h"
#include "StreamResync.h"

namespace {

// Unknown runs closer than this are held as one, so that a tail whose window
// was lost is listed in a few stretches rather than one per back-reference.
constexpr uint64_t KnownRunKept = 32;

void AddUnknown(std::vector<TGivenGap>& Unknown, uint64_t At, uint64_t Length) {
    if (!Unknown.empty() && At <= Unknown.back().At + Unknown.back().Length + KnownRunKept) {
        Unknown.back().Length = At + Length - Unknown.back().At;
        return;
    }
    Unknown.push_back({At, Length});
}

class TDeflateTail : public TStreamResync {
  public:
    std::optional<TResyncPiece> Next(std::span<const uint8_t> Data, uint64_t FromBit,
                                     uint64_t Limit, TDecodeBudget& Budget,
                                     const std::function<void()>& CheckPoint) override {
        while (Limit > 0) {
            const auto Start = DeflateResync::FindBlockStart(Data, FromBit, Budget, CheckPoint);
            if (!Start) {
                return std::nullopt;
            }
            TResyncPiece Piece;
            Piece.Bit = *Start;
            const DeflateResync::TTail Tail = DeflateResync::DecodeFrom(
                Data, *Start, Limit, Budget, CheckPoint,
                [&Piece](std::span<const uint8_t> Bytes, bool Known) {
                    if (!Known && !Bytes.empty()) {
                        AddUnknown(Piece.Unknown, Piece.Length, Bytes.size());
                    }
                    Piece.Length += Bytes.size();
                });
            if (Piece.Length == 0) {
                if (Tail.End == DeflateResync::TTailEnd::Budget) {
                    return std::nullopt;
                }
                FromBit = *Start + 1;
                continue;
            }
            Piece.EndsStream =
                Tail.End == DeflateResync::TTailEnd::StreamEnd && Piece.Length < Limit;
            Piece.Damaged = Tail.End == DeflateResync::TTailEnd::Damaged;
            Piece.ResumeBit = std::max(Tail.EndBit, *Start + 1);
            return Piece;
        }
        return std::nullopt;
    }

    // Damage mostly stops inflate within a few kilobytes.
    uint64_t RunOn() const override { return 64 << 10; }

    void Emit(std::span<const uint8_t> Data, const TResyncPiece& Piece,
              const std::function<void()>& CheckPoint, const TByteSink& Sink) override {
        // The bytes were spent from the run's budget when Next found them.
        TDecodeBudget Again(UINT64_MAX);
        DeflateResync::DecodeFrom(Data, Piece.Bit, Piece.Length, Again, CheckPoint,
                                  [&Sink](std::span<const uint8_t> Bytes, bool) { Sink(Bytes); });
    }
};

}  // namespace

std::unique_ptr<TStreamResync> MakeDeflateTail() {
    return std::make_unique<TDeflateTail>();
}

std::optional<TDamagedBlock> FindDamagedDeflateBlock(std::span<const uint8_t> Data, uint64_t Limit,
                                                     TDecodeBudget& Budget,
                                                     const std::function<void()>& CheckPoint) {
    std::vector<DeflateResync::TBlock> Blocks;
    const DeflateResync::TTail Tail = DeflateResync::DecodeFrom(
        Data, 0, Limit, Budget, CheckPoint, [](std::span<const uint8_t>, bool) {},
        [&Blocks](const DeflateResync::TBlock& Block) { Blocks.push_back(Block); });
    if (Tail.End != DeflateResync::TTailEnd::StreamEnd || Blocks.size() < 3) {
        return std::nullopt;
    }
    // The count that most Huffman blocks but the last hold is the encoder's.
    std::map<uint64_t, size_t> Counts;
    for (size_t I = 0; I + 1 < Blocks.size(); ++I) {
        if (Blocks[I].Type != 0) {
            ++Counts[Blocks[I].Codes];
        }
    }
    const auto Usual = std::max_element(Counts.begin(), Counts.end(),
                                        [](auto& A, auto& B) { return A.second < B.second; });
    if (Usual == Counts.end() || Usual->second < 2) {
        return std::nullopt;
    }
    for (size_t I = 0; I + 1 < Blocks.size(); ++I) {
        if (Blocks[I].Type != 0 && Blocks[I].Codes != Usual->first) {
            return TDamagedBlock{Blocks[I].OutputOffset + Blocks[I].OutputBytes,
                                 Blocks[I + 1].StartBit};
        }
    }
    return std::nullopt;
}
