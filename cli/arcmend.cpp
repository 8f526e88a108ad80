// arcmend: salvages the sound entries of damaged ZIP archives from the
// command line. Prints the same lines as the desktop window's log.
#include <unistd.h>

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ArchiveRun.h"
#include "job/RepairJob.h"
#include "ReportFile.h"
#include "VerifyChecker.h"
#include "job/WorkerPool.h"

namespace {

// Set by the handler of SIGINT, SIGTERM and SIGHUP; the run checks it
// between its steps and unwinds through its usual clean-up.
std::atomic<bool> Interrupted{false};
std::atomic<int> InterruptSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

extern "C" void OnInterrupt(int Signal) {
    InterruptSignal.store(Signal);
    Interrupted.store(true);
}

// Without SA_RESTART, a wait for input (a FIFO with no writer yet, a pipe)
// ends with EINTR and the run sees the flag. With SA_RESETHAND a second
// signal ends a run that cannot stop at once, as it would without us.
void CatchInterrupts() {
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    Action.sa_flags = SA_RESETHAND;
    sigemptyset(&Action.sa_mask);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(Signal, &Action, nullptr);
    }
}

struct TOptions {
    std::vector<std::string> Archives;
    std::string Output;
    bool DryRun = false;
    bool Quiet = false;
    bool Verify = false;
    bool Verbose = false;
    int Jobs = 0;  // 0: every core
    std::string Report;
};

// The options of verification, the worker pool and the report.
void AddCheckOptions(CLI::App& App, TOptions& Options) {
    App.add_flag("--verify", Options.Verify,
                 "decode every entry that looks sound and check its size and CRC-32;\n"
                 "entries that fail are reported corrupted and left out");
    App.add_option("-j,--jobs", Options.Jobs,
                   "worker threads for --verify and for several archives at once\n"
                   "(default: one per core)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    App.add_option("--report", Options.Report,
                   "write a JSON report of the run to FILE; - writes it to standard\n"
                   "output in place of the text lines")
        ->type_name("FILE");
    App.add_flag("-v,--verbose", Options.Verbose,
                 "say why after each line of an entry that is corrupted or was not checked");
}

// Repairs every archive, several at once when the pool has the threads;
// false when any run failed or was interrupted. With the archive on standard
// output, the text goes to standard error.
bool RunAll(const TOptions& Options) {
    TWorkerPool Pool(Options.Jobs);
    TVerifyChecker Checker(Pool);
    Checker.SetCancel(&Interrupted);
    const bool ArchiveToStdout = Options.Output == "-";
    TRunSettings Settings;
    Settings.Output = Options.Output;
    Settings.DryRun = Options.DryRun;
    Settings.Quiet = Options.Quiet;
    Settings.Verbose = Options.Verbose;
    Settings.EscapeNames = ::isatty(ArchiveToStdout ? STDERR_FILENO : STDOUT_FILENO) != 0;
    Settings.TextLines = Options.Report != "-";
    Settings.Record = !Options.Report.empty();
    Settings.Checker = Options.Verify ? &Checker : nullptr;
    Settings.Cancel = &Interrupted;
    Settings.TextToStandardError = ArchiveToStdout;
    std::vector<TArchiveRecord> Records;
    const bool AllCompleted = RepairArchives(Options.Archives, Settings, Pool, Records);
    // An interrupted run's report would be incomplete; the exit status says so.
    const bool Reported = Options.Report.empty() || Interrupted.load() ||
                          WriteReport(Options.Report, Records, Options.Verify, ARCMEND_VERSION);
    return AllCompleted && Reported;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App App{
        "Salvages the sound entries of damaged ZIP archives (a cut-off download, a backup\n"
        "without its central directory, a self-extractor) into new, valid archives.\n"
        "Each ARCHIVE is repaired into the same name with \"_fixed.zip\" in place of its\n"
        "extension, unless --output names the file.",
        "arcmend"};
    TOptions Options;
    App.add_option("ARCHIVE", Options.Archives, "damaged archive(s) to repair")
        ->required()
        ->type_name("");
    App.add_option("-o,--output", Options.Output,
                   "where to write the repaired archive (only with one ARCHIVE)")
        ->type_name("FILE");
    App.add_flag("-n,--dry-run", Options.DryRun, "judge and report the entries, write nothing");
    App.add_flag("-q,--quiet", Options.Quiet, "print only each archive's summary line");
    AddCheckOptions(App, Options);
    App.set_version_flag("--version", std::string("arcmend ") + ARCMEND_VERSION);
    App.footer(
        "ARCHIVE \"-\" reads standard input (then --output is needed); \"--output -\"\n"
        "writes the repaired archive to standard output and the text to standard error.\n"
        "Exit status: 0 when every archive was repaired, 1 when any run failed, 2 for a\n"
        "usage error, 128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped it.");
    try {
        App.parse(argc, argv);
        if (!Options.Output.empty() && Options.Archives.size() != 1) {
            throw CLI::ValidationError("--output", "takes exactly one ARCHIVE");
        }
        if (Options.Output.empty() && std::find(Options.Archives.begin(), Options.Archives.end(),
                                                "-") != Options.Archives.end()) {
            throw CLI::ValidationError("ARCHIVE", "- (standard input) needs --output");
        }
        if (std::find(Options.Archives.begin(), Options.Archives.end(), "-") !=
                Options.Archives.end() &&
            ::isatty(STDIN_FILENO) != 0) {
            throw CLI::ValidationError("ARCHIVE",
                                       "- would read the archive from a terminal; pipe it in");
        }
        if (Options.Output == "-" && Options.Report == "-" && !Options.DryRun) {
            throw CLI::ValidationError("--report",
                                       "- and --output - cannot both write to standard output");
        }
        if (Options.Output == "-" && !Options.DryRun && ::isatty(STDOUT_FILENO) != 0) {
            throw CLI::ValidationError("--output",
                                       "- would write the archive to a terminal; redirect "
                                       "standard output or name a file");
        }
    } catch (const CLI::ParseError& Error) {
        const int Code = App.exit(Error);
        return Code == 0 ? 0 : 2;
    }

    // Both signals would end the process in the middle of a repair and leave
    // its half-written temporary file behind: a reader of standard output
    // that goes away early (arcmend ... | head), and a file-size limit
    // (ulimit -f), which then fails the write with EFBIG like a full disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    CatchInterrupts();

    const bool AllCompleted = RunAll(Options);
    if (Interrupted.load()) {
        std::cerr << "arcmend: interrupted\n";
        return 128 + InterruptSignal.load();
    }
    return AllCompleted ? 0 : 1;
}
