#include "DeflateResync.h"

#include <array>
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
// final block is taken also when it ends where the data does (unless it is
// the candidate's first and a short fixed one), or when it is a dynamic block
// of many codes.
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

// A fixed block's codes as a parse without output sees them: for each 9 bits
// a literal/length code can begin with, the bits that code and a length's
// extra bits take; for each 5 bits of a distance code, the bits it and its
// extra bits take (0: codes 30 and 31, which no data holds).
struct TFixedStep {
    enum TKind : uint8_t { Literal, Length, EndOfBlock, Invalid };
    uint8_t Bits = 0;
    TKind Kind = Invalid;
};
struct TFixedParseTable {
    std::array<TFixedStep, 512> Codes;
    std::array<uint8_t, 32> DistBits;
};

TFixedParseTable MakeFixedParseTable() {
    TFixedParseTable Table{};
    for (unsigned Bits = 0; Bits < 512; ++Bits) {
        unsigned Length = 0;
        const int Symbol = FixedLitLen().Decode(Bits, Length);
        TFixedStep& Step = Table.Codes[Bits];
        Step.Bits = static_cast<uint8_t>(Length);
        if (Symbol < 256) {
            Step.Kind = TFixedStep::Literal;
        } else if (Symbol == 256) {
            Step.Kind = TFixedStep::EndOfBlock;
        } else if (Symbol - 257 < static_cast<int>(LengthBase.size())) {
            Step.Kind = TFixedStep::Length;
            Step.Bits = static_cast<uint8_t>(Length + LengthExtra[Symbol - 257]);
        }
    }
    for (unsigned Bits = 0; Bits < 32; ++Bits) {
        unsigned Length = 0;
        const int Code = FixedDist().Decode(Bits, Length);
        Table.DistBits[Bits] = Code < static_cast<int>(DistBase.size())
                                   ? static_cast<uint8_t>(5 + DistExtra[Code])
                                   : 0;
    }
    return Table;
}

