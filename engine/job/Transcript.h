// The text of one run, the same in the window's log and on standard output:
// the opening lines, one line per entry found, one per entry whose data was
// given back in part, and the closing lines.
#pragma once

#include "job/DroppedEntries.h"
#include "job/VolumeSet.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a log line shows for a header whose name could not be read.
inline constexpr const char* EmptyNameText = "??filename??";

// "Broken File: input", "Fixed File: output" and an empty line. Without an
// output (a dry run writes none) the "Fixed File:" line is left out, so that
// the line names only a file the run writes.
// A split archive's lines (VolumeLines) follow the "Broken File:" line.
std::vector<std::string> OpeningLines(const std::string& InputPath,
                                      const std::optional<std::string>& OutputPath,
                                      const std::vector<std::string>& Volumes = {});
// For a split archive, one line per volume: "Volume: NAME.z01" (with Sizes,
// "Volume: NAME.z01 (65536 bytes)"), "NAME.z02 is missing: the entries in it
// are lost" (or "cannot be read: ..."), or after a cut volume's line
// "NAME.z02 is cut short: the entries past its end are lost". None for a
// file on its own.
std::vector<std::string> VolumeLines(const TVolumeSet& Set, bool Sizes);
// "name\t seems to be OK" or "name\t is corrupted".
std::string EntryLine(const std::string& Filename, bool FileInfoIsOK);
// "name\t given back: 1000 bytes in out_partial.zip", with Name as shown;
// for an entry stopped at the bound of what its bytes can decode to, that
// reason after it in parentheses.
std::string GivenBackLine(const std::string& Name, const TDroppedSummary::TGivenBack& Entry,
                          const std::string& Archive);
// An empty line and the summary line, after a completed run.
std::array<std::string, 2> ClosingLines(int64_t OkCount, int64_t FileCount);
// "N out of M files were OK".
std::string SummaryLine(int64_t OkCount, int64_t FileCount);
