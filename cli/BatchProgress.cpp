/*
 * Adds up the progress of archive runs, several of which may go on at once, into one set of
 * figures. Each run counts in its own fields and passes on only the growth since the last time,
 * after enough entries or bytes and once more when it ends, so the shared atomics are touched
 * rarely. A reader loads each counter separately, so one snapshot may mix slightly different
 * moments.
 */
#include "BatchProgress.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// A run hands its counts over after this many entries or scanned bytes.
constexpr uint32_t HandOverEntries = 1024;
constexpr int64_t HandOverBytes = int64_t{8} << 20;

}  // namespace

TBatchProgress::TBatchProgress(const std::vector<std::string>& Archives,
                               const std::atomic<int64_t>* CheckedBytes)
    : FArchives(Archives),
      FSizes(Archives.size(), 0),
      FChecked(CheckedBytes),
      FStart(std::chrono::steady_clock::now()) {
    int64_t Total = 0;
    for (size_t I = 0; I < Archives.size(); ++I) {
        // An input that is no regular file, or cannot be examined, counts as 0 bytes until its run
        // reports a size.
        struct stat Info {};
        if (Archives[I] != "-" && ::stat(Archives[I].c_str(), &Info) == 0 &&
            S_ISREG(Info.st_mode)) {
            FSizes[I] = Info.st_size;
            Total += Info.st_size;
        }
    }
    FTotal.store(Total);
}

TProgressFigures TBatchProgress::Figures() const {
    constexpr auto Relaxed = std::memory_order_relaxed;
    TProgressFigures Figures;
    Figures.Archives = FArchives.size();
    Figures.Done = FDone.load(Relaxed);
    {
        // The first archive whose run goes on or, between runs, the next.
        const std::lock_guard<std::mutex> Guard(FLock);
        const size_t Shown = FRunning.empty() ? Figures.Done : *FRunning.begin();
        if (Shown < FArchives.size()) {
            const std::string& Name = FArchives[Shown];
            Figures.Name = Name == "-" ? "standard input" : Name;
        }
    }
    Figures.Total = FTotal.load(Relaxed);
    Figures.Scanned = FScanned.load(Relaxed);
    if (FChecked != nullptr) {
        // Bytes that a finished run never gave the checker count too, so that this sum can still
        // reach the total.
        Figures.Decoded = FChecked->load(Relaxed) + FUnchecked.load(Relaxed);
    }
    Figures.Kept = FKept.load(Relaxed);
    Figures.Dropped = FDropped.load(Relaxed);
    Figures.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    return Figures;
}

TRunProgress::TRunProgress(TBatchProgress& Batch, size_t Index)
    : FBatch(Batch), FIndex(Index), FSize(Batch.FSizes[Index]) {
    const std::lock_guard<std::mutex> Guard(FBatch.FLock);
    FBatch.FRunning.insert(FIndex);
}

TRunProgress::~TRunProgress() {
    // A run that stopped early counts as scanned to its end, or the batch would stay short of its
    // total.
    Reach(FSize);
    HandOver();
    if (FBatch.FChecked != nullptr) {
        // A 100-byte input whose entries hold 90 compressed bytes adds 10; entries that sum to
        // more than the input add nothing.
        FBatch.FUnchecked.fetch_add(std::max<int64_t>(FSize - FChecking, 0),
                                    std::memory_order_relaxed);
    }
    FBatch.FDone.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> Guard(FBatch.FLock);
    FBatch.FRunning.erase(FIndex);
}

void TRunProgress::Scanned(int64_t Position, int64_t Size) {
    Sized(Size);
    Reach(Position);
}

// The input's own size replaces what the batch took for it.
void TRunProgress::Sized(int64_t Size) {
    if (!FSized) {
        // Only the first size reported counts: an input taken as 0 bytes that turns out to have
        // 500 adds 500 to the total.
        FBatch.FTotal.fetch_add(Size - FSize.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
        FSize.store(Size, std::memory_order_relaxed);
        FSized = true;
    }
}

void TRunProgress::Found(bool Kept) {
    ++(Kept ? FKept : FDropped);
    if (++FFound % HandOverEntries == 0) {
        HandOver();
    }
}

void TRunProgress::Checking(const TEntryList& Entries, int64_t Size) {
    Sized(Size);
    int64_t End = 0;
    for (const TFileInfo& Entry : Entries) {
        FChecking += static_cast<int64_t>(Entry.CompressedSize);
        End = std::max(End, static_cast<int64_t>(Entry.DataOffset() + Entry.CompressedSize));
    }
    Reach(End);
    HandOver();
}

void TRunProgress::Reach(int64_t Position) {
    FScanned = std::max(FScanned, std::min(Position, FSize.load(std::memory_order_relaxed)));
    if (FScanned - FScannedGiven.load(std::memory_order_relaxed) >= HandOverBytes) {
        HandOver();
    }
}

// As Reach(FSize) would, but without FScanned, which only the run's thread
// touches.
void TRunProgress::ScanDone() {
    // A rest below 8 MiB is left for the destructor to give.
    const int64_t Size = FSize.load(std::memory_order_relaxed);
    if (Size - FScannedGiven.load(std::memory_order_relaxed) >= HandOverBytes) {
        GiveScanned(Size);
    }
}

void TRunProgress::HandOver() {
    constexpr auto Relaxed = std::memory_order_relaxed;
    GiveScanned(FScanned);
    FBatch.FKept.fetch_add(FKept - FKeptGiven, Relaxed);
    FBatch.FDropped.fetch_add(FDropped - FDroppedGiven, Relaxed);
    FKeptGiven = FKept;
    FDroppedGiven = FDropped;
}

void TRunProgress::GiveScanned(int64_t Position) {
    int64_t Given = FScannedGiven.load(std::memory_order_relaxed);
    // ScanDone may give from another thread than the run's. A failed exchange reloads Given, so no
    // byte is added twice: with 8 given, a Position of 20 adds 12, or nothing if the other thread
    // has reached 24 meanwhile.
    while (Position > Given && !FScannedGiven.compare_exchange_weak(Given, Position)) {
    }
    if (Position > Given) {
        FBatch.FScanned.fetch_add(Position - Given, std::memory_order_relaxed);
    }
}
