// The archive of what dropped entries give back (--partial): a cut-off entry
// whose ZIP64 block records a huge size gives back no more than its bytes
// present can decode to, and says so when that bound stops it; a stream of
// several Zstandard frames is given back through all of them.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>

#include "ArchiveCheck.h"
#include "Compress.h"
#include "EntryVerifier.h"
#include "PartialArchive.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

constexpr uint64_t TiB = uint64_t{1} << 40;

std::vector<TDroppedEntry> DroppedOf(const std::string& Input) {
    TDroppedEntries Dropped;
    TArcMend ArcMend(nullptr);
    Repair(ArcMend, Input, [&](const TEntryReport& Report) { Dropped.Add(Report, Input.size()); });
    return Dropped.Entries();
}

struct TCompanion {
    std::vector<TDroppedEntry> Entries;
    std::vector<TEntryGivenBack> Given;
    std::string Archive;
};

TCompanion CompanionOf(const std::string& Input, TPartialArchive::TMakeDecoder Make = MakeDecoder,
                       std::optional<uint64_t> BudgetBytes = std::nullopt) {
    TCompanion Companion;
    Companion.Entries = DroppedOf(Input);
    TMemoryStream Out;
    TDecodeBudget Budget(BudgetBytes.value_or(TDecodeBudget::ForInput(Input.size())));
    Companion.Given = TPartialArchive(Make).Write(
        reinterpret_cast<const uint8_t*>(Input.data()), Companion.Entries, Out, [] {}, Budget);
    Companion.Archive.assign(reinterpret_cast<const char*>(Out.Memory()),
                             static_cast<size_t>(Out.Size()));
    return Companion;
}

// An entry cut off after Data, whose ZIP64 block records a terabyte of
// content in a terabyte of data, as a hostile archive may.
TEntry HugeRecorded(uint16_t Method, std::string Data, const std::string& Content) {
    return With(CompressedEntry("huge.bin", Method, std::move(Data), Content), [](TEntry& E) {
        E.Zip64 = TZip64::Masked;
        E.CompressedSize = TiB;
        E.UncompressedSize = TiB;
    });
}

// A decoder whose stream never ends as far as any bound goes: zeros, 64 MiB
// of them, so that a missing bound fails the test rather than fills the disk.
class TEndlessZeros : public TDecoder {
  public:
    TDecodeStep Step(std::span<const uint8_t>, std::span<uint8_t> Out) override {
        const auto Count = static_cast<size_t>(std::min<uint64_t>(Out.size(), FLeft));
        std::fill_n(Out.data(), Count, uint8_t{0});
        FLeft -= Count;
        return {FLeft == 0 ? TDecodeState::Done : TDecodeState::More, 0, Out.first(Count)};
    }

  private:
    uint64_t FLeft = uint64_t{64} << 20;
};

std::unique_ptr<TDecoder> MakeEndlessZeros(uint16_t, uint64_t, uint16_t) {
    return std::make_unique<TEndlessZeros>();
}

}  // namespace

