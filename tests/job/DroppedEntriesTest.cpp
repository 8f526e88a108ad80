// Where a dropped entry's data can run to, from the scan's reports alone:
// what --partial reads back and what the line without it counts.
#include <gtest/gtest.h>

#include "ZipBuilder.h"
#include "job/DroppedEntries.h"

using namespace ZipTest;

namespace {

std::vector<TDroppedEntry> DroppedOf(const std::string& Input) {
    TDroppedEntries Dropped;
    // The counts alone, as a run without a partial salvage keeps them.
    TDroppedEntries Counted(false);
    TArcMend ArcMend(nullptr);
    Repair(ArcMend, Input, [&](const TEntryReport& Report) {
        Dropped.Add(Report, Input.size());
        Counted.Add(Report, Input.size());
    });
    const std::vector<TDroppedEntry> Entries = Dropped.Entries();
    uint64_t Bytes = 0;
    for (const TDroppedEntry& Entry : Entries) {
        Bytes += Entry.DataLength();
    }
    EXPECT_TRUE(Counted.Entries().empty());
    EXPECT_EQ(Counted.Count(), Entries.size());
    EXPECT_EQ(Counted.BytesPresent(), Bytes);
    EXPECT_EQ(Dropped.Count(), Entries.size());
    EXPECT_EQ(Dropped.BytesPresent(), Bytes);
    return Entries;
}

}  // namespace

TEST(DroppedEntries, RunToTheirRecordedEndTheNextHeaderOrTheInputsEnd) {
    const TEntry Good{.Name = "good.txt"};
    const std::string Data(300, 'd');
    const TEntry Cut{.Name = "cut.txt", .Data = Data, .CompressedSize = 5000};
    const TEntry Streamed{.Name = "streamed.txt", .Data = Data};
    struct TCase {
        const char* What;
        std::string Input;
        std::vector<uint64_t> Lengths;  // of each dropped entry's data, in order
    };
    // A streamed entry whose descriptor is lost: flag bit 3, no sizes.
    const std::string LostWithoutSizes = LocalPart(With(Streamed, [](TEntry& E) {
        E.Flags = 0x0008;
        E.CompressedSize = 0;
        E.UncompressedSize = 0;
    }));
    const TCase Cases[] = {
        {"cut off at the end", Archive({Good, Cut}, false), {300}},
        {"streamed, its descriptor lost, then a sound entry",
         LostWithoutSizes + LocalPart(Good),
         {300}},
        {"streamed, its descriptor lost, at the end", LostWithoutSizes, {300}},
        {"encrypted and cut off",
         Archive({Good, With(Cut, [](TEntry& E) { E.Flags = 1; })}, false),
         {}},
        {"cut off before its data", LocalPart(Cut).substr(0, 30 + 7), {}},
        {"kept", Archive({Good}, false), {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::vector<uint64_t> Lengths;
        for (const TDroppedEntry& Entry : DroppedOf(Case.Input)) {
            Lengths.push_back(Entry.DataLength());
        }
        EXPECT_EQ(Lengths, Case.Lengths);
    }
}

TEST(DroppedEntries, TakeALostHeadersEntryWhereNoDroppedDataLies) {
    // A dropped entry at 100 whose data, 50 bytes after a 30-byte header of
    // a 10-byte name, runs to 190.
    TFileInfo Dropped;
    Dropped.LocalHeaderOffset = 100;
    Dropped.NameLength = 10;
    Dropped.CompressedSize = 50;
    Dropped.Reason = TVerdictReason::CrcMismatch;
    struct TCase {
        const char* What;
        uint64_t LostAt;  // its local header's place; 40 bytes of header and name
        bool Taken;
    };
    const TCase Cases[] = {
        {"before it", 0, true},
        {"inside its data", 150, false},
        {"right after its data", 190, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TDroppedEntries Entries;
        Entries.Add({Dropped, "0123456789", {}}, 1000);
        TFileInfo Lost;
        Lost.LocalHeaderOffset = Case.LostAt;
        Lost.NameLength = 10;
        Lost.CompressedSize = 60;
        Lost.Reason = TVerdictReason::LocalHeaderLost;
        Entries.AddLost(Lost, 1000);
        std::vector<uint64_t> Offsets;
        for (const TDroppedEntry& Entry : Entries.Entries()) {
            Offsets.push_back(Entry.Info.LocalHeaderOffset);
        }
        const std::vector<uint64_t> Expected = !Case.Taken ? std::vector<uint64_t>{100}
                                               : Case.LostAt < 100
                                                   ? std::vector<uint64_t>{Case.LostAt, 100}
                                                   : std::vector<uint64_t>{100, Case.LostAt};
        EXPECT_EQ(Offsets, Expected);
        // Not counted among the dropped entries' data.
        EXPECT_EQ(Entries.Count(), 1U);
    }
}
