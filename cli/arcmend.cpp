// arcmend: salvages the sound entries of damaged ZIP archives from the
// command line. Prints the same lines as the desktop window's log.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ArchiveRun.h"
#include "RepairJob.h"
#include "ReportFile.h"
#include "VerifyChecker.h"
#include "WorkerPool.h"

namespace {

constexpr const char* Version = "0.1.0";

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

// Repairs every archive; the exit status.
int RunAll(const TOptions& Options) {
    TWorkerPool Pool(Options.Jobs);
    TVerifyChecker Checker(Pool);
    TRunSettings Settings;
    Settings.Output = Options.Output;
    Settings.DryRun = Options.DryRun;
    Settings.Quiet = Options.Quiet;
    Settings.Verbose = Options.Verbose;
    Settings.EscapeNames = ::isatty(STDOUT_FILENO) != 0;
    Settings.TextLines = Options.Report != "-";
    Settings.Record = !Options.Report.empty();
    Settings.Checker = Options.Verify ? &Checker : nullptr;
    Checker.SetCancel(Settings.Cancel);
    std::vector<TArchiveRecord> Records;
    const bool AllCompleted = RepairArchives(Options.Archives, Settings, Pool, Records);
    const bool Reported =
        Options.Report.empty() || WriteReport(Options.Report, Records, Options.Verify, Version);
    return AllCompleted && Reported ? 0 : 1;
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
    App.set_version_flag("--version", std::string("arcmend ") + Version);
    App.footer(
        "Exit status: 0 when every archive was repaired, 1 when any run failed, 2 for a\n"
        "usage error.");
    try {
        App.parse(argc, argv);
        if (!Options.Output.empty() && Options.Archives.size() != 1) {
            throw CLI::ValidationError("--output", "takes exactly one ARCHIVE");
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

    return RunAll(Options);
}
