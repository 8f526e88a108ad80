#include "salvage/CheckQueue.h"

#include <span>
#include <vector>

#include "zip/ZipLayout.h"

using namespace ZipLayout;

TCheckQueue::TCheckQueue(TEntryChecker& Checker, const TCustomMemoryStream& Input,
                         TEntryList& Entries, TDecodeBudget& Budget, TReport Report,
                         TFollower Follower)
    : FChecker(Checker),
      FInput(Input),
      FEntries(Entries),
      FBudget(Budget),
      FReport(std::move(Report)),
      FFollower(std::move(Follower)),
      FReportsBehind(&Input) {}

bool TCheckQueue::HoldsKeptEntry(size_t Index) const {
    const TFileInfo& Entry = FEntries[Index];
    return Entry.NameAwaitsData && Index + 1 < FEntries.size() &&
           FEntries[Index + 1].LocalHeaderOffset + SignatureLen - 1 <
               Entry.LocalHeaderOffset + Entry.LocalPartLength();
}

TFileInfo TCheckQueue::Judged(size_t Index, const TEntryVerdict& Verdict,
                              std::string_view& Detail) const {
    TFileInfo Entry = FEntries[Index];
    Entry.Take(Verdict);
    Detail = Verdict.Detail;
    // A long name that only its data could confirm stands or falls with it,
    // and falls too where a kept entry lies inside its bytes: the scan went
    // on there as for a dropped header.
    if (Entry.NameAwaitsData &&
        (Verdict.Reason != TVerdictReason::Verified || HoldsKeptEntry(Index))) {
        Entry.Reason = TVerdictReason::NameTooLong;
        Entry.Warnings = 0;
        Detail = {};
    }
    return Entry;
}

void TCheckQueue::Add(const TFileInfo& Info) {
    FLastHeader = Info.LocalHeaderOffset;
    if (Info.Kept()) {
        FEntries.push_back(Info);
        FPending.push_back(Info);
        if (FEntries.size() - FChecked >= CheckBatch) {
            Check(false);
        }
        return;
    }
    if (FPending.empty()) {
        FReport(Info, {});
        return;
    }
    FPending.push_back(Info);
    if (++FHeldDropped >= MaxHeldDropped) {
        Check(false);
    }
}

// Checks the kept entries that wait, makes the reports that waited for them
// and leaves out of FEntries what the check dropped.
void TCheckQueue::Check(bool ScanDone) {
    size_t End = FEntries.size();
    // A long name that only its data confirms falls where a kept entry lies
    // inside its bytes; until the scan has passed them, that is not known.
    if (!ScanDone && End > FChecked) {
        const TFileInfo& Last = FEntries.back();
        if (Last.NameAwaitsData &&
            FLastHeader + SignatureLen < Last.LocalHeaderOffset + Last.LocalPartLength()) {
            --End;
        }
    }
    if (End == FChecked) {
        return;
    }
    // The entries that a kept entry inside them drops are not decoded.
    TEntryList Checked;
    for (size_t Index = FChecked; Index < End; ++Index) {
        if (!HoldsKeptEntry(Index)) {
            Checked.push_back(FEntries[Index]);
        }
    }
    // The follower hears which entries stay as their checks end, in order;
    // those that a kept entry inside them drops are not checked.
    if (FFollower.Expect) {
        FFollower.Expect(Checked);
    }
    size_t Told = FChecked;
    const auto OnChecked = [&](size_t, std::span<const TEntryVerdict> Verdicts) {
        std::vector<char> Kept;
        Kept.reserve(Verdicts.size());
        for (const TEntryVerdict& Verdict : Verdicts) {
            while (HoldsKeptEntry(Told)) {
                ++Told;
            }
            std::string_view Detail;
            Kept.push_back(Judged(Told++, Verdict, Detail).Kept() ? 1 : 0);
        }
        if (FFollower.Decided) {
            FFollower.Decided(Kept);
        }
    };
    std::vector<TEntryVerdict> Found = FChecker.CheckInOrder(FInput, Checked, FBudget, OnChecked);
    Found.resize(Checked.size());
    std::vector<TEntryVerdict> Verdicts(End - FChecked);
    for (size_t Index = FChecked, Next = 0; Index < End; ++Index) {
        if (!HoldsKeptEntry(Index)) {
            Verdicts[Index - FChecked] = std::move(Found[Next++]);
        }
    }

    size_t Final = FChecked;
    size_t Index = FChecked;
    while (!FPending.empty()) {
        const TFileInfo& Pending = FPending.front();
        FReportsBehind.Passed(Pending.LocalHeaderOffset);
        if (!Pending.Kept()) {
            FReport(Pending, {});
            --FHeldDropped;
            FPending.pop_front();
            continue;
        }
        if (Index == End) {
            break;
        }
        std::string_view Detail;
        const TFileInfo Entry = Judged(Index, Verdicts[Index - FChecked], Detail);
        FReport(Entry, Detail);
        if (Entry.Kept()) {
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
