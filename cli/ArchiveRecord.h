// What a run found in one archive, kept for the JSON report: its paths, how
// it ended, the counts, and its entries already as report text, since the
// records and the input they point into are gone by the time the report is
// written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ReportSpool.h"
#include "job/DroppedEntries.h"
#include "job/VolumeSet.h"
#include "salvage/FileInfo.h"

struct TArchiveRecord {
    std::string Input{};
    std::string Output{};
    TVolumeSet Volumes{};  // a split archive's, when it was joined
    bool DryRun = false;
    bool Completed = false;
    std::string Error{};  // why the run failed, when it did
    int64_t Found = 0;
    int64_t Kept = 0;
    int64_t Verified = 0;
    TEntryTexts Entries{};
    // With --partial: where what the dropped entries gave back went (empty
    // when nothing did), and what each gave, in the order of the entries.
    bool Partial = false;
    std::string PartialOutput{};
    std::vector<TDroppedSummary::TGivenBack> GivenBack{};
};
