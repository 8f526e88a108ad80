// Where a repair is written when the user names no output.
#pragma once

#include <string>

// The input path with its extension replaced by "_fixed.zip".
std::string FixedFileName(const std::string& InputPath);
