#include "job/DroppedEntries.h"

#include <algorithm>

namespace {

// Drops for which the sizes themselves are not to be trusted.
bool SizesInDoubt(TVerdictReason Reason) {
    return Reason == TVerdictReason::NoDescriptor || Reason == TVerdictReason::SizeUnexplained ||
           Reason == TVerdictReason::Zip64FieldMissing || Reason == TVerdictReason::SizeMismatch;
}

}  // namespace

void TDroppedEntries::Add(const TEntryReport& Report, uint64_t InputSize) {
    const TFileInfo& Info = Report.Info;
    // A header found after an entry's data start ends the data of every
    // entry whose own sizes could not say where it ends.
    std::erase_if(FOpen, [&](size_t Index) {
        TDroppedEntry& Open = FEntries[Index];
        if (Info.LocalHeaderOffset < Open.Info.DataOffset()) {
            return false;
        }
        Open.DataEnd = std::min(Open.DataEnd, Info.LocalHeaderOffset);
        return true;
    });
    const TVerdictReason Reason = Info.Reason;
    // Encrypted data gives back nothing readable.
    if (IsKept(Reason) || !IsNameRead(Reason) || Info.IsEncrypted() ||
        Info.Method == ZipMethod::Aes || Info.DataOffset() >= InputSize) {
        return;
    }
    TDroppedEntry Entry{Info, InputSize, !SizesInDoubt(Reason)};
    // A streamed entry without its descriptor has no recorded size at all.
    const bool Bounded =
        Reason != TVerdictReason::NoDescriptor && Reason != TVerdictReason::Zip64FieldMissing;
    if (Bounded) {
        Entry.DataEnd =
            Info.DataOffset() + std::min(Info.CompressedSize, InputSize - Info.DataOffset());
    }
    if (Entry.DataLength() == 0) {
        return;
    }
    if (!Bounded) {
        FOpen.push_back(FEntries.size());
    }
    FEntries.push_back(Entry);
}

std::vector<TDroppedEntry> TDroppedEntries::Entries() const {
    std::vector<TDroppedEntry> Result;
    for (const TDroppedEntry& Entry : FEntries) {
        if (Entry.DataLength() > 0) {
            Result.push_back(Entry);
        }
    }
    return Result;
}

uint64_t TDroppedEntries::BytesPresent() const {
    uint64_t Total = 0;
    for (const TDroppedEntry& Entry : FEntries) {
        Total += Entry.DataLength();
    }
    return Total;
}
