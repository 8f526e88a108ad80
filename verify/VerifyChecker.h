// Verification of the kept entries for TArcMend: every entry checked by
// VerifyEntry on the pool's threads, the verdicts gathered by entry index so
// that they never depend on the number of threads.
#pragma once

#include <atomic>

#include "WorkerPool.h"
#include "salvage/EntryCheck.h"

class TVerifyChecker : public TEntryChecker {
  public:
    explicit TVerifyChecker(TWorkerPool& Pool) : FPool(Pool) {}

    // Once the flag is set, entries not yet begun are passed over and the
    // decodes under way stop at their next step (their verdicts stay Sound):
    // the run that set it is ending anyway, and its next cancel check comes
    // with the first report. Not owned.
    void SetCancel(const std::atomic<bool>* Cancel) { FCancel = Cancel; }
    // Adds the compressed size of each entry checked to Bytes, in steps, for
    // a run's progress. Not owned.
    void SetCheckedBytes(std::atomic<int64_t>* Bytes) { FCheckedBytes = Bytes; }

    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                     const TEntryList& Entries, TDecodeBudget& Budget) override;
    // The entries are taken in their order, so that they end about in it, and
    // the pages of the data decoded leave memory behind the decoders: an
    // entry's own once it is checked, and those of smaller ones once every
    // entry before them is.
    std::vector<TEntryVerdict> CheckInOrder(const TCustomMemoryStream& Input,
                                            const TEntryList& Entries, TDecodeBudget& Budget,
                                            const TOnChecked& OnChecked) override;

  private:
    std::vector<TEntryVerdict> Run(const uint8_t* Buffer, int64_t BufferSize,
                                   const TEntryList& Entries, TDecodeBudget& Budget,
                                   const TCustomMemoryStream* Input, const TOnChecked* OnChecked);

    TWorkerPool& FPool;
    const std::atomic<bool>* FCancel = nullptr;
    std::atomic<int64_t>* FCheckedBytes = nullptr;
};
