// What the companion gives back of a stream damaged or cut inside: every
// byte that the bytes before a cut determine, and what lies after damage,
// read again past it and placed where the recorded size puts it; the report
// of where each piece stands never claims a byte that differs from the
// original's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "ArchiveCheck.h"
#include "Compress.h"
#include "DeflateResync.h"
#include "PartialArchive.h"
#include "PiecePlacement.h"
#include "VerifyChecker.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// Text that compresses as real text does: words drawn from a small list.
std::string Text(size_t Bytes, unsigned Seed) {
    std::mt19937 Random(Seed);
    std::vector<std::string> Words;
    for (int I = 0; I < 3000; ++I) {
        std::string Word;
        const int Length = 2 + static_cast<int>(Random() % 9);
        for (int J = 0; J < Length; ++J) {
            Word += static_cast<char>('a' + Random() % 26);
        }
        Words.push_back(Word);
    }
    std::string Out;
    while (Out.size() < Bytes) {
        Out += Words[Random() % Words.size()];
        Out += Random() % 12 == 0 ? '\n' : ' ';
    }
    Out.resize(Bytes);
    return Out;
}

// Numbers and numbered words: text whose deflate ISA-L's inflate holds
// the last byte or two of at many a cut.
std::string Counted(size_t Bytes) {
    std::mt19937 Random(5);
    std::string Out;
    while (Out.size() < Bytes) {
        Out += std::to_string(Random() % 1000) + " word" + std::to_string(Random() % 50) +
               (Random() % 9 == 0 ? '\n' : ' ');
    }
    Out.resize(Bytes);
    return Out;
}

struct TGiven {
    TEntryGivenBack Back;
    std::string Archive;
    std::string Content;  // the companion's one entry, decoded
};

// The data of the companion's first entry, stored or deflated.
std::string FirstEntryContent(const std::string& Archive) {
    if (Archive.size() < 30) {
        return {};
    }
    const uint16_t Method = Read16(Archive, 8);
    uint64_t Compressed = Read32(Archive, 18);
    const size_t DataStart = 30 + Read16(Archive, 26) + Read16(Archive, 28);
    if (Compressed == 0xFFFFFFFF) {
        Compressed = Read64(Archive, 30 + Read16(Archive, 26) + 4 + 8);
    }
    const std::string Data = Archive.substr(DataStart, static_cast<size_t>(Compressed));
    return Method == 8 ? InflateAsFarAsItGoes(Data) : Data;
}

TGiven GivenBack(const std::string& Input) {
    TDroppedEntries Dropped;
    TWorkerPool Pool(2);
    TVerifyChecker Checker(Pool);
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    Repair(ArcMend, Input, [&](const TEntryReport& Report) { Dropped.Add(Report, Input.size()); });
    const std::vector<TDroppedEntry> Entries = Dropped.Entries();
    TMemoryStream Out;
    TDecodeBudget Budget(TDecodeBudget::ForInput(Input.size()));
    const std::vector<TEntryGivenBack> Given = TPartialArchive().Write(
        reinterpret_cast<const uint8_t*>(Input.data()), Entries, Out, [] {}, Budget);
    TGiven Result;
    Result.Archive.assign(reinterpret_cast<const char*>(Out.Memory()),
                          static_cast<size_t>(Out.Size()));
    if (!Given.empty()) {
        Result.Back = Given[0];
    }
    Result.Content = FirstEntryContent(Result.Archive);
    return Result;
}

