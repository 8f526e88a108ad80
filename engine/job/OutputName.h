// Where a repair is written when the user names no output, and where the
// archive of what dropped entries give back goes beside it.
#pragma once

#include <string>

// The input path with its extension replaced by "_fixed.zip".
std::string FixedFileName(const std::string& InputPath);

// The output path with "_partial" before its extension ("out.zip" gives
// "out_partial.zip"), or "_partial.zip" added when it has none.
std::string PartialFileName(const std::string& OutputPath);
