// Where the bytes of an entry given back in part stand: the pieces of the
// original file that came back, and the stretches of zeros between them.
#pragma once

#include <cstdint>
#include <vector>

enum class TPieceSource {
    Prefix,        // decoded from the data's start, up to the damage or the cut
    Resync,        // decoded again from a point after the damage
    PlacedBySize,  // decoded again after the damage, and placed to end at the recorded size
};

// One piece: a run of bytes decoded in one go. Gaps may lie inside it, where
// its bytes were not known.
struct TGivenRange {
    uint64_t At = 0;      // where the bytes stand in the given-back file
    uint64_t Length = 0;  // how many
    // Whether their place in the original file is known; then it is At too,
    // for the given-back file keeps the original's offsets up to its last
    // placed byte.
    bool Placed = true;
    TPieceSource Source = TPieceSource::Prefix;
    uint64_t Bit = 0;  // with Resync or PlacedBySize: where in the data the decode began
};

// Zeros in the given-back file: bytes lost between pieces, or copied from
// the window that the damage took.
struct TGivenGap {
    uint64_t At = 0;
    uint64_t Length = 0;
};

struct TGivenPieces {
    std::vector<TGivenRange> Ranges;
    std::vector<TGivenGap> Gaps;  // in the file's order
    uint64_t UnknownBytes = 0;    // of the ranges' bytes, those in gaps
    // The whole entry came back and its recorded CRC-32 matched.
    bool Verified = false;

    // More than the one run of bytes from the data's start.
    bool Resynced() const {
        return Ranges.size() > 1 || !Gaps.empty() ||
               (Ranges.size() == 1 && Ranges[0].Source != TPieceSource::Prefix);
    }
    uint64_t KnownBytes() const {
        uint64_t Known = 0;
        for (const TGivenRange& Range : Ranges) {
            Known += Range.Length;
        }
        return Known - UnknownBytes;
    }
};
