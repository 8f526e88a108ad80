// The file job stopped between its steps, fed through a pipe, and writing
// through symbolic links: what reaches the disk and what stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/InputFile.h"
#include "job/MappedFileStream.h"
#include "job/RepairJob.h"
#include "job/SafeOutput.h"

using namespace ZipTest;
namespace fs = std::filesystem;

namespace {

const TOnFileFoundEvent NoHandler;

// Entry data of three copy chunks and a bit, so that a copy has points
// between its chunks; a small entry after it; no central directory.
const std::string& ChunkedArchive() {
    static const std::string Bytes = [] {
        TEntry Big;
        Big.Name = "big.bin";
        Big.Data = std::string(static_cast<size_t>(3 * TSafeOutput::CopyChunk + 1000), 'z');
        return Archive({Big, TEntry{}}, false);
    }();
    return Bytes;
}

// Sets TMPDIR for one test, so that a spooled input's file would show there.
class TScopedTmpDir {
  public:
    explicit TScopedTmpDir(const std::string& Folder) {
        if (const char* Old = std::getenv("TMPDIR")) {
            FOld = Old;
        }
        ::setenv("TMPDIR", Folder.c_str(), 1);
    }
    ~TScopedTmpDir() {
        if (FOld) {
            ::setenv("TMPDIR", FOld->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    std::optional<std::string> FOld;
};

struct TStopCase {
    const char* Name;
    TRepairStep Step;
    int Occurrence;  // the step's first occurrence is 1
};

class RepairFileStopped : public testing::TestWithParam<TStopCase> {};

}  // namespace

// A cancel request at any step ends the run as a failure does: no temporary
// file, the earlier output byte for byte.
TEST_P(RepairFileStopped, LeavesNoTemporaryFileAndTheEarlierOutput) {
    const TStopCase& Case = GetParam();
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "in.zip", ChunkedArchive());
    TTempDir::WriteFile(Dir / "out.zip", "an earlier repair");
    std::atomic<bool> Cancel{false};
    int Seen = 0;
    TRepairOptions Options;
    Options.Cancel = &Cancel;
    Options.OnStep = [&](TRepairStep Step) {
        if (Step == Case.Step && ++Seen == Case.Occurrence) {
            Cancel = true;
        }
    };
    EXPECT_THROW(RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler, Options), ERepairCancelled);
    EXPECT_EQ(Seen, Case.Occurrence);
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "an earlier repair");
    EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "out.zip"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, RepairFileStopped,
                         testing::Values(TStopCase{"InputRead", TRepairStep::InputRead, 1},
                                         TStopCase{"FirstChunk", TRepairStep::Copying, 1},
                                         TStopCase{"BetweenChunks", TRepairStep::Copying, 3},
                                         TStopCase{"CentralDirectory", TRepairStep::Writing, 1},
                                         TStopCase{"FlushedNotRenamed", TRepairStep::Flushed, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RepairFileStopped, AnUnsetFlagLetsEveryStepRunInOrder) {
    TTempDir Dir;
    const std::string Input = ChunkedArchive();
    TTempDir::WriteFile(Dir / "in.zip", Input);
    std::atomic<bool> Cancel{false};
    std::vector<TRepairStep> Steps;
    TRepairOptions Options;
    Options.Cancel = &Cancel;
    Options.OnStep = [&](TRepairStep Step) {
        if (Steps.empty() || Steps.back() != Step) {
            Steps.push_back(Step);
        }
    };
    RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler, Options);
    EXPECT_EQ(Steps, (std::vector<TRepairStep>{TRepairStep::InputRead, TRepairStep::Copying,
                                               TRepairStep::Writing, TRepairStep::Flushed}));
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), Repair(Input).Output);
}

// A FIFO has no size to map: it is read to its end, in memory or, past
// InMemoryLimit, through an unlinked file that leaves nothing behind.
TEST(RepairFilePiped, AFifoGivesTheSameArchiveAsTheFile) {
    TEntry Large;
    Large.Name = "large.bin";
    Large.Data = std::string(static_cast<size_t>(TInputFile::InMemoryLimit + 4096), 'L');
    const std::string Cases[] = {
        Archive({TEntry{}, TEntry{}}, false, "prefix"),
        Archive({Large, TEntry{}}, false),
        std::string(),
    };
    for (const auto& Input : Cases) {
        SCOPED_TRACE(Input.size());
        TTempDir Dir;
        TScopedTmpDir Spool(Dir.Path().string());
        const std::string Fifo = Dir / "in.fifo";
        ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
        std::thread Writer([&] { TTempDir::WriteFile(Fifo, Input); });
        std::vector<std::pair<std::string, bool>> Reports;
        RepairFile(Fifo, Dir / "out.zip", [&](TObject*, const std::string& Name, bool Ok) {
            Reports.emplace_back(Name, Ok);
        });
        Writer.join();
        const auto Expected = Repair(Input);
        EXPECT_EQ(Reports, Expected.Reports);
        EXPECT_TRUE(TTempDir::ReadFile(Dir / "out.zip") == Expected.Output);
        EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.fifo", "out.zip"}));
    }
}

