// A check of the kept entries' data that runs between the scan and the
// rebuild (verification). The engine knows nothing of how the data is
// checked: it hands over the kept entries' records and drops the entries
// whose verdict is not a kept one.
#pragma once

#include <cstdint>
#include <vector>

#include "salvage/DecodeBudget.h"
#include "salvage/FileInfo.h"

class TEntryChecker {
  public:
    virtual ~TEntryChecker() = default;
    // One verdict per entry, in the order given. Buffer holds the whole input.
    // An entry whose long name awaits its data (NameAwaitsData) may lie over
    // another's bytes: its decoding draws on Budget, the run's, and a check
    // that finds it spent does not confirm the name.
    virtual std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                             const TEntryList& Entries, TDecodeBudget& Budget) = 0;
};
