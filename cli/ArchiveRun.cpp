#include "ArchiveRun.h"

#include <oneapi/tbb/parallel_for.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <new>
#include <optional>

#include "DroppedText.h"
#include "JsonReport.h"
#include "OrderedOutput.h"
#include "TerminalText.h"
#include "TextStream.h"
#include "job/OutputName.h"
#include "job/Transcript.h"

namespace {

bool IsCancelled(const TRepairOptions& Options) {
    return Options.Cancel != nullptr && Options.Cancel->load();
}

// What the dropped entries' data came to: where it was given back (-v
// lines, the report), or a hint that --partial would give it back.
void TellDropped(size_t Index, const TDroppedSummary& Dropped, const TRepairOptions& Options,
                 const TTextSettings& Text, TOrderedOutput& Out, TArchiveRecord& Record) {
    if (Options.PartialWriter == nullptr) {
        const std::string Hint = DroppedDataHint(Dropped);
        if (!Hint.empty() && !Options.Quiet) {
            Out.Err(Index, Hint);
        }
        return;
    }
    Record.Partial = true;
    if (!Dropped.GivenBack.empty()) {
        Record.PartialOutput = Options.PartialOutput;
    }
    Record.GivenBack = Dropped.GivenBack;
    if (Options.Verbose && Text.TextLines && !Options.Quiet) {
        for (const TDroppedSummary::TGivenBack& Entry : Dropped.GivenBack) {
            const std::string Name = Text.EscapeNames ? EscapeForTerminal(Entry.Name) : Entry.Name;
            Out.Out(Index, GivenBackLine(Name, Entry.Bytes, Options.PartialOutput) + '\n');
        }
    }
}

std::string OutputOf(const std::string& InputPath, const TRepairOptions& Options) {
    return Options.Output.empty() ? FixedFileName(InputPath) : Options.Output;
}

// Repairs one archive and prints its lines as archive Index; false when the
// run failed. A Refusal fails it before it starts.
bool RepairOne(size_t Index, const std::string& InputPath, const std::string& Refusal,
               const TRepairOptions& RunOptions, const TTextSettings& Text, TOrderedOutput& Out,
               TArchiveRecord& Record) {
    const std::string OutputPath = OutputOf(InputPath, RunOptions);
    Record.Input = InputPath;
    Record.Output = OutputPath;
    Record.DryRun = RunOptions.DryRun;
    Record.Entries = TEntryTexts(Text.Spool);
    int64_t OkCount = 0;
    int64_t FileCount = 0;
    // Lines are printed as they come, so that a run that fails half-way
    // still shows which entries were found.
    auto Print = [&](const std::string& Line) {
        if (Text.TextLines && !RunOptions.Quiet) {
            Out.Out(Index, Line + '\n');
        }
    };
    const auto Shown = [&](const std::string& Line) {
        return Text.EscapeNames ? EscapeForTerminal(Line) : Line;
    };
    TRepairOptions Options = RunOptions;
    std::optional<TDroppedSummary> Dropped;
    Options.OnDroppedData = [&](const TDroppedSummary& Summary) { Dropped = Summary; };
    if (Options.PartialWriter != nullptr) {
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    try {
        const auto Written = Record.DryRun ? std::nullopt : std::optional(Shown(OutputPath));
        for (const std::string& Line : OpeningLines(Shown(InputPath), Written)) {
            Print(Line);
        }
        if (!Refusal.empty()) {
            throw Exception(Refusal);
        }
        const bool Verify = Options.Checker != nullptr;
        const auto OnFileFound = [&](TObject* Sender, const std::string& Filename,
                                     bool FileInfoIsOK) {
            const TEntryReport& Report = TArcMend::ReportOf(Sender);
            if (Text.Record) {
                RecordEntry(Record, Report, Verify);
            }
            ++FileCount;
            if (FileInfoIsOK) {
                ++OkCount;
            }
            // A million tiny entries make a million lines: none is made
            // that is not printed.
            if (Text.TextLines && !Options.Quiet) {
                const std::string Name = Shown(Filename);
                Print(Options.Verbose ? VerboseEntryLine(Name, Report)
                                      : EntryLine(Name, FileInfoIsOK));
            }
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
        if (!IsCancelled(Options)) {
            const std::string Shown =
                Text.EscapeErrors ? EscapeForTerminal(Record.Error) : Record.Error;
            Out.Err(Index, "arcmend: " + Shown + '\n');
        }
        return false;
    }
    Record.Completed = true;
    if (Dropped) {
        TellDropped(Index, *Dropped, Options, Text, Out, Record);
    }
    const auto Closing = ClosingLines(OkCount, FileCount);
    Print(Closing[0]);
    if (Text.TextLines) {
        Out.Out(Index, Closing[1] + '\n');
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

std::vector<TRunFiles> FilesOfRuns(const std::vector<std::string>& Archives,
                                   const TRepairOptions& Options) {
    std::vector<TRunFiles> Runs;
    for (const std::string& Archive : Archives) {
        TRunFiles& Run = Runs.emplace_back(TRunFiles{Archive, {}, {}});
        if (!Options.DryRun) {
            Run.Output = OutputOf(Archive, Options);
            if (Options.Partial) {
                Run.PartialOutput = PartialFileName(Run.Output);
            }
        }
    }
    return Runs;
}

std::string VerboseEntryLine(const std::string& Name, const TEntryReport& Report) {
    const TFileInfo& Info = Report.Info;
    std::string Line = EntryLine(Name, Info.Kept());
    const auto Say = [&Line](TVerdictReason Reason, const std::string& Detail) {
        const TVerdictText Text = VerdictText(Reason);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence;
        Line += Detail.empty() ? ")" : " (" + Detail + "))";
    };
    if (Info.Reason != TVerdictReason::Sound && Info.Reason != TVerdictReason::Verified) {
        Say(Info.Reason, std::string(Report.Detail));
    }
    ForEachWarning(Info.Warnings, [&](TVerdictReason Warning) { Say(Warning, {}); });
    return Line;
}

bool RepairArchives(const std::vector<std::string>& Archives, const TRepairOptions& Options,
                    const TTextSettings& Text, TWorkerPool& Pool,
                    std::vector<TArchiveRecord>& Records, const std::vector<std::string>& Refusals) {
    const int TextHandle = Text.TextToStandardError ? STDERR_FILENO : STDOUT_FILENO;
    TTextStreamBuf TextBuffer(TextHandle);
    std::ostream TextStream(&TextBuffer);
    TOrderedOutput Out(Archives.size(), TextStream);
    std::vector<std::string> Refused = Refusals;
    Refused.resize(Archives.size());
    Records.assign(Archives.size(), {});
    std::vector<char> Completed(Archives.size(), 0);
    const auto RunOne = [&](size_t Index) {
        // Once the runs are cancelled no further archive starts.
        if (!IsCancelled(Options)) {
            Completed[Index] = RepairOne(Index, Archives[Index], Refused[Index], Options, Text,
                                         Out, Records[Index]);
        }
        Out.Finish(Index);
        if (!Text.Record) {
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
    TextStream.flush();
    bool AllCompleted = true;
    for (const char Done : Completed) {
        AllCompleted = AllCompleted && Done != 0;
    }
    // A reader that went away (arcmend big.zip | head) wanted no more; any
    // other failure lost lines that the user expects.
    const int TextError = TextBuffer.Error();
    if (TextError != 0 && TextError != EPIPE) {
        std::cerr << "arcmend: Cannot write to "
                  << (Text.TextToStandardError ? "standard error" : "standard output") << ": "
                  << SystemReason(TextError) << ".\n";
        return false;
    }
    return AllCompleted;
}
