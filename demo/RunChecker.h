// The check of the data for one run of the window (Check the data): the
// worker pool, a thread per core, and the checker on it, alive as long as
// the run. oneTBB stays out of this header, since its names meet Qt's
// keywords (emit) in the files that include Qt.
#pragma once

#include <atomic>
#include <memory>

#include "salvage/EntryCheck.h"

class TRunChecker {
  public:
    // Cancel stops the decodes under way (TVerifyChecker::SetCancel).
    explicit TRunChecker(const std::atomic<bool>* Cancel);
    ~TRunChecker();
    TRunChecker(const TRunChecker&) = delete;
    TRunChecker& operator=(const TRunChecker&) = delete;

    TEntryChecker& Checker();

  private:
    struct TParts;
    std::unique_ptr<TParts> FParts;
};
