// The repair of the archives named on the command line, with their text
// lines and, for the JSON report, their records.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ArchiveRecord.h"
#include "WorkerPool.h"
#include "job/RepairJob.h"
#include "job/RunFiles.h"

// How the text of the runs is printed: facts of the terminal and of the
// report, not options (those are TRepairOptions).
struct TTextSettings {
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
    // The progress line on standard error (ProgressLine.h): none, once a
    // batch has taken a second, or from the start.
    enum class TProgress { Never, AfterASecond, FromTheStart };
    TProgress Progress = TProgress::Never;
    // Under --verify, the checker's count of the compressed bytes it has
    // checked (TVerifyChecker::SetCheckedBytes), for the line. Not owned.
    const std::atomic<int64_t>* CheckedBytes = nullptr;
};

// The files each archive's run writes, by the names it gives them, for the
// checks of RunFiles.h.
std::vector<TRunFiles> FilesOfRuns(const std::vector<std::string>& Archives,
                                   const TRepairOptions& Options);

// Repairs every archive in turn or, with several archives and several
// threads in Pool, several at once; the text comes out as if they had run one
// after another. An archive with a refusal in Refusals (what CheckRunFiles
// gives for FilesOfRuns) fails without a run, so that no output depends on
// the order the runs take. Records, when the settings ask for them, get one
// per archive, in order. Every run is given Options (a run stopped by its
// cancel flag prints no message of its own, since the caller says why). True
// when every run completed and its text could be written (a reader that went
// away early is no failure: the text just stops).
bool RepairArchives(const std::vector<std::string>& Archives, const TRepairOptions& Options,
                    const TTextSettings& Text, TWorkerPool& Pool,
                    std::vector<TArchiveRecord>& Records,
                    const std::vector<std::string>& Refusals = {});

// "name\t is corrupted" with, for -v, the reason after it.
std::string VerboseEntryLine(const std::string& Name, const TEntryReport& Report);
