// The resynchronising deflate decoder: whole streams of every block type read
// as zlib reads them; behind damage, the search finds the next real block and
// the decode from there gives back the original's bytes where the window was
// not lost; noise gives no start; the budget, the checkpoint, a limit and a
// cut stop it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compress.h"
#include "DeflateResync.h"

using namespace ZipTest;
using namespace DeflateResync;

namespace {

// Text of words with stretches of binary between, so that blocks hold
// literals and matches of every length and distance.
std::string MixedData(size_t Size, uint32_t Seed = 7) {
    static const char* Words[] = {"salvage ", "archive ", "header ", "deflate ", "block ",
                                  "window ",  "central ", "local ",  "entry ",   "data "};
    std::mt19937 Random(Seed);
    std::string Out;
    while (Out.size() < Size) {
        if (Random() % 16 == 0) {
            for (unsigned I = Random() % 200; I > 0; --I) {
                Out += static_cast<char>(Random());
            }
        } else {
            Out += Words[Random() % 10];
        }
    }
    Out.resize(Size);
    return Out;
}

std::span<const uint8_t> Bytes(const std::string& S) {
    return {reinterpret_cast<const uint8_t*>(S.data()), S.size()};
}

struct TDecoded {
    std::string Out;
    std::string Known;  // 1 where the byte is known
    std::vector<TBlock> Blocks;
    TTail Tail;
};

TDecoded Decode(const std::string& Stream, uint64_t StartBit, uint64_t Limit = UINT64_MAX,
                uint64_t BudgetBytes = UINT64_MAX, const std::function<void()>& CheckPoint = {}) {
    TDecoded D;
    TDecodeBudget Budget(BudgetBytes);
    D.Tail = DecodeFrom(
        Bytes(Stream), StartBit, Limit, Budget, CheckPoint,
        [&](std::span<const uint8_t> Run, bool Known) {
            D.Out.append(reinterpret_cast<const char*>(Run.data()), Run.size());
            D.Known.append(Run.size(), Known ? '\1' : '\0');
        },
        [&](const TBlock& Block) { D.Blocks.push_back(Block); });
    return D;
}

std::optional<uint64_t> Find(const std::string& Stream, uint64_t FromBit,
                             uint64_t BudgetBytes = UINT64_MAX,
                             const std::function<void()>& CheckPoint = {}) {
    TDecodeBudget Budget(BudgetBytes);
    return FindBlockStart(Bytes(Stream), FromBit, Budget, CheckPoint);
}

struct TStreamCase {
    const char* Name;
    TDeflateKind Kind;
    TFlush Flush;
    size_t Every;
    unsigned Types;  // the block types (1 << BTYPE) met, besides empty stored blocks
};

const TStreamCase StreamCases[] = {
    {"dynamic", TDeflateKind::Default, TFlush::None, 0, 4},
    {"dynamic-sync", TDeflateKind::Default, TFlush::Sync, 50000, 4},
    {"huffman-only", TDeflateKind::HuffmanOnly, TFlush::None, 0, 7},
    {"fixed", TDeflateKind::Fixed, TFlush::Sync, 100000, 2},
    {"stored", TDeflateKind::Stored, TFlush::None, 0, 1},
};

const std::string& Original() {
    static const std::string Data = MixedData(1 << 20);
    return Data;
}

}  // namespace

TEST(DeflateResync, WholeStreamsReadAsZlibReadsThem) {
    for (const auto& Case : StreamCases) {
        SCOPED_TRACE(Case.Name);
        const std::string Stream = DeflateFlushed(Original(), Case.Kind, Case.Flush, Case.Every);
        ASSERT_EQ(Inflate(Stream), Original());
        const TDecoded D = Decode(Stream, 0);
        EXPECT_EQ(D.Tail.End, TTailEnd::StreamEnd);
        EXPECT_TRUE(D.Out == Original());
        EXPECT_EQ(D.Tail.Bytes, Original().size());
        EXPECT_EQ(D.Tail.UnknownBytes, 0u);
        EXPECT_EQ((D.Tail.EndBit + 7) / 8, Stream.size());
        ASSERT_GT(D.Blocks.size(), 2u);
        uint64_t Bit = 0;
        uint64_t Offset = 0;
        for (const TBlock& Block : D.Blocks) {
            EXPECT_EQ(Block.StartBit, Bit);
            EXPECT_EQ(Block.OutputOffset, Offset);
            // zlib may end a stream with a small fixed block.
            EXPECT_TRUE((Case.Types >> Block.Type) & 1 ||
                        (Block.Type == 0 && Block.OutputBytes == 0) ||
                        (Block.Type == 1 && Block.Final));
            EXPECT_EQ(Block.Codes == 0, Block.Type == 0);
            if (Case.Flush == TFlush::None && Block.Type != 0 && !Block.Final) {
                // zlib ends a block when its buffer of 16383 codes is full; the
                // end-of-block code makes 16384.
                EXPECT_EQ(Block.Codes, 16384u);
            }
            Bit = Block.EndBit;
            Offset += Block.OutputBytes;
        }
        EXPECT_TRUE(D.Blocks.back().Final);
        EXPECT_EQ(Bit, D.Tail.EndBit);
    }
}

