// The entry records' blocks: a short list takes no large block, a long one
// takes them and gives them back once emptied, and every record reads back
// as it was stored, through growth, shrinking and copies.
#include <gtest/gtest.h>

#include "salvage/FileInfo.h"

namespace {

TFileInfo Record(uint64_t Index) {
    TFileInfo Info;
    Info.LocalHeaderOffset = Index * 100;
    Info.CompressedSize = Index;
    Info.Crc32 = static_cast<uint32_t>(Index * 2654435761u);
    return Info;
}

void ExpectRecords(const TEntryList& Entries, size_t Count) {
    ASSERT_EQ(Entries.size(), Count);
    for (size_t Index = 0; Index < Count; ++Index) {
        ASSERT_EQ(Entries[Index].LocalHeaderOffset, Index * 100) << Index;
        ASSERT_EQ(Entries[Index].Crc32, Record(Index).Crc32) << Index;
    }
}

TEST(RecordAllocator, ShortListsTakeNoLargeBlockAndLongOnesGiveThemBack) {
    struct TCase {
        size_t Count;
        bool TakesBlocks;
    };
    const TCase Cases[] = {{0, false}, {100, false}, {16'000, false}, {200'000, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Count);
        TEntryList Entries;
        for (size_t Index = 0; Index < Case.Count; ++Index) {
            Entries.push_back(Record(Index));
        }
        ExpectRecords(Entries, Case.Count);
        // A copy: the allocator that get_allocator() returns is a temporary.
        const std::shared_ptr<TRecordPool> Pool = Entries.get_allocator().Pool();
        EXPECT_EQ(Pool->BlockCount() > 0, Case.TakesBlocks);

        // A copy shares the pool; cut back and grown again, the records stay.
        {
            const TEntryList Copy = Entries;
            Entries.resize(Case.Count / 2);
            for (size_t Index = Case.Count / 2; Index < Case.Count; ++Index) {
                Entries.push_back(Record(Index));
            }
            ExpectRecords(Entries, Case.Count);
            ExpectRecords(Copy, Case.Count);
        }
        // Emptied as a run ends, the list keeps only its first block, which
        // is not cut from a large one.
        Entries.clear();
        Entries.shrink_to_fit();
        EXPECT_EQ(Pool->BlockCount(), 0U);
    }
}

}  // namespace
