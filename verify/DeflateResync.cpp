#include "DeflateResync.h"

#include <vector>

#include "DeflateBlockReader.h"

namespace DeflateResync {

using namespace DeflateCodes;

namespace {

// What makes a candidate block start plausible. Noise passes a dynamic header's
// checks rarely, but a fixed block's often (a quarter of all positions have
// its type, and about a quarter of those reach an end-of-block code before an
// invalid code), and a stored header's LEN check once in 65536 bytes. What
// noise almost never gives is a run of block boundaries: blocks read whole one
// after another. So each block read whole after the first counts as evidence
// by how rarely noise gives its header: a dynamic header or a fixed block of
// many codes (noise ends a fixed block within a few dozen codes) counts 2, a
// stored header 1, a short fixed block nothing; a candidate is taken at 2. A
// final block is taken also when it ends where the data does, or when it is a
// dynamic block of many codes.
constexpr unsigned MaxChainBlocks = 4;
constexpr unsigned EvidenceNeeded = 2;
constexpr uint64_t MinFixedCodes = 1024;
constexpr uint64_t MinFinalCodes = 4096;
// A start whose first blocks give back almost nothing known is not worth
// taking: another start further on will give more.
constexpr uint64_t MinKnownBytes = 16;
// A candidate's blocks are decoded to this many bytes at most; a dynamic block
// still decoding then is taken (noise ends its blocks long before).
constexpr uint64_t CandidateBytes = uint64_t{512} << 10;
// A fixed candidate is first parsed without output, to this many codes.
constexpr unsigned ParseCodes = 4096;
// How many positions the search tries between two checkpoints.
constexpr uint64_t CheckEvery = uint64_t{1} << 16;

TTailEnd TailEndOf(TBlockEnd End) {
    switch (End) {
        case TBlockEnd::EndOfBlock:
            return TTailEnd::StreamEnd;
        case TBlockEnd::Damaged:
            return TTailEnd::Damaged;
        case TBlockEnd::DataEnd:
            return TTailEnd::DataEnd;
        case TBlockEnd::Limit:
            return TTailEnd::Limit;
        case TBlockEnd::Budget:
            break;
    }
    return TTailEnd::Budget;
}

// The search over bit positions. Parses of fixed blocks from nearby positions
// fall into step with each other within a few codes (prefix codes resynchronise
// by themselves), so every code boundary a failed parse passed is marked dead:
// a later parse that reaches one fails the same way and stops there.
class TSearch {
  public:
    TSearch(std::span<const uint8_t> Data, TDecodeBudget& Budget,
            const std::function<void()>& CheckPoint)
        : FData(Data),
          FBudget(Budget),
          FCheckPoint(CheckPoint),
          FReader(Data, Budget, CheckPoint, nullptr),
          FDead(RingBits / 64) {}

    std::optional<uint64_t> Run(uint64_t FromBit);

  private:
    static constexpr uint64_t RingBits = uint64_t{1} << 16;

    bool StoredHeaderReads(uint64_t Bit) const;
    bool DynamicHeaderReads(uint64_t Bit);
    bool FixedParseEnds(uint64_t Bit);
    bool Plausible(uint64_t Bit);
    bool FinalPlausible(const TBlock& Block) const;
    static unsigned EvidenceOf(const TBlock& Block);

    bool IsDead(uint64_t Bit) const { return (FDead[(Bit % RingBits) / 64] >> (Bit % 64)) & 1; }
    void SetDead(uint64_t Bit) { FDead[(Bit % RingBits) / 64] |= uint64_t{1} << (Bit % 64); }
    void ClearDead(uint64_t Bit) { FDead[(Bit % RingBits) / 64] &= ~(uint64_t{1} << (Bit % 64)); }

