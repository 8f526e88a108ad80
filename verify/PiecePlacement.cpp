#include "PiecePlacement.h"

#include <algorithm>

namespace {

// The piece as one range, its unknown stretches as gaps inside it; its
// first Skip bytes are left out.
void AddPiece(TGivenPieces& Given, const TResyncPiece& Piece, uint64_t At, uint64_t Skip,
              bool Placed) {
    const TPieceSource Source = Placed ? TPieceSource::PlacedBySize : TPieceSource::Resync;
    Given.Ranges.push_back({At + Skip, Piece.Length - Skip, Placed, Source, Piece.Bit});
    for (const TGivenGap& Unknown : Piece.Unknown) {
        const uint64_t End = Unknown.At + Unknown.Length;
        if (End <= Skip) {
            continue;
        }
        const uint64_t From = std::max(Unknown.At, Skip);
        Given.Gaps.push_back({At + From, End - From});
        Given.UnknownBytes += End - From;
    }
}

// The ranges and gaps of the placement as it stands.
void Describe(TPlacement& Placement, const std::vector<TResyncPiece>& Pieces, bool LastBySize) {
    TGivenPieces& Given = Placement.Given;
    Given = {};
    if (Placement.PrefixBytes > 0) {
        Given.Ranges.push_back({0, Placement.PrefixBytes, true, TPieceSource::Prefix, 0});
    }
    uint64_t End = Placement.PrefixBytes;
    for (const TPlacedPiece& Piece : Placement.Placed) {
        const uint64_t From = Piece.At + Piece.Skip;
        if (From > End) {
            Given.Gaps.push_back({End, From - End});
        }
        const bool BySize = LastBySize && Piece.Piece == Pieces.size() - 1;
        AddPiece(Given, Pieces[Piece.Piece], Piece.At, Piece.Skip, BySize);
        End = Piece.At + Pieces[Piece.Piece].Length;
    }
    Placement.Total = End;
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
        Placement.Placed.push_back({At, I, 0});
        At += Pieces[I].Length;
    }
    if (LastAt) {
        Placement.Placed.push_back({*LastAt, Pieces.size() - 1, 0});
    }

    Describe(Placement, Pieces, LastAt.has_value());
    return Placement;
}

void KeepPrefixTo(TPlacement& Placement, const std::vector<TResyncPiece>& Pieces, uint64_t Keep) {
    if (Placement.Placed.empty() || Keep <= Placement.PrefixBytes) {
        return;
    }
    TPlacedPiece& Last = Placement.Placed.back();
    if (Placement.Placed.size() != 1 || Last.At > Placement.PrefixBytes ||
        Keep >= Last.At + Pieces[Last.Piece].Length) {
        return;  // only the one placed piece over the prefix's end yields
    }
    Last.Skip = Keep - Last.At;
    Placement.PrefixBytes = Keep;
    Describe(Placement, Pieces, true);
}