const TFixedParseTable& FixedParseTable() {
    static const TFixedParseTable Table = MakeFixedParseTable();
    return Table;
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
          FCheckPoint(CheckPoint),
          FReader(Data, Budget, CheckPoint, nullptr),
          FDeadAll(RingBits / 64),
          FDeadUnlessFinal(RingBits / 64) {}

    std::optional<uint64_t> Run(uint64_t FromBit);

  private:
    static constexpr uint64_t RingBits = uint64_t{1} << 16;

    enum class TParse { Ends, Fails, Long };

    bool StoredHeaderReads(uint64_t Bit) const;
    bool StoredCandidate(uint64_t Bit, bool Final);
    bool DynamicHeaderReads(uint64_t Bit);
    // Parses a fixed block's codes from Bit without output, to its
    // end-of-block code (FParseEnd after it); Mark keeps the codes' places.
    TParse ParseFixed(uint64_t Bit, bool Final, bool Mark);
    bool FixedCandidate(uint64_t Bit, bool Final);
    bool ChainReads(uint64_t Bit, unsigned Index);
    void MarkPath(std::vector<uint64_t>& Ring);
    bool Plausible(uint64_t Bit);
    bool FinalEndsData(uint64_t EndBit) const;
    bool FinalPlausible(const TBlock& Block, bool Backed) const;
    static unsigned EvidenceOf(const TBlock& Block);

    static bool Has(const std::vector<uint64_t>& Ring, uint64_t Bit) {
        return (Ring[(Bit % RingBits) / 64] >> (Bit % 64)) & 1;
    }
    static void Clear(std::vector<uint64_t>& Ring, uint64_t Bit) {
        Ring[(Bit % RingBits) / 64] &= ~(uint64_t{1} << (Bit % 64));
    }
    // A final block is not rejected by what follows its end.
    bool IsDead(uint64_t Bit, bool Final) const {
        return Has(FDeadAll, Bit) || (!Final && Has(FDeadUnlessFinal, Bit));
    }

    std::span<const uint8_t> FData;
    const std::function<void()>& FCheckPoint;
    TBlockReader FReader;
    THuffman FLitLen;
    THuffman FDist;
    // Rings over the positions ahead of the candidate: code boundaries from
    // which a fixed parse fails, and those from which it ends in a block
    // whose next header does not read.
    std::vector<uint64_t> FDeadAll;
    std::vector<uint64_t> FDeadUnlessFinal;
    std::vector<uint64_t> FPath;
    uint64_t FParseEnd = 0;
    uint64_t FParseCodes = 0;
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

// A stored block's bytes are copied, not decoded: they give no evidence, and
// noise gives its header once in 65536 bytes, so what follows it must read
// before they are copied.
bool TSearch::StoredCandidate(uint64_t Bit, bool Final) {
    if (!StoredHeaderReads(Bit)) {
        return false;
    }
    const uint64_t Byte = (Bit + 3 + 7) / 8;
    const uint64_t EndBit = (Byte + 4 + (FData[Byte] | (FData[Byte + 1] << 8))) * 8;
    return Final ? FinalEndsData(EndBit) : ChainReads(EndBit, 1);
}

bool TSearch::DynamicHeaderReads(uint64_t Bit) {
    TDeflateBits Bits(FData, Bit + 3);
    return ReadDynamicHeader(Bits, FLitLen, FDist) == THeaderRead::Ok;
}

TSearch::TParse TSearch::ParseFixed(uint64_t Bit, bool Final, bool Mark) {
    static const TFixedParseTable& Table = FixedParseTable();
    TDeflateBits Bits(FData, Bit);
    const uint64_t EndBit = Bits.EndBit();
    if (Mark) {
        FPath.clear();
    }
    uint64_t At = Bit;
    for (unsigned Codes = 0; Codes < ParseCodes; ++Codes) {
        if (At - FCandidate < RingBits && IsDead(At, Final)) {
            return TParse::Fails;
        }
        if (Mark) {
            FPath.push_back(At);
        }
        Bits.Seek(At);
        const uint64_t Word = Bits.Peek();
        const TFixedStep Step = Table.Codes[Word & 511];
        At += Step.Bits;
        if (Step.Kind == TFixedStep::Length) {
            const uint8_t Distance = Table.DistBits[(Word >> Step.Bits) & 31];
            if (Distance == 0) {
                return TParse::Fails;
            }
            At += Distance;
        } else if (Step.Kind != TFixedStep::Literal) {
            if (Step.Kind == TFixedStep::Invalid || At > EndBit) {
                return TParse::Fails;
            }
            FParseEnd = At;
            FParseCodes = Codes + 1;
            return TParse::Ends;
        }
        if (At > EndBit) {
            return TParse::Fails;
        }
    }
    return TParse::Long;
}

void TSearch::MarkPath(std::vector<uint64_t>& Ring) {
    for (const uint64_t At : FPath) {
        if (At - FCandidate < RingBits) {
            Ring[(At % RingBits) / 64] |= uint64_t{1} << (At % 64);
        }
    }
}

bool TSearch::FixedCandidate(uint64_t Bit, bool Final) {
    switch (ParseFixed(Bit + 3, Final, true)) {
        case TParse::Long:
            return true;  // the decode decides
        case TParse::Fails:
            MarkPath(FDeadAll);
            return false;
        case TParse::Ends:
            break;
    }
    if (Final) {
        return FinalEndsData(FParseEnd);
    }
    // What the block's end leads to is the same for every non-final start
    // whose parse reaches the same codes: blocks that do not read there
    // reject them all.
    const bool Reads = ChainReads(FParseEnd, 1);
    if (!Reads) {
        MarkPath(FDeadUnlessFinal);
    }
    return Reads;
}

// Whether the blocks from Bit, the Index-th of a candidate's, can give the
// evidence Plausible asks, judged by their headers, and by a parse of fixed
// blocks: the decode of a candidate is saved for those that can.
bool TSearch::ChainReads(uint64_t Bit, unsigned Index) {
    if (Index >= MaxChainBlocks || Bit + 3 > FData.size() * uint64_t{8}) {
        return false;
    }
    const unsigned Head = TDeflateBits(FData, Bit).Take(3);
    const bool Final = (Head & 1) != 0;
    switch (Head >> 1) {
        case 0:
            return StoredHeaderReads(Bit);
        case 2:
            return DynamicHeaderReads(Bit);
        case 1:
            break;
        default:
            return false;
    }
    // Only this block's own end matters to the parse, not what follows it.
    switch (ParseFixed(Bit + 3, true, false)) {
        case TParse::Long:
            return true;
        case TParse::Fails:
            return false;
        case TParse::Ends:
            break;
    }
    if (FParseCodes >= MinFixedCodes || Final) {
        return FParseCodes >= MinFixedCodes || FinalEndsData(FParseEnd);
    }
    return ChainReads(FParseEnd, Index + 1);
}

bool TSearch::FinalEndsData(uint64_t EndBit) const {
    return (EndBit + 7) / 8 == FData.size();
}

bool TSearch::FinalPlausible(const TBlock& Block, bool Backed) const {
    // Near the data's end noise gives short fixed blocks, one of which ends
    // in the last byte at some start or other: such a final block counts
    // only behind a block that noise rarely gives.
    const bool Short = Block.Type == 1 && Block.Codes < MinFixedCodes;
    return (FinalEndsData(Block.EndBit) && (Backed || !Short)) ||
           (Block.Type == 2 && Block.Codes >= MinFinalCodes);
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
    bool Backed = false;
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
        // The blocks before this one: the first counts by its kind alone.
        Backed = Backed || (Index == 0 ? EvidenceOf(Block) > 0 : Evidence > 0);
        const bool Taken = Evidence >= EvidenceNeeded ||
                           (Block.Final && FinalPlausible(Block, Index > 0 && Backed));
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
                Candidate = StoredCandidate(Bit, (Head & 1) != 0);
                break;
            case 1:
                Candidate = FixedCandidate(Bit, (Head & 1) != 0);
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
        Clear(FDeadAll, Bit);
        Clear(FDeadUnlessFinal, Bit);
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