// A write from mapped pages that cannot be read fails in the kernel (EFAULT)
// without a SIGBUS; reading the pages afterwards lets the mapping record it.
TEST(MappedFileStream, TouchingLostPagesMarksTheStream) {
    TTempDir Dir;
    const std::string Path = Dir / "in.bin";
    TTempDir::WriteFile(Path, std::string(1 << 20, 'x'));
    TMappedFileStream Stream(Path);
    ASSERT_TRUE(Stream.IsMapped());
    Stream.TouchPages(0, Stream.Size());
    EXPECT_TRUE(Stream.Intact(false));
    ASSERT_EQ(::truncate(Path.c_str(), 4096), 0);
    Stream.TouchPages(0, Stream.Size());
    EXPECT_FALSE(Stream.Intact(false));  // the fault itself, not the smaller size
}

namespace {

struct TLinkCase {
    const char* Name;
    mode_t FolderMode;
    uid_t FolderOwner;
    uid_t LinkOwner;
    bool Followed;
};

class RepairFileThroughLink : public testing::TestWithParam<TLinkCase> {};

constexpr uid_t Other = 4242;

}  // namespace

// The rule of fs.protected_symlinks, applied whether or not the system
// enforces it: in a sticky folder that others can write to, a link is
// followed only when it belongs to the user or to the folder's owner.
TEST_P(RepairFileThroughLink, IsFollowedOnlyWhereTheProtectedLinksRuleAllows) {
    const TLinkCase& Case = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    TTempDir Dir;
    const std::string Input = Archive({TEntry{}});
    TTempDir::WriteFile(Dir / "in.zip", Input);
    fs::create_directory(Dir / "private");
    TTempDir::WriteFile(Dir / "private/target.zip", "the target");
    fs::create_directory(Dir / "shared");
    const std::string Shared = Dir / "shared";
    ASSERT_EQ(::chmod(Shared.c_str(), Case.FolderMode), 0);
    ASSERT_EQ(::chown(Shared.c_str(), Case.FolderOwner, 0), 0);
    const std::string Link = Dir / "shared/out.zip";
    fs::create_symlink(Dir / "private/target.zip", Link);
    ASSERT_EQ(::lchown(Link.c_str(), Case.LinkOwner, 0), 0);
    // A link of the user's own that leads to the first: the rule holds for
    // every link of a chain.
    fs::create_symlink(Link, Dir / "mine.zip");

    for (const std::string& Output : {Link, Dir / "mine.zip"}) {
        SCOPED_TRACE(Output);
        TTempDir::WriteFile(Dir / "private/target.zip", "the target");
        std::string Message = "no failure";
        try {
            RepairFile(Dir / "in.zip", Output, NoHandler);
        } catch (const Exception& Error) {
            Message = Error.Message();
        }
        if (Case.Followed) {
            EXPECT_EQ(Message, "no failure");
            EXPECT_EQ(TTempDir::ReadFile(Dir / "private/target.zip"), Repair(Input).Output);
        } else {
            EXPECT_EQ(Message, "Cannot create file " + Output +
                                   ": it is a symbolic link in a sticky folder that others can "
                                   "write to, owned by neither you nor the folder's owner");
            EXPECT_EQ(TTempDir::ReadFile(Dir / "private/target.zip"), "the target");
        }
        EXPECT_TRUE(fs::is_symlink(Link));
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "private"), {}), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "shared"), {}), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, RepairFileThroughLink,
    testing::Values(TLinkCase{"OthersLinkInStickyTmp", 01777, 0, Other, false},
                    TLinkCase{"OwnLinkInStickyTmp", 01777, 0, 0, true},
                    TLinkCase{"FolderOwnersLinkInStickyTmp", 01777, Other, Other, true},
                    TLinkCase{"OthersLinkInPlainSharedFolder", 0777, 0, Other, true},
                    TLinkCase{"OthersLinkInStickyPrivateFolder", 01755, 0, Other, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A copy from mapped pages that cannot be read fails in the kernel (EFAULT
// for a write from memory into a pipe, a short copy file to file) as if the
// output were at fault. The copy then reads the pages itself, so that the
// mapping records the loss and the run's message names the input.
TEST(SafeOutputCopy, AFailedCopyFromLostPagesIsRecordedAsTheInputsFault) {
    for (const bool ToPipe : {true, false}) {
        SCOPED_TRACE(ToPipe ? "into a pipe" : "into a file");
        TTempDir Dir;
        const std::string InputPath = Dir / "in.bin";
        TTempDir::WriteFile(InputPath, std::string(1 << 20, 'x'));
        TMappedFileStream Input(InputPath);
        ASSERT_TRUE(Input.IsMapped());
        const std::string OutputPath = Dir / "out";
        std::thread Reader;
        if (ToPipe) {
            ASSERT_EQ(::mkfifo(OutputPath.c_str(), 0600), 0);
            Reader = std::thread([&] { TTempDir::ReadFile(OutputPath); });
        }
        {
            TSafeOutput Output(OutputPath, ResolveOutput(OutputPath), [](TRepairStep) {});
            ASSERT_EQ(::truncate(InputPath.c_str(), 0), 0);
            EXPECT_THROW(Output.CopyFrom(Input, 0, Input.Size()), Exception);
        }
        if (Reader.joinable()) {
            Reader.join();
        }
        EXPECT_FALSE(Input.Intact(false));  // the fault itself, not the smaller size
    }
}
