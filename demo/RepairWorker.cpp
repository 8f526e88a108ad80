/*
 * Carries a repair from the caller's thread to its own and the results back. Start launches Run,
 * which ties the cancel flag, the progress counters and the chosen helpers into the options before
 * it calls the repair. Entries cross over under FLock, through Report and TakeEntries; cancelling
 * and progress use atomics. FOutcome has no lock, so it is read only after Finished or Wait.
 */
#include "RepairWorker.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "RunChecker.h"
#include "job/OutputName.h"

TRepairWorker::~TRepairWorker() {
    Cancel();
    Wait();
}

void TRepairWorker::Wait() {
    // False before Start and after an earlier join, so repeated calls do nothing.
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TRepairWorker::Start(TRepairFunction Repair, std::string InputPath, std::string OutputPath,
                          TRunChoice Choice) {
    FThread = std::thread([this, Repair = std::move(Repair), InputPath = std::move(InputPath),
                           OutputPath = std::move(OutputPath),
                           Choice] { Run(Repair, InputPath, OutputPath, Choice); });
}

void TRepairWorker::Run(const TRepairFunction& Repair, const std::string& InputPath,
                        const std::string& OutputPath, TRunChoice Choice) {
    TRepairOptions Options;
    Options.Cancel = &FCancel;
    FStreamEnd.SetCancel(&FCancel);
    Options.StreamEnd = &FStreamEnd;
    // Declared outside the if because Options keeps a plain pointer to its checker during the
    // repair.
    std::optional<TRunChecker> Checker;
    if (Choice.Verify) {
        Options.Verify = true;
        Options.Checker = &Checker.emplace(&FCancel).Checker();
    }
    if (Choice.Partial) {
        Options.Partial = true;
        Options.PartialWriter = &FPartial;
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    // Filled during the run but published only on success, so a failed or cancelled run reports
    // nothing given back.
    TRunOutcome Completed;
    Options.OnDroppedData = [&Completed, &Options](const TDroppedSummary& Dropped) {
        Completed.GivenBack = Dropped.GivenBack;
        if (!Dropped.GivenBack.empty()) {
            Completed.PartialOutput = Options.PartialOutput;
        }
    };
    Options.OnProgress = [this](int64_t Position, int64_t Size) {
        FSize.store(Size, std::memory_order_relaxed);
        FPosition.store(Position, std::memory_order_relaxed);
    };
    try {
        Repair(
            InputPath, OutputPath,
            [this](TObject* Sender, const std::string& Filename, bool) {
                Report(TArcMend::ReportOf(Sender), Filename);
            },
            Options);
        FOutcome = std::move(Completed);
    } catch (const ERepairCancelled&) {
        FOutcome = {TRunOutcome::TEnd::Cancelled, {}};
    } catch (const Exception& Error) {
        FOutcome = {TRunOutcome::TEnd::Failed, Error.Message()};
    } catch (const std::exception& Error) {
        FOutcome = {TRunOutcome::TEnd::Failed, Error.what()};
    } catch (...) {
        FOutcome = {TRunOutcome::TEnd::Failed, "Unknown failure"};
    }
    emit Finished();
}

void TRepairWorker::Report(const TEntryReport& Found, const std::string& Filename) {
    bool Announce = false;
    {
        const std::lock_guard Guard(FLock);
        FEntries.emplace_back(Found.Info, Filename);
        // Only the change from false to true announces: three entries before the next TakeEntries
        // send one signal.
        Announce = !std::exchange(FAnnounced, true);
    }
    // Sent after the lock is released, so a directly connected slot could call TakeEntries without
    // deadlock.
    if (Announce) {
        emit EntriesFound();
    }
}

TFoundEntries TRepairWorker::TakeEntries() {
    const std::lock_guard Guard(FLock);
    // Reset under the same lock that empties the list, so the next entry announces itself again.
    FAnnounced = false;
    return std::exchange(FEntries, {});
}

void TRepairWorker::Cancel() {
    FCancel.store(true);
}

int TRepairWorker::Permille() const {
    const int64_t Size = FSize.load(std::memory_order_relaxed);
    const int64_t Position = FPosition.load(std::memory_order_relaxed);
    if (Size <= 0) {
        return 0;
    }
    // Position 1500 of 6000 gives 250; a position beyond the size gives 1000.
    return static_cast<int>(std::min<int64_t>(Position, Size) * 1000 / Size);
}
