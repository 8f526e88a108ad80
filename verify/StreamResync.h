// Reading an entry's data again after damage: each method that can start
// anew inside a stream (deflate at a block, bzip2 at a block, Zstandard at a
// frame, xz at a stream or block header) finds the next point past the
// damage and decodes a piece from it.
//
// Contract:
// - Positions are bit positions in Data, the entry's compressed bytes.
// - Next spends what it decodes from Budget and stops, as if the data
//   ended, once Budget refuses; CheckPoint is called between steps.
// - Emit gives the bytes of a piece that Next found once more, the same
//   bytes every time, Piece.Length of them, zeros for the unknown ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "job/GivenPieces.h"
#include "salvage/DecodeBudget.h"

// One run of bytes decoded from a point after damage.
struct TResyncPiece {
    uint64_t Bit = 0;     // where in the data its decode began
    uint64_t Length = 0;  // bytes decoded
    // The stream's end closed it: its last byte is the entry's last.
    bool EndsStream = false;
    // Damage stopped it: a further piece may follow from ResumeBit.
    bool Damaged = false;
    uint64_t ResumeBit = 0;
    // Stretches of the piece (offsets from its first byte) whose bytes are
    // not known: copied from what the damage took.
    std::vector<TGivenGap> Unknown;
};

using TByteSink = std::function<void(std::span<const uint8_t> Bytes)>;

class TStreamResync {
  public:
    virtual ~TStreamResync() = default;
    // The first piece that decodes from a point past FromBit (where the
    // decode before stopped), at most Limit bytes; nullopt when none does.
    virtual std::optional<TResyncPiece> Next(std::span<const uint8_t> Data, uint64_t FromBit,
                                             uint64_t Limit, TDecodeBudget& Budget,
                                             const std::function<void()>& CheckPoint) = 0;
    virtual void Emit(std::span<const uint8_t> Data, const TResyncPiece& Piece,
                      const std::function<void()>& CheckPoint, const TByteSink& Sink) = 0;
    // How far a decoder may run on past damage before it notices: the most
    // of the bytes before a piece that may be wrong (a bzip2 block whose
    // CRC failed only once it was written, say).
    virtual uint64_t RunOn() const = 0;
};

// The method's way of starting anew; nullptr for a method that has none
// (stored data is whole already; LZMA cannot start anew).
std::unique_ptr<TStreamResync> MakeStreamResync(uint16_t Method);

// A deflate stream that decoded to its end with a size other than the
// recorded one: damage changed what a block decoded to without stopping
// the decoder. Where that block's output ends and where the next block
// begins, when the blocks' code counts point to one block (zlib ends every
// block but the last after the same number of codes); nullopt otherwise.
struct TDamagedBlock {
    uint64_t OutputEnd = 0;  // bytes decoded up to the damaged block's end
    uint64_t NextBit = 0;    // where the block after it begins
};
std::optional<TDamagedBlock> FindDamagedDeflateBlock(std::span<const uint8_t> Data, uint64_t Limit,
                                                     TDecodeBudget& Budget,
                                                     const std::function<void()>& CheckPoint);
