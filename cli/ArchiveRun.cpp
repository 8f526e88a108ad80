#include "ArchiveRun.h"

#include <oneapi/tbb/parallel_for.h>
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <set>

#include "DroppedText.h"
#include "OrderedOutput.h"
#include "TerminalText.h"
#include "job/OutputName.h"
#include "job/Transcript.h"

namespace {

bool IsCancelled(const TRunSettings& Settings) {
    return Settings.Repair.Cancel != nullptr && Settings.Repair.Cancel->load();
}

// What the dropped entries' data came to: where it was given back (-v
// lines, the report), or a hint that --partial would give it back.
void TellDropped(size_t Index, const TDroppedSummary& Dropped, const TRepairOptions& Options,
                 const TRunSettings& Settings, TOrderedOutput& Out, TArchiveRecord& Record) {
    if (Options.Partial == nullptr) {
        const std::string Hint = DroppedDataHint(Dropped);
        if (!Hint.empty() && !Settings.Quiet) {
            Out.Err(Index, Hint);
        }
        return;
    }
    Record.Partial = true;
    if (!Dropped.GivenBack.empty()) {
        Record.PartialOutput = Options.PartialOutput;
    }
    Record.GivenBack = Dropped.GivenBack;
    if (Settings.Verbose && Settings.TextLines && !Settings.Quiet) {
        for (const TDroppedSummary::TGivenBack& Entry : Dropped.GivenBack) {
            const std::string Name =
                Settings.EscapeNames ? EscapeForTerminal(Entry.Name) : Entry.Name;
            Out.Out(Index, GivenBackLine(Name, Entry.Bytes, Options.PartialOutput) + '\n');
        }
    }
}

// Repairs one archive and prints its lines as archive Index; false when the
// run failed.
bool RepairOne(size_t Index, const std::string& InputPath, const TRunSettings& Settings,
               TOrderedOutput& Out, TArchiveRecord& Record) {
    const std::string OutputPath =
        Settings.Output.empty() ? FixedFileName(InputPath) : Settings.Output;
    Record.Input = InputPath;
    Record.Output = OutputPath;
    Record.DryRun = Settings.Repair.DryRun;
    int OkCount = 0;
    int FileCount = 0;
    // Lines are printed as they come, so that a run that fails half-way
    // still shows which entries were found.
    auto Print = [&](const std::string& Line) {
        if (Settings.TextLines && !Settings.Quiet) {
            Out.Out(Index, Line + '\n');
        }
    };
    for (const std::string& Line : OpeningLines(InputPath, OutputPath)) {
        Print(Line);
    }
    TRepairOptions Options = Settings.Repair;
    // The entry whose OnFileFound comes next; it is recorded and printed
    // together, once that report has come.
    TEntryVerdict Verdict;
    std::optional<TEntryRecord> Judged;
    Options.OnEntryJudged = [&](const TEntryReport& Report) {
        Verdict = Report.Verdict;
        if (Settings.Record) {
            Judged = TEntryRecord::From(Report);
        }
    };
    const auto OnFileFound = [&](TObject*, const std::string& Filename, bool FileInfoIsOK) {
        ++FileCount;
        if (FileInfoIsOK) {
            ++OkCount;
        }
        if (Judged) {
            Record.Entries.push_back(std::move(*Judged));
            Judged.reset();
        }
        const std::string Name = Settings.EscapeNames ? EscapeForTerminal(Filename) : Filename;
        Print(Settings.Verbose ? VerboseEntryLine(Name, Verdict) : EntryLine(Name, FileInfoIsOK));
    };
    std::optional<TDroppedSummary> Dropped;
    Options.OnDroppedData = [&](const TDroppedSummary& Summary) { Dropped = Summary; };
    if (Options.Partial != nullptr) {
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    try {
        RepairFile(InputPath, OutputPath, OnFileFound, Options);
    } catch (const Exception& Error) {
        Record.Error = DisplayMessage(Error.Message());
    }
    if (!Record.Error.empty()) {
        if (!IsCancelled(Settings)) {
            Out.Err(Index, "arcmend: " + Record.Error + '\n');
        }
        return false;
    }
    Record.Completed = true;
    if (Dropped) {
        TellDropped(Index, *Dropped, Options, Settings, Out, Record);
    }
    const auto Closing = ClosingLines(OkCount, FileCount);
    Print(Closing[0]);
    if (Settings.TextLines) {
        Out.Out(Index, Closing[1] + '\n');
    }
    return true;
}

// Archives whose outputs share a name (a.zip and a.exe both give
// a_fixed.zip, or one archive named twice) must run in the given order, so
// that the last one's output stays, as when they run one after another.
bool OutputsDistinct(const std::vector<std::string>& Archives) {
    std::set<std::string> Outputs;
    for (const std::string& Archive : Archives) {
        if (!Outputs.insert(FixedFileName(Archive)).second) {
            return false;
        }
    }
    return true;
}

// Inputs that may block (a pipe, a FIFO, a device, standard input) are read
// on the main thread, one archive after another: an interrupt then cuts the
// read short there (EINTR), which it would not do on a worker thread. Names
// that cannot be examined fail at once and may run anywhere.
bool AllRegularFiles(const std::vector<std::string>& Archives) {
    for (const std::string& Archive : Archives) {
        struct stat Info {};
        if (Archive == "-" || (::stat(Archive.c_str(), &Info) == 0 && !S_ISREG(Info.st_mode))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string VerboseEntryLine(const std::string& Name, const TEntryVerdict& Verdict) {
    std::string Line = EntryLine(Name, IsKept(Verdict.Reason));
    const auto Say = [&Line](TVerdictReason Reason, const std::string& Detail) {
        const TVerdictText Text = VerdictText(Reason);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence;
        Line += Detail.empty() ? ")" : " (" + Detail + "))";
    };
    if (Verdict.Reason != TVerdictReason::Sound && Verdict.Reason != TVerdictReason::Verified) {
        Say(Verdict.Reason, Verdict.Detail);
    }
    Verdict.ForEachWarning([&](TVerdictReason Warning) { Say(Warning, {}); });
    return Line;
}

bool RepairArchives(const std::vector<std::string>& Archives, const TRunSettings& Settings,
                    TWorkerPool& Pool, std::vector<TArchiveRecord>& Records) {
    TOrderedOutput Out(Archives.size(), Settings.TextToStandardError ? std::cerr : std::cout);
    Records.assign(Archives.size(), {});
    std::vector<char> Completed(Archives.size(), 0);
    const auto RunOne = [&](size_t Index) {
        // Once the runs are cancelled no further archive starts.
        if (!IsCancelled(Settings)) {
            Completed[Index] = RepairOne(Index, Archives[Index], Settings, Out, Records[Index]);
        }
        Out.Finish(Index);
        if (!Settings.Record) {
            Records[Index] = {};
        }
    };
    if (Archives.size() > 1 && Pool.Threads() > 1 && AllRegularFiles(Archives) &&
        (Settings.Repair.DryRun || OutputsDistinct(Archives))) {
        // One task per archive, so that a long archive holds up no other.
        Pool.Run([&] {
            tbb::parallel_for(size_t{0}, Archives.size(), size_t{1}, RunOne,
                              tbb::simple_partitioner());
        });
    } else {
        for (size_t Index = 0; Index < Archives.size(); ++Index) {
            RunOne(Index);
        }
    }
    (Settings.TextToStandardError ? std::cerr : std::cout).flush();
    bool AllCompleted = true;
    for (const char Done : Completed) {
        AllCompleted = AllCompleted && Done != 0;
    }
    return AllCompleted;
}
