// What the runs of a batch have done so far, for the progress line. Each run
// counts through its own TRunProgress, on its own thread, and hands its
// counts over to the batch now and then, so that an entry costs a few
// additions; the line's thread reads the batch's figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ProgressText.h"
#include "salvage/EntryCheck.h"

class TBatchProgress {
  public:
    // The archives as given (kept by reference): those that are files make
    // the total at once, the others when their run knows their size.
    // CheckedBytes is the checker's count of the compressed bytes it has
    // checked under --verify (TVerifyChecker::SetCheckedBytes), or null.
    TBatchProgress(const std::vector<std::string>& Archives,
                   const std::atomic<int64_t>* CheckedBytes);

    TProgressFigures Figures() const;

  private:
    friend class TRunProgress;

    const std::vector<std::string>& FArchives;
    std::vector<int64_t> FSizes;  // each archive's as a file, 0 when it is none
    const std::atomic<int64_t>* FChecked;
    const std::chrono::steady_clock::time_point FStart;
    std::atomic<int64_t> FTotal{0};
    std::atomic<int64_t> FScanned{0};
    // The bytes of the ended runs that their checks did not count, so that
    // such a run counts whole as decoded.
    std::atomic<int64_t> FUnchecked{0};
    std::atomic<int64_t> FKept{0};
    std::atomic<int64_t> FDropped{0};
    std::atomic<size_t> FDone{0};
    mutable std::mutex FLock;
    std::set<size_t> FRunning;  // under FLock: the archives whose run goes on
};

// One archive's run; called on the run's thread only, but for ScanDone. Its
// end (the destructor) counts the whole input as scanned.
class TRunProgress {
  public:
    TRunProgress(TBatchProgress& Batch, size_t Index);
    ~TRunProgress();
    TRunProgress(const TRunProgress&) = delete;
    TRunProgress& operator=(const TRunProgress&) = delete;

    // The scan has reached Position of an input of Size bytes (OnProgress).
    void Scanned(int64_t Position, int64_t Size);
    // An entry was reported, kept or dropped (OnFileFound).
    void Found(bool Kept);
    // The output's directory is being written: the scan is over. Called on
    // any thread, since the output is written on one of its own.
    void ScanDone();
    // The scan hands Entries to the checker, which reports them once checked;
    // Size is the input's.
    void Checking(const TEntryList& Entries, int64_t Size);

  private:
    void Sized(int64_t Size);
    void Reach(int64_t Position);
    void HandOver();
    // The batch counts Position bytes of this input as scanned, if it did
    // not count more already.
    void GiveScanned(int64_t Position);

    TBatchProgress& FBatch;
    const size_t FIndex;
    std::atomic<int64_t> FSize;
    bool FSized = false;  // FSize is the run's own
    int64_t FScanned = 0;
    int64_t FKept = 0;
    int64_t FDropped = 0;
    int64_t FChecking = 0;  // compressed bytes handed to the checker
    uint32_t FFound = 0;
    // What the batch has been given of the counts above.
    std::atomic<int64_t> FScannedGiven{0};
    int64_t FKeptGiven = 0;
    int64_t FDroppedGiven = 0;
};

// A run's checker, followed: what the scan hands over tells how far it has
// come under --verify, where the reports wait for the checks.
class TFollowedChecker : public TEntryChecker {
  public:
    TFollowedChecker(TEntryChecker& Checker, TRunProgress& Run) : FChecker(Checker), FRun(Run) {}
    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                     const TEntryList& Entries, TDecodeBudget& Budget) override {
        FRun.Checking(Entries, BufferSize);
        return FChecker.Check(Buffer, BufferSize, Entries, Budget);
    }
    std::vector<TEntryVerdict> CheckInOrder(const TCustomMemoryStream& Input,
                                            const TEntryList& Entries, TDecodeBudget& Budget,
                                            const TOnChecked& OnChecked) override {
        FRun.Checking(Entries, Input.Size());
        return FChecker.CheckInOrder(Input, Entries, Budget, OnChecked);
    }

  private:
    TEntryChecker& FChecker;
    TRunProgress& FRun;
};
