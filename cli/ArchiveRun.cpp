#include "ArchiveRun.h"

#include <oneapi/tbb/parallel_for.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <tuple>

#include "DroppedText.h"
#include "JsonReport.h"
#include "OrderedOutput.h"
#include "TerminalText.h"
#include "TextStream.h"
#include "job/FilePlace.h"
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
            Out.Out(Index, GivenBackLine(Name, Entry, Options.PartialOutput) + '\n');
        }
    }
}

std::string OutputOf(const std::string& InputPath, const TRunSettings& Settings) {
    return Settings.Output.empty() ? FixedFileName(InputPath) : Settings.Output;
}

// Repairs one archive and prints its lines as archive Index; false when the
// run failed. A Refusal fails it before it starts.
bool RepairOne(size_t Index, const std::string& InputPath, const std::string& Refusal,
               const TRunSettings& Settings, TOrderedOutput& Out, TArchiveRecord& Record) {
    const std::string OutputPath = OutputOf(InputPath, Settings);
    Record.Input = InputPath;
    Record.Output = OutputPath;
    Record.DryRun = Settings.Repair.DryRun;
    Record.Entries = TEntryTexts(Settings.Spool);
    int64_t OkCount = 0;
    int64_t FileCount = 0;
    // Lines are printed as they come, so that a run that fails half-way
    // still shows which entries were found.
    auto Print = [&](const std::string& Line) {
        if (Settings.TextLines && !Settings.Quiet) {
            Out.Out(Index, Line + '\n');
        }
    };
    const auto Shown = [&](const std::string& Text) {
        return Settings.EscapeNames ? EscapeForTerminal(Text) : Text;
    };
    TRepairOptions Options = Settings.Repair;
    std::optional<TDroppedSummary> Dropped;
    Options.OnDroppedData = [&](const TDroppedSummary& Summary) { Dropped = Summary; };
    if (Options.Partial != nullptr) {
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    try {
        for (const std::string& Line : OpeningLines(Shown(InputPath), Shown(OutputPath))) {
            Print(Line);
        }
        if (!Refusal.empty()) {
            throw Exception(Refusal);
        }
        const bool Verify = Options.Checker != nullptr;
        // The report of the entry whose OnFileFound comes next.
        TEntryVerdict Verdict;
        Options.OnEntryJudged = [&](const TEntryReport& Report) {
            Verdict = Report.Verdict;
            if (Settings.Record) {
                RecordEntry(Record, {Report.Info, Report.Filename, Report.Verdict}, Verify);
            }
        };
        const auto OnFileFound = [&](TObject*, const std::string& Filename, bool FileInfoIsOK) {
            ++FileCount;
            if (FileInfoIsOK) {
                ++OkCount;
            }
            const std::string Name = Shown(Filename);
            Print(Settings.Verbose ? VerboseEntryLine(Name, Verdict)
                                   : EntryLine(Name, FileInfoIsOK));
        };
        RepairFile(InputPath, OutputPath, OnFileFound, Options);
    } catch (const Exception& Error) {
        Record.Error = DisplayMessage(Error.Message());
    } catch (const std::bad_alloc&) {
        Record.Error =
            DisplayMessage("Cannot repair file " + InputPath + ": there is not enough memory");
    }
    Record.Entries.Finish();
    if (!Record.Error.empty()) {
        if (!IsCancelled(Settings)) {
            const std::string Shown =
                Settings.EscapeErrors ? EscapeForTerminal(Record.Error) : Record.Error;
            Out.Err(Index, "arcmend: " + Shown + '\n');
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

// Per archive, why it may not run, or nothing: an output that is another
// archive given (which the runs would read and replace in either order), or
// that an earlier archive writes too (a.zip and a.exe, ./a.zip and a.zip).
// An output that is its own archive is refused by the run itself.
std::vector<std::string> OutputConflicts(const std::vector<std::string>& Archives,
                                         const TRunSettings& Settings) {
    std::vector<std::string> Refusals(Archives.size());
    if (Archives.size() < 2 || Settings.Repair.DryRun) {
        return Refusals;
    }
    std::map<TFilePlace, size_t> Inputs;
    for (size_t Index = 0; Index < Archives.size(); ++Index) {
        if (Archives[Index] != "-") {
            if (const std::optional<TFilePlace> Key = PlaceOf(Archives[Index])) {
                Inputs.emplace(*Key, Index);
            }
        }
    }
    std::map<TFilePlace, size_t> Outputs;
    for (size_t Index = 0; Index < Archives.size(); ++Index) {
        const std::string Output = OutputOf(Archives[Index], Settings);
        const std::optional<TFilePlace> Key = PlaceOf(Output);
        if (!Key) {
            continue;
        }
        const std::string Start =
            "Cannot repair file " + Archives[Index] + ": its output " + Output;
        if (const auto Input = Inputs.find(*Key); Input != Inputs.end() && Input->second != Index) {
            Refusals[Index] = Start + " is the archive " + Archives[Input->second] + ", given too";
        } else if (const auto [Earlier, New] = Outputs.emplace(*Key, Index); !New) {
            Refusals[Index] = Start + " is also the output of " + Archives[Earlier->second];
        }
    }
    return Refusals;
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
    const int TextHandle = Settings.TextToStandardError ? STDERR_FILENO : STDOUT_FILENO;
    TTextStreamBuf TextBuffer(TextHandle);
    std::ostream Text(&TextBuffer);
    TOrderedOutput Out(Archives.size(), Text);
    const std::vector<std::string> Refusals = OutputConflicts(Archives, Settings);
    Records.assign(Archives.size(), {});
    std::vector<char> Completed(Archives.size(), 0);
    const auto RunOne = [&](size_t Index) {
        // Once the runs are cancelled no further archive starts.
        if (!IsCancelled(Settings)) {
            Completed[Index] =
                RepairOne(Index, Archives[Index], Refusals[Index], Settings, Out, Records[Index]);
        }
        Out.Finish(Index);
        if (!Settings.Record) {
            Records[Index] = {};
        }
    };
    if (Archives.size() > 1 && Pool.Threads() > 1 && AllRegularFiles(Archives)) {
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
    Text.flush();
    bool AllCompleted = true;
    for (const char Done : Completed) {
        AllCompleted = AllCompleted && Done != 0;
    }
    // A reader that went away (arcmend big.zip | head) wanted no more; any
    // other failure lost lines that the user expects.
    const int TextError = TextBuffer.Error();
    if (TextError != 0 && TextError != EPIPE) {
        std::cerr << "arcmend: Cannot write to "
                  << (Settings.TextToStandardError ? "standard error" : "standard output") << ": "
                  << SystemReason(TextError) << ".\n";
        return false;
    }
    return AllCompleted;
}
