#include "VerifyChecker.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <utility>

#include "EntryVerifier.h"

namespace {

// The pool takes the entries a piece at a time, in order: one entry, or
// small ones together, so that taking one costs little beside its check.
constexpr uint64_t PieceBytes = 256 * 1024;
constexpr size_t PieceEntries = 256;
// An entry of this many bytes or more lets go of its pages once it is
// checked; smaller ones go together, once every entry before them is.
constexpr uint64_t ReleasedAlone = 64 * 1024;

// The order the pieces are taken in: where the output needs them, a piece
// earlier by the bytes it decodes to, so that a large entry starts decoding
// before the copy behind the check gets to it and the copy need not wait.
std::vector<size_t> ClaimOrder(const TEntryList& Entries, const std::vector<size_t>& Starts) {
    std::vector<int64_t> Due(Starts.size() - 1);
    for (size_t Piece = 0; Piece < Due.size(); ++Piece) {
        uint64_t Decoded = 0;
        for (size_t I = Starts[Piece]; I < Starts[Piece + 1]; ++I) {
            Decoded += std::min<uint64_t>(Entries[I].UncompressedSize, INT64_MAX / 4);
        }
        Due[Piece] = static_cast<int64_t>(Entries[Starts[Piece]].LocalHeaderOffset) -
                     static_cast<int64_t>(std::min<uint64_t>(Decoded, INT64_MAX / 4));
    }
    std::vector<size_t> Order(Due.size());
    std::iota(Order.begin(), Order.end(), size_t{0});
    std::stable_sort(Order.begin(), Order.end(),
                     [&](size_t A, size_t B) { return Due[A] < Due[B]; });
    return Order;
}

// The first entry of each piece, and the number of entries after the last.
std::vector<size_t> PieceStarts(const TEntryList& Entries) {
    std::vector<size_t> Starts;
    uint64_t Bytes = 0;
    size_t Count = 0;
    for (size_t I = 0; I < Entries.size(); ++I) {
        if (Count == 0) {
            Starts.push_back(I);
        }
        Bytes += Entries[I].CompressedSize;
        if (++Count >= PieceEntries || Bytes >= PieceBytes) {
            Bytes = 0;
            Count = 0;
        }
    }
    Starts.push_back(Entries.size());
    return Starts;
}

uint64_t PartEnd(const TFileInfo& Entry) {
    return Entry.LocalHeaderOffset + Entry.LocalPartLength();
}

}  // namespace

std::vector<TEntryVerdict> TVerifyChecker::Check(const uint8_t* Buffer, int64_t BufferSize,
                                                 const TEntryList& Entries, TDecodeBudget& Budget) {
    return Run(Buffer, BufferSize, Entries, Budget, nullptr, nullptr);
}

std::vector<TEntryVerdict> TVerifyChecker::CheckInOrder(const TCustomMemoryStream& Input,
                                                        const TEntryList& Entries,
                                                        TDecodeBudget& Budget,
                                                        const TOnChecked& OnChecked) {
    return Run(Input.Memory(), Input.Size(), Entries, Budget, &Input, &OnChecked);
}

std::vector<TEntryVerdict> TVerifyChecker::Run(const uint8_t* Buffer, int64_t BufferSize,
                                               const TEntryList& Entries, TDecodeBudget& Budget,
                                               const TCustomMemoryStream* Input,
                                               const TOnChecked* OnChecked) {
    std::vector<TEntryVerdict> Verdicts(Entries.size());
    if (Entries.empty()) {
        return Verdicts;
    }
    const std::vector<size_t> Starts = PieceStarts(Entries);
    const size_t Pieces = Starts.size() - 1;
    const std::vector<size_t> Order = ClaimOrder(Entries, Starts);
    std::atomic<size_t> Next{0};
    const TReleaseInput Release = [Input](uint64_t Offset, uint64_t Count) {
        Input->ReleasePages(static_cast<int64_t>(Offset), static_cast<int64_t>(Count));
    };
    const TReleaseInput* ReleaseRead = Input != nullptr ? &Release : nullptr;

    // The pieces done; those from the first on are told of, in order, and
    // their pages let go.
    std::mutex Lock;
    std::vector<char> Done(Pieces, 0);
    size_t Told = 0;
    uint64_t Released = Entries.front().LocalHeaderOffset;
    const auto Tell = [&](size_t Piece) {
        const std::lock_guard<std::mutex> Guard(Lock);
        Done[Piece] = 1;
        const size_t From = Told;
        while (Told < Pieces && Done[Told] != 0) {
            ++Told;
        }
        if (Told == From) {
            return;
        }
        if (OnChecked != nullptr) {
            (*OnChecked)(Starts[From], std::span<const TEntryVerdict>(Verdicts).subspan(
                                           Starts[From], Starts[Told] - Starts[From]));
        }
        const uint64_t End = PartEnd(Entries[Starts[Told] - 1]);
        if (ReleaseRead != nullptr && End > Released &&
            (End - Released >= ReleaseStep || Told == Pieces)) {
            Release(Released, End - Released);
            Released = End;
        }
    };

    // One output buffer per thread, used by one entry at a time.
    tbb::enumerable_thread_specific<std::vector<uint8_t>> Scratch(
        [] { return std::vector<uint8_t>(VerifyScratchLen); });
    // One task per thread of the pool, each taking pieces until none is left.
    FPool.Run([&] {
        const tbb::blocked_range<int> Threads(0, tbb::this_task_arena::max_concurrency(), 1);
        tbb::parallel_for(
            Threads,
            [&](const tbb::blocked_range<int>&) {
                std::vector<uint8_t>& Buf = Scratch.local();
                for (size_t Claim = Next++; Claim < Pieces; Claim = Next++) {
                    const size_t Piece = Order[Claim];
                    // Added to the shared count a megabyte at a time.
                    int64_t Checked = 0;
                    for (size_t I = Starts[Piece]; I < Starts[Piece + 1]; ++I) {
                        if (FCancel != nullptr && FCancel->load()) {
                            break;
                        }
                        const TFileInfo& Entry = Entries[I];
                        // A long name that awaits its data may lie over another
                        // entry's bytes.
                        TDecodeBudget* Shared = Entry.NameAwaitsData ? &Budget : nullptr;
                        Verdicts[I] = VerifyEntry(Buffer, BufferSize, Entry, Buf, FCancel, Shared,
                                                  ReleaseRead);
                        if (ReleaseRead != nullptr && Entry.LocalPartLength() >= ReleasedAlone) {
                            Release(Entry.LocalHeaderOffset, Entry.LocalPartLength());
                        }
                        Checked += static_cast<int64_t>(Entry.CompressedSize);
                        if (FCheckedBytes != nullptr && Checked >= (int64_t{1} << 20)) {
                            FCheckedBytes->fetch_add(std::exchange(Checked, 0),
                                                     std::memory_order_relaxed);
                        }
                    }
                    if (FCheckedBytes != nullptr && Checked > 0) {
                        FCheckedBytes->fetch_add(Checked, std::memory_order_relaxed);
                    }
                    Tell(Piece);
                }
            },
            tbb::simple_partitioner());
    });
    return Verdicts;
}
