// The repair of the archives named on the command line, with their text
// lines and, for the JSON report, their records.
#pragma once

#include <string>
#include <vector>

#include "ArchiveRecord.h"
#include "job/RepairJob.h"
#include "job/RunFiles.h"
#include "job/WorkerPool.h"

struct TRunSettings {
    // What every archive's run is given: dry run, --verify's checker, the
    // cancel flag a signal sets (a run stopped so prints no message of its
    // own, since the caller says why), "-" as a standard stream.
    TRepairOptions Repair;
    std::string Output;  // -o, or empty for the default name
    bool Quiet = false;
    bool Verbose = false;       // the reason after the verdict (-v)
    bool EscapeNames = false;   // the text stream is a terminal: names and paths escaped
    bool EscapeErrors = false;  // standard error is a terminal
    bool TextLines = true;      // false when the JSON report goes to standard output
    bool Record = false;        // keep every entry's report text
    // Where the entries' report text goes past what each archive holds in
    // memory. Not owned.
    TReportSpool* Spool = nullptr;
    // The text lines go to standard error (when the archive itself goes to
    // standard output).
    bool TextToStandardError = false;
};

// The files each archive's run writes, by the names it gives them, for the
// checks of RunFiles.h.
std::vector<TRunFiles> FilesOfRuns(const std::vector<std::string>& Archives,
                                   const TRunSettings& Settings);

// Repairs every archive in turn or, with several archives and several
// threads in Pool, several at once; the text comes out as if they had run one
// after another. An archive with a refusal in Refusals (what CheckRunFiles
// gives for FilesOfRuns) fails without a run, so that no output depends on
// the order the runs take. Records, when the settings ask for them, get one
// per archive, in order. True when every run completed and its text could be
// written (a reader that went away early is no failure: the text just stops).
bool RepairArchives(const std::vector<std::string>& Archives, const TRunSettings& Settings,
                    TWorkerPool& Pool, std::vector<TArchiveRecord>& Records,
                    const std::vector<std::string>& Refusals = {});

// "name\t is corrupted" with, for -v, the reason after it.
std::string VerboseEntryLine(const std::string& Name, const TEntryVerdict& Verdict);
