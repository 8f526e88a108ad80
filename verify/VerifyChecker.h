// Verification of the kept entries for TArcMend: every entry checked by
// VerifyEntry on the pool's threads, the verdicts gathered by entry index so
// that they never depend on the number of threads.
#pragma once

#include "EntryCheck.h"
#include "WorkerPool.h"

class TVerifyChecker : public TEntryChecker {
  public:
    explicit TVerifyChecker(TWorkerPool& Pool) : FPool(Pool) {}

    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                     const std::vector<TEntryExtent>& Entries) override;

  private:
    TWorkerPool& FPool;
};
