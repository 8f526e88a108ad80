#include "RepairWorker.h"

#include <algorithm>
#include <exception>
#include <utility>

TRepairWorker::~TRepairWorker() {
    Cancel();
    Wait();
}

void TRepairWorker::Wait() {
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TRepairWorker::Start(TRepairFunction Repair, std::string InputPath, std::string OutputPath) {
    FThread =
        std::thread([this, Repair = std::move(Repair), InputPath = std::move(InputPath),
                     OutputPath = std::move(OutputPath)] { Run(Repair, InputPath, OutputPath); });
}

void TRepairWorker::Run(const TRepairFunction& Repair, const std::string& InputPath,
                        const std::string& OutputPath) {
    TRepairOptions Options;
    Options.Cancel = &FCancel;
    FStreamEnd.SetCancel(&FCancel);
    Options.StreamEnd = &FStreamEnd;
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
        Announce = !std::exchange(FAnnounced, true);
    }
    if (Announce) {
        emit EntriesFound();
    }
}

TFoundEntries TRepairWorker::TakeEntries() {
    const std::lock_guard Guard(FLock);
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
    return static_cast<int>(std::min<int64_t>(Position, Size) * 1000 / Size);
}
