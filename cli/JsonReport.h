// The JSON report of a run (--report): per archive its paths, whether the run
// completed, the counts, and every entry with its verdict and reason. Each
// entry's text is made as it is reported; the document is written piece by
// piece, so that its size never has to fit in memory.
#pragma once

#include <string>
#include <vector>

#include "ArchiveRecord.h"

// The entry's object, indented as it stands in the document. Verify tells
// whether the data was checked (--verify).
std::string EntryJson(const TEntryReport& Entry, bool Verify);

// Adds the entry to the archive's record: its text and its counts.
void RecordEntry(TArchiveRecord& Archive, const TEntryReport& Entry, bool Verify);

// Adds what a partial salvage gave back (--partial): the second archive
// PartialOutput, when any entry gave data back, and what each gave.
void RecordGivenBack(TArchiveRecord& Archive, const TDroppedSummary& Dropped,
                     const std::string& PartialOutput);

// The whole document, ending in a newline, through Write. Raises Exception
// with the reason when the entries' text cannot be read back.
void WriteReportJson(const std::vector<TArchiveRecord>& Archives, bool Verify,
                     const std::string& Version, const TReportWrite& Write);