    std::span<const uint8_t> FData;
    TDecodeBudget& FBudget;
    const std::function<void()>& FCheckPoint;
    TBlockReader FReader;
    THuffman FLitLen;
    THuffman FDist;
    std::vector<uint64_t> FDead;  // a ring over the positions ahead of the candidate
    std::vector<uint64_t> FPath;
    uint64_t FCandidate = 0;
    bool FStopped = false;
};

bool TSearch::StoredHeaderReads(uint64_t Bit) const {
    const uint64_t Byte = (Bit + 3 + 7) / 8;
    if (Byte + 4 > FData.size()) {
        return false;
    }
    const unsigned Length = FData[Byte] | (FData[Byte + 1] << 8);
    const unsigned Complement = FData[Byte + 2] | (FData[Byte + 3] << 8);
    return (Length ^ 0xFFFF) == Complement && Byte + 4 + Length <= FData.size();
}

bool TSearch::DynamicHeaderReads(uint64_t Bit) {
    TDeflateBits Bits(FData, Bit + 3);
    return ReadDynamicHeader(Bits, FLitLen, FDist) == THeaderRead::Ok;
}

bool TSearch::FixedParseEnds(uint64_t Bit) {
    const THuffman& LitLen = FixedLitLen();
    TDeflateBits Bits(FData, Bit + 3);
    FPath.clear();
    bool Ends = false;
    for (unsigned Codes = 0; Codes < ParseCodes; ++Codes) {
        const uint64_t At = Bits.Position();
        if (At - FCandidate < RingBits && IsDead(At)) {
            break;
        }
        FPath.push_back(At);
        const uint64_t Word = Bits.Peek();
        unsigned Length = 0;
        const int Symbol = LitLen.Decode(Word, Length);  // every fixed code is in the table
        if (Symbol == EndOfBlock) {
            Bits.Skip(Length);
            Ends = !Bits.Overrun();
            break;
        }
        if (Symbol > 256) {
            const unsigned LengthCode = Symbol - 257;
            if (LengthCode >= LengthBase.size()) {
                break;
            }
            const unsigned Used = Length + LengthExtra[LengthCode];
            // Distance codes 30 and 31 (11110, 11111) begin with four 1 bits.
            const unsigned DistCode = (Word >> Used) & 31;
            if ((DistCode & 0xF) == 0xF) {
                break;
            }
            unsigned DistLength = 0;
            const int Dist = FixedDist().Decode(Word >> Used, DistLength);
            Length = Used + DistLength + DistExtra[Dist];
        }
        Bits.Skip(Length);
        if (Bits.Overrun()) {
            break;
        }
        if (Codes + 1 == ParseCodes) {
            return true;  // a long parse: the decode decides
        }
    }
    if (!Ends) {
        for (const uint64_t At : FPath) {
            if (At - FCandidate < RingBits) {
                SetDead(At);
            }
        }
    }
    return Ends;
}

bool TSearch::FinalPlausible(const TBlock& Block) const {
    const bool EndsWithData = (Block.EndBit + 7) / 8 == FData.size();
    return EndsWithData || (Block.Type == 2 && Block.Codes >= MinFinalCodes);
}

unsigned TSearch::EvidenceOf(const TBlock& Block) {
    if (Block.Type == 0) {
        return 1;
    }
    return Block.Type == 2 || Block.Codes >= MinFixedCodes ? 2 : 0;
}

bool TSearch::Plausible(uint64_t Bit) {
    FReader.Reset(Bit, CandidateBytes);
    unsigned Evidence = 0;
    for (unsigned Index = 0; Index < MaxChainBlocks; ++Index) {
        TBlock Block;
        const TBlockEnd End = FReader.ReadBlock(Block);
        if (End == TBlockEnd::Budget) {
            FStopped = true;
            return false;
        }
        if (End == TBlockEnd::Limit) {
            // A dynamic block still decoding: noise ends its blocks long before.
            const bool Taken = Block.Type == 2 || Evidence + EvidenceOf(Block) >= EvidenceNeeded;
            return Taken && FReader.KnownBytes() >= MinKnownBytes;
        }
        if (End != TBlockEnd::EndOfBlock) {
            return false;
        }
        if (Index > 0) {
            Evidence += EvidenceOf(Block);
        }
        const bool Taken = Evidence >= EvidenceNeeded || (Block.Final && FinalPlausible(Block));
        if (Taken || Block.Final) {
            return Taken && FReader.KnownBytes() >= MinKnownBytes;
        }
    }
    return false;
}

std::optional<uint64_t> TSearch::Run(uint64_t FromBit) {
    const uint64_t EndBit = uint64_t{FData.size()} * 8;
    for (uint64_t Bit = FromBit; Bit + 3 <= EndBit && !FStopped; ++Bit) {
        if ((Bit - FromBit) % CheckEvery == 0 && FCheckPoint) {
            FCheckPoint();
        }
        FCandidate = Bit;
        const uint64_t Byte = Bit >> 3;
        const unsigned Head =
            (FData[Byte] | (Byte + 1 < FData.size() ? FData[Byte + 1] << 8 : 0)) >> (Bit & 7);
        bool Candidate = false;
        switch ((Head >> 1) & 3) {
            case 0:
                Candidate = StoredHeaderReads(Bit);
                break;
            case 1:
                Candidate = FixedParseEnds(Bit);
                break;
            case 2:
                Candidate = DynamicHeaderReads(Bit);
                break;
            default:
                break;
        }
        if (Candidate && Plausible(Bit)) {
            return Bit;
        }
        ClearDead(Bit);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> FindBlockStart(std::span<const uint8_t> Data, uint64_t FromBit,
                                       TDecodeBudget& Budget,
                                       const std::function<void()>& CheckPoint) {
    TSearch Search(Data, Budget, CheckPoint);
    return Search.Run(FromBit);
}

TTail DecodeFrom(std::span<const uint8_t> Data, uint64_t StartBit, uint64_t Limit,
                 TDecodeBudget& Budget, const std::function<void()>& CheckPoint, const TSink& Sink,
                 const TBlockSink& OnBlock) {
    TBlockReader Reader(Data, Budget, CheckPoint, &Sink);
    Reader.Reset(StartBit, Limit);
    TTail Tail;
    for (;;) {
        if (CheckPoint) {
            CheckPoint();
        }
        TBlock Block;
        const TBlockEnd End = Reader.ReadBlock(Block);
        if (End != TBlockEnd::EndOfBlock) {
            Tail.End = TailEndOf(End);
            break;
        }
        Reader.Flush();  // the sink has the block's bytes before OnBlock hears of it
        if (OnBlock) {
            OnBlock(Block);
        }
        if (Block.Final) {
            Tail.End = TTailEnd::StreamEnd;
            break;
        }
    }
    Tail.UnknownBytes = Reader.UnknownBytes();
    Tail.Bytes = Reader.Bytes();
    Tail.EndBit = Reader.Position();
    return Tail;
}

}  // namespace DeflateResync
