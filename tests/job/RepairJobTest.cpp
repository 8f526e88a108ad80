// The file job: what reaches the disk, and what stays as it was on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/RepairJob.h"
#include "job/SafeOutput.h"

using namespace ZipTest;

namespace {

// Runs RepairFile and TSafeOutput on real files in a temporary folder made anew for each test,
// then looks at what the disk holds. The expected bytes and reports come from calling Repair on
// the same input, so these tests check the handling of files and not the repair itself. Failures
// are compared by their full message text, and the folder's listing by exact equality, so a
// leftover temporary file fails a test as surely as wrong content does.
const TOnFileFoundEvent NoHandler;

// Turns the outcome into a string, so that a run which wrongly succeeds shows up as "no failure"
// in the comparison. Only Exception is caught; an exception of another type passes through and
// fails the test.
std::string Failure(const std::string& Input, const std::string& Output, bool DryRun = false) {
    try {
        TRepairOptions Options;
        Options.DryRun = DryRun;
        RepairFile(Input, Output, NoHandler, Options);
    } catch (const Exception& Error) {
        return Error.Message();
    }
    return "no failure";
}

}  // namespace

TEST(RepairFile, WritesTheRepairedArchiveAndNothingElse) {
    TTempDir Dir;
    // Without a central directory and with bytes ahead of the first local header, the input cannot
    // pass for its own repaired form, so a plain copy would fail the comparison.
    const std::string Damaged = Archive({TEntry{}}, false, "prefix");
    TTempDir::WriteFile(Dir / "in.zip", Damaged);
    std::vector<std::pair<std::string, bool>> Reports;
    RepairFile(Dir / "in.zip", Dir / "in_fixed.zip",
               [&](TObject*, const std::string& Name, bool Ok) { Reports.emplace_back(Name, Ok); });
    EXPECT_EQ(TTempDir::ReadFile(Dir / "in_fixed.zip"), Repair(Damaged).Output);
    EXPECT_EQ(Reports, Repair(Damaged).Reports);
    EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "in_fixed.zip"}));
}

TEST(RepairFile, TheOutputGetsTheModeANewFileWouldHave) {
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "in.zip", Archive({TEntry{}}));
    // The mask is fixed so that the result does not depend on the caller's environment, and put
    // back right after the run because it belongs to the whole process.
    const mode_t Old = ::umask(022);
    RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler);
    ::umask(Old);
    struct stat Info {};
    ASSERT_EQ(::stat((Dir / "out.zip").c_str(), &Info), 0);
    // A new file asks for 0666, and 0666 without the bits of 022 is 0644. A temporary file left at
    // mkstemp's 0600 would fail here. The 0777 strips the file type bits from st_mode.
    EXPECT_EQ(Info.st_mode & 0777, 0644u);
}

TEST(RepairFile, ARunThatKeepsNothingLeavesAnEmptyOutput) {
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "in.zip", "no archive here at all, just text");
    // With earlier content in place, a run that left the target alone would be noticed.
    TTempDir::WriteFile(Dir / "out.zip", "an earlier repair");
    RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler);
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "");
}

// The temporary file can be cut back (a part copied ahead of a drop); a
// target written directly, a device, cannot.
TEST(SafeOutput, OnlyTheTemporaryFileCanBeCutBack) {
    TTempDir Dir;
    {
        const std::string Path = Dir / "out.zip";
        TSafeOutput Output(Path, ResolveOutput(Path), [](TRepairStep) {});
        ASSERT_TRUE(Output.CanSetSize());
        Output.Write("0123456789", 10);
        // After the cut to "012" the next write must land at offset 3. If the position stayed at
        // 10, the file would hold seven zero bytes before the "x".
        Output.SetSize(3);
        Output.Write("x", 1);
        Output.Commit();
        // Read while Output is still in scope, so it is Commit and not the destructor that must
        // have put the content in place.
        EXPECT_EQ(TTempDir::ReadFile(Path), "012x");
    }
    TSafeOutput Device("/dev/null", ResolveOutput("/dev/null"), [](TRepairStep) {});
    EXPECT_FALSE(Device.CanSetSize());
    EXPECT_THROW(Device.SetSize(0), Exception);
}

TEST(RepairFile, ADryRunWritesNothing) {
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "in.zip", Archive({TEntry{}}));
    int Reports = 0;
    TRepairOptions DryRun;
    DryRun.DryRun = true;
    RepairFile(
        Dir / "in.zip", Dir / "out.zip", [&](TObject*, const std::string&, bool) { ++Reports; },
        DryRun);
    // The entry is still examined and reported in a dry run; only the writing is left out.
    EXPECT_EQ(Reports, 1);
    EXPECT_EQ(Dir.Names(), std::vector<std::string>{"in.zip"});
}

