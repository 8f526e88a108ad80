// The JSON report of a run (--report): per archive its paths, whether the run
// completed, the counts, and every entry with its verdict and reason.
#pragma once

#include <string>
#include <vector>

#include "ArchiveRecord.h"

// The report as text, ending in a newline. Verify tells whether the data was
// checked (--verify).
std::string ReportJson(const std::vector<TArchiveRecord>& Archives, bool Verify,
                       const std::string& Version);
