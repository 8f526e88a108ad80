/*
 * Decodes deflate blocks from an arbitrary bit position into a buffer, with a parallel array that
 * tells which bytes are known. Reset must come first: it sets the bit, the byte limit and the
 * write position; then ReadBlock is called once per block. Stored and Huffman-coded bodies both
 * ask Room before they write and call MakeSpace when fewer than MaxMatch bytes are free. Flush
 * passes decoded bytes on in runs and has to happen before the buffer is shifted.
 */
#include "DeflateBlockReader.h"

#include <algorithm>
#include <cstring>

namespace DeflateResync {

using namespace DeflateCodes;

namespace {

// The bytes decoded between two flushes; the window stays in front of them.
constexpr size_t ChunkSize = size_t{256} << 10;
// Budget is spent ahead, not byte by byte: in steps that double from the
// first to the last size, so that a short decode (a rejected candidate of the
// search) spends little more than it decoded.
constexpr uint64_t FirstSpendStep = 256;
constexpr uint64_t LastSpendStep = uint64_t{64} << 10;

}  // namespace

// The budget, the checkpoint and the sink are kept by reference or pointer, so they must outlive
// the reader. The extra MaxMatch bytes let a whole match be written after a single space check.
TBlockReader::TBlockReader(std::span<const uint8_t> Data, TDecodeBudget& Budget,
                           const std::function<void()>& CheckPoint, const TSink* Sink)
    : FBits(Data, 0),
      FBudget(Budget),
      FCheckPoint(CheckPoint),
      FSink(Sink),
      FOut(WindowSize + ChunkSize + MaxMatch),
      FKnown(FOut.size()) {}

// A refused budget stays refused across a reset, since FBudgetOut is not cleared. Bytes reserved
// but not decoded are not given back either.
void TBlockReader::Reset(uint64_t StartBit, uint64_t Limit) {
    FBits.Seek(StartBit);
    // Until MakeSpace runs, writes land at WindowSize or later, so the front still holds zeros and
    // both clears can be skipped.
    if (FWindowUsed) {
        std::memset(FOut.data(), 0, WindowSize);
        std::memset(FKnown.data(), 0, WindowSize);
        FWindowUsed = false;
    }
    FPos = FFlushed = WindowSize;
    FTotal = FUnknown = FReserved = 0;
    FLimit = Limit;
}

uint64_t TBlockReader::Room(uint64_t Want) {
    while (FTotal + Want > FReserved && FReserved < FLimit && !FBudgetOut) {
        // At least 1 is asked for even when nothing is left, so that the budget gets a real
        // request to refuse; a step of 0 would not advance FReserved.
        const uint64_t Left = std::max<uint64_t>(FBudget.Left(), 1);
        // With ample budget the reserve grows 256, 512, 1024 and so on, then by 64 KiB at a time.
        const uint64_t Wanted = std::clamp(FReserved, FirstSpendStep, LastSpendStep);
        const uint64_t Step = std::min({Wanted, FLimit - FReserved, Left});
        if (FBudget.Spend(Step)) {
            FReserved += Step;
        } else {
            FBudgetOut = true;
        }
    }
    // FTotal never exceeds FReserved, so this cannot wrap. With a limit of 300, a first match of
    // 258 reserves 256 and then 44 and is granted whole; a second one gets only the 42 left.
    return std::min(Want, std::min(FReserved, FLimit) - FTotal);
}

void TBlockReader::Flush() {
    size_t At = FFlushed;
    while (At < FPos) {
        const bool Known = FKnown[At] != 0;
        // FKnown holds only 0 and 1, so a search for the opposite value finds the end of the run.
        const void* Other = std::memchr(FKnown.data() + At, Known ? 0 : 1, FPos - At);
        const size_t End = Other ? static_cast<const uint8_t*>(Other) - FKnown.data() : FPos;
        // Unknown bytes are counted here and not while decoding, sink or no sink, which is why
        // UnknownBytes has to flush first.
        if (!Known) {
            FUnknown += End - At;
        }
        if (FSink && *FSink) {
            (*FSink)(std::span<const uint8_t>(FOut.data() + At, End - At), Known);
        }
        At = End;
    }
    FFlushed = FPos;
}

uint64_t TBlockReader::UnknownBytes() {
    Flush();
    return FUnknown;
}

void TBlockReader::MakeSpace() {
    // The shift below overwrites bytes the sink may not have seen yet.
    Flush();
    std::memmove(FOut.data(), FOut.data() + FPos - WindowSize, WindowSize);
    std::memmove(FKnown.data(), FKnown.data() + FPos - WindowSize, WindowSize);
    FPos = FFlushed = WindowSize;
    FWindowUsed = true;
    // Called after the positions are consistent again, roughly once per 256 KiB of output rather
    // than once per block.
    if (FCheckPoint) {
        FCheckPoint();
    }
}

TBlockEnd TBlockReader::ReadBlock(TBlock& Block) {
    const uint64_t Start = FBits.Position();
    if (FBits.Left() < 3) {
        return TBlockEnd::DataEnd;
    }
    const uint32_t Head = FBits.Take(3);
    Block = TBlock{};
    Block.StartBit = Start;
    Block.OutputOffset = FTotal;
    // The lowest bit is the final flag and the two above it the type: a Head of 5 is a final block
    // of type 2.
    Block.Final = (Head & 1) != 0;
    Block.Type = static_cast<uint8_t>(Head >> 1);
    TBlockEnd End = TBlockEnd::Damaged;
    switch (Block.Type) {
        case 0:
            End = ReadStored();
            break;
        case 1:
            End = ReadCoded(FixedLitLen(), FixedDist(), Block.Codes);
            break;
        case 2:
            switch (ReadDynamicHeader(FBits, FLitLen, FDist)) {
                case THeaderRead::Ok:
                    // A failure in the body does not go back to Start: Position() stays at the
                    // code that did not read.
                    End = ReadCoded(FLitLen, FDist, Block.Codes);
                    break;
                case THeaderRead::Invalid:
                    FBits.Seek(Start);
                    return TBlockEnd::Damaged;
                case THeaderRead::DataEnd:
                    FBits.Seek(Start);
                    return TBlockEnd::DataEnd;
            }
            break;
        default:
            FBits.Seek(Start);
            return TBlockEnd::Damaged;
    }
    if (End == TBlockEnd::EndOfBlock) {
        Block.EndBit = FBits.Position();
        Block.OutputBytes = FTotal - Block.OutputOffset;
    }
    return End;
}

TBlockEnd TBlockReader::ReadStored() {
    // ReadBlock has already taken the 3 header bits, so a header that fails here is rewound to the
    // start of the block.
    const uint64_t Start = FBits.Position() - 3;
    FBits.AlignToByte();
    if (FBits.Left() < 32) {
        FBits.Seek(Start);
        return TBlockEnd::DataEnd;
    }
    const uint32_t Length = FBits.Take(16);
    // The second 16 bits are the complement of the length: 5 must be followed by 0xFFFA. A length
    // of 0 is valid and ends the block at once.
    if ((FBits.Take(16) ^ 0xFFFF) != Length) {
        FBits.Seek(Start);
        return TBlockEnd::Damaged;
    }
    uint64_t Left = Length;
    while (Left > 0) {
        if (FPos + MaxMatch > FOut.size()) {
            MakeSpace();
        }
        const uint64_t Present = FBits.Left() / 8;
        if (Present == 0) {
            return TBlockEnd::DataEnd;
        }
        const uint64_t Space = FOut.size() - FPos;
        // A piece is bounded by the block, the data and the buffer; Room may cut it further, and
        // the loop goes on from there.
        const uint64_t Piece = Room(std::min({Left, Present, Space}));
        if (Piece == 0) {
            return RoomEnd();
        }
        std::memcpy(FOut.data() + FPos, FBits.BytePointer(), Piece);
        std::memset(FKnown.data() + FPos, 1, Piece);
        FPos += Piece;
        FTotal += Piece;
        FBits.Skip(Piece * 8);
        Left -= Piece;
    }
    return TBlockEnd::EndOfBlock;
}

TBlockEnd TBlockReader::ReadCoded(const THuffman& LitLen, const THuffman& Dist, uint64_t& Codes) {
    const uint64_t EndBit = FBits.EndBit();
    for (;;) {
        if (FPos + MaxMatch > FOut.size()) {
            MakeSpace();
        }
        const uint64_t At = FBits.Position();
        // One peek covers a whole match: at most 15 + 5 bits of length and 15 + 13 of distance, 48
        // of the 57 guaranteed.
        const uint64_t Word = FBits.Peek();
        unsigned Length = 0;
        const int Symbol = LitLen.Decode(Word, Length);
        if (Symbol < 0) {
            return TBlockEnd::Damaged;
        }
        if (Symbol < 256) {
            // Bits past the end read as zeros and can look like a code, so a symbol counts only if
            // its bits lie within the data.
            if (At + Length > EndBit) {
                return TBlockEnd::DataEnd;
            }
            // FReserved never passes FLimit, so this one comparison covers both limit and budget
            // for most literals.
            if (FTotal >= FReserved && Room(1) == 0) {
                return RoomEnd();
            }
            FOut[FPos] = static_cast<uint8_t>(Symbol);
            FKnown[FPos] = 1;
            ++FPos;
            ++FTotal;
            ++Codes;
            FBits.Skip(Length);
            continue;
        }
        if (Symbol == EndOfBlock) {
            if (At + Length > EndBit) {
                return TBlockEnd::DataEnd;
            }
            FBits.Skip(Length);
            ++Codes;
            return TBlockEnd::EndOfBlock;
        }
        const unsigned LengthCode = Symbol - 257;
        // Symbols 286 and 287 have codes in the fixed table but no length, and stop here.
        if (LengthCode >= LengthBase.size()) {
            return TBlockEnd::Damaged;
        }
        unsigned Used = Length;
        const unsigned LengthBits = LengthExtra[LengthCode];
        // Symbol 266 has base 13 and one extra bit, so it means 13 or 14.
        const unsigned MatchLength =
            LengthBase[LengthCode] +
            static_cast<unsigned>((Word >> Used) & ((1u << LengthBits) - 1));
        Used += LengthBits;
        unsigned DistLength = 0;
        const int DistCode = Dist.Decode(Word >> Used, DistLength);
        if (DistCode < 0 || DistCode >= static_cast<int>(DistBase.size())) {
            return TBlockEnd::Damaged;
        }
        Used += DistLength;
        const unsigned DistBits = DistExtra[DistCode];
        // At most 24577 + 8191 = 32768, exactly WindowSize, so the source never starts before the
        // buffer.
        const unsigned Distance =
            DistBase[DistCode] + static_cast<unsigned>((Word >> Used) & ((1u << DistBits) - 1));
        Used += DistBits;
        if (At + Used > EndBit) {
            return TBlockEnd::DataEnd;
        }
        // The match is consumed before Room is asked: if it is cut short, Position() is already
        // past it and only the copied part is in FTotal.
        FBits.Skip(Used);
        ++Codes;
        const auto Copy = static_cast<size_t>(Room(MatchLength));
        // The window always holds WindowSize bytes before FPos: those before
        // the start are the lost window's, zeros marked unknown.
        uint8_t* To = FOut.data() + FPos;
        uint8_t* KnownTo = FKnown.data() + FPos;
        // memcpy needs ranges that do not overlap, which holds when the distance is at least the
        // count.
        if (Distance >= Copy) {
            std::memcpy(To, To - Distance, Copy);
            std::memcpy(KnownTo, KnownTo - Distance, Copy);
        } else {
            // An overlapping copy repeats the last Distance bytes, byte by byte.
            const uint8_t* From = To - Distance;
            const uint8_t* KnownFrom = KnownTo - Distance;
            for (size_t I = 0; I < Copy; ++I) {
                To[I] = From[I];
                // Flags travel with their bytes: distance 3 and count 7 turn flags 1, 0, 1 into 1,
                // 0, 1, 1, 0, 1, 1.
                KnownTo[I] = KnownFrom[I];
            }
        }
        FPos += Copy;
        FTotal += Copy;
        if (Copy < MatchLength) {
            return RoomEnd();
        }
    }
}

}  // namespace DeflateResync
