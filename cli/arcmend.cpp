// arcmend: salvages the sound entries of damaged ZIP archives from the
// command line. Prints the lines of the desktop window's log, with each name
// as the archive's bytes: the window shows a name that is not UTF-8 decoded
// from code page 437 instead.
#include <unistd.h>

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveRun.h"
#include "ArchiveSets.h"
#include "DecodingStreamEnd.h"
#include "PartialArchive.h"
#include "ReportFile.h"
#include "ReportSpool.h"
#include "TemporaryFiles.h"
#include "VerifyChecker.h"
#include "WorkerPool.h"
#include "job/RunFiles.h"

namespace {

// Set by the handler of SIGINT, SIGTERM and SIGHUP; the run checks it
// between its steps and unwinds through its usual clean-up.
std::atomic<bool> Interrupted{false};
std::atomic<int> InterruptSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// A second signal ends a run that cannot stop at once (a write that does not
// return), as it would without us, but not before the temporary files of
// the runs in progress are gone.
extern "C" void OnInterrupt(int Signal) {
    if (InterruptSignal.exchange(Signal) != 0) {
        RemoveTemporaryFiles();
        ::_exit(128 + Signal);
    }
    Interrupted.store(true);
}

// Without SA_RESTART, a wait for input (a FIFO with no writer yet, a pipe)
// ends with EINTR and the run sees the flag.
void CatchInterrupts() {
    WatchTemporaryFiles();
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    Action.sa_flags = 0;
    sigemptyset(&Action.sa_mask);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(Signal, &Action, nullptr);
    }
}

// The most worker threads -j asks for; the pool gives no more than one per
// core in any case.
constexpr int MaxJobs = TWorkerPool::MaxThreads;

// The command line: the archives, and the options every run is given.
struct TCommandLine {
    std::vector<std::string> Archives;
    std::string Volumes = "join";
    TRepairOptions Options;
};

void AddRunOptions(CLI::App& App, TCommandLine& Line) {
    TRepairOptions& Options = Line.Options;
    App.add_option("ARCHIVE", Line.Archives, "damaged archive(s) to repair")
        ->required()
        ->type_name("");
    App.add_option("-o,--output", Options.Output,
                   "where to write the repaired archive (only with one ARCHIVE)")
        ->type_name("FILE");
    App.add_option("--volumes", Line.Volumes,
                   "join: a volume of a split archive (NAME.z01, NAME.zip, NAME.zip.001)\n"
                   "stands for its whole set, found beside it (the default); none: each\n"
                   "ARCHIVE is repaired alone")
        ->type_name("join|none")
        ->check(CLI::IsMember({"join", "none"}));
    App.add_flag("-n,--dry-run", Options.DryRun, "judge and report the entries, write nothing");
    App.add_flag("-q,--quiet", Options.Quiet, "print only each archive's summary line");
}

// The options of verification, the worker pool and the report.
void AddCheckOptions(CLI::App& App, TRepairOptions& Options) {
    App.add_flag("--verify", Options.Verify,
                 "decode every entry that looks sound and check its size and CRC-32;\n"
                 "entries that fail are reported corrupted and left out");
    App.add_flag("--partial", Options.Partial,
                 "write what the corrupted entries' data still gives back into a second\n"
                 "archive beside the output, its name with _partial before the extension");
    App.add_option("-j,--jobs", Options.Jobs,
                   "worker threads for --verify and for several archives at once\n"
                   "(default: one per core, which is also the most)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    App.add_option("--report", Options.Report,
                   "write a JSON report of the run to FILE; - writes it to standard\n"
                   "output in place of the text lines")
        ->type_name("FILE");
    App.add_flag("-v,--verbose", Options.Verbose,
                 "say why after the line of each corrupted entry and of each entry that\n"
                 "--verify could not check or rebuilt; add any warnings of a kept entry");
    App.add_flag("--progress", Options.Progress,
                 "show the progress line on standard error from the start, even when it is\n"
                 "not a terminal or with -q");
    App.add_flag("--no-progress", Options.NoProgress,
                 "show no progress line; by default one shows on standard error when it is\n"
                 "a terminal and a run takes more than a second, unless -q");
}

