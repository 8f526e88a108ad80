// Where the pieces of an entry given back in part go in its file: the
// prefix from the start; the last piece, when it ends the stream and the
// entry's size is known, so that it ends at that size; every other piece
// after the prefix, its place in the original not known. Zeros fill what
// lies between, and the bytes a piece could not know.
#pragma once

#include <optional>

#include "StreamResync.h"

struct TPlacedPiece {
    uint64_t At = 0;
    size_t Piece = 0;  // index into the pieces
    // Bytes of the piece's front that are left out: the prefix stands there.
    uint64_t Skip = 0;
};

struct TPlacement {
    uint64_t PrefixBytes = 0;          // of the prefix, the bytes written
    std::vector<TPlacedPiece> Placed;  // in the file's order, after the prefix
    uint64_t Total = 0;                // the file's size
    TGivenPieces Given;
};

// The prefix may have run on past the damage before its decoder noticed:
// the placed piece wins where the two meet, over at most MayCut bytes of
// the prefix's end. The file holds Room bytes at most: a piece that does not
// fit is left out.
TPlacement PlacePieces(uint64_t PrefixBytes, const std::vector<TResyncPiece>& Pieces,
                       std::optional<uint64_t> Size, uint64_t MayCut, uint64_t Room);

// Where the placed piece was put over the prefix's end, the prefix's bytes
// stand up to Keep after all (they agree with the piece wherever it knows
// its bytes): the piece's bytes before Keep are left out. Keep lies between
// the piece's place and its end, and at most where the prefix ended.
void KeepPrefixTo(TPlacement& Placement, const std::vector<TResyncPiece>& Pieces, uint64_t Keep);