// Every range stands where the report says and holds, but in its gaps, the
// original's bytes there (placed) or somewhere (not placed), the prefix up
// to PrefixRight bytes, where the damage begins; gaps hold zeros; no range
// or gap overlaps another or passes the given-back size. The known bytes'
// count.
uint64_t CheckRanges(const TGiven& Given, const std::string& Original, uint64_t PrefixRight) {
    const TGivenPieces& Pieces = Given.Back.Pieces;
    const std::string& Content = Given.Content;
    std::vector<bool> InGap(Content.size());
    uint64_t End = 0;
    for (const TGivenGap& Gap : Pieces.Gaps) {
        EXPECT_LE(End, Gap.At);
        EXPECT_LE(Gap.At + Gap.Length, Content.size());
        EXPECT_TRUE(Content.substr(Gap.At, Gap.Length) == std::string(Gap.Length, '\0'));
        std::fill_n(InGap.begin() + static_cast<std::ptrdiff_t>(Gap.At),
                    std::min<uint64_t>(Gap.Length, Content.size() - Gap.At), true);
        End = Gap.At + Gap.Length;
    }
    End = 0;
    for (const TGivenRange& Range : Pieces.Ranges) {
        EXPECT_LE(End, Range.At);
        EXPECT_LE(Range.At + Range.Length, Content.size());
        End = Range.At + Range.Length;
        if (Range.Source == TPieceSource::Prefix) {
            // The decoder may run on past the damage before it notices.
            const auto Right = static_cast<size_t>(std::min(Range.Length, PrefixRight));
            EXPECT_TRUE(Content.compare(0, Right, Original, 0, Right) == 0);
        } else if (Range.Placed) {
            size_t Differ = 0;
            for (uint64_t I = Range.At; I < End && I < Content.size(); ++I) {
                Differ += !InGap[I] && (I >= Original.size() || Content[I] != Original[I]);
            }
            EXPECT_EQ(Differ, 0u) << "at " << Range.At;
        } else {
            // Its first known bytes stand somewhere in the original.
            uint64_t Known = Range.At;
            while (Known < End && !InGap[Known]) {
                ++Known;
            }
            const std::string First =
                Content.substr(Range.At, std::min<uint64_t>(Known - Range.At, 256));
            EXPECT_NE(Original.find(First), std::string::npos) << "at " << Range.At;
        }
    }
    if (Pieces.Resynced()) {
        EXPECT_LE(Content.size(), Original.size());
    }
    return Pieces.KnownBytes();
}

