// A checker between the scan and the rebuild: what it is handed, and how its
// verdicts reach the reports and the output.
#include <gtest/gtest.h>

#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// Drops every second entry it is handed, with the detail of its index.
class TFakeChecker : public TEntryChecker {
  public:
    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                     const TEntryList& Entries) override {
        ++Calls;
        Seen.assign(Entries.begin(), Entries.end());
        SeenData.clear();
        for (const TFileInfo& Entry : Entries) {
            EXPECT_LE(Entry.DataOffset() + Entry.CompressedSize, static_cast<uint64_t>(BufferSize));
            SeenData.emplace_back(reinterpret_cast<const char*>(Buffer + Entry.DataOffset()),
                                  Entry.CompressedSize);
        }
        std::vector<TEntryVerdict> Verdicts;
        for (size_t I = 0; I < Entries.size(); ++I) {
            Verdicts.push_back(I % 2 == 1
                                   ? TEntryVerdict{TVerdictReason::CrcMismatch, std::to_string(I)}
                                   : TEntryVerdict{TVerdictReason::Verified, {}});
        }
        return Verdicts;
    }
    int Calls = 0;
    std::vector<TFileInfo> Seen;
    std::vector<std::string> SeenData;
};

TEST(EntryChecker, ReportsComeInHeaderOrderAndDroppedEntriesLeaveTheOutput) {
    const TEntry Broken{.Name = "broken", .Data = "x", .NameLength = 0};  // dropped by the scan
    const TEntry Streamed{.Name = "c",
                          .Data = "ccc",
                          .Extra = std::string("\x99\x99\x00\x00", 4),
                          .Descriptor = TDescriptor::WithSignature};
    const std::string Input = Archive({{.Name = "a", .Data = "aaaa"},
                                       Broken,
                                       {.Name = "b", .Data = "bb"},
                                       Streamed,
                                       {.Name = "d", .Data = "d"}},
                                      false, "prefix");

    TFakeChecker Checker;
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    std::vector<std::pair<std::string, TEntryVerdict>> Judged;
    ArcMend.SetOnEntryJudged(
        [&](const TEntryReport& Report) { Judged.emplace_back(Report.Filename, Report.Verdict); });
    const TRepairResult Result = Repair(ArcMend, Input);

    // The checker saw the four kept entries, where they lie.
    EXPECT_EQ(Checker.Calls, 1);
    ASSERT_EQ(Checker.Seen.size(), 4u);
    EXPECT_EQ(Checker.SeenData, (std::vector<std::string>{"aaaa", "bb", "ccc", "d"}));
    EXPECT_EQ(Checker.Seen[0].LocalHeaderOffset, 6u);
    EXPECT_EQ(Checker.Seen[0].ExtraOffset(), 6u + 30 + 1);
    EXPECT_EQ(Checker.Seen[2].ExtraLength, 4u);
    EXPECT_EQ(Checker.Seen[2].DataOffset(), Checker.Seen[2].ExtraOffset() + 4);
    EXPECT_EQ(Checker.Seen[2].Crc32, Crc32("ccc"));  // from the descriptor
    EXPECT_EQ(Checker.Seen[2].CompressedSize, 3u);
    EXPECT_EQ(Checker.Seen[2].Flags & 8, 8);

    // Every header once, in order, the scan's verdicts among the checker's.
    const std::vector<std::pair<std::string, bool>> Expected = {
        {"a", true}, {"", false}, {"b", false}, {"c", true}, {"d", false}};
    EXPECT_EQ(Result.Reports, Expected);
    ASSERT_EQ(Judged.size(), 5u);
    EXPECT_EQ(Judged[1].second.Reason, TVerdictReason::NameEmpty);
    EXPECT_EQ(Judged[2].second.Reason, TVerdictReason::CrcMismatch);
    EXPECT_EQ(Judged[2].second.Detail, "1");
    EXPECT_EQ(Judged[3].second.Reason, TVerdictReason::Verified);

    // The output holds a and c alone, and is a sound archive.
    EXPECT_EQ(Read16(Result.Output, Result.Output.size() - 12), 2);
    EXPECT_NE(Result.Output.find("aaaa"), std::string::npos);
    EXPECT_NE(Result.Output.find("ccc"), std::string::npos);
    EXPECT_EQ(Result.Output.find("bb"), std::string::npos);
    EXPECT_EQ(Result.Output.find("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x60\x21\x5a", 0), 0u);
}

TEST(EntryChecker, AllDroppedLeavesNothingWritten) {
    class TDropAll : public TEntryChecker {
      public:
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t,
                                         const TEntryList& Entries) override {
            return std::vector<TEntryVerdict>(Entries.size(),
                                              {TVerdictReason::DataDoesNotDecode, "no"});
        }
    } Checker;
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    const TRepairResult Result =
        Repair(ArcMend, Archive({{.Name = "a", .Data = "1"}, {.Name = "b", .Data = "2"}}));
    EXPECT_EQ(Result.Reports,
              (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
    EXPECT_TRUE(Result.Output.empty());
}

}  // namespace
