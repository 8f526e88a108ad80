// A streamed entry whose descriptor has no signature, and no central header
// to say how long its data is: its compressed stream's end says it.
#include <gtest/gtest.h>

#include <functional>

#include "ArchiveCheck.h"
#include "Compress.h"
#include "DecodingStreamEnd.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

const std::string Text = "a text that compresses, a text that compresses, a text that compresses";

TEntry StreamedWith(uint16_t Method, std::string Data, uint16_t Flags = 0) {
    TEntry E;
    E.Name = "m" + std::to_string(Method) + ".txt";
    E.Method = Method;
    E.Flags = Flags;
    E.Data = std::move(Data);
    E.Crc = Crc32(Text);
    E.UncompressedSize = Text.size();
    E.Descriptor = TDescriptor::WithoutSignature;
    return E;
}

TRepairResult RepairWith(TStreamEndFinder* Finder, const std::string& Input) {
    TArcMend ArcMend(nullptr);
    ArcMend.SetStreamEndFinder(Finder);
    return Repair(ArcMend, Input);
}

}  // namespace

TEST(StreamEnd, EachSelfEndingMethodLeadsToItsDescriptor) {
    const TEntry Next = [] {
        TEntry E;
        E.Name = "next";
        return E;
    }();
    struct TCase {
        const char* What;
        TEntry Entry;
        bool Kept;
    } const Cases[] = {
        {"deflate", StreamedWith(8, Deflate(Text)), true},
        {"bzip2", StreamedWith(12, Bzip2(Text)), true},
        {"LZMA with its end marker", StreamedWith(14, Lzma(Text, true), 0x0002), true},
        {"LZMA without one", StreamedWith(14, Lzma(Text, false)), false},
        {"xz", StreamedWith(95, Xz(Text)), true},
        {"Zstandard", StreamedWith(93, Zstd(Text)), true},
        // A stream may end between frames: the entry's ends after the last.
        {"Zstandard of two frames",
         StreamedWith(93, Zstd(Text.substr(0, 20)) + Zstd(Text.substr(20))), true},
        {"Zstandard of three frames",
         StreamedWith(93,
                      Zstd(Text.substr(0, 10)) + Zstd(Text.substr(10, 30)) + Zstd(Text.substr(40))),
         true},
        {"stored data, which has no end of its own", StreamedWith(0, Text), false},
        {"a descriptor that holds another CRC-32",
         [] {
             TEntry E = StreamedWith(8, Deflate(Text));
             E.Crc = Crc32("other");
             return E;
         }(),
         false},
        {"data that does not decode", StreamedWith(8, "\xFF\xFF\xFF\xFF not deflate"), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Input = Archive({Case.Entry, Next}, false);
        TDecodingStreamEnd Finder;
        const TRepairResult With = RepairWith(&Finder, Input);
        ASSERT_EQ(With.Reports.size(), 2u);
        EXPECT_EQ(With.Reports[0].second, Case.Kept);
        EXPECT_EQ(CheckRepairedArchive(With.Output,
                                       Case.Kept ? std::vector<std::string>{Case.Entry.Name, "next"}
                                                 : std::vector<std::string>{"next"}),
                  "");
        if (Case.Kept) {
            // The entry's central header holds the sizes and CRC-32 of all
            // of its data.
            const size_t Central = With.Output.find("PK\1\2");
            ASSERT_NE(Central, std::string::npos);
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralCrc32Offset), Crc32(Text));
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralCompressedSizeOffset),
                      Case.Entry.Data.size());
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralUncompressedSizeOffset),
                      Text.size());
        }
        // Without a finder the engine decodes nothing and finds no descriptor.
        const TRepairResult Without = RepairWith(nullptr, Input);
        ASSERT_FALSE(Without.Reports.empty());
        EXPECT_FALSE(Without.Reports[0].second);
    }
}

namespace {

// Counts the tries and what budget each one found, around the real finder.
class TCountingFinder : public TStreamEndFinder {
  public:
    std::optional<TStreamEnd> FindEnd(uint16_t Method, uint16_t Flags, const uint8_t* Data,
                                      uint64_t Available, TDecodeBudget& Budget,
                                      const TAcceptEnd& Accept) override {
        BudgetSeen.push_back(Budget.Left());
        if (SpendAll) {
            Budget.Spend(Budget.Left());
        }
        return FFinder.FindEnd(Method, Flags, Data, Available, Budget, Accept);
    }
    std::vector<uint64_t> BudgetSeen;
    bool SpendAll = false;

  private:
    TDecodingStreamEnd FFinder;
};

// A streamed header whose extra field holds a second streamed header, so
// that both have their data at the same place; they differ in flags.
std::string NestedHeaders(const std::string& Data) {
    TEntry Inner = StreamedWith(8, Data, 0x0800);
    Inner.Name = "b";
    const std::string InnerHeader = LocalPart(Inner).substr(0, ZipLayout::LocalHeaderLen + 1);
    TEntry Outer = StreamedWith(8, Data);
    Outer.Name = "a";
    Outer.Extra = InnerHeader;
    return Archive({Outer}, false);
}

}  // namespace

TEST(StreamEnd, AStreamIsDecodedOnceForEveryHeaderThatSharesIt) {
    // Data that does not decode: both headers are dropped, and each would
    // try the stream.
    TCountingFinder Finder;
    const TRepairResult Result = RepairWith(&Finder, NestedHeaders("\xFF\xFF\xFF\xFF not deflate"));
    EXPECT_EQ(Result.Reports,
              (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
    EXPECT_EQ(Finder.BudgetSeen.size(), 1u);
}

TEST(StreamEnd, EveryTryDrawsOnTheRunsOneBudget) {
    // Two streams at two data starts; the first try spends the whole budget,
    // which a run of this input's size sets.
    const std::string Input =
        Archive({StreamedWith(8, Deflate(Text)), StreamedWith(12, Bzip2(Text))}, false);
    TCountingFinder Finder;
    Finder.SpendAll = true;
    const TRepairResult Result = RepairWith(&Finder, Input);
    ASSERT_EQ(Finder.BudgetSeen.size(), 2u);
    EXPECT_EQ(Finder.BudgetSeen[0], TDecodeBudget::ForInput(Input.size()));
    EXPECT_EQ(Finder.BudgetSeen[1], 0u);
    // With nothing left to decode, no stream's end is found.
    for (const auto& [Name, Kept] : Result.Reports) {
        EXPECT_FALSE(Kept) << Name;
    }
}

TEST(StreamEnd, TheDecodeStopsOnTheCancelFlag) {
    const std::string Data = Deflate(Text);
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Data.data());
    for (const bool Cancelled : {false, true}) {
        SCOPED_TRACE(Cancelled);
        const std::atomic<bool> Cancel{Cancelled};
        TDecodingStreamEnd Finder;
        Finder.SetCancel(&Cancel);
        TDecodeBudget Budget(1 << 20);
        EXPECT_EQ(Finder.FindEnd(8, 0, Bytes, Data.size(), Budget, [](const TStreamEnd&) {
                              return true;
                          }).has_value(),
                  !Cancelled);
    }
}
