// The check of the kept entries' data (verification), between the scan and
// the reports: the scan's records wait here until every kept entry before
// them is checked, so that each report carries the final verdict and the
// reports still come in the order of the headers.
//
// Contract:
// - Kept entries go into the entry list at once and are checked in batches
//   of CheckBatch as the scan goes; those the check drops leave the list.
// - A dropped header's record waits only behind a kept entry not yet
//   checked; a batch is checked early once MaxHeldDropped of them wait, so
//   that neither costs memory per header.
// - An entry whose long name awaits its data stands or falls with its check,
//   and falls too where a kept entry lies inside its bytes; it is then not
//   decoded at all, so nested ones never decode the same bytes again.
// - A follower is told of the entries each batch checks, before the check,
//   and of which of them stay as soon as their checks are done, before the
//   reports of the batch (the output is written while later entries decode).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "salvage/EntryCheck.h"
#include "salvage/FileInfo.h"
#include "salvage/ReleaseBehind.h"

class TCheckQueue {
  public:
    // Report is called once per header with its final record.
    using TReport = std::function<void(const TFileInfo& Info, std::string_view Detail)>;
    // Expect is given the entries a batch checks, before the check; Decided
    // then whether each stays, in their order, as their checks end (one call
    // at a time, on any thread).
    struct TFollower {
        std::function<void(const TEntryList& Entries)> Expect;
        std::function<void(const std::vector<char>& Kept)> Decided;
    };
    TCheckQueue(TEntryChecker& Checker, const TCustomMemoryStream& Input, TEntryList& Entries,
                TDecodeBudget& Budget, TReport Report, TFollower Follower = {});

    // A record as the scan judged it.
    void Add(const TFileInfo& Info);
    // The scan is done: checks what still waits and makes every report.
    void Finish() { Check(true); }

  private:
    static constexpr size_t CheckBatch = 16384;
    static constexpr size_t MaxHeldDropped = 16384;
    void Check(bool ScanDone);
    // Whether the entry at Index awaits its data for its name and a kept
    // entry lies inside its bytes, which drops it whatever its data says.
    bool HoldsKeptEntry(size_t Index) const;
    // The record of the entry at Index with its check's verdict, and the
    // detail its report gives.
    TFileInfo Judged(size_t Index, const TEntryVerdict& Verdict, std::string_view& Detail) const;

    TEntryChecker& FChecker;
    const TCustomMemoryStream& FInput;
    TEntryList& FEntries;
    TDecodeBudget& FBudget;
    TReport FReport;
    TFollower FFollower;
    // The reports read the names again: their pages go behind them.
    TReleaseBehind FReportsBehind;
    // The headers found since the last check, in order, until their reports
    // are made; a kept one's record is also in FEntries, from FChecked on.
    std::deque<TFileInfo> FPending;
    size_t FHeldDropped = 0;
    size_t FChecked = 0;       // FEntries before it carry their final verdicts
    uint64_t FLastHeader = 0;  // the offset of the latest header judged
};
