#include "salvage/ArcMend.h"

#include <algorithm>
#include <vector>

#include "salvage/ArchiveWriter.h"
#include "salvage/CheckQueue.h"
#include "salvage/EntryScan.h"
#include "salvage/LocalPartCopy.h"
#include "salvage/ReleaseBehind.h"
#include "salvage/WriteBehind.h"
#include "zip/Utf8Name.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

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
            Owner.FEntries.clear();
            Owner.FEntries.shrink_to_fit();
            Owner.FWitness.Reset(nullptr, 0);
            Owner.FHeld.clear();
            Owner.FHoldingGivenUp = false;
            Owner.FReport = nullptr;
            Owner.FBudget = nullptr;
        }
    } Release{*this};
    FWitness.Reset(FBuffer, FBufferSize);
    FWitness.SetPlaces(Input);
    TDecodeBudget Budget(TDecodeBudget::ForInput(static_cast<uint64_t>(FBufferSize)));
    FBudget = FRunBudget != nullptr ? FRunBudget : &Budget;
    Rebuild();
    // The kept entries are final and every report is out: the directory's
    // headers that none matched and whose local header is gone go to the
    // handler, for a partial salvage.
    if (FOnLostLocalHeader) {
        if (FChecker == nullptr && FEntries.empty()) {
            FWitness.CollectBetween(FEntries);
        }
        FWitness.ForEachLostLocalHeader(FEntries, FOnLostLocalHeader);
    }
}

// The output is written behind the run: each kept entry's local part is
// copied as soon as the entry is final (under a check, ahead of its verdict
// where the output can be cut back), while the scan and the check go on, and
// the directory follows once the witness has spoken.
void TArcMend::Rebuild() {
    TWriteBehindStream Output(*FOutput);
    TLocalPartCopy Parts(*FInput, Output);
    ScanEntries(Parts);
    Parts.Flush();
    // Under a check every pass over the entries lets go of the pages behind it.
    const TCustomMemoryStream* Releasing = FChecker != nullptr ? FInput : nullptr;
    if (FChecker != nullptr || !FEntries.empty()) {
        FWitness.CollectBetween(FEntries);
        TReleaseBehind MatchBehind(Releasing);
        FWitness.Match(FEntries, &MatchBehind);
    }
    // A checker also finds the entries that only the directory still knows.
    if (FChecker != nullptr) {
        TEntryList Recovered;
        FWitness.RecoverFromDirectory(
            FEntries, *FChecker, *FBudget,
            [&Recovered](const TFileInfo& Entry) { Recovered.push_back(Entry); });
        ReleaseHeld(Recovered);
    }
    TReleaseBehind DirectoryBehind(Releasing);
    ArchiveWriter::WriteArchive(*FInput, FEntries, FWitness, Output, Parts.Copied(),
                                &DirectoryBehind);
    Output.Finish();
}

void TArcMend::InitSkipTables() {
    SignatureSearch::FillSkipTable(FHeaderSkip, LocalHeaderSignature);
    SignatureSearch::FillSkipTable(FDescriptorSkip, DataDescriptorSignature);
    FSkipTablesReady = true;
}

// Without a checker each header is reported as soon as it is judged; with
// one, the check queue holds the reports until the verdicts are final. Each
// kept entry goes to Parts once it is final.
void TArcMend::ScanEntries(TLocalPartCopy& Parts) {
    if (!FSkipTablesReady) {
        InitSkipTables();
    }
    TEntryScan Scan(FBuffer, FBufferSize, FHeaderSkip, FDescriptorSkip, FWitness, FStreamEnd,
                    *FBudget, FChecker != nullptr);
    if (FChecker == nullptr) {
        Scan.Run([this, &Parts](TFileInfo& Info) {
            DropIfMissing(Info);
            WarnOfName(Info);
            if (Info.Kept()) {
                FEntries.push_back(Info);
                Parts.Add(Info);
            }
            Report(Info);
        });
        return;
    }
    TCheckQueue Queue(
        *FChecker, *FInput, FEntries, *FBudget,
        [this](const TFileInfo& Info, std::string_view Detail) { ReportOrHold(Info, Detail); },
        {[&Parts](const TEntryList& Entries) { Parts.Expect(Entries); },
         [&Parts](const std::vector<char>& Kept) { Parts.Decide(Kept); }});
    // A check reads every byte: each pass over the input lets go of what it
    // has read, so that the pages held do not grow with the input.
    TReleaseBehind ScanBehind(FInput);
    Scan.Run([&](TFileInfo& Info) {
        DropIfMissing(Info);
        WarnOfName(Info);
        Parts.Found(Info);
        Queue.Add(Info);
        ScanBehind.Passed(Info.LocalHeaderOffset);
    });
    Queue.Finish();
}

