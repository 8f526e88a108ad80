// TArcMend's use of the input's surviving central directory as a second
// witness: matching the kept entries to their central headers, what those
// give the new directory, and (with a checker) the entries whose local
// header is damaged but whose central header survives.
#include <algorithm>

#include "salvage/ArcMend.h"
#include "salvage/CentralDirectory.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

// The central headers that no kept entry covers are the witnesses: a
// search over the bytes between the kept local parts, which the scan has
// read already, unless the scan needed the whole input searched.
void TArcMend::CollectWitnesses() {
    if (!FWitness.SearchedAll()) {
        int64_t GapStart = 0;
        for (const TFileInfo& Entry : FEntries) {
            FWitness.Collect(GapStart, static_cast<int64_t>(Entry.LocalHeaderOffset));
            GapStart = static_cast<int64_t>(Entry.LocalHeaderOffset + Entry.LocalPartLength());
        }
        FWitness.Collect(GapStart, FBufferSize);
    }
    FCentralOf = FWitness.Match(FEntries);
}

// From the matching central header: version made by, attributes, comment
// and the extra blocks but ZIP64's, which the writer makes anew. Without
// one: the Unicode-path block of the local extra field, which readers look
// for in the directory alone. Extra holds the blocks carried.
TCarriedMetadata TArcMend::CarriedMetadata(size_t Index, std::vector<uint8_t>& Extra) const {
    const auto CarryBlocks = [&](uint64_t Offset, uint16_t Length, auto&& Keep) {
        Extra.clear();
        const bool Whole =
            ExtraField::Walk(FBuffer + Offset, Length, [&](const TExtraBlock& Block) {
                if (Keep(Block.Id)) {
                    Extra.insert(Extra.end(), Block.Data - ExtraBlockHeaderLen,
                                 Block.Data + Block.Length);
                }
            });
        // A field that does not parse is damaged; none of it is carried.
        const std::string_view Carried(reinterpret_cast<const char*>(Extra.data()), Extra.size());
        if (!Whole || TCentralWitness::HoldsEndRecordSignature(Carried)) {
            Extra.clear();
        }
    };
    TCarriedMetadata Carried;
    const uint64_t Central = FCentralOf[Index];
    if (Central == TCentralWitness::NoMatch) {
        const TFileInfo& Entry = FEntries[Index];
        CarryBlocks(Entry.ExtraOffset(), Entry.ExtraLength,
                    [](uint16_t Id) { return Id == UnicodePathExtraId; });
        Carried.Extra = Extra;
        return Carried;
    }
    const TCentralHeader Header = FWitness.Header(Central);
    Carried.MadeBy = Header.MadeBy;
    Carried.InternalAttr = Header.InternalAttr;
    Carried.ExternalAttr = Header.ExternalAttr;
    CarryBlocks(Header.ExtraOffset(), Header.ExtraLength,
                [](uint16_t Id) { return Id != Zip64ExtraId; });
    Carried.Extra = Extra;
    const std::string_view Comment(reinterpret_cast<const char*>(FBuffer + Header.CommentOffset()),
                                   Header.CommentLength);
    if (!TCentralWitness::HoldsEndRecordSignature(Comment)) {
        Carried.Comment = {FBuffer + Header.CommentOffset(), Header.CommentLength};
    }
    return Carried;
}

