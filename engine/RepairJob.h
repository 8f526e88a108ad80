// The repair of one archive file, shared by the command line and the window:
// the output name, loading the input, writing the output safely and the
// text of the log lines.
#pragma once

#include <string>

#include "ArcMend.h"

// The input path with its extension replaced by "_fixed.zip".
std::string FixedFileName(const std::string& InputPath);

// Repairs InputPath into OutputPath, reporting every entry found through
// OnFileFound. The input is read whole before the output is touched; the
// archive is written to a temporary file beside the output and renamed over
// it only when the repair has completed, so a failed run leaves an existing
// file of the output name as it was. With DryRun nothing is written.
// Raises Exception, naming the file and the reason, on any failure.
void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, bool DryRun = false);

// Log lines, the same for every front end.
inline constexpr const char* EmptyNameText = "??filename??";
std::string BrokenFileLine(const std::string& InputPath);
std::string FixedFileLine(const std::string& OutputPath);
std::string EntryLine(const std::string& Filename, bool FileInfoIsOK);
std::string SummaryLine(int OkCount, int FileCount);

// An exception's message as it is shown to the user: with a full stop
// appended when it ends in a character that sorts after '.'.
std::string DisplayMessage(const std::string& Message);