// Zeros stand in for a missing volume's bytes: an entry whose local part
// meets them cannot be whole, whatever its headers say.
void TArcMend::DropIfMissing(TFileInfo& Info) const {
    if (Info.Kept() &&
        FInput->Missing(static_cast<int64_t>(Info.LocalHeaderOffset),
                        static_cast<int64_t>(Info.LocalHeaderOffset + Info.LocalPartLength()))) {
        Info.Reason = TVerdictReason::VolumeMissing;
    }
}

void TArcMend::WarnOfName(TFileInfo& Info) const {
    if (Info.Kept() && ZipName::FlagsUtf8Wrongly(
                           Info.Flags, {reinterpret_cast<const char*>(FBuffer + Info.NameOffset()),
                                        Info.NameLength})) {
        Info.Warn(TVerdictReason::NameNotUtf8);
    }
}

void TArcMend::ReportOrHold(const TFileInfo& Info, std::string_view Detail) {
    const bool MayComeBack =
        !Info.Kept() && !FHoldingGivenUp && FWitness.RecordsLocalHeader(Info.LocalHeaderOffset);
    if (FHeld.empty() && !MayComeBack) {
        Report(Info, Detail);
        return;
    }
    FHeld.push_back({Info, std::string(Detail), MayComeBack});
    // The reports that wait are held in memory: past this many they go out
    // as they are, and an entry that still comes back is reported twice.
    if (FHeld.size() >= MaxHeldReports) {
        for (const THeldReport& Held : FHeld) {
            Report(Held.Info, Held.Detail);
        }
        FHeld.clear();
        FHoldingGivenUp = true;
    }
}

// Each held header that came back from the directory is reported once, in
// its place, as recovered; the entries recovered where the scan found no
// header follow every header's report.
void TArcMend::ReleaseHeld(const TEntryList& Recovered) {
    std::vector<bool> Told(Recovered.size(), false);
    for (const THeldReport& Held : FHeld) {
        const auto At =
            std::lower_bound(Recovered.begin(), Recovered.end(), Held.Info.LocalHeaderOffset,
                             [](const TFileInfo& Entry, uint64_t Offset) {
                                 return Entry.LocalHeaderOffset < Offset;
                             });
        if (Held.MayComeBack && At != Recovered.end() &&
            At->LocalHeaderOffset == Held.Info.LocalHeaderOffset) {
            Told[static_cast<size_t>(At - Recovered.begin())] = true;
            Report(*At);
        } else {
            Report(Held.Info, Held.Detail);
        }
    }
    FHeld.clear();
    for (size_t I = 0; I < Recovered.size(); ++I) {
        if (!Told[I]) {
            Report(Recovered[I]);
        }
    }
}

const TEntryReport& TArcMend::ReportOf(const TObject* Sender) {
    return *static_cast<const TArcMend*>(Sender)->FReport;
}

void TArcMend::Report(const TFileInfo& Info, std::string_view Detail) {
    // A kept entry is reported under the name readers will take from the
    // repaired archive.
    const std::string_view Filename =
        !IsNameRead(Info.Reason) ? std::string_view()
        : Info.Kept()            ? FWitness.NameReadersUse(Info)
                      : std::string_view(reinterpret_cast<const char*>(FBuffer + Info.NamePlace()),
                                         Info.NameLength);
    const TEntryReport Found{Info, Filename, Detail};
    FReport = &Found;
    if (FOnFileFound) {
        FFilename.assign(Filename);
        FOnFileFound(this, FFilename, Info.Kept());
    }
    FReport = nullptr;
}
