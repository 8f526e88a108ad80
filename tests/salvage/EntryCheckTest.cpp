// A checker between the scan and the rebuild: what it is handed, and how its
// verdicts reach the reports and the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// Drops every second entry it is handed, with the detail of its index.
class TFakeChecker : public TEntryChecker {
  public:
    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                     const TEntryList& Entries, TDecodeBudget&) override {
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
    const TRepairResult Result = Repair(ArcMend, Input, [&](const TEntryReport& Report) {
        Judged.emplace_back(
            Report.Filename,
            TEntryVerdict{Report.Info.Reason, std::string(Report.Detail), Report.Info.Warnings});
    });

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

// Into a file, the output is copied ahead of the verdicts: the local parts
// of the entries a check drops are cut back out, and the archive is the one
// written after every verdict.
TEST(EntryChecker, APartCopiedAheadOfItsDropIsCutBackOut) {
    // Drops the entries Drop says, once the output holds every part handed
    // to it, so that all of them were copied before the verdicts.
    class TLateChecker : public TEntryChecker {
      public:
        TLateChecker(std::string Path, std::vector<bool> Drop)
            : FPath(std::move(Path)), FDrop(std::move(Drop)) {}
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t, const TEntryList& Entries,
                                         TDecodeBudget&) override {
            uint64_t Parts = 0;
            for (const TFileInfo& Entry : Entries) {
                Parts += Entry.LocalPartLength();
            }
            if (FWaitForCopy) {
                const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::filesystem::file_size(FPath) < Parts &&
                       std::chrono::steady_clock::now() < Deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_GE(std::filesystem::file_size(FPath), Parts);
            }
            std::vector<TEntryVerdict> Verdicts;
            for (size_t I = 0; I < Entries.size(); ++I) {
                Verdicts.push_back(FDrop[I] ? TEntryVerdict{TVerdictReason::CrcMismatch, {}}
                                            : TEntryVerdict{TVerdictReason::Verified, {}});
            }
            return Verdicts;
        }
        bool FWaitForCopy = true;

      private:
        std::string FPath;
        std::vector<bool> FDrop;
    };
    std::vector<TEntry> Entries;
    for (size_t I = 0; I < 6; ++I) {
        Entries.push_back({.Name = NumberedName(I), .Data = std::string(3000 + I, 'a' + I)});
    }
    const std::string Input = Archive(Entries, false);
    const std::vector<std::vector<bool>> Cases = {
        {false, false, false, false, false, false}, {true, false, false, false, false, false},
        {false, false, true, false, true, false},   {false, false, false, false, false, true},
        {true, true, true, true, true, true},
    };
    for (const std::vector<bool>& Drop : Cases) {
        TTempDir Dir;
        TTempDir::WriteFile(Dir / "in.zip", Input);
        TMemoryStream In;
        In.Write(Input.data(), static_cast<int64_t>(Input.size()));
        {
            TFileStream Out(Dir / "out.zip", TFileStream::TMode::Create);
            TLateChecker Checker(Dir / "out.zip", Drop);
            TArcMend ArcMend(nullptr);
            ArcMend.SetEntryChecker(&Checker);
            ArcMend.Repair(&In, &Out);
        }
        // In memory the output cannot be cut back: each part waits for its
        // verdict.
        TLateChecker InOrder(Dir / "out.zip", Drop);
        InOrder.FWaitForCopy = false;
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&InOrder);
        EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), Repair(ArcMend, Input).Output);
    }
}

TEST(EntryChecker, AllDroppedLeavesNothingWritten) {
    class TDropAll : public TEntryChecker {
      public:
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t,
                                         const TEntryList& Entries, TDecodeBudget&) override {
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

// Kept entries are checked in batches, and a batch early when dropped
// headers pile up behind it: what waits for a check stays bounded, and the
// reports still come in header order, each kept one after its check.
TEST(EntryChecker, ChecksInBatchesAndHoldsFewDroppedHeaders) {
    class TCountingChecker : public TEntryChecker {
      public:
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t,
                                         const TEntryList& Entries, TDecodeBudget&) override {
            Batches.push_back(Entries.size());
            Checked += Entries.size();
            return std::vector<TEntryVerdict>(Entries.size(), {TVerdictReason::Verified, {}});
        }
        std::vector<size_t> Batches;
        size_t Checked = 0;
    };
    const TEntry Good{.Name = "g", .Data = "1"};
    const TEntry Broken{.Name = "broken", .Data = "x", .NameLength = 0};
    struct TCase {
        const char* What;
        std::vector<std::pair<TEntry, size_t>> Runs;  // entries and how often, in order
        std::vector<size_t> Batches;
    };
    const size_t Batch = 16384;  // TArcMend::CheckBatch and MaxHeldDropped
    const std::vector<TCase> Cases = {
        {"many kept", {{Good, 2 * Batch + 5}}, {Batch, Batch, 5}},
        {"dropped after each kept",
         {{Good, 1}, {Broken, Batch + 3}, {Good, 2}, {Broken, Batch}, {Good, 1}},
         {1, 2, 1}},
        {"dropped before any kept", {{Broken, Batch + 3}, {Good, 1}}, {1}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::vector<TEntry> Entries;
        for (const auto& [Entry, Count] : Case.Runs) {
            Entries.insert(Entries.end(), Count, Entry);
        }
        TCountingChecker Checker;
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&Checker);
        std::vector<uint64_t> Offsets;
        const TRepairResult Result =
            Repair(ArcMend, Archive(Entries, false), [&](const TEntryReport& Report) {
                // A kept entry is reported only once it has been checked.
                if (IsKept(Report.Info.Reason)) {
                    EXPECT_EQ(Report.Info.Reason, TVerdictReason::Verified);
                }
                Offsets.push_back(Report.Info.LocalHeaderOffset);
            });
        EXPECT_EQ(Checker.Batches, Case.Batches);
        ASSERT_EQ(Offsets.size(), Entries.size());
        EXPECT_TRUE(std::is_sorted(Offsets.begin(), Offsets.end()));
        EXPECT_EQ(Read16(Result.Output, Result.Output.size() - 12), Checker.Checked);
    }
}

}  // namespace
