#include "salvage/ArcMend.h"

#include <algorithm>

#include "salvage/CentralDirectory.h"
#include "zip/SignatureSearch.h"
#include "zip/Utf8Name.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

namespace {

constexpr int64_t CentralDirBufferLen = 64 * 1024;

}  // namespace

void TArcMend::Repair(const TCustomMemoryStream* Input, TStream* Output) {
    if (Input == nullptr || Output == nullptr) {
        throw Exception("No input or no output stream has been defined");
    }
    FInput = Input;
    FBuffer = Input->Memory();
    FBufferSize = Input->Size();
    FOutput = Output;
    // The records live for this call only, also when an exception passes.
    struct TReleaseEntries {
        TArcMend& Owner;
        explicit TReleaseEntries(TArcMend& AOwner) : Owner(AOwner) { Release(); }
        ~TReleaseEntries() { Release(); }
        // Nothing here may allocate: it runs while memory that ran out
        // unwinds the call, and a new deque allocates at once.
        void Release() {
            Owner.FPending.clear();
            Owner.FPending.shrink_to_fit();
            Owner.FHeldDropped = 0;
            Owner.FChecked = 0;
            Owner.FLastHeader = 0;
            Owner.FEntries.clear();
            Owner.FEntries.shrink_to_fit();
            Owner.FCentralOf = {};
            Owner.FRebuilt = {};
            Owner.FWitness.Reset(nullptr, 0);
            Owner.FDescriptors.Reset(nullptr, 0);
            Owner.FStreamEnds = {};
        }
    } Release{*this};
    FWitness.Reset(FBuffer, FBufferSize);
    FDescriptors.Reset(FBuffer, FBufferSize);
    FStreamBudget = 2 * static_cast<uint64_t>(FBufferSize) + (uint64_t{64} << 20);
    Rebuild();
}

void TArcMend::Rebuild() {
    ScanEntries();
    if (FChecker != nullptr) {
        CheckPending(true);
    }
    if (FChecker != nullptr || !FEntries.empty()) {
        CollectWitnesses();
    }
    // A checker also finds the entries that only the directory still knows.
    if (FChecker != nullptr) {
        RecoverFromDirectory();
    }
    if (FEntries.empty()) {
        return;
    }

    // Local parts that lie back to back in the input, as they do in an
    // archive that only lost its end, are copied as one run: one call for
    // the whole run instead of one per entry. Each entry's offset in the
    // output is where its bytes land; the directory below counts them again
    // from the same start, since the records keep their input offsets for
    // the names. An entry whose local header is written anew ends the run.
    const int64_t PartsStart = FOutput->Position();
    uint64_t RunStart = 0;
    uint64_t RunLength = 0;
    std::vector<uint8_t> Header;
    for (const TFileInfo& Entry : FEntries) {
        if (Entry.Rebuilt) {
            CopyOut(static_cast<int64_t>(RunStart), static_cast<int64_t>(RunLength));
            RunLength = 0;
            Header.clear();
            CentralDirectory::AppendLocalHeader(Header, Entry, NameBytes(Entry));
            WriteOut(Header.data(), static_cast<int64_t>(Header.size()));
            CopyOut(static_cast<int64_t>(FRebuilt.at(Entry.LocalHeaderOffset).DataOffset),
                    static_cast<int64_t>(Entry.CompressedSize));
            continue;
        }
        if (RunLength > 0 && RunStart + RunLength != Entry.LocalHeaderOffset) {
            CopyOut(static_cast<int64_t>(RunStart), static_cast<int64_t>(RunLength));
            RunLength = 0;
        }
        if (RunLength == 0) {
            RunStart = Entry.LocalHeaderOffset;
        }
        RunLength += Entry.LocalPartLength();
    }
    CopyOut(static_cast<int64_t>(RunStart), static_cast<int64_t>(RunLength));

    // The headers are collected in a buffer so that a large directory costs
    // few writes; the positions recorded are still those of the output.
    const int64_t CentralDirStart = FOutput->Position();
    std::vector<uint8_t> Pending;
    Pending.reserve(2 * CentralDirBufferLen);
    std::vector<uint8_t> Extra;
    auto OutputOffset = static_cast<uint64_t>(PartsStart);
    for (size_t I = 0; I < FEntries.size(); ++I) {
        const TFileInfo& Entry = FEntries[I];
        CentralDirectory::AppendHeader(Pending, Entry, NameBytes(Entry), OutputOffset,
                                       CarriedMetadata(I, Extra));
        OutputOffset += Entry.LocalPartLength();
        if (static_cast<int64_t>(Pending.size()) >= CentralDirBufferLen) {
            WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
            Pending.clear();
        }
    }
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
    Pending.clear();

    const int64_t CentralDirEnd = FOutput->Position();
    const TFileInfo& Last = FEntries.back();
    const std::string_view Comment = FWitness.ArchiveComment(
        static_cast<int64_t>(Last.LocalHeaderOffset + Last.LocalPartLength()));
    CentralDirectory::AppendEndRecords(
        Pending, FEntries.size(), static_cast<uint64_t>(CentralDirEnd - CentralDirStart),
        static_cast<uint64_t>(CentralDirStart), static_cast<uint64_t>(CentralDirEnd),
        {reinterpret_cast<const uint8_t*>(Comment.data()), Comment.size()});
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
}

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

