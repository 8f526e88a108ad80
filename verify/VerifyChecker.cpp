#include "VerifyChecker.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <utility>

#include "EntryVerifier.h"

std::vector<TEntryVerdict> TVerifyChecker::Check(const uint8_t* Buffer, int64_t BufferSize,
                                                 const TEntryList& Entries, TDecodeBudget& Budget) {
    std::vector<TEntryVerdict> Verdicts(Entries.size());
    // One output buffer per thread, used by one entry at a time.
    tbb::enumerable_thread_specific<std::vector<uint8_t>> Scratch(
        [] { return std::vector<uint8_t>(VerifyScratchLen); });
    FPool.Run([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, Entries.size(), 1),
            [&](const tbb::blocked_range<size_t>& Range) {
                std::vector<uint8_t>& Buf = Scratch.local();
                // Added to the shared count a megabyte at a time.
                int64_t Checked = 0;
                for (size_t I = Range.begin(); I != Range.end(); ++I) {
                    if (FCancel != nullptr && FCancel->load()) {
                        return;
                    }
                    // A long name that awaits its data may lie over
                    // another entry's bytes.
                    TDecodeBudget* Shared = Entries[I].NameAwaitsData ? &Budget : nullptr;
                    Verdicts[I] = VerifyEntry(Buffer, BufferSize, Entries[I], Buf, FCancel, Shared);
                    Checked += static_cast<int64_t>(Entries[I].CompressedSize);
                    if (FCheckedBytes != nullptr &&
                        (Checked >= (int64_t{1} << 20) || I + 1 == Range.end())) {
                        FCheckedBytes->fetch_add(std::exchange(Checked, 0),
                                                 std::memory_order_relaxed);
                    }
                }
            });
    });
    return Verdicts;
}
