#include "ArchiveRun.h"

#include <oneapi/tbb/parallel_for.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <new>
#include <optional>

#include "BatchProgress.h"
#include "DroppedText.h"
#include "JsonReport.h"
#include "OrderedOutput.h"
#include "ProgressLine.h"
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
    RecordGivenBack(Record, Dropped, Options.PartialOutput);
    if (Options.Verbose && Text.TextLines && !Options.Quiet) {
        for (const TDroppedSummary::TGivenBack& Entry : Dropped.GivenBack) {
            const std::string Name = Text.EscapeNames ? EscapeForTerminal(Entry.Name) : Entry.Name;
            Out.Out(Index, GivenBackLine(Name, Entry, Options.PartialOutput) + '\n');
        }
    }
}

std::string OutputOf(const std::string& InputPath, const TRepairOptions& Options) {
    return Options.Output.empty() ? FixedFileName(InputPath) : Options.Output;
}

// The progress of Options' run into Run, its checker's included (Checker).
void FollowRun(TRunProgress& Run, std::optional<TFollowedChecker>& Checker,
               TRepairOptions& Options) {
    Options.OnProgress = [&Run, Next = Options.OnProgress](int64_t Position, int64_t Size) {
        Run.Scanned(Position, Size);
        if (Next) {
            Next(Position, Size);
        }
    };
    // The entries are copied while the scan goes on; the directory and the
    // end records are written once it is over.
    Options.OnStep = [&Run, Next = Options.OnStep](TRepairStep Step) {
        if (Step == TRepairStep::Writing) {
            Run.ScanDone();
        }
        if (Next) {
            Next(Step);
        }
    };
    if (Options.Checker != nullptr) {
        Options.Checker = &Checker.emplace(*Options.Checker, Run);
    }
}

// Repairs one archive and prints its lines as archive Index; false when the
// run failed. A Refusal fails it before it starts. Batch, when there is a
// progress line, gets what the run does.
bool RepairOne(size_t Index, const std::string& InputPath, const std::string& Refusal,
               const TRepairOptions& RunOptions, const TTextSettings& Text, TOrderedOutput& Out,
               TArchiveRecord& Record, TBatchProgress* Batch) {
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
    std::optional<TRunProgress> Progress;
    std::optional<TFollowedChecker> FollowedChecker;
    TRepairOptions Options = RunOptions;
    if (Batch != nullptr) {
        FollowRun(Progress.emplace(*Batch, Index), FollowedChecker, Options);
    }
    std::optional<TDroppedSummary> Dropped;
    Options.OnDroppedData = [&](const TDroppedSummary& Summary) { Dropped = Summary; };
    if (Options.PartialWriter != nullptr) {
        Options.PartialOutput = PartialFileName(OutputPath);
    }
    try {
        const auto Written = Record.DryRun ? std::nullopt : std::optional(Shown(OutputPath));
        if (Options.JoinVolumes && !(Options.DashIsStandardStream && InputPath == "-")) {
            Record.Volumes = FindVolumeSet(InputPath);
        }
        std::vector<std::string> Volumes = VolumeLines(Record.Volumes, Options.Verbose);
        for (std::string& Line : Volumes) {
            Line = Shown(Line);
        }
        for (const std::string& Line : OpeningLines(Shown(InputPath), Written, Volumes)) {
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
            if (Progress) {
                Progress->Found(FileInfoIsOK);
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
                    std::vector<TArchiveRecord>& Records,
                    const std::vector<std::string>& Refusals) {
    const int TextHandle = Text.TextToStandardError ? STDERR_FILENO : STDOUT_FILENO;
    std::unique_ptr<TBatchProgress> Batch;
    std::unique_ptr<TProgressLine> Line;
    if (Text.Progress != TTextSettings::TProgress::Never) {
        Batch = std::make_unique<TBatchProgress>(
            Archives, Options.Checker != nullptr ? Text.CheckedBytes : nullptr);
        const auto Delay = Text.Progress == TTextSettings::TProgress::AfterASecond
                               ? std::chrono::seconds(1)
                               : std::chrono::seconds(0);
        Line = std::make_unique<TProgressLine>(
            [&Batch = *Batch](size_t Columns) { return ProgressText(Batch.Figures(), Columns); },
            Delay);
    }
    // Text on the terminal of the line goes past it.
    const bool TextMeetsLine =
        Text.TextToStandardError || (::isatty(TextHandle) != 0 && ::isatty(STDERR_FILENO) != 0);
    TTextStreamBuf TextBuffer(TextHandle, TextMeetsLine ? Line.get() : nullptr);
    std::ostream TextStream(&TextBuffer);
    TOrderedOutput Out(Archives.size(), TextStream, Line.get());
    std::vector<std::string> Refused = Refusals;
    Refused.resize(Archives.size());
    Records.assign(Archives.size(), {});
    std::vector<char> Completed(Archives.size(), 0);
    const auto RunOne = [&](size_t Index) {
        // Once the runs are cancelled no further archive starts.
        if (!IsCancelled(Options)) {
            Completed[Index] = RepairOne(Index, Archives[Index], Refused[Index], Options, Text, Out,
                                         Records[Index], Batch.get());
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
    if (Line) {
        Line->Stop();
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
