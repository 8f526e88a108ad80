// The repair of one archive file, shared by the command line and the window.
//
// Contract:
// - No existing output is touched until the repair is complete: the input is
//   mapped and its pages are read as the scan reaches them (TInputFile),
//   while the archive is written to a temporary file beside the output,
//   flushed to the disk and renamed over it only at the end (TSafeOutput).
// - A failed or interrupted run, an input that shrinks or cannot be read
//   among them, leaves an existing file of the output name as it was.
// - Every failure raises Exception, naming the file and the reason (its
//   FileName and ErrorNumber tell them apart for a program); a
//   cancelled run raises ERepairCancelled.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "job/DroppedEntries.h"
#include "job/PartialWriter.h"
#include "job/RepairStep.h"
#include "salvage/ArcMend.h"

// The one set of options of a run, from the command line or the window to
// the engine: what the user chose, and the pieces the front end plugs in for
// it (the checker for Verify, the partial writer for Partial), how it is
// stopped and how it is followed.
struct TRepairOptions {
    // What the user chose.
    std::string Output;    // -o; empty: the input's name with "_fixed.zip"
    bool DryRun = false;   // judge and report the entries, write nothing
    bool Verify = false;   // check the kept entries' data (Checker)
    bool Partial = false;  // give back the dropped entries' data (PartialWriter)
    bool Quiet = false;    // only each archive's summary line
    bool Verbose = false;  // the reason after an entry's line
    int Jobs = 0;          // worker threads; 0: one per core
    std::string Report;    // the JSON report's file; "-": standard output
    // --progress: the progress line from the start, wherever standard error
    // goes; --no-progress: none.
    bool Progress = false;
    bool NoProgress = false;
    // A volume of a split archive stands for its whole set (VolumeSet.h);
    // off (--volumes none): the file named is repaired alone.
    bool JoinVolumes = true;

    // "-" as the input reads standard input, as the output writes the
    // archive to standard output.
    bool DashIsStandardStream = false;
    // Set from another thread or a signal handler to stop the run: it ends at
    // its next check with ERepairCancelled and cleans up as a failed run does.
    const std::atomic<bool>* Cancel = nullptr;
    // Checks the kept entries' data before anything is written (Verify);
    // entries that fail it are reported corrupted and left out. Not owned.
    TEntryChecker* Checker = nullptr;
    // Reads a streamed entry to the end of its compressed stream when its
    // descriptor has no signature and the input no central header for it.
    // Not owned.
    TStreamEndFinder* StreamEnd = nullptr;
    // Writes what the dropped entries' data still gives back into a second
    // archive at PartialOutput, committed with the repair, when there is
    // anything to give back; not in a dry run. Not owned.
    TPartialWriter* PartialWriter = nullptr;
    std::string PartialOutput;

    // Called on the run's thread as the scan moves on: its position in the
    // input and the input's size.
    std::function<void(int64_t Position, int64_t Size)> OnProgress;
    // Called at each step, before the cancel check there: on the run's
    // thread, but Copying and Writing on the thread that writes the output
    // behind the run (one call at a time; a cancel there ends the run too).
    std::function<void(TRepairStep Step)> OnStep;
    // Called once a run is complete with what its dropped entries hold.
    std::function<void(const TDroppedSummary& Dropped)> OnDroppedData;
};

// The run was stopped through TRepairOptions::Cancel.
class ERepairCancelled : public Exception {
  public:
    ERepairCancelled() : Exception("interrupted") {}
};

// Repairs InputPath into OutputPath, reporting every entry found through
// OnFileFound, whose Sender gives the whole report (TArcMend::ReportOf).
void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options = {});
