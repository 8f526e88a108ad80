#include "PiecePlacement.h"

namespace {

// The piece as one range, its unknown stretches as gaps inside it.
void AddPiece(TGivenPieces& Given, const TResyncPiece& Piece, uint64_t At, bool Placed) {
    const TPieceSource Source = Placed ? TPieceSource::PlacedBySize : TPieceSource::Resync;
    Given.Ranges.push_back({At, Piece.Length, Placed, Source, Piece.Bit});
    for (const TGivenGap& Unknown : Piece.Unknown) {
        Given.Gaps.push_back({At + Unknown.At, Unknown.Length});
        Given.UnknownBytes += Unknown.Length;
    }
}

}  // namespace

TPlacement PlacePieces(uint64_t PrefixBytes, const std::vector<TResyncPiece>& Pieces,
                       std::optional<uint64_t> Size, uint64_t MayCut, uint64_t Room) {
    TPlacement Placement;
    Placement.PrefixBytes = PrefixBytes;
    // The last piece goes where it ends at the recorded size, when it ends
    // the stream and fits after the prefix, or after as much of it as may
    // be right.
    std::optional<uint64_t> LastAt;
    if (Size && !Pieces.empty() && Pieces.back().EndsStream && Pieces.back().Length <= *Size) {
        const uint64_t At = *Size - Pieces.back().Length;
        if (At >= PrefixBytes || PrefixBytes - At <= MayCut) {
            LastAt = At;
            Placement.PrefixBytes = std::min(PrefixBytes, At);
        }
    }
    uint64_t At = Placement.PrefixBytes;
    const size_t Loose = LastAt ? Pieces.size() - 1 : Pieces.size();
    for (size_t I = 0; I < Loose; ++I) {
        if (At + Pieces[I].Length > (LastAt ? *LastAt : Room)) {
            break;  // no room before the placed piece or the file's end
        }
        Placement.Placed.push_back({At, I});
        At += Pieces[I].Length;
    }
    if (LastAt) {
        Placement.Placed.push_back({*LastAt, Pieces.size() - 1});
    }

    TGivenPieces& Given = Placement.Given;
    if (Placement.PrefixBytes > 0) {
        Given.Ranges.push_back({0, Placement.PrefixBytes, true, TPieceSource::Prefix, 0});
    }
    uint64_t End = Placement.PrefixBytes;
    for (const TPlacedPiece& Piece : Placement.Placed) {
        if (Piece.At > End) {
            Given.Gaps.push_back({End, Piece.At - End});
        }
        const bool BySize = LastAt && Piece.Piece == Pieces.size() - 1;
        AddPiece(Given, Pieces[Piece.Piece], Piece.At, BySize);
        End = Piece.At + Pieces[Piece.Piece].Length;
    }
    Placement.Total = End;
    return Placement;
}
