// Where the JSON report goes: a file (--report FILE) or standard output
// (--report -).
#pragma once

#include <string>
#include <vector>

#include "ArchiveRecord.h"

// Writes the report, its entries read back from Spool; false, after a
// message on standard error, when it cannot be written. A file is replaced
// whole, as the repaired archive is (TSafeOutput), so a failure leaves an
// earlier report as it was.
bool WriteReport(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version, const TReportSpool* Spool);
