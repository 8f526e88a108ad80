// arcmend: salvages the sound entries of damaged ZIP archives from the
// command line. Prints the same lines as the desktop window's log.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "RepairJob.h"
#include "TerminalText.h"

namespace {

constexpr const char* Version = "0.1.0";

struct TOptions {
    std::vector<std::string> Archives;
    std::string Output;
    bool DryRun = false;
    bool Quiet = false;
};

// Repairs one archive and prints its lines; false when the run failed.
bool RepairOne(const std::string& InputPath, const TOptions& Options, bool EscapeNames) {
    const std::string OutputPath =
        Options.Output.empty() ? FixedFileName(InputPath) : Options.Output;
    int OkCount = 0;
    int FileCount = 0;
    // Lines are printed as they come, so that a run that fails half-way
    // still shows which entries were found.
    auto Print = [&](const std::string& Line) {
        if (!Options.Quiet) {
            std::cout << Line << '\n';
        }
    };
    Print(BrokenFileLine(InputPath));
    Print(FixedFileLine(OutputPath));
    Print("");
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
            Options.DryRun);
    } catch (const Exception& Error) {
        std::cout.flush();
        std::cerr << "arcmend: " << DisplayMessage(Error.Message()) << '\n';
        return false;
    }
    Print("");
    std::cout << SummaryLine(OkCount, FileCount) << '\n';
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

    const bool EscapeNames = ::isatty(STDOUT_FILENO) != 0;
    bool AllCompleted = true;
    for (const auto& Archive : Options.Archives) {
        AllCompleted = RepairOne(Archive, Options, EscapeNames) && AllCompleted;
    }
    std::cout.flush();
    return AllCompleted ? 0 : 1;
}
