#include "job/DroppedEntries.h"

#include <algorithm>
#include <iterator>

namespace {

// Drops for which the sizes themselves are not to be trusted.
bool SizesInDoubt(TVerdictReason Reason) {
    return Reason == TVerdictReason::NoDescriptor || Reason == TVerdictReason::SizeUnexplained ||
           Reason == TVerdictReason::Zip64FieldMissing || Reason == TVerdictReason::SizeMismatch;
}

}  // namespace

void TDroppedEntries::Close(TDroppedEntry& Entry) {
    if (Entry.DataLength() > 0 && !Entry.NameUnconfirmed) {
        ++FCount;
        FBytes += Entry.DataLength();
    }
}

void TDroppedEntries::Add(const TEntryReport& Report, uint64_t InputSize) {
    const TFileInfo& Info = Report.Info;
    // The common case, a kept entry with no dropped one open, costs nothing.
    if (IsKept(Info.Reason) && FOpen.empty() && FOpenEntries.empty()) {
        return;
    }
    // A header found after an entry's data start ends the data of every
    // entry whose own sizes could not say where it ends.
    const auto Ends = [&](TDroppedEntry& Open) {
        if (Info.LocalHeaderOffset < Open.Info.DataOffset()) {
            return false;
        }
        Open.DataEnd = std::min(Open.DataEnd, Info.LocalHeaderOffset);
        Close(Open);
        return true;
    };
    std::erase_if(FOpen, [&](size_t Index) { return Ends(FEntries[Index]); });
    std::erase_if(FOpenEntries, Ends);
    const TVerdictReason Reason = Info.Reason;
    // Encrypted data gives back nothing readable.
    if (IsKept(Reason) || Info.IsEncrypted() || Info.Method == ZipMethod::Aes ||
        Info.DataOffset() >= InputSize) {
        return;
    }
    if (Reason == TVerdictReason::NameTooLong) {
        // Its data is looked at only by a partial salvage. The sizes are the
        // header's, or its descriptor's when one was found; a streamed entry
        // without one runs to the next header.
        if (FKeepEntries) {
            const bool Bounded = !Info.HasDescriptor() || Info.DescriptorLength != 0;
            TDroppedEntry Entry{Info, InputSize, Bounded, true};
            Keep(Entry, Bounded);
        }
        return;
    }
    if (!IsNameRead(Reason)) {
        return;
    }
    // A streamed entry without its descriptor has no recorded size at all.
    const bool Bounded =
        Reason != TVerdictReason::NoDescriptor && Reason != TVerdictReason::Zip64FieldMissing;
    Keep({Info, InputSize, !SizesInDoubt(Reason)}, Bounded);
}

void TDroppedEntries::AddLost(const TFileInfo& Info, uint64_t InputSize) {
    if (!FKeepEntries || Info.DataOffset() >= InputSize) {
        return;
    }
    TDroppedEntry Entry{
        Info, Info.DataOffset() + std::min(Info.CompressedSize, InputSize - Info.DataOffset()),
        true};
    // Every report is in: the dropped entries' spans are final.
    if (FSpans.empty()) {
        for (const TDroppedEntry& Other : FEntries) {
            FSpans.emplace_back(Other.Info.LocalHeaderOffset, Other.DataEnd);
        }
        std::sort(FSpans.begin(), FSpans.end());
        for (size_t I = 1; I < FSpans.size(); ++I) {
            FSpans[I].second = std::max(FSpans[I].second, FSpans[I - 1].second);
        }
    }
    // The largest end among the spans that begin before the entry's data ends.
    const auto After = std::partition_point(
        FSpans.begin(), FSpans.end(), [&](const auto& Span) { return Span.first < Entry.DataEnd; });
    if (After != FSpans.begin() && std::prev(After)->second > Info.LocalHeaderOffset) {
        return;
    }
    FLost.push_back(Entry);
}

// Entry.DataEnd is the input's end here; Bounded: the recorded compressed
// size ends the data sooner.
void TDroppedEntries::Keep(const TDroppedEntry& Kept, bool Bounded) {
    TDroppedEntry Entry = Kept;
    const TFileInfo& Info = Entry.Info;
    if (Bounded) {
        Entry.DataEnd =
            Info.DataOffset() + std::min(Info.CompressedSize, Entry.DataEnd - Info.DataOffset());
    }
    if (Entry.DataLength() == 0) {
        return;
    }
    if (Bounded) {
        Close(Entry);
    } else if (FKeepEntries) {
        FOpen.push_back(FEntries.size());
    } else {
        FOpenEntries.push_back(Entry);
    }
    if (FKeepEntries) {
        FEntries.push_back(Entry);
    }
}

std::vector<TDroppedEntry> TDroppedEntries::Entries() const {
    std::vector<TDroppedEntry> Result;
    for (const TDroppedEntry& Entry : FEntries) {
        if (Entry.DataLength() > 0) {
            Result.push_back(Entry);
        }
    }
    // In the order of their headers' places, among the others.
    for (const TDroppedEntry& Entry : FLost) {
        const auto At = std::upper_bound(Result.begin(), Result.end(), Entry.Info.LocalHeaderOffset,
                                         [](uint64_t Offset, const TDroppedEntry& Other) {
                                             return Offset < Other.Info.LocalHeaderOffset;
                                         });
        Result.insert(At, Entry);
    }
    return Result;
}

// The entries still open run to the end of the input.
size_t TDroppedEntries::Count() const {
    size_t Count = FCount;
    for (const size_t Index : FOpen) {
        Count += FEntries[Index].DataLength() > 0 && !FEntries[Index].NameUnconfirmed ? 1 : 0;
    }
    for (const TDroppedEntry& Entry : FOpenEntries) {
        Count += Entry.DataLength() > 0 ? 1 : 0;
    }
    return Count;
}

uint64_t TDroppedEntries::BytesPresent() const {
    uint64_t Total = FBytes;
    for (const size_t Index : FOpen) {
        Total += FEntries[Index].NameUnconfirmed ? 0 : FEntries[Index].DataLength();
    }
    for (const TDroppedEntry& Entry : FOpenEntries) {
        Total += Entry.DataLength();
    }
    return Total;
}
