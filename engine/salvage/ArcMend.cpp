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
            Owner.FDescriptors.Reset(nullptr, 0, nullptr);
            Owner.FStreamEnds = {};
        }
    } Release{*this};
    FWitness.Reset(FBuffer, FBufferSize);
    FDescriptors.Reset(FBuffer, FBufferSize,
                       [this](int64_t& Cursor) { return FindDataDescriptor(Cursor); });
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
    // The end record whose comment is kept lies after every kept entry.
    uint64_t KeptEnd = 0;
    for (const TFileInfo& Entry : FEntries) {
        KeptEnd = std::max(KeptEnd, InputEnd(Entry));
    }
    const std::string_view Comment = FWitness.ArchiveComment(static_cast<int64_t>(KeptEnd));
    CentralDirectory::AppendEndRecords(
        Pending, FEntries.size(), static_cast<uint64_t>(CentralDirEnd - CentralDirStart),
        static_cast<uint64_t>(CentralDirStart), static_cast<uint64_t>(CentralDirEnd),
        {reinterpret_cast<const uint8_t*>(Comment.data()), Comment.size()});
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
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
