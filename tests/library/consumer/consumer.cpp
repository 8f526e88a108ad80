// A program that links ArcMend as its users do. Usage:
//   consumer ARCHIVE OUTPUT REPORT
// repairs ARCHIVE into OUTPUT with verify, writes the result's JSON report to
// REPORT and prints one line per entry; then checks a failure (a missing
// input) and a cancelled run. Exits 0 when every check holds.
#include <arcmend/arcmend.hpp>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

// Drives the library through its public header in three runs on one archive path, after checking
// that the linked library and the headers agree on their version. Check prints each broken
// expectation to standard error and counts it here instead of stopping, so later checks still run
// and main can turn the count into the exit code. The results of the runs go to standard output,
// apart from the failures.
int Failures = 0;

void Check(bool Holds, const char* What) {
    if (!Holds) {
        std::cerr << "consumer: " << What << "\n";
        ++Failures;
    }
}

// Nothing is caught here, so an archive the library refuses ends the program with an uncaught
// exception, not a counted failure.
void RepairWithVerify(const char* Input, const char* Output, const char* Report) {
    arcmend::options How;
    How.verify = true;
    How.jobs = 2;
    std::vector<std::string> Seen;
    std::uint64_t LastPosition = 0;
    std::uint64_t Size = 0;
    How.on_entry = [&](const arcmend::entry& Found) { Seen.push_back(Found.name); };
    How.on_progress = [&](std::uint64_t Position, std::uint64_t Of) {
        LastPosition = Position;
        Size = Of;
    };
    const arcmend::result Result = arcmend::repair_file(Input, Output, How);
    // The temporary stream closes at the end of this statement, so the report is written out
    // before any entry is printed.
    std::ofstream(Report, std::ios::binary) << Result.report;
    for (const arcmend::entry& Entry : Result.entries) {
        std::cout << Entry.offset << '\t' << Entry.name << '\t' << (Entry.kept ? "ok" : "corrupted")
                  << '\t' << Entry.reason << '\n';
    }
    std::cout << "counts " << Result.counts.found << ' ' << Result.counts.ok << ' '
              << Result.counts.verified << '\n';
    Check(Seen.size() == Result.entries.size(), "on_entry was not called once per entry");
    // Both values start at 0, so this also fails when on_progress was never called.
    Check(Size > 0 && LastPosition < Size, "on_progress did not say where the search was");
    Check(Result.output == Output, "the result names another output");
}

void MissingInput(const std::string& Input) {
    try {
        arcmend::repair_file(Input + ".missing", Input + ".out");
        Check(false, "a missing input raised nothing");
    } catch (const arcmend::error& Failure) {
        std::cout << "error " << Failure.path().string() << ": " << Failure.reason() << '\n';
        Check(Failure.code() == std::errc::no_such_file_or_directory, "the code is not ENOENT");
        Check(std::string(Failure.what()).starts_with("Cannot open file "), "what() differs");
    }
}

// The flag is already true before the call, so the outcome does not hang on timing.
void Cancelled(const std::string& Input) {
    const std::atomic<bool> Stop{true};
    try {
        arcmend::repair_file(Input, Input + ".cancelled", {.cancel = &Stop});
        Check(false, "a cancelled run raised nothing");
    } catch (const arcmend::cancelled& Stopped) {
        std::cout << "cancelled " << Stopped.what() << '\n';
        Check(Stopped.code() == std::errc::operation_canceled, "the code is not ECANCELED");
        Check(!std::filesystem::exists(Input + ".cancelled"), "a cancelled run left its output");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: consumer ARCHIVE OUTPUT REPORT\n";
        return 2;
    }
    // version() answers from the linked library, the macro from the headers compiled in here.
    Check(std::strcmp(arcmend::version(), ARCMEND_VERSION_STRING) == 0,
          "the library and its headers differ in version");
    RepairWithVerify(argv[1], argv[2], argv[3]);
    MissingInput(argv[1]);
    Cancelled(argv[1]);
    return Failures == 0 ? 0 : 1;
}