// Each failure names the file and the reason, and leaves the folder as it was:
// no temporary file, and an existing output untouched.
TEST(RepairFile, FailuresLeaveEverythingAsItWas) {
    TTempDir Dir;
    const std::string Input = Dir / "in.zip";
    const std::string Output = Dir / "out.zip";
    TTempDir::WriteFile(Input, Archive({TEntry{}}));
    TTempDir::WriteFile(Output, "keep me");
    std::filesystem::create_directory(Dir / "folder.zip");
    TTempDir::WriteFile(Dir / "file", "not a folder");
    const std::string Missing = Dir / "missing.zip";
    const std::string TooLong = Dir / (std::string(250, 'n') + "_fixed.zip");

    struct TCase {
        std::string In, Out, Message;
    };
    const TCase Cases[] = {
        {Missing, Output, "Cannot open file " + Missing + ": No such file or directory"},
        {Dir / "folder.zip", Output,
         "Cannot open file " + (Dir / "folder.zip") + ": Is a directory"},
        {Input, Dir / "no/out.zip",
         "Cannot create file " + (Dir / "no/out.zip") + ": No such file or directory"},
        {Input, Dir / "file/out.zip",
         "Cannot create file " + (Dir / "file/out.zip") + ": Not a directory"},
        {Input, Dir / "folder.zip",
         "Cannot create file " + (Dir / "folder.zip") + ": Is a directory"},
        {Input, Input, "Cannot create file " + Input + ": it is the input file"},
        // The name fits; the temporary file's name beside it would not.
        {Input, TooLong, "Cannot create file " + TooLong + ": File name too long"},
    };
    // Taken once, after the setup, so every case is held against the same starting state and
    // leftovers cannot become part of the baseline.
    const auto Before = Dir.Names();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Message);
        EXPECT_EQ(Failure(Case.In, Case.Out), Case.Message);
        EXPECT_EQ(Dir.Names(), Before);
        EXPECT_EQ(TTempDir::ReadFile(Output), "keep me");
        EXPECT_EQ(TTempDir::ReadFile(Input), Archive({TEntry{}}));
        // The listing of Dir shows folder.zip only by name, so a file left inside it needs this
        // check of its own.
        EXPECT_TRUE(std::filesystem::is_empty(Dir / "folder.zip"));
    }
}

// A failure during the repair removes the temporary file and keeps the
// earlier output; running out of memory is such a failure, named for the file.
TEST(RepairFile, AFailureDuringTheRepairRemovesTheTemporaryFile) {
    TTempDir Dir;
    struct TCase {
        const char* What;
        // Called from the entry handler, so the exception starts in the middle of the run, once an
        // entry has been found.
        std::function<void()> Throw;
        std::string Message;
    };
    const TCase Cases[] = {
        {"an exception of the run", [] { throw Exception("stop"); }, "stop"},
        {"memory running out", [] { throw std::bad_alloc(); },
         "Cannot repair file " + (Dir / "in.zip") + ": there is not enough memory"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TTempDir::WriteFile(Dir / "in.zip", Archive({TEntry{}}));
        TTempDir::WriteFile(Dir / "out.zip", "keep me");
        std::string Message = "no failure";
        // std::bad_alloc does not derive from Exception, so the second case passes only if
        // RepairFile translates it; "stop" must arrive unchanged.
        try {
            RepairFile(Dir / "in.zip", Dir / "out.zip",
                       [&](TObject*, const std::string&, bool) { Case.Throw(); });
        } catch (const Exception& Error) {
            Message = Error.Message();
        }
        EXPECT_EQ(Message, Case.Message);
        EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "keep me");
        EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "out.zip"}));
    }
}

TEST(RepairFile, AnOutputThatIsNoRegularFileIsWrittenToNotReplaced) {
    TTempDir Dir;
    const std::string Input = Archive({TEntry{}});
    TTempDir::WriteFile(Dir / "in.zip", Input);
    const std::string Pipe = Dir / "pipe";
    ASSERT_EQ(::mkfifo(Pipe.c_str(), 0600), 0);
    // A reader at the pipe's other end, as /dev/null or a pager would be.
    std::string Received;
    // Opening a FIFO for writing blocks until a reader has it open, so the reader needs its own
    // thread, started before the repair.
    std::thread Reader([&] { Received = TTempDir::ReadFile(Pipe); });
    RepairFile(Dir / "in.zip", Pipe, NoHandler);
    // Received is written by the other thread and may be read only after this join.
    Reader.join();
    struct stat Info {};
    ASSERT_EQ(::lstat(Pipe.c_str(), &Info), 0);
    // Renaming a finished file over the path would have left a regular file here.
    EXPECT_TRUE(S_ISFIFO(Info.st_mode));
    EXPECT_EQ(Received, Repair(Input).Output);
    EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "pipe"}));
}

TEST(RepairFile, ThroughASymbolicLinkTheTargetIsReplacedAndTheLinkStays) {
    TTempDir Dir;
    const std::string Input = Archive({TEntry{}});
    TTempDir::WriteFile(Dir / "in.zip", Input);
    std::filesystem::create_directory(Dir / "real");
    TTempDir::WriteFile(Dir / "real/target.zip", "old");
    // A relative target is resolved from the link's own folder, not from the working directory.
    std::filesystem::create_symlink("real/target.zip", Dir / "link.zip");
    RepairFile(Dir / "in.zip", Dir / "link.zip", NoHandler);
    // A rename onto the link's path would have turned it into a regular file and left "old" in the
    // target.
    EXPECT_TRUE(std::filesystem::is_symlink(Dir / "link.zip"));
    EXPECT_EQ(TTempDir::ReadFile(Dir / "real/target.zip"), Repair(Input).Output);
    EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "link.zip", "real"}));
}