// Damage in the middle of a block; the search from after it finds the next
// block, and every byte the decode from there calls known is the original's.
TEST(DeflateResync, FindsTheNextBlockBehindDamage) {
    for (const auto& Case : StreamCases) {
        for (const bool Zeros : {false, true}) {
            SCOPED_TRACE(std::string(Case.Name) + (Zeros ? " zeroed" : " random"));
            const std::string Stream =
                DeflateFlushed(Original(), Case.Kind, Case.Flush, Case.Every);
            const std::vector<TBlock> Blocks = Decode(Stream, 0).Blocks;
            const size_t Middle = Blocks.size() / 2;
            const TBlock& Hit = Blocks[Middle];
            const size_t At = (Hit.StartBit + Hit.EndBit) / 16;
            const size_t Length = std::min<size_t>(64, (Hit.EndBit - Hit.StartBit) / 32);
            std::string Damaged = Stream;
            std::mt19937 Random(3);
            for (size_t I = At; I < At + Length; ++I) {
                Damaged[I] = Zeros ? '\0' : static_cast<char>(Random());
            }

            const auto Found = Find(Damaged, (At + Length) * 8);
            ASSERT_TRUE(Found.has_value());
            const TBlock& Next = Blocks[Middle + 1];
            const TDecoded Tail = Decode(Damaged, *Found);
            EXPECT_EQ(Tail.Tail.End, TTailEnd::StreamEnd);
            const size_t After = Original().size() - Next.OutputOffset;
            if (Next.Type == 0) {
                // A stored block's header and padding are zero bits: the block
                // reads the same from any of them.
                EXPECT_LE(*Found, Next.StartBit);
                EXPECT_GT(*Found + 8, Next.StartBit);
            } else if (Case.Kind == TDeflateKind::Fixed) {
                // Fixed codes fall into step within a few codes: a start inside
                // the damaged block reads on into the real codes.
                EXPECT_LE(*Found, Next.StartBit);
            } else {
                EXPECT_EQ(*Found, Next.StartBit);
            }
            ASSERT_GE(Tail.Out.size(), After);
            // The bytes from the next block on, placed by the end.
            const size_t Skip = Tail.Out.size() - After;
            uint64_t Known = 0;
            for (size_t I = Skip; I < Tail.Out.size(); ++I) {
                if (Tail.Known[I]) {
                    ++Known;
                    ASSERT_EQ(Tail.Out[I], Original()[Next.OutputOffset + I - Skip]) << "at " << I;
                } else {
                    ASSERT_EQ(Tail.Out[I], '\0');
                }
            }
            EXPECT_GT(Known, After / 4);
            EXPECT_EQ(std::count(Tail.Known.begin(), Tail.Known.end(), '\0'),
                      Tail.Tail.UnknownBytes);
            if (Case.Kind == TDeflateKind::Stored || Case.Kind == TDeflateKind::HuffmanOnly) {
                EXPECT_EQ(Tail.Tail.UnknownBytes, 0u);  // no back-references at all
            }
        }
    }
}

// After a full flush nothing refers behind it: a decode from the block after
// the damage knows every byte. Without the flush some bytes refer behind.
TEST(DeflateResync, OnlyBytesThatReferBehindTheStartAreUnknown) {
    for (const TFlush Flush : {TFlush::Full, TFlush::None}) {
        const std::string Stream = DeflateFlushed(Original(), TDeflateKind::Default, Flush, 16000);
        const std::vector<TBlock> Blocks = Decode(Stream, 0).Blocks;
        // The middle dynamic block; with full flushes each piece is one block
        // followed by an empty stored one.
        size_t Middle = Blocks.size() / 2;
        while (Blocks[Middle].Type != 2) {
            ++Middle;
        }
        const TBlock& Hit = Blocks[Middle];
        const size_t At = (Hit.StartBit + Hit.EndBit) / 16;
        std::string Damaged = Stream;
        std::fill(Damaged.begin() + At, Damaged.begin() + At + 64, '\xA5');
        const auto Found = Find(Damaged, (At + 64) * 8);
        ASSERT_TRUE(Found.has_value());
        const TDecoded Tail = Decode(Damaged, *Found);
        EXPECT_EQ(Tail.Tail.End, TTailEnd::StreamEnd);
        const size_t Offset = Original().size() - Tail.Out.size();
        if (Flush == TFlush::Full) {
            EXPECT_EQ(Tail.Tail.UnknownBytes, 0u);
            EXPECT_TRUE(Tail.Out == Original().substr(Offset));
        } else {
            EXPECT_GT(Tail.Tail.UnknownBytes, 0u);
            for (size_t I = 0; I < Tail.Out.size(); ++I) {
                ASSERT_EQ(Tail.Out[I], Tail.Known[I] ? Original()[Offset + I] : '\0') << "at " << I;
            }
        }
    }
}

