// TArcMend salvages the entries of a damaged ZIP archive held in memory.
// It never trusts the archive's own central directory: it searches the bytes
// for local file headers, judges each one, reports it through OnFileFound,
// and writes the kept entries' local parts unchanged, followed by a central
// directory and end record of its own making. What survives of the old
// directory is read only as a second witness (TCentralWitness). Offsets and
// sizes are 64-bit: ZIP64 entries are read, and the records that ZIP64 needs
// are written where a value outgrows its 32-bit field.
//
// The stages are rooms of their own, called in order by Rebuild: the scan
// (TEntryScan), the check of the data (TCheckQueue, with a checker), the
// witness (TCentralWitness) and the writer (ArchiveWriter). The output is
// written on a thread of its own (TWriteBehindStream): the local parts of the
// entries already final are copied while the scan and the check go on
// (TLocalPartCopy).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Classes.h"
#include "salvage/CentralWitness.h"
#include "salvage/DecodeBudget.h"
#include "salvage/EntryCheck.h"
#include "salvage/FileInfo.h"
#include "salvage/StreamEndFinder.h"
#include "zip/SignatureSearch.h"

class TLocalPartCopy;

// Sender (the TArcMend that raises it), the entry's name (valid during the
// call) and whether it was kept. Raised once for every local file header
// found and every entry recovered from the directory; TArcMend::ReportOf
// gives the rest of the report during the call.
using TOnFileFoundEvent =
    std::function<void(TObject* Sender, const std::string& Filename, bool FileInfoIsOK)>;

class TArcMend : public TComponent {
  public:
    using TComponent::TComponent;

    // Scans Input's whole content, reports every local file header found and
    // writes the repaired archive to Output from its current position on.
    // Writes nothing when no entry is kept.
    void Repair(const TCustomMemoryStream* Input, TStream* Output);

    void SetOnFileFound(TOnFileFoundEvent Value) { FOnFileFound = std::move(Value); }
    // The whole report of the entry whose OnFileFound is being raised: its
    // record (with its verdict and reason) and the details of the verdict.
    // Sender is the TArcMend that raised the event; valid during the call.
    static const TEntryReport& ReportOf(const TObject* Sender);

    // With a checker, the kept entries' data is checked in batches as the
    // scan goes, and a header's report waits for the check of every kept
    // entry before it, so that it carries the final verdict; reports still
    // come in the order of the headers, and the entries recovered from the
    // directory after them all. Not owned.
    void SetEntryChecker(TEntryChecker* Checker) { FChecker = Checker; }
    // With a finder, a streamed entry whose descriptor has no signature and
    // no central header is read to the end of its compressed stream, which
    // its descriptor must follow. Not owned.
    void SetStreamEndFinder(TStreamEndFinder* Finder) { FStreamEnd = Finder; }
    // The decoding the run may do (TDecodeBudget), shared with what decodes
    // after the repair (the partial salvage); without one, each Repair call
    // has its own for its input's size. Not owned.
    void SetDecodeBudget(TDecodeBudget* Budget) { FRunBudget = Budget; }
    // With a handler, each central header whose local header is gone and
    // whose data's place the next entry gives (LostLocalHeaders.h) is handed
    // to it once the kept entries are final, after every report: a partial
    // salvage reads such data. The repaired archive is the same either way.
    void SetOnLostLocalHeader(std::function<void(const TFileInfo& Entry)> Value) {
        FOnLostLocalHeader = std::move(Value);
    }

  private:
    friend class TArcMendProbe;  // lets the tests see the records of a run

    // The whole repair, in stages: scan (and check), witness, recovery from
    // the directory (with a checker), write. The name is the component's
    // first one, from when it only wrote the kept entries out.
    void Rebuild();
    void ScanEntries(TLocalPartCopy& Parts);
    void InitSkipTables();
    // A kept entry whose name is flagged UTF-8 but is not gets the warning.
    void DropIfMissing(TFileInfo& Info) const;
    void WarnOfName(TFileInfo& Info) const;
    void Report(const TFileInfo& Info, std::string_view Detail = {});
    // With a checker: a dropped header that the directory records may come
    // back from it (TCentralWitness::RecordsLocalHeader). Its report, and
    // every one after it, waits for the recovery, so that such an entry is
    // reported once, in its place, with its final verdict.
    void ReportOrHold(const TFileInfo& Info, std::string_view Detail);
    void ReleaseHeld(const TEntryList& Recovered);

    const TCustomMemoryStream* FInput = nullptr;
    const uint8_t* FBuffer = nullptr;
    int64_t FBufferSize = 0;
    TEntryList FEntries;
    TStream* FOutput = nullptr;
    TOnFileFoundEvent FOnFileFound;
    TEntryChecker* FChecker = nullptr;
    TStreamEndFinder* FStreamEnd = nullptr;
    std::function<void(const TFileInfo& Entry)> FOnLostLocalHeader;
    TCentralWitness FWitness;
    TDecodeBudget* FBudget = nullptr;  // the decoding the call in progress may still do
    TDecodeBudget* FRunBudget = nullptr;
    // The report being raised, and the name reused for it, so that reports
    // allocate nothing per entry.
    const TEntryReport* FReport = nullptr;
    std::string FFilename;
    struct THeldReport {
        TFileInfo Info;
        std::string Detail;
        bool MayComeBack;
    };
    static constexpr size_t MaxHeldReports = size_t{1} << 16;
    std::deque<THeldReport> FHeld;
    bool FHoldingGivenUp = false;
    SignatureSearch::TSkipTable FHeaderSkip{};
    SignatureSearch::TSkipTable FDescriptorSkip{};
    bool FSkipTablesReady = false;  // filled once, on the first scan
};
