// One repair run on its own thread, so that the window keeps painting and
// answering keys while an archive is scanned and written.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DecodingStreamEnd.h"
#include "PartialArchive.h"
#include "job/RepairJob.h"

// Runs a repair of one file; RepairFile unless a test stands in for it.
using TRepairFunction =
    std::function<void(const std::string& InputPath, const std::string& OutputPath,
                       const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options)>;

// An entry as the run reported it: its record and its name.
using TFoundEntries = std::vector<std::pair<TFileInfo, std::string>>;

// What the user chose for a run: the window's check boxes.
struct TRunChoice {
    bool Verify = false;   // check the data (a TVerifyChecker)
    bool Partial = false;  // give back partial data (a TPartialArchive)
};

// How a run ended.
struct TRunOutcome {
    enum class TEnd { Completed, Failed, Cancelled };
    TEnd End = TEnd::Completed;
    std::string Message;  // the failure's message, for Failed
    // For a completed run with Partial: the entries given back and where.
    std::vector<TDroppedSummary::TGivenBack> GivenBack{};
    std::string PartialOutput{};
};

// Start begins the run. The entries found are collected and
// announced with EntriesFound, queued to the window's thread; while one
// announcement waits, further entries join its batch instead of sending
// another, so a fast scan fills the log in few, large steps. Every exception
// of the run is caught on its thread and becomes the outcome. The destructor
// cancels a run still going and waits for it.
class TRepairWorker : public QObject {
    Q_OBJECT

  public:
    TRepairWorker() = default;
    ~TRepairWorker() override;
    TRepairWorker(const TRepairWorker&) = delete;
    TRepairWorker& operator=(const TRepairWorker&) = delete;

    // Once only, after the signals are connected.
    void Start(TRepairFunction Repair, std::string InputPath, std::string OutputPath,
               TRunChoice Choice = {});
    // The entries reported since the last call, in the order found.
    TFoundEntries TakeEntries();
    // Asks the run to stop at its next check; it then cleans up its output.
    void Cancel();
    // Returns when the run's thread has ended.
    void Wait();
    // How far the scan has come, in thousandths of the input.
    int Permille() const;
    // Valid once Finished has been sent.
    const TRunOutcome& Outcome() const { return FOutcome; }

  signals:
    void EntriesFound();
    // The run's last signal: every entry has been announced before it.
    void Finished();

  private:
    void Run(const TRepairFunction& Repair, const std::string& InputPath,
             const std::string& OutputPath, TRunChoice Choice);
    void Report(const TEntryReport& Found, const std::string& Filename);

    TDecodingStreamEnd FStreamEnd;
    TPartialArchive FPartial;
    std::atomic<bool> FCancel{false};
    std::atomic<int64_t> FPosition{0};
    std::atomic<int64_t> FSize{0};
    std::mutex FLock;
    TFoundEntries FEntries;   // under FLock
    bool FAnnounced = false;  // under FLock: an EntriesFound is on its way
    TRunOutcome FOutcome;     // written by the run before Finished
    std::thread FThread;
};
