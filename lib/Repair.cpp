// arcmend::repair_file: a front end like the command line's, for one
// archive. It plugs the verify pieces into the run's options as the command
// line does, names the outputs with the command line's rules, and keeps each
// report both as the caller's entry and as the JSON report's text.
#include <optional>

#include "DecodingStreamEnd.h"
#include "EntryOf.h"
#include "ErrorOf.h"
#include "JsonReport.h"
#include "PartialArchive.h"
#include "VerifyChecker.h"
#include "WorkerPool.h"
#include "arcmend/repair.hpp"
#include "arcmend/version.hpp"
#include "job/OutputName.h"
#include "job/RepairJob.h"

namespace {

// The pieces verify gives a run: the checker on its own worker pool, the
// stream-end finder and the partial writer, all stopped by the run's flag.
struct TRunPlugs {
    explicit TRunPlugs(const arcmend::options& How) : Pool(How.jobs), Checker(Pool) {
        Checker.SetCancel(How.cancel);
        StreamEnd.SetCancel(How.cancel);
    }

    TWorkerPool Pool;
    TVerifyChecker Checker;
    TDecodingStreamEnd StreamEnd;
    TPartialArchive Partial;
};

TRepairOptions EngineOptions(const arcmend::options& How, TRunPlugs& Plugs,
                             const std::string& OutputPath) {
    TRepairOptions Options;
    Options.Output = OutputPath;
    Options.DryRun = How.dry_run;
    Options.Verify = How.verify;
    Options.Partial = How.partial;
    Options.Jobs = How.jobs;
    Options.Cancel = How.cancel;
    Options.Checker = How.verify ? &Plugs.Checker : nullptr;
    Options.StreamEnd = &Plugs.StreamEnd;
    if (How.partial) {
        Options.PartialWriter = &Plugs.Partial;
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    if (How.on_progress) {
        Options.OnProgress = [&How](int64_t Position, int64_t Size) {
            How.on_progress(static_cast<uint64_t>(Position), static_cast<uint64_t>(Size));
        };
    }
    return Options;
}

// The document `arcmend --report` writes for this one archive.
std::string ReportText(const TArchiveRecord& Record, bool Verify) {
    std::string Text;
    WriteReportJson({Record}, Verify, ARCMEND_VERSION_STRING,
                    [&Text](std::string_view Bytes) { Text += Bytes; });
    return Text;
}

arcmend::entry_counts CountsOf(const TArchiveRecord& Record) {
    arcmend::entry_counts Counts;
    Counts.found = Record.Found;
    Counts.ok = Record.Kept;
    Counts.corrupted = Record.Found - Record.Kept;
    Counts.verified = Record.Verified;
    Counts.not_checked = Record.Kept - Record.Verified;
    return Counts;
}

}  // namespace

arcmend::result arcmend::repair_file(const std::filesystem::path& input,
                                     const std::filesystem::path& output, const options& how) {
    const std::string InputPath = input.string();
    const std::string OutputPath = output.empty() ? FixedFileName(InputPath) : output.string();
    TRunPlugs Plugs(how);
    TRepairOptions Options = EngineOptions(how, Plugs, OutputPath);
    std::optional<TDroppedSummary> Dropped;
    Options.OnDroppedData = [&Dropped](const TDroppedSummary& Summary) { Dropped = Summary; };

    result Result;
    TArchiveRecord Record;
    Record.Input = InputPath;
    Record.Output = OutputPath;
    Record.DryRun = how.dry_run;
    const auto OnFileFound = [&](TObject* Sender, const std::string&, bool) {
        const TEntryReport& Report = TArcMend::ReportOf(Sender);
        RecordEntry(Record, Report, how.verify);
        Result.entries.push_back(EntryOf(Report));
        if (how.on_entry) {
            how.on_entry(Result.entries.back());
        }
    };
    try {
        RepairFile(InputPath, OutputPath, OnFileFound, Options);
    } catch (const ERepairCancelled& Stop) {
        throw CancelledOf(Stop, InputPath);
    } catch (const Exception& Failure) {
        throw ErrorOf(Failure, InputPath);
    }
    Record.Completed = true;
    Record.Entries.Finish();
    if (Options.PartialWriter != nullptr && Dropped) {
        RecordGivenBack(Record, *Dropped, Options.PartialOutput);
        for (const TDroppedSummary::TGivenBack& Entry : Dropped->GivenBack) {
            Result.given_back.push_back({Entry.LocalHeaderOffset, Entry.Name, Entry.Bytes});
        }
    }
    Result.input = input;
    Result.output = how.dry_run ? std::filesystem::path() : std::filesystem::path(OutputPath);
    Result.partial_output = Record.PartialOutput;
    Result.counts = CountsOf(Record);
    Result.report = ReportText(Record, how.verify);
    return Result;
}