const uint8_t* TArcMend::NameBytes(const TFileInfo& Entry) const {
    if (Entry.Rebuilt) {
        return FBuffer +
               FWitness.Header(FRebuilt.at(Entry.LocalHeaderOffset).CentralOffset).NameOffset();
    }
    return FBuffer + Entry.NameOffset();
}

void TArcMend::WriteOut(const void* Bytes, int64_t Count) {
    if (Count == 0) {
        return;
    }
    // A stream that stores less than it was given would leave a broken
    // archive behind a successful run.
    if (FOutput->Write(Bytes, Count) != Count) {
        throw Exception("Stream write error");
    }
}

// Local parts are copied from the input stream, which may hand them over
// file to file without passing them through memory.
void TArcMend::CopyOut(int64_t InputOffset, int64_t Count) {
    if (Count == 0) {
        return;
    }
    if (FOutput->CopyFrom(*FInput, InputOffset, Count) != Count) {
        throw Exception("Stream write error");
    }
}

// Name is where the entry's name lies, when that is not after its local
// header in the input.
void TArcMend::Report(const TFileInfo& Info, const TEntryVerdict& Verdict, const uint8_t* Name) {
    const std::string_view Filename =
        IsNameRead(Verdict.Reason)
            ? std::string_view(reinterpret_cast<const char*>(
                                   Name != nullptr ? Name : FBuffer + Info.NameOffset()),
                               Info.NameLength)
            : std::string_view();
    if (FOnEntryJudged) {
        FOnEntryJudged(TEntryReport{Info, Filename, Verdict});
    }
    if (FOnFileFound) {
        FFilename.assign(Filename);
        FOnFileFound(this, FFilename, IsKept(Verdict.Reason));
    }
}

// A kept entry goes into FEntries before its report; a dropped one leaves
// nothing behind. With a checker a report waits for the check of every kept
// entry before it.
void TArcMend::Judged(const TFileInfo& Info, TEntryVerdict Verdict) {
    const bool Kept = IsKept(Verdict.Reason);
    if (Kept && ZipName::FlagsUtf8Wrongly(Info.Flags, NameOf(Info))) {
        Verdict.Warn(TVerdictReason::NameNotUtf8);
    }
    if (FChecker == nullptr) {
        if (Kept) {
            FEntries.push_back(Info);
        }
        Report(Info, Verdict);
        return;
    }
    FLastHeader = Info.LocalHeaderOffset;
    if (Kept) {
        FEntries.push_back(Info);
        FPending.push_back({true, {}, std::move(Verdict)});
        if (FEntries.size() - FChecked >= CheckBatch) {
            CheckPending(false);
        }
        return;
    }
    if (FPending.empty()) {
        Report(Info, Verdict);
        return;
    }
    FPending.push_back({false, Info, std::move(Verdict)});
    if (++FHeldDropped >= MaxHeldDropped) {
        CheckPending(false);
    }
}

// Checks the kept entries that wait, makes the reports that waited for them
// and leaves out of FEntries what the check dropped.
void TArcMend::CheckPending(bool ScanDone) {
    size_t End = FEntries.size();
    // A long name that only its data confirms falls where a kept entry lies
    // inside its bytes; until the scan has passed them, that is not known.
    if (!ScanDone && End > FChecked) {
        const TFileInfo& Last = FEntries.back();
        if (Last.NameNeedsData &&
            FLastHeader + SignatureLen < Last.LocalHeaderOffset + Last.LocalPartLength()) {
            --End;
        }
    }
    if (End == FChecked) {
        return;
    }
    std::vector<TEntryVerdict> Verdicts = FChecker->Check(
        FBuffer, FBufferSize, TEntryList(FEntries.begin() + FChecked, FEntries.begin() + End));
    Verdicts.resize(End - FChecked);

    size_t Final = FChecked;
    size_t Index = FChecked;
    while (!FPending.empty()) {
        const TPendingReport& Pending = FPending.front();
        if (!Pending.Kept) {
            Report(Pending.Info, Pending.Verdict);
            --FHeldDropped;
            FPending.pop_front();
            continue;
        }
        if (Index == End) {
            break;
        }
        TEntryVerdict& Verdict = Verdicts[Index - FChecked];
        // The scan's warnings stand beside the checker's verdict.
        Verdict.Warnings |= Pending.Verdict.Warnings;
        // A long name that only its data could confirm stands or falls with
        // it, and falls too where a kept entry lies inside its bytes: the
        // scan went on there as for a dropped header.
        const TFileInfo Entry = FEntries[Index];
        if (Entry.NameNeedsData && (Verdict.Reason != TVerdictReason::Verified ||
                                    (Index + 1 < FEntries.size() &&
                                     FEntries[Index + 1].LocalHeaderOffset + SignatureLen - 1 <
                                         Entry.LocalHeaderOffset + Entry.LocalPartLength()))) {
            Verdict = {TVerdictReason::NameTooLong, {}};
        }
        Report(Entry, Verdict);
        if (IsKept(Verdict.Reason)) {
            FEntries[Final++] = Entry;
        }
        ++Index;
        FPending.pop_front();
    }
    FChecked = Final;
    // The entry left waiting moves down behind the checked ones.
    for (size_t Waiting = End; Waiting < FEntries.size(); ++Waiting) {
        FEntries[Final++] = FEntries[Waiting];
    }
    FEntries.resize(Final);
}
