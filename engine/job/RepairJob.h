// The repair of one archive file, shared by the command line and the window:
// the output name, loading the input, writing the output safely and the
// text of the log lines.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "salvage/ArcMend.h"

// The input path with its extension replaced by "_fixed.zip".
std::string FixedFileName(const std::string& InputPath);

// Repairs InputPath into OutputPath, reporting every entry found through
// OnFileFound. No existing output is touched until the repair is complete:
// the input is mapped and its pages are read as the scan reaches them
// (TInputFile), while the archive is written to a temporary file beside the
// output, flushed to the disk and renamed over it only at the end
// (TSafeOutput). A failed or interrupted run, an input that shrinks or cannot
// be read among them, leaves an existing file of the output name as it was.
// With DryRun nothing is written.
// Raises Exception, naming the file and the reason, on any failure.
void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, bool DryRun = false);

// The points between the steps of a run, as TRepairOptions::OnStep sees them.
enum class TRepairStep {
    InputRead,  // the input is mapped (or spooled), nothing is written yet
    Copying,    // before each chunk of entry bytes copied to the output
    Writing,    // before each block of the central directory and end records
    Flushed,    // the archive is on the disk, not yet renamed over the output
};

// How a run can be steered and followed from outside.
struct TRepairOptions {
    bool DryRun = false;
    // "-" as the input reads standard input, as the output writes the
    // archive to standard output.
    bool DashIsStandardStream = false;
    // Set from another thread or a signal handler to stop the run: it ends at
    // its next check with ERepairCancelled and cleans up as a failed run does.
    const std::atomic<bool>* Cancel = nullptr;
    // Called on the run's thread as the scan moves on: its position in the
    // input and the input's size.
    std::function<void(int64_t Position, int64_t Size)> OnProgress;
    // Every header found, with its record and the reason for its verdict.
    TOnEntryJudgedEvent OnEntryJudged;
    // Called on the run's thread at each step, before the cancel check there.
    std::function<void(TRepairStep Step)> OnStep;
    // Checks the kept entries' data before anything is written (--verify);
    // entries that fail it are reported corrupted and left out. Not owned.
    TEntryChecker* Checker = nullptr;
};

// The run was stopped through TRepairOptions::Cancel.
class ERepairCancelled : public Exception {
  public:
    ERepairCancelled() : Exception("interrupted") {}
};

void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options);

// Log lines, the same for every front end.
inline constexpr const char* EmptyNameText = "??filename??";
std::string BrokenFileLine(const std::string& InputPath);
std::string FixedFileLine(const std::string& OutputPath);
std::string EntryLine(const std::string& Filename, bool FileInfoIsOK);
std::string SummaryLine(int OkCount, int FileCount);
