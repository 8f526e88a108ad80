/*
 * Turns code lengths into canonical Huffman tables and reads the header of a dynamic deflate
 * block. Build checks that the lengths fill the code space as the rule asks, then fills a 10-bit
 * lookup table and a list of symbols in code order, which DecodeSlow walks when the lookup has no
 * entry. ReadDynamicHeader builds a temporary code, decodes the literal and distance lengths with
 * it into one array, and builds the two resulting codes from its two parts.
 */
#include "DeflateCodes.h"

namespace DeflateCodes {

namespace {

// Deflate sends a code from its highest bit, while the reader's word has the first bit lowest, so
// table indexes need the code mirrored: 110 of length 3 becomes 011.
uint32_t Reversed(uint32_t Code, unsigned Length) {
    uint32_t Out = 0;
    for (unsigned I = 0; I < Length; ++I) {
        Out = (Out << 1) | (Code & 1);
        Code >>= 1;
    }
    return Out;
}

// The order in which a dynamic header gives the code-length code's lengths.
constexpr std::array<uint8_t, 19> CodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

THuffman MakeFixed(bool Distances) {
    std::array<uint8_t, LitLenSymbols> Lengths{};
    unsigned Count = DistSymbols;
    if (Distances) {
        Lengths.fill(5);
    } else {
        Count = LitLenSymbols;
        for (unsigned I = 0; I < LitLenSymbols; ++I) {
            // This fills the code space exactly: 152 codes of 8 bits, 112 of 9 and 24 of 7.
            // Symbols 286 and 287 are included because the code would be incomplete without them.
            Lengths[I] = I < 144 ? 8 : I < 256 ? 9 : I < 280 ? 7 : 8;
        }
    }
    THuffman Code;
    Code.Build(Lengths.data(), Count, TCompleteness::Full);
    return Code;
}

}  // namespace

// Lengths must not exceed MaxCodeLength, as they index FCount. After false the tables may be
// partly overwritten and must not be used for decoding.
bool THuffman::Build(const uint8_t* Lengths, unsigned Count, TCompleteness Rule) {
    FCount.fill(0);
    for (unsigned I = 0; I < Count; ++I) {
        ++FCount[Lengths[I]];
    }
    const unsigned Codes = Count - FCount[0];
    // Symbols of length 0 have no code; counting them would shift the first codes computed below.
    FCount[0] = 0;
    int Left = 1;
    for (unsigned Length = 1; Length <= MaxCodeLength; ++Length) {
        // Left is the number of codes still free at this length. Lengths 1, 2, 2 give 1 and then
        // 0, a full code; three codes of length 1 give -1.
        Left = (Left << 1) - FCount[Length];
        if (Left < 0) {
            return false;  // over-subscribed
        }
    }
    if (Left != 0) {
        const bool One = Codes == 1 && FCount[1] == 1;
        const bool Allowed = (Codes == 0 && Rule == TCompleteness::FullOneOrNone) ||
                             (One && Rule != TCompleteness::Full);
        if (!Allowed) {
            return false;
        }
    }

    std::array<uint16_t, MaxCodeLength + 2> Offset{};
    for (unsigned Length = 1; Length <= MaxCodeLength; ++Length) {
        // The last pass writes one past MaxCodeLength, hence the array's extra element.
        Offset[Length + 1] = static_cast<uint16_t>(Offset[Length] + FCount[Length]);
    }
    FFast.fill(0);
    std::array<uint32_t, MaxCodeLength + 1> Next{};
    uint32_t Code = 0;
    for (unsigned Length = 1; Length <= MaxCodeLength; ++Length) {
        // The first code of each length follows the last of the length before, with a bit
        // appended: lengths 1, 2, 2 give 0, 10 and 11.
        Code = (Code + FCount[Length - 1]) << 1;
        Next[Length] = Code;
    }
    for (unsigned Symbol = 0; Symbol < Count; ++Symbol) {
        const unsigned Length = Lengths[Symbol];
        if (Length == 0) {
            continue;
        }
        FSorted[Offset[Length]++] = static_cast<uint16_t>(Symbol);
        if (Length <= FastBits) {
            const uint32_t Low = Reversed(Next[Length], Length);
            // Length is at least 1 here, so an entry is never 0 and 0 can mean that the lookup has
            // no answer.
            const auto Entry = static_cast<uint16_t>((Symbol << 4) | Length);
            // The bits above the code may be anything, so each index that ends in it gets the
            // entry: a 3-bit code fills 128 of the 1024.
            for (uint32_t Fill = Low; Fill < (1u << FastBits); Fill += 1u << Length) {
                FFast[Fill] = Entry;
            }
        }
        ++Next[Length];
    }
    return true;
}

// Walks the code one bit at a time, as canonical codes allow: the codes of
// each length are consecutive numbers that follow those of the length before.
int THuffman::DecodeSlow(uint64_t Bits, unsigned& Length) const {
    int Code = 0;
    int First = 0;
    int Index = 0;
    for (unsigned Len = 1; Len <= MaxCodeLength; ++Len) {
        Code |= static_cast<int>(Bits & 1);
        Bits >>= 1;
        const int Count = FCount[Len];
        // First is the first code of this length and Index its place in FSorted. With lengths 1,
        // 2, 2 and bits 1, 0, the second pass has Code 2, First 2 and Index 1, which picks the
        // second symbol.
        if (Code - First < Count) {
            Length = Len;
            return FSorted[Index + Code - First];
        }
        Index += Count;
        First = (First + Count) << 1;
        Code <<= 1;
    }
    // Reached only with an incomplete code, that is a single code or none.
    return -1;
}

const THuffman& FixedLitLen() {
    static const THuffman Code = MakeFixed(false);
    return Code;
}

const THuffman& FixedDist() {
    static const THuffman Code = MakeFixed(true);
    return Code;
}

THeaderRead ReadDynamicHeader(TDeflateBits& Bits, THuffman& LitLen, THuffman& Dist) {
    if (Bits.Left() < 14) {
        return THeaderRead::DataEnd;
    }
    const uint64_t Head = Bits.Peek();
    const unsigned LitCount = 257 + (Head & 31);
    const unsigned DistCount = 1 + ((Head >> 5) & 31);
    const unsigned LengthCodes = 4 + ((Head >> 10) & 15);
    // The 5-bit fields can reach 288 and 32, beyond the symbols that are valid and beyond the
    // Lengths array below.
    if (LitCount > 286 || DistCount > 30) {
        return THeaderRead::Invalid;
    }
    Bits.Skip(14);
    if (Bits.Left() < 3 * LengthCodes) {
        return THeaderRead::DataEnd;
    }

    // The code-length code must be complete, or a single code of length 1:
    // its Kraft sum, in units of a 7-bit code, is summed without a branch
    // (most positions of a search fail here) before any table is built.
    const uint64_t Word = Bits.Peek();  // holds all 19 lengths' 57 bits: a peek gives 57 at least
    Bits.Skip(3 * LengthCodes);
    // Lengths not sent are masked to 0 and add nothing, so the loop can run over all 19.
    const uint64_t Used = Word & ((uint64_t{1} << (3 * LengthCodes)) - 1);
    unsigned Space = 0;
    for (unsigned I = 0; I < 19; ++I) {
        // A length L from 1 to 7 adds 128 >> L, and 0 adds 0.
        Space += (0x0102040810204000ull >> (8 * ((Used >> (3 * I)) & 7))) & 0xFF;
    }
    // A sum of 64 also comes from two codes of length 2; Build turns that down below.
    if (Space != 128 && Space != 64) {
        return THeaderRead::Invalid;
    }
    std::array<uint8_t, 19> CodeLengths{};
    for (unsigned I = 0; I < LengthCodes; ++I) {
        CodeLengths[CodeLengthOrder[I]] = static_cast<uint8_t>((Word >> (3 * I)) & 7);
    }
    THuffman LengthCode;
    if (!LengthCode.Build(CodeLengths.data(), 19, TCompleteness::FullOrOne)) {
        return THeaderRead::Invalid;
    }

    std::array<uint8_t, 286 + 30> Lengths{};
    // Both sets of lengths form one sequence, so a repeat may run from the literal lengths into
    // the distance lengths.
    const unsigned Total = LitCount + DistCount;
    unsigned Filled = 0;
    while (Filled < Total) {
        const uint64_t Next = Bits.Peek();
        unsigned Length = 0;
        const int Symbol = LengthCode.Decode(Next, Length);
        if (Symbol < 0) {
            return THeaderRead::Invalid;
        }
        unsigned Repeat = 1;
        uint8_t Value = static_cast<uint8_t>(Symbol);
        unsigned Used = Length;
        if (Symbol == 16) {
            if (Filled == 0) {
                return THeaderRead::Invalid;
            }
            Value = Lengths[Filled - 1];
            Repeat = 3 + ((Next >> Length) & 3);
            Used += 2;
        } else if (Symbol == 17) {
            Value = 0;
            Repeat = 3 + ((Next >> Length) & 7);
            Used += 3;
        } else if (Symbol == 18) {
            Value = 0;
            // Extra bits of 5 give 16 zeros.
            Repeat = 11 + ((Next >> Length) & 127);
            Used += 7;
        }
        Bits.Skip(Used);
        // Checked after the skip, because a peek past the end supplies zeros that may decode as a
        // symbol.
        if (Bits.Overrun()) {
            return THeaderRead::DataEnd;
        }
        // Must precede the writes: Total can be as large as the array.
        if (Filled + Repeat > Total) {
            return THeaderRead::Invalid;
        }
        for (unsigned I = 0; I < Repeat; ++I) {
            Lengths[Filled++] = Value;
        }
    }
    // Without this code the block could never end. At least 257 literal lengths are read, so the
    // index is in their part.
    if (Lengths[EndOfBlock] == 0) {
        return THeaderRead::Invalid;
    }
    if (!LitLen.Build(Lengths.data(), LitCount, TCompleteness::FullOrOne) ||
        !Dist.Build(Lengths.data() + LitCount, DistCount, TCompleteness::FullOneOrNone)) {
        return THeaderRead::Invalid;
    }
    return THeaderRead::Ok;
}

}  // namespace DeflateCodes
