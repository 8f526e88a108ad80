#include "salvage/ArcMend.h"

#include "salvage/CentralDirectory.h"
#include "zip/SignatureSearch.h"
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
        void Release() {
            Owner.FPending = {};
            Owner.FDropped = {};
            Owner.FEntries = {};
        }
    } Release{*this};
    Rebuild();
}

void TArcMend::Rebuild() {
    ScanEntries();
    if (FChecker != nullptr) {
        CheckEntries();
    }
    if (FEntries.empty()) {
        return;
    }

    // Local parts that lie back to back in the input, as they do in an
    // archive that only lost its end, are copied as one run: one call for
    // the whole run instead of one per entry. Each entry's offset in the
    // output is where its bytes land; the directory below counts them again
    // from the same start, since the records keep their input offsets for
    // the names.
    const int64_t PartsStart = FOutput->Position();
    uint64_t RunStart = 0;
    uint64_t RunLength = 0;
    for (const TFileInfo& Entry : FEntries) {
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
    Pending.reserve(CentralDirBufferLen + CentralDirectory::MaxHeaderLen(MaxNameLength));
    auto OutputOffset = static_cast<uint64_t>(PartsStart);
    for (const TFileInfo& Entry : FEntries) {
        CentralDirectory::AppendHeader(Pending, Entry, FBuffer + Entry.NameOffset(), OutputOffset);
        OutputOffset += Entry.LocalPartLength();
        if (static_cast<int64_t>(Pending.size()) >= CentralDirBufferLen) {
            WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
            Pending.clear();
        }
    }
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
    Pending.clear();

    const int64_t CentralDirEnd = FOutput->Position();
    CentralDirectory::AppendEndRecords(
        Pending, FEntries.size(), static_cast<uint64_t>(CentralDirEnd - CentralDirStart),
        static_cast<uint64_t>(CentralDirStart), static_cast<uint64_t>(CentralDirEnd));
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

void TArcMend::Report(const TFileInfo& Info, const TEntryVerdict& Verdict) {
    const bool NameRead = IsNameRead(Verdict.Reason);
    if (FOnEntryJudged) {
        const std::string_view Name =
            NameRead ? std::string_view(reinterpret_cast<const char*>(FBuffer + Info.NameOffset()),
                                        Info.NameLength)
                     : std::string_view();
        FOnEntryJudged(TEntryReport{Info, Name, Verdict});
    }
    if (FOnFileFound) {
        if (NameRead) {
            FFilename.assign(reinterpret_cast<const char*>(FBuffer + Info.NameOffset()),
                             Info.NameLength);
        } else {
            FFilename.clear();
        }
        FOnFileFound(this, FFilename, IsKept(Verdict.Reason));
    }
}

// A kept entry goes into FEntries before its report; a dropped one leaves
// nothing behind. With a checker both wait in FPending.
void TArcMend::Judged(const TFileInfo& Info, TEntryVerdict Verdict) {
    const bool Kept = IsKept(Verdict.Reason);
    TEntryList& List = Kept ? FEntries : FDropped;
    if (FChecker != nullptr) {
        FPending.push_back({Kept, List.size(), std::move(Verdict)});
        List.push_back(Info);
        return;
    }
    if (Kept) {
        FEntries.push_back(Info);
    }
    Report(Info, Verdict);
}

void TArcMend::CheckEntries() {
    std::vector<TEntryVerdict> Verdicts = FChecker->Check(FBuffer, FBufferSize, FEntries);
    Verdicts.resize(FEntries.size());

    std::vector<bool> Keep(FEntries.size(), true);
    for (const TPendingReport& Pending : FPending) {
        if (!Pending.Kept) {
            Report(FDropped[Pending.Index], Pending.Verdict);
            continue;
        }
        const TEntryVerdict& Verdict = Verdicts[Pending.Index];
        Keep[Pending.Index] = IsKept(Verdict.Reason);
        Report(FEntries[Pending.Index], Verdict);
    }
    FPending = {};
    FDropped = {};
    size_t Next = 0;
    for (size_t I = 0; I < FEntries.size(); ++I) {
        if (Keep[I]) {
            FEntries[Next++] = FEntries[I];
        }
    }
    FEntries.resize(Next);
}