// The bytes the entry's own decoder gives before the damage, and whether it
// stopped there.
struct TPlainDecode {
    uint64_t Bytes = 0;
    bool Stopped = false;
};
TPlainDecode PlainDecode(uint16_t Method, const std::string& Data) {
    const auto Decoder = MakeDecoder(Method, UINT64_MAX - 1, 0);
    std::span<const uint8_t> In(reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
    std::vector<uint8_t> Out(1 << 16);
    uint64_t Bytes = 0;
    for (;;) {
        const TDecodeStep Step = Decoder->Step(In, Out);
        In = In.subspan(Step.Consumed);
        Bytes += Step.Output.size();
        if (Step.State != TDecodeState::More || (Step.Consumed == 0 && Step.Output.empty())) {
            return {Bytes, Step.State == TDecodeState::Damaged};
        }
    }
}

// Whether deflate is read again behind damage in this build.
bool DeflateResyncBuilt() {
    const std::string Data = Deflate(Text(200000, 3));
    TDecodeBudget Budget(UINT64_MAX);
    const std::span<const uint8_t> In(reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
    return DeflateResync::FindBlockStart(In, 8, Budget, [] {}).has_value();
}

// A piece read again after damage, of Length bytes, with its unknown stretches.
TResyncPiece PieceOf(uint64_t Length, bool EndsStream, std::vector<TGivenGap> Unknown = {}) {
    TResyncPiece Piece;
    Piece.Length = Length;
    Piece.EndsStream = EndsStream;
    Piece.Unknown = std::move(Unknown);
    return Piece;
}

}  // namespace

TEST(PartialResync, GivesBackEveryByteThatTheBytesBeforeACutDetermine) {
    const std::string Content = Counted(300000);
    const std::string Data = Deflate(Content);
    ASSERT_GT(Data.size(), 2048u);
    for (size_t Cut = 1; Cut <= 2048; ++Cut) {
        SCOPED_TRACE(Cut);
        const std::string Present = Data.substr(0, Cut);
        const std::string Expected = InflateAsFarAsItGoes(Present);
        const TEntry Entry = CompressedEntry("cut.txt", 8, Data, Content);
        const std::string Input = LocalPart(Entry).substr(0, 30 + Entry.Name.size() + Cut);
        const TGiven Given = GivenBack(Input);
        ASSERT_EQ(Given.Content, Expected);
        EXPECT_EQ(Given.Back.Bytes, Expected.size());
        EXPECT_FALSE(Given.Back.Pieces.Resynced());
    }
}

TEST(PartialResync, GivesBackWhatLiesAfterDamageWhereItBelongs) {
    const std::string Content = Text(600000, 2);
    const bool Deflate8 = DeflateResyncBuilt();
    // Five frames of Zstandard, each its own; bzip2 in 100 kB blocks.
    std::string Frames;
    for (size_t At = 0; At < Content.size(); At += 120000) {
        Frames += Zstd(Content.substr(At, 120000));
    }
    struct TMethod {
        const char* What;
        uint16_t Method;
        std::string Data;
        uint64_t Unit;  // the most that one damaged unit loses
        bool Resyncs;
    } const Methods[] = {
        {"deflate", 8, Deflate(Content), 150000, Deflate8},
        {"bzip2", 12, Bzip2(Content, 1), 100000, true},
        {"Zstandard", 93, Frames, 120000, true},
        {"xz", 95, XzBlocks(Content, 100000), 100000, true},
    };
    // 64 bytes damaged at a share of the data; a false start of a unit
    // planted in them.
    struct TDamage {
        const char* What;
        int Percent;
        std::string Planted;
        bool Streamed = false;  // the sizes are not known
        bool Last = false;      // nothing follows the damaged unit
    } const Damages[] = {
        {"first block", 8, ""},
        {"middle block", 50, ""},
        {"last block", 97, "", false, true},
        {"false bzip2 block start", 50, "\x31\x41\x59\x26\x53\x59\x00\x00"},
        {"false Zstandard frame", 50, "\x28\xB5\x2F\xFD\x20\x10\x00"},
        {"false stored block", 50, std::string("\x00\x05\x00\xFA\xFF", 5)},
        {"streamed, no size", 50, "", true},
    };
    for (const TMethod& Method : Methods) {
        for (const TDamage& Damage : Damages) {
            SCOPED_TRACE(std::string(Method.What) + ", " + Damage.What);
            std::string Data = Method.Data;
            const size_t At = Data.size() * Damage.Percent / 100;
            std::mt19937 Random(static_cast<unsigned>(At));
            for (size_t I = 0; I < 64; ++I) {
                Data[At + I] = static_cast<char>(Random());
            }
            Data.replace(At + 8, Damage.Planted.size(), Damage.Planted);
            TEntry Entry = CompressedEntry("damaged.txt", Method.Method, Data, Content);
            std::string Input;
            if (Damage.Streamed) {
                // No descriptor, no directory: the next header ends the data.
                Entry.Flags = 0x0008;
                Entry.Crc = 0;
                Entry.CompressedSize = 0;
                Entry.UncompressedSize = 0;
                Input = Archive({Entry, TEntry{.Name = "next.txt"}}, false);
            } else {
                Input = Archive({Entry}, false);
            }
            const TGiven Given = GivenBack(Input);
            ASSERT_EQ(CheckRepairedArchive(Given.Archive, {"damaged.txt"}), "");
            // Every byte that the decoder alone gives before the damage.
            const TPlainDecode Plain = PlainDecode(Method.Method, Data);
            const uint64_t Before = Plain.Bytes;
            ASSERT_FALSE(Given.Back.Pieces.Ranges.empty());
            const TGivenRange& First = Given.Back.Pieces.Ranges[0];
            const uint64_t Right = PlainDecode(Method.Method, Method.Data.substr(0, At)).Bytes;
            EXPECT_GE(First.Source == TPieceSource::Prefix ? First.Length : 0,
                      std::min(Before, Right));
            const uint64_t Known = CheckRanges(Given, Content, Right);
            if (Damage.Last) {
                EXPECT_GE(Known + Method.Unit, Content.size());
            } else if (Method.Resyncs &&
                       (Plain.Stopped || (!Damage.Streamed && Before != Content.size()))) {
                // It stopped at the damage, or ran through it to a size that
                // the recorded one belies: the tail comes back.
                EXPECT_GE(Known + 2 * Method.Unit, Content.size());
                EXPECT_TRUE(Given.Back.Pieces.Resynced());
                const TGivenRange& Last = Given.Back.Pieces.Ranges.back();
                EXPECT_EQ(Last.Source,
                          Damage.Streamed ? TPieceSource::Resync : TPieceSource::PlacedBySize);
            }
            EXPECT_FALSE(Given.Back.Pieces.Verified);
        }
    }
}

TEST(PartialResync, DamageTheDecoderRunsThroughLeavesTheTailWhereTheSizePutsIt) {
    if (!DeflateResyncBuilt()) {
        GTEST_SKIP() << "deflate is not read again behind damage in this build";
    }
    const std::string Content = Text(600000, 4);
    std::string Data = Deflate(Content);
    // Literal bits flipped inside a dynamic block make it decode to a
    // different length while the stream reads on to its end.
    for (size_t Bit = 0; Bit < 64 * 8; Bit += 3) {
        const size_t At = Data.size() / 2 + Bit / 8;
        Data[At] = static_cast<char>(Data[At] ^ (1 << (Bit % 8)));
    }
    const uint64_t Plain = PlainDecode(8, Data).Bytes;
    const TGiven Given =
        GivenBack(Archive({CompressedEntry("shifted.txt", 8, Data, Content)}, false));
    ASSERT_EQ(CheckRepairedArchive(Given.Archive, {"shifted.txt"}), "");
    CheckRanges(Given, Content, 0);
    if (Plain != Content.size() && Given.Back.Pieces.Resynced()) {
        EXPECT_EQ(Given.Back.Pieces.Ranges.back().Source, TPieceSource::PlacedBySize);
        EXPECT_EQ(Given.Content.size(), Content.size());
    }
}

TEST(PartialResync, PlacesTheLastPieceByTheSizeAndTheOthersAfterThePrefix) {
    struct TRange {
        uint64_t At, Length;
        bool Placed;
    };
    struct TCase {
        const char* What;
        uint64_t Prefix;
        std::vector<TResyncPiece> Pieces;
        std::optional<uint64_t> Size;
        uint64_t MayCut;
        std::vector<TRange> Ranges;
        uint64_t Total;
        uint64_t UnknownBytes;
    } const Cases[] = {
        {"tail by the size",
         100,
         {PieceOf(300, true, {{10, 5}})},
         1000,
         0,
         {{0, 100, true}, {700, 300, true}},
         1000,
         5},
        {"a tail that does not end the stream follows",
         100,
         {PieceOf(300, false)},
         1000,
         0,
         {{0, 100, true}, {100, 300, false}},
         400,
         0},
        {"no size",
         100,
         {PieceOf(300, true)},
         std::nullopt,
         0,
         {{0, 100, true}, {100, 300, false}},
         400,
         0},
        {"a middle piece between",
         100,
         {PieceOf(50, false), PieceOf(300, true)},
         1000,
         0,
         {{0, 100, true}, {100, 50, false}, {700, 300, true}},
         1000,
         0},
        {"a tail past the prefix's end cuts it",
         800,
         {PieceOf(300, true)},
         1000,
         100,
         {{0, 700, true}, {700, 300, true}},
         1000,
         0},
        {"but no more than it may, and what has no room is left out",
         800,
         {PieceOf(300, true)},
         1000,
         99,
         {{0, 800, true}},
         800,
         0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TPlacement Placement =
            PlacePieces(Case.Prefix, Case.Pieces, Case.Size, Case.MayCut, 1000);
        ASSERT_EQ(Placement.Given.Ranges.size(), Case.Ranges.size());
        for (size_t I = 0; I < Case.Ranges.size(); ++I) {
            EXPECT_EQ(Placement.Given.Ranges[I].At, Case.Ranges[I].At) << I;
            EXPECT_EQ(Placement.Given.Ranges[I].Length, Case.Ranges[I].Length) << I;
            EXPECT_EQ(Placement.Given.Ranges[I].Placed, Case.Ranges[I].Placed) << I;
        }
        EXPECT_EQ(Placement.Total, Case.Total);
        EXPECT_EQ(Placement.Given.UnknownBytes, Case.UnknownBytes);
    }
}

// A tail placed over the prefix's end gives way to the prefix: its bytes
// before the prefix's end are left out, and so are its unknown stretches
// there, while it still ends at the recorded size.
TEST(PiecePlacement, TheTailOverThePrefixsEndKeepsThePrefix) {
    const std::vector<TResyncPiece> Pieces = {PieceOf(300, true, {{50, 20}, {150, 10}})};
    TPlacement Placement = PlacePieces(800, Pieces, 1000, 200, 1000);
    ASSERT_EQ(Placement.PrefixBytes, 700u);
    KeepPrefixTo(Placement, Pieces, 800);
    EXPECT_EQ(Placement.PrefixBytes, 800u);
    ASSERT_EQ(Placement.Placed.size(), 1u);
    EXPECT_EQ(Placement.Placed[0].Skip, 100u);
    ASSERT_EQ(Placement.Given.Ranges.size(), 2u);
    EXPECT_EQ(Placement.Given.Ranges[0].Length, 800u);
    EXPECT_EQ(Placement.Given.Ranges[1].At, 800u);
    EXPECT_EQ(Placement.Given.Ranges[1].Length, 200u);
    ASSERT_EQ(Placement.Given.Gaps.size(), 1u);  // the stretch at 750 lay under the prefix
    EXPECT_EQ(Placement.Given.Gaps[0].At, 850u);
    EXPECT_EQ(Placement.Given.UnknownBytes, 10u);
    EXPECT_EQ(Placement.Total, 1000u);
}