// Of --progress and --no-progress the later one counts, so that the choice
// of an alias can be undone.
void KeepTheLaterProgressFlag(const CLI::App& App, TRepairOptions& Options) {
    const CLI::Option* On = App.get_option("--progress");
    const CLI::Option* Off = App.get_option("--no-progress");
    for (const CLI::Option* Given : App.parse_order()) {
        if (Given == On || Given == Off) {
            Options.Progress = Given == On;
            Options.NoProgress = Given == Off;
        }
    }
}

// Where the progress line shows: with --progress from the start, wherever
// standard error goes; else, unless -q or --no-progress, once a run has taken
// a second and only on a terminal.
TTextSettings::TProgress ProgressShown(const TRepairOptions& Options) {
    if (Options.Progress) {
        return TTextSettings::TProgress::FromTheStart;
    }
    if (Options.NoProgress || Options.Quiet || ::isatty(STDERR_FILENO) == 0) {
        return TTextSettings::TProgress::Never;
    }
    return TTextSettings::TProgress::AfterASecond;
}

// What the options cannot say to each other, or to the terminal.
void CheckUsage(const TCommandLine& Line) {
    const TRepairOptions& Options = Line.Options;
    const std::string& Output = Options.Output;
    const bool DryRun = Options.DryRun;
    const bool ReadsStandardInput =
        std::find(Line.Archives.begin(), Line.Archives.end(), "-") != Line.Archives.end();
    if (!Output.empty() && Line.Archives.size() != 1) {
        throw CLI::ValidationError("--output", "takes exactly one ARCHIVE");
    }
    if (Output.empty() && ReadsStandardInput) {
        throw CLI::ValidationError("ARCHIVE", "- (standard input) needs --output");
    }
    if (ReadsStandardInput && ::isatty(STDIN_FILENO) != 0) {
        throw CLI::ValidationError("ARCHIVE",
                                   "- would read the archive from a terminal; pipe it in");
    }
    if (Output == "-" && Options.Partial) {
        throw CLI::ValidationError("--partial",
                                   "needs an output file to write its archive beside; not "
                                   "with --output -");
    }
    if (Output == "-" && Options.Report == "-" && !DryRun) {
        throw CLI::ValidationError("--report",
                                   "- and --output - cannot both write to standard output");
    }
    if (Output == "-" && !DryRun && ::isatty(STDOUT_FILENO) != 0) {
        throw CLI::ValidationError("--output",
                                   "- would write the archive to a terminal; redirect "
                                   "standard output or name a file");
    }
}

// Reads the command line into Options; the exit status when the program
// ends here (--help, --version, a usage error).
std::optional<int> ParseArguments(int argc, char** argv, TCommandLine& Line) {
    CLI::App App{
        "Salvages the sound entries of damaged ZIP archives (a cut-off download, a backup\n"
        "without its central directory, a self-extractor) into new, valid archives.\n"
        "Each ARCHIVE is repaired into the same name with \"_fixed.zip\" in place of its\n"
        "extension, unless --output names the file.",
        "arcmend"};
    AddRunOptions(App, Line);
    AddCheckOptions(App, Line.Options);
    App.set_version_flag("--version", std::string("arcmend ") + ARCMEND_VERSION);
    App.footer(
        "ARCHIVE \"-\" reads standard input (then --output is needed); \"--output -\"\n"
        "writes the repaired archive to standard output and the text to standard error.\n"
        "Exit status: 0 when every archive was repaired, 1 when any run failed, 2 for a\n"
        "usage error, 128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped it.");
    try {
        App.parse(argc, argv);
        KeepTheLaterProgressFlag(App, Line.Options);
        Line.Options.JoinVolumes = Line.Volumes == "join";
        if (Line.Options.JoinVolumes) {
            Line.Archives = ArchivesOfSets(Line.Archives);
        }
        CheckUsage(Line);
        Line.Options.Jobs = std::min(Line.Options.Jobs, MaxJobs);
    } catch (const CLI::ParseError& Error) {
        const int Code = App.exit(Error);
        return Code == 0 ? 0 : 2;
    }
    return std::nullopt;
}

