// Deflate read again after damage: at the next block that reads as one,
// block by block to the stream's end, with the window before it lost.
#include <algorithm>
#include <map>

#include "DeflateResync.h"
#include "StreamResync.h"

namespace {

// The most unknown stretches one piece lists: past it, stretches with fewer
// known bytes between them than a growing count are held as one (those
// known bytes then given as zeros), so that what a piece holds in memory and
// in the report stays bounded whatever its size.
constexpr size_t MostStretches = size_t{1} << 16;

// Joins the stretches that fewer than Between known bytes part.
void Join(std::vector<TGivenGap>& Unknown, uint64_t Between) {
    size_t Kept = 0;
    for (size_t I = 0; I < Unknown.size(); ++I) {
        if (Kept > 0 && Unknown[I].At < Unknown[Kept - 1].At + Unknown[Kept - 1].Length + Between) {
            Unknown[Kept - 1].Length = Unknown[I].At + Unknown[I].Length - Unknown[Kept - 1].At;
        } else {
            Unknown[Kept++] = Unknown[I];
        }
    }
    Unknown.resize(Kept);
}

class TUnknownStretches {
  public:
    explicit TUnknownStretches(std::vector<TGivenGap>& Unknown) : FUnknown(Unknown) {}

    void Add(uint64_t At, uint64_t Length) {
        if (!FUnknown.empty() && At < FUnknown.back().At + FUnknown.back().Length + FBetween) {
            FUnknown.back().Length = At + Length - FUnknown.back().At;
            return;
        }
        FUnknown.push_back({At, Length});
        while (FUnknown.size() > MostStretches) {
            FBetween = FBetween * 2 + 1;
            Join(FUnknown, FBetween);
        }
    }

  private:
    std::vector<TGivenGap>& FUnknown;
    uint64_t FBetween = 1;  // adjacent stretches are one
};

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
            TUnknownStretches Unknown(Piece.Unknown);
            const DeflateResync::TTail Tail = DeflateResync::DecodeFrom(
                Data, *Start, Limit, Budget, CheckPoint,
                [&Piece, &Unknown](std::span<const uint8_t> Bytes, bool Known) {
                    if (!Known && !Bytes.empty()) {
                        Unknown.Add(Piece.Length, Bytes.size());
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