TEST(PartialArchive, GivesBackNoMoreThanTheBytesPresentCanDecodeTo) {
    // Zeros, the content that compresses furthest.
    const std::string Zeros(1 << 20, '\0');
    struct TCase {
        const char* What;
        uint16_t Method;
        std::string Data;
    } const Cases[] = {
        {"stored", 0, Zeros.substr(0, 4096)},
        {"deflate", 8, Deflate(Zeros)},
        {"bzip2", 12, Bzip2(Zeros)},
        {"Zstandard", 93, Zstd(Zeros)},
        {"xz", 95, Xz(Zeros)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Content = Case.Method == 0 ? Case.Data : Zeros;
        const TCompanion Companion = CompanionOf(Archive(
            {TEntry{.Name = "sound.txt"}, HugeRecorded(Case.Method, Case.Data, Content)}, false));
        ASSERT_EQ(Companion.Entries.size(), 1u);
        const TDroppedEntry& Entry = Companion.Entries[0];
        EXPECT_EQ(Entry.Info.Reason, TVerdictReason::DataTruncated);
        ASSERT_TRUE(Entry.SizesKnown);
        EXPECT_EQ(GivenBackLimit(Entry), MaxExpansion(Case.Method, Case.Data.size()));
        ASSERT_EQ(Companion.Given.size(), 1u);
        EXPECT_EQ(Companion.Given[0].Bytes, Content.size());
        EXPECT_FALSE(Companion.Given[0].Bounded);
        EXPECT_EQ(CheckRepairedArchive(Companion.Archive, {"huge.bin"}), "");
        EXPECT_LT(Companion.Archive.size(), Content.size() + 1024);
    }
}

TEST(PartialArchive, StopsAtTheBoundAndSaysSo) {
    const std::string Data(100, 'x');
    struct TCase {
        const char* What;
        TEntry Entry;
        uint64_t Given;
        bool Bounded;
    } const Cases[] = {
        {"the recorded size past the bound", HugeRecorded(8, Data, "content"),
         MaxExpansion(8, Data.size()), true},
        {"the recorded size within it",
         With(HugeRecorded(8, Data, "content"),
              [](TEntry& E) {
                  E.CompressedSize = 200;
                  E.UncompressedSize = 5000;
              }),
         5000, false},
        // No recorded size: deflate's ratio of the bytes present and 1 MiB.
        {"no recorded size",
         TEntry{.Name = "streamed.bin",
                .Data = Data,
                .Flags = 0x0008,
                .Method = 8,
                .CompressedSize = 0,
                .UncompressedSize = 0},
         MaxExpansion(8, Data.size()) + (1 << 20), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TCompanion Companion = CompanionOf(LocalPart(Case.Entry), MakeEndlessZeros);
        ASSERT_EQ(Companion.Given.size(), 1u);
        EXPECT_EQ(Companion.Given[0].Bytes, Case.Given);
        EXPECT_EQ(Companion.Given[0].Bounded, Case.Bounded);
        EXPECT_EQ(CheckRepairedArchive(Companion.Archive, {Case.Entry.Name}), "");
    }
}

TEST(PartialArchive, GivesBackEveryZstandardFrame) {
    const std::string First(3000, 'a');
    const std::string Second = "and a second frame after it";
    const TCompanion Companion =
        CompanionOf(Archive({HugeRecorded(93, Zstd(First) + Zstd(Second), First + Second)}, false));
    ASSERT_EQ(Companion.Given.size(), 1u);
    EXPECT_EQ(Companion.Given[0].Bytes, First.size() + Second.size());
}

TEST(PartialArchive, WhatTheEntriesGiveBackDrawsOnTheRunsOneBudget) {
    // Two stored entries cut off, the second's header inside the first's
    // data: whole, the first gives back 640 bytes and the second 300; a
    // budget of 400 bytes gives 400 of the first and nothing of the second.
    const std::string Data(300, 's');
    const TEntry Second{
        .Name = "second.bin", .Data = Data, .CompressedSize = 5000, .UncompressedSize = 5000};
    const std::string Inner = LocalPart(Second);
    const TEntry First{.Name = "first.bin",
                       .Data = Data + Inner,
                       .CompressedSize = 9000,
                       .UncompressedSize = 9000};
    const std::string Input = LocalPart(First).substr(0, 30 + 9 + 300 + Inner.size());
    const TCompanion Whole = CompanionOf(Input);
    const TCompanion Held = CompanionOf(Input, MakeDecoder, 400);
    ASSERT_EQ(Whole.Given.size(), 2u);
    ASSERT_EQ(Held.Given.size(), 2u);
    EXPECT_EQ(Whole.Given[0].Bytes, 300u + Inner.size());
    EXPECT_EQ(Whole.Given[1].Bytes, 300u);
    EXPECT_EQ(Held.Given[0].Bytes, 400u);
    EXPECT_EQ(Held.Given[1].Bytes, 0u);
}
