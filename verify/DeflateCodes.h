// Deflate's prefix codes (RFC 1951): a canonical Huffman code built from code
// lengths and decoded through a lookup table, the fixed codes, and the reading
// of a dynamic block's header with every check that tells a real header from
// noise.
#pragma once

#include <array>
#include <cstdint>

#include "DeflateBits.h"

namespace DeflateCodes {

constexpr unsigned MaxCodeLength = 15;
constexpr unsigned LitLenSymbols = 288;  // 286 and 287 never occur in valid data
constexpr unsigned DistSymbols = 32;     // 30 and 31 never occur in valid data
constexpr unsigned EndOfBlock = 256;
constexpr unsigned MaxMatch = 258;
constexpr unsigned WindowSize = 32768;

// Lengths 257..285 and distances 0..29: base and extra bits.
constexpr std::array<uint16_t, 29> LengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                 15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// How complete a code must be: a full prefix code, or also a code of one
// symbol of length 1 (RFC 1951 allows one distance code; zlib also takes one
// literal/length code so), or also no code at all (a block of literals only
// has no distance code).
enum class TCompleteness { Full, FullOrOne, FullOneOrNone };

class THuffman {
  public:
    static constexpr unsigned FastBits = 10;

    // False when the lengths do not form a code of the completeness asked.
    bool Build(const uint8_t* Lengths, unsigned Count, TCompleteness Rule);

    // The symbol whose code begins Bits (lowest bit first) and the code's
    // length; -1 when no code begins so.
    int Decode(uint64_t Bits, unsigned& Length) const {
        const uint16_t Entry = FFast[Bits & ((1u << FastBits) - 1)];
        if (Entry != 0) {
            Length = Entry & 15;
            return Entry >> 4;
        }
        return DecodeSlow(Bits, Length);
    }

  private:
    int DecodeSlow(uint64_t Bits, unsigned& Length) const;

    // (symbol << 4) | length for every code of at most FastBits bits; 0 for a
    // longer code or none.
    std::array<uint16_t, 1u << FastBits> FFast{};
    std::array<uint16_t, MaxCodeLength + 1> FCount{};
    std::array<uint16_t, LitLenSymbols> FSorted{};  // symbols by code
};

// The fixed codes of block type 1, built once.
const THuffman& FixedLitLen();
const THuffman& FixedDist();

enum class THeaderRead { Ok, Invalid, DataEnd };

// Reads a dynamic block's header after its 3 type bits: HLIT <= 286,
// HDIST <= 30, a complete code-length code (or one of a single code), code
// lengths that stay inside HLIT + HDIST and repeat only a length given, a
// literal/length code that holds the end-of-block code and is complete, a
// distance code that is complete, single or empty. Bits stands after the
// header on Ok.
THeaderRead ReadDynamicHeader(TDeflateBits& Bits, THuffman& LitLen, THuffman& Dist);

}  // namespace DeflateCodes
