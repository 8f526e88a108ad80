// Reading a deflate stream again behind damage: finding a bit position where
// a block begins that reads as one, and decoding from there block by block
// while the window before that point is lost.
//
// Contract:
// - Positions are bit positions in Data, counted from its first byte's
//   lowest bit (deflate's bit order).
// - Every byte decoded, in the search and in the decode, is spent from
//   Budget first; once Budget refuses, both stop as if the data ended.
//   CheckPoint is called between steps and may raise to stop the run.
// - The cost of a search is a small constant times the bits searched: a
//   candidate is rejected by its header before anything is decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "salvage/DecodeBudget.h"

namespace DeflateResync {

// A run of decoded bytes, in the stream's order. Known false: the bytes were
// copied from the lost window (directly or from bytes that were), and are
// handed over as zeros.
using TSink = std::function<void(std::span<const uint8_t> Bytes, bool Known)>;

// One block that was read whole: where it lies in Data, what it decoded to
// (OutputOffset counts from StartBit of the decode) and how many codes it held
// (literals, length/distance pairs and the end-of-block code). Encoders end
// blocks by rules of their own (zlib: after a fixed number of codes), so the
// blocks' counts and sizes tell a block that damage made read differently.
struct TBlock {
    uint64_t StartBit = 0;
    uint64_t EndBit = 0;
    uint64_t OutputOffset = 0;
    uint64_t OutputBytes = 0;
    uint64_t Codes = 0;
    uint8_t Type = 0;  // BTYPE: 0 stored, 1 fixed, 2 dynamic
    bool Final = false;
};
using TBlockSink = std::function<void(const TBlock& Block)>;

// The first bit position at or after FromBit where a deflate block begins
// that reads as one: a stored block (byte-aligned, LEN the complement of
// NLEN) or a fixed or dynamic Huffman block whose header is consistent
// (HLIT <= 286, HDIST <= 30, complete prefix codes) and that decodes to its
// end-of-block code, with enough known bytes in its first blocks to be taken
// for data rather than noise. nullopt when none lies before Data's end.
std::optional<uint64_t> FindBlockStart(std::span<const uint8_t> Data, uint64_t FromBit,
                                       TDecodeBudget& Budget,
                                       const std::function<void()>& CheckPoint);

enum class TTailEnd {
    StreamEnd,  // the final block ended
    Damaged,    // a block did not read (an invalid code, header or distance)
    DataEnd,    // Data ended inside a block
    Limit,      // Limit bytes were decoded
    Budget,     // the run's decode budget was spent
};

struct TTail {
    uint64_t EndBit = 0;  // where the decode stopped (the stream's end: after its final block)
    TTailEnd End = TTailEnd::DataEnd;
    uint64_t Bytes = 0;         // bytes handed to Sink
    uint64_t UnknownBytes = 0;  // of them, copied from the lost window
};

// Decodes from StartBit to the stream's end, as far as the blocks read,
// with the window before StartBit unknown: a back-reference that reaches
// before StartBit copies unknown bytes. OnBlock, when set, hears every block
// that was read to its end, in order.
TTail DecodeFrom(std::span<const uint8_t> Data, uint64_t StartBit, uint64_t Limit,
                 TDecodeBudget& Budget, const std::function<void()>& CheckPoint, const TSink& Sink,
                 const TBlockSink& OnBlock = {});

}  // namespace DeflateResync
