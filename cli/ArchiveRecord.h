// What a run found in one archive, kept for the JSON report: the records
// and verdicts the text lines are made from, with each name copied out of
// the input, which is gone by the time the report is written.
#pragma once

#include <string>
#include <vector>

#include "job/DroppedEntries.h"
#include "salvage/FileInfo.h"

struct TEntryRecord {
    TFileInfo Info;
    std::string Name;  // the name's bytes as the archive holds them
    TEntryVerdict Verdict;

    static TEntryRecord From(const TEntryReport& Report) {
        return {Report.Info, std::string(Report.Filename), Report.Verdict};
    }
};

struct TArchiveRecord {
    std::string Input;
    std::string Output;
    bool DryRun = false;
    bool Completed = false;
    std::string Error;  // why the run failed, when it did
    std::vector<TEntryRecord> Entries;
    // With --partial: where what the dropped entries gave back went (empty
    // when nothing did), and what each gave, in the order of the entries.
    bool Partial = false;
    std::string PartialOutput;
    std::vector<TDroppedSummary::TGivenBack> GivenBack;
};
