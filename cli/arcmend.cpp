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

#include "RepairJob.h"
#include "TerminalText.h"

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
};

// Repairs one archive and prints its lines to Text; false when the run
// failed or was interrupted.
bool RepairOne(const std::string& InputPath, const TOptions& Options, std::ostream& Text,
               bool EscapeNames) {
    const std::string OutputPath =
        Options.Output.empty() ? FixedFileName(InputPath) : Options.Output;
    int OkCount = 0;
    int FileCount = 0;
    // Lines are printed as they come, so that a run that fails half-way
    // still shows which entries were found.
    auto Print = [&](const std::string& Line) {
        if (!Options.Quiet) {
            Text << Line << '\n';
        }
    };
    Print(BrokenFileLine(InputPath));
    Print(FixedFileLine(OutputPath));
    Print("");
    TRepairOptions RunOptions;
    RunOptions.DryRun = Options.DryRun;
    RunOptions.DashIsStandardStream = true;
    RunOptions.Cancel = &Interrupted;
    try {
        RepairFile(
            InputPath, OutputPath,
            [&](TObject*, const std::string& Filename, bool FileInfoIsOK) {
                ++FileCount;
                if (FileInfoIsOK) {
                    ++OkCount;
                }
                Print(
                    EntryLine(EscapeNames ? EscapeForTerminal(Filename) : Filename, FileInfoIsOK));
            },
            RunOptions);
    } catch (const Exception& Error) {
        Text.flush();
        // A system call that a signal cut short fails with its own message;
        // the reason to give is the signal.
        if (!Interrupted.load()) {
            std::cerr << "arcmend: " << DisplayMessage(Error.Message()) << '\n';
        }
        return false;
    }
    Print("");
    Text << SummaryLine(OkCount, FileCount) << '\n';
    return true;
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

    // With the archive on standard output, the text goes to standard error.
    const bool ArchiveToStdout = Options.Output == "-";
    std::ostream& Text = ArchiveToStdout ? std::cerr : std::cout;
    const bool EscapeNames = ::isatty(ArchiveToStdout ? STDERR_FILENO : STDOUT_FILENO) != 0;
    bool AllCompleted = true;
    for (const auto& Archive : Options.Archives) {
        if (Interrupted.load()) {
            break;
        }
        AllCompleted = RepairOne(Archive, Options, Text, EscapeNames) && AllCompleted;
    }
    Text.flush();
    if (Interrupted.load()) {
        std::cerr << "arcmend: interrupted\n";
        return 128 + InterruptSignal.load();
    }
    return AllCompleted ? 0 : 1;
}