// An entry's local header may be damaged beyond the scan's reach (its
// signature, its name) while the input's directory still holds its central
// header. The header's recorded offset, moved by the shift the matched
// entries show, says where its local part was; the data follows a local
// header of the lengths found there. It must lie where no kept entry does
// and decode to the central header's size and CRC-32; the entry then keeps
// its data, with a local header made from the central one. The one case
// where a local header is not copied.
void TArcMend::RecoverFromDirectory() {
    std::vector<uint64_t> Matched(FCentralOf);
    std::sort(Matched.begin(), Matched.end());
    TEntryList Candidates;
    std::vector<std::pair<TFileInfo, TRebuiltPart>> Found;
    for (const uint64_t Offset : FWitness.Offsets()) {
        if (std::binary_search(Matched.begin(), Matched.end(), Offset)) {
            continue;
        }
        const TCentralHeader Central = FWitness.Header(Offset);
        // The name rules of the scan hold for a name from the directory too.
        TFileInfo Named;
        Named.LocalHeaderOffset = Central.NameOffset() - LocalHeaderLen;
        Named.NameLength = Central.NameLength;
        if (CheckName(Named) != TVerdictReason::Sound) {
            continue;
        }
        const int64_t Local = static_cast<int64_t>(Central.LocalHeaderOffset) + FWitness.Shift();
        if (Local < 0 || Local > FBufferSize - LocalHeaderLen) {
            continue;
        }
        const uint8_t* At = FBuffer + Local;
        const auto Data = static_cast<uint64_t>(Local) + LocalHeaderLen +
                          Get16(At + LocalNameLengthOffset) + Get16(At + LocalExtraLengthOffset);
        if (Data > static_cast<uint64_t>(FBufferSize) ||
            Central.CompressedSize > static_cast<uint64_t>(FBufferSize) - Data ||
            OverlapsKept(static_cast<uint64_t>(Local), Data + Central.CompressedSize)) {
            continue;
        }
        TFileInfo Entry;
        Entry.LocalHeaderOffset = static_cast<uint64_t>(Local);
        Entry.VersionNeeded = Central.VersionNeeded;
        Entry.Flags = static_cast<uint16_t>(Central.Flags & ~FlagDataDescriptor);
        Entry.Method = Central.Method;
        Entry.ModTime = Central.ModTime;
        Entry.ModDate = Central.ModDate;
        Entry.Crc32 = Central.Crc32;
        Entry.CompressedSize = Central.CompressedSize;
        Entry.UncompressedSize = Central.UncompressedSize;
        Entry.NameLength = Central.NameLength;
        Entry.ExtraLength = static_cast<uint16_t>(CentralDirectory::RebuiltLocalExtraLength(Entry));
        Entry.Rebuilt = true;
        // What the checker is handed: the data alone, right after a header
        // of no name and no extra field.
        TFileInfo Check = Entry;
        Check.LocalHeaderOffset = Data - LocalHeaderLen;
        Check.NameLength = 0;
        Check.ExtraLength = 0;
        Check.Rebuilt = false;
        Candidates.push_back(Check);
        Found.push_back({Entry, {Data, Offset}});
    }
    if (Candidates.empty()) {
        return;
    }
    const std::vector<TEntryVerdict> Verdicts = FChecker->Check(FBuffer, FBufferSize, Candidates);
    // In the order of their offsets; parts written anew never overlap one
    // another either. They come after every entry the scan kept, in the
    // output as in the reports, which the scan's have all been made.
    std::vector<size_t> Order(Found.size());
    for (size_t I = 0; I < Order.size(); ++I) {
        Order[I] = I;
    }
    std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
        return Found[A].first.LocalHeaderOffset < Found[B].first.LocalHeaderOffset;
    });
    uint64_t Covered = 0;
    for (const size_t I : Order) {
        const auto& [Entry, Part] = Found[I];
        if (I >= Verdicts.size() || Verdicts[I].Reason != TVerdictReason::Verified ||
            Entry.LocalHeaderOffset < Covered) {
            continue;
        }
        Covered = Part.DataOffset + Entry.CompressedSize;
        FEntries.push_back(Entry);
        FCentralOf.push_back(Part.CentralOffset);
        FRebuilt[Entry.LocalHeaderOffset] = Part;
        Report(Entry, {TVerdictReason::RebuiltFromDirectory, {}},
               FBuffer + FWitness.Header(Part.CentralOffset).NameOffset());
    }
}

// Whether [Begin, End) meets the local part of a kept entry.
bool TArcMend::OverlapsKept(uint64_t Begin, uint64_t End) const {
    auto After = std::upper_bound(
        FEntries.begin(), FEntries.end(), Begin,
        [](uint64_t Offset, const TFileInfo& Entry) { return Offset < Entry.LocalHeaderOffset; });
    if (After != FEntries.end() && After->LocalHeaderOffset < End) {
        return true;
    }
    if (After == FEntries.begin()) {
        return false;
    }
    const TFileInfo& Before = *std::prev(After);
    return Before.LocalHeaderOffset + Before.LocalPartLength() > Begin;
}

uint64_t TArcMend::InputEnd(const TFileInfo& Entry) const {
    if (Entry.Rebuilt) {
        return FRebuilt.at(Entry.LocalHeaderOffset).DataOffset + Entry.CompressedSize;
    }
    return Entry.LocalHeaderOffset + Entry.LocalPartLength();
}

const uint8_t* TArcMend::NameBytes(const TFileInfo& Entry) const {
    if (Entry.Rebuilt) {
        return FBuffer +
               FWitness.Header(FRebuilt.at(Entry.LocalHeaderOffset).CentralOffset).NameOffset();
    }
    return FBuffer + Entry.NameOffset();
}