// No file a run writes may be one that a run reads or that another one
// writes (RunFiles.h). Nothing, after the message, when the report or
// standard output is refused, so that no archive is repaired; else each
// archive's refusal, which fails its run.
std::optional<std::vector<std::string>> CheckFiles(const TCommandLine& Line) {
    const TRepairOptions& Options = Line.Options;
    TRunPaths Paths;
    Paths.Runs = FilesOfRuns(Line.Archives, Options);
    Paths.Report = Options.Report;
    Paths.StandardOutputWritten = Options.Output != "-" || Options.Report == "-";
    TRunRefusals Refusals = CheckRunFiles(Paths);
    if (!Refusals.All.empty()) {
        std::cerr << "arcmend: " << DisplayMessage(Refusals.All) << "\n";
        return std::nullopt;
    }
    return std::move(Refusals.Runs);
}

// Repairs every archive, several at once when the pool has the threads;
// false when any run failed or was interrupted. With the archive on standard
// output, the text goes to standard error.
bool RunAll(TCommandLine& Line) {
    TRepairOptions& Options = Line.Options;
    TWorkerPool Pool(Options.Jobs);
    TVerifyChecker Checker(Pool);
    Checker.SetCancel(&Interrupted);
    std::atomic<int64_t> CheckedBytes{0};
    TDecodingStreamEnd StreamEnd;
    StreamEnd.SetCancel(&Interrupted);
    TPartialArchive Partial;
    Options.Checker = Options.Verify ? &Checker : nullptr;
    Options.PartialWriter = Options.Partial ? &Partial : nullptr;
    Options.Cancel = &Interrupted;
    Options.StreamEnd = &StreamEnd;
    Options.DashIsStandardStream = true;
    TTextSettings Text;
    const bool ArchiveToStdout = Options.Output == "-";
    Text.EscapeNames = ::isatty(ArchiveToStdout ? STDERR_FILENO : STDOUT_FILENO) != 0;
    Text.EscapeErrors = ::isatty(STDERR_FILENO) != 0;
    Text.TextLines = Options.Report != "-";
    Text.Record = !Options.Report.empty();
    TReportSpool Spool;
    Text.Spool = &Spool;
    Text.TextToStandardError = ArchiveToStdout;
    Text.Progress = ProgressShown(Options);
    if (Text.Progress != TTextSettings::TProgress::Never) {
        Checker.SetCheckedBytes(&CheckedBytes);
        Text.CheckedBytes = &CheckedBytes;
    }
    const std::optional<std::vector<std::string>> Refusals = CheckFiles(Line);
    if (!Refusals) {
        return false;
    }
    std::vector<TArchiveRecord> Records;
    const bool AllCompleted =
        RepairArchives(Line.Archives, Options, Text, Pool, Records, *Refusals);
    // An interrupted run's report would be incomplete; the exit status says so.
    const bool Reported =
        Options.Report.empty() || Interrupted.load() ||
        WriteReport(Options.Report, Records, Options.Verify, ARCMEND_VERSION, &Spool);
    return AllCompleted && Reported;
}

// Both signals would end the process in the middle of a repair and leave
// its half-written temporary file behind: a reader of standard output that
// goes away early (arcmend ... | head), and a file-size limit (ulimit -f),
// which then fails the write with EFBIG like a full disk.
void IgnoreBrokenPipesAndFileLimits() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Each run and the report say so of memory that runs out in them; this is
// for what lies between them.
int Main(int argc, char** argv) {
    TCommandLine Line;
    if (const std::optional<int> Exit = ParseArguments(argc, argv, Line)) {
        return *Exit;
    }
    IgnoreBrokenPipesAndFileLimits();
    CatchInterrupts();
    const bool AllCompleted = RunAll(Line);
    if (Interrupted.load()) {
        std::cerr << "arcmend: interrupted\n";
        return 128 + InterruptSignal.load();
    }
    return AllCompleted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "arcmend: there is not enough memory\n";
        return 1;
    }
}
