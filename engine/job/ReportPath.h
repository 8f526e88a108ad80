// Where a run's report may go. The report is written last and renamed over
// the file of its name, so a report that named the input or an output
// (directly, through a link or as a hard link of it) would destroy the
// original or the repair. It is refused before any run starts.
#pragma once

#include <string>
#include <vector>

// The files of one run by the names it is given; "-" is standard input or
// standard output.
struct TRunFiles {
    std::string Input;
    std::string Output;  // empty when the run writes nothing (a dry run)
};

// Raises "Cannot create file ReportPath: it is the input file X" (or "the
// output file X") when the report would land on a file that one of Runs
// reads or writes, and what ResolveOutput raises for ReportPath (a folder, a
// link it may not follow). Only files that keep what is written to them
// count: writing the report and an archive to /dev/null destroys nothing.
void CheckReportPath(const std::string& ReportPath, const std::vector<TRunFiles>& Runs);