// Random bytes hold no deflate stream: the search finds no start, or only
// ones whose decode gives back almost nothing.
TEST(DeflateResync, NoiseGivesNoBlockStart) {
    std::mt19937_64 Random(11);
    std::string Noise(4 << 20, '\0');
    for (auto& C : Noise) {
        C = static_cast<char>(Random());
    }
    // The candidates that are decoded at all are few and end soon.
    TDecodeBudget Budget(UINT64_MAX);
    EXPECT_EQ(FindBlockStart(Bytes(Noise), 0, Budget, {}), std::nullopt);
    const uint64_t Spent = UINT64_MAX - Budget.Left();
    RecordProperty("decoded_bytes", std::to_string(Spent));
    EXPECT_LT(Spent, Noise.size() / 4);

    uint64_t From = 0;
    unsigned Starts = 0;
    while (const auto Found = Find(Noise, From)) {
        ++Starts;
        const TDecoded D = Decode(Noise, *Found);
        EXPECT_LT(D.Tail.Bytes - D.Tail.UnknownBytes, 4096u) << "at bit " << *Found;
        From = *Found + 1;
    }
    EXPECT_EQ(Starts, 0u);
}

// Close to the data's end, noise gives at some start or other a short fixed
// block that ends in the last byte: a start that nothing else backs.
TEST(DeflateResync, NoiseJustBeforeTheDataEndGivesNoBlockStart) {
    std::mt19937_64 Random(12);
    unsigned Starts = 0;
    for (int Round = 0; Round < 200; ++Round) {
        std::string Noise(64 + Random() % 400, '\0');
        for (auto& C : Noise) {
            C = static_cast<char>(Random());
        }
        Starts += Find(Noise, 0).has_value() ? 1 : 0;
    }
    EXPECT_EQ(Starts, 0u);
}

// Damage in the final dynamic block leaves no block after it to find.
TEST(DeflateResync, NoStartBehindDamageInTheLastBlock) {
    const std::string Stream = DeflateFlushed(Original(), TDeflateKind::Default, TFlush::None, 0);
    const std::vector<TBlock> Blocks = Decode(Stream, 0).Blocks;
    ASSERT_EQ(Blocks.back().Type, 2);
    const size_t At = (Blocks.back().StartBit / 8 + Stream.size()) / 2;
    std::string Damaged = Stream;
    std::fill(Damaged.begin() + At, Damaged.begin() + At + 64, '\x5A');
    EXPECT_EQ(Find(Damaged, (At + 64) * 8), std::nullopt);
}

TEST(DeflateResync, BudgetLimitAndCheckPointStopBoth) {
    const std::string Stream = DeflateFlushed(Original(), TDeflateKind::Default, TFlush::None, 0);
    const TDecoded Limited = Decode(Stream, 0, 100000);
    EXPECT_EQ(Limited.Tail.End, TTailEnd::Limit);
    EXPECT_TRUE(Limited.Out == Original().substr(0, 100000));

    const TDecoded Spent = Decode(Stream, 0, UINT64_MAX, 70000);
    EXPECT_EQ(Spent.Tail.End, TTailEnd::Budget);
    EXPECT_LE(Spent.Out.size(), 70000u);
    EXPECT_TRUE(Spent.Out == Original().substr(0, Spent.Out.size()));

    const std::vector<TBlock> Blocks = Decode(Stream, 0).Blocks;
    const uint64_t From = Blocks[1].StartBit - 200;
    ASSERT_EQ(Find(Stream, From), Blocks[1].StartBit);
    EXPECT_EQ(Find(Stream, From, 1000), std::nullopt);

    const auto Stop = [] { throw std::runtime_error("cancelled"); };
    EXPECT_THROW(Decode(Stream, 0, UINT64_MAX, UINT64_MAX, Stop), std::runtime_error);
    EXPECT_THROW(Find(Stream, From, UINT64_MAX, Stop), std::runtime_error);
}

TEST(DeflateResync, CutStreamsEndWithDataEnd) {
    for (const auto& Case : StreamCases) {
        SCOPED_TRACE(Case.Name);
        const std::string Stream = DeflateFlushed(Original(), Case.Kind, Case.Flush, Case.Every);
        for (const size_t Cut : {size_t{1}, size_t{3}, Stream.size() / 3, Stream.size() - 1}) {
            const std::string Prefix = Stream.substr(0, Cut);
            const TDecoded D = Decode(Prefix, 0);
            EXPECT_EQ(D.Tail.End, TTailEnd::DataEnd) << "cut at " << Cut;
            EXPECT_TRUE(D.Out == Original().substr(0, D.Out.size()));
            EXPECT_LE(D.Tail.EndBit, Cut * 8);
        }
    }
}

TEST(DeflateResync, DamageEndsTheDecode) {
    struct TDamageCase {
        const char* Name;
        std::string Stream;
    };
    const TDamageCase Cases[] = {
        {"block type 3", std::string("\x07\x00", 2)},
        {"stored length mismatch", std::string("\x01\x05\x00\xFA\xFE", 5) + "hello"},
        {"fixed distance code 30", std::string("\x03\x3E\x00", 3)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Decode(Case.Stream, 0).Tail.End, TTailEnd::Damaged);
    }
}
