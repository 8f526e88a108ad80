// The rules of the paths a run writes beyond the output's own name
// (RepairJobTest.cpp): a report never lands on an input or an output,
// standard output is never the input, and a file replaced keeps who may read
// and change it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/RepairJob.h"
#include "job/ReportPath.h"

using namespace ZipTest;
namespace fs = std::filesystem;

namespace {

const TOnFileFoundEvent NoHandler;

std::string Failure(const std::function<void()>& Run) {
    try {
        Run();
    } catch (const Exception& Error) {
        return Error.Message();
    }
    return "no failure";
}

// Opens Path as the standard stream Stream for the length of a scope, as a
// shell's "1<>Path", ">>Path" or "<Path" does.
class TStreamOnFile {
  public:
    TStreamOnFile(int Stream, const std::string& Path, int Flags)
        : FStream(Stream), FSaved(::dup(Stream)) {
        const int Handle = ::open(Path.c_str(), Flags | O_CLOEXEC);
        ::dup2(Handle, Stream);
        ::close(Handle);
    }
    ~TStreamOnFile() {
        ::dup2(FSaved, FStream);
        ::close(FSaved);
    }
    TStreamOnFile(const TStreamOnFile&) = delete;
    TStreamOnFile& operator=(const TStreamOnFile&) = delete;

  private:
    int FStream;
    int FSaved;
};

}  // namespace

// Every way a report can name a file that a run reads or writes, and the
// names it may take.
TEST(CheckReportPath, RefusesTheInputAndEveryOutputHoweverNamed) {
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Out = Dir / "out.zip";
    const std::string New = Dir / "new.zip";
    TTempDir::WriteFile(In, "the input");
    TTempDir::WriteFile(Out, "an earlier repair");
    TTempDir::WriteFile(Dir / "other.zip", "another input");
    fs::create_hard_link(In, Dir / "hard.zip");
    fs::create_symlink("in.zip", Dir / "in-link.json");
    fs::create_symlink("new.zip", Dir / "to-new.json");
    fs::create_directory(Dir / "sub");

    struct TCase {
        const char* What;
        std::string Report;
        std::vector<TRunFiles> Runs;
        std::string Reason;  // empty when the report may go there
    };
    const TCase Cases[] = {
        {"the input", In, {{In, Out}}, "it is the input file " + In},
        {"a hard link of the input", Dir / "hard.zip", {{In, Out}}, "it is the input file " + In},
        {"a link to the input", Dir / "in-link.json", {{In, Out}}, "it is the input file " + In},
        {"a later archive's input",
         In,
         {{Dir / "other.zip", New}, {In, Out}},
         "it is the input file " + In},
        {"an output that is there", Out, {{In, Out}}, "it is the output file " + Out},
        {"an output not there yet, named otherwise",
         Dir / "sub/../new.zip",
         {{In, New}},
         "it is the output file " + New},
        {"a link to an output not there yet",
         Dir / "to-new.json",
         {{In, New}},
         "it is the output file " + New},
        {"the output a dry run would have", New, {{In, ""}}, ""},
        {"a file of its own", Dir / "report.json", {{In, Out}}, ""},
        {"a device that keeps nothing", "/dev/null", {{In, "/dev/null"}}, ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Expected = Case.Reason.empty()
                                         ? "no failure"
                                         : "Cannot create file " + Case.Report + ": " + Case.Reason;
        EXPECT_EQ(Failure([&] { CheckReportPath(Case.Report, Case.Runs); }), Expected);
    }
    EXPECT_EQ(TTempDir::ReadFile(In), "the input");
    EXPECT_EQ(TTempDir::ReadFile(Out), "an earlier repair");
    EXPECT_EQ(Dir.Names(),
              (std::vector<std::string>{"hard.zip", "in-link.json", "in.zip", "other.zip",
                                        "out.zip", "sub", "to-new.json"}));
}

// The standard streams as the shell opens them onto files: refused where they
// would write over the input or put the report on a stream's file.
TEST(StandardStreams, NeitherTheArchiveNorTheReportGoesOverAFileInUse) {
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Other = Dir / "other.zip";
    const std::string Input = Archive({TEntry{}});
    TRepairOptions Dash;
    Dash.DashIsStandardStream = true;
    const auto RepairToStandardOutput = [&](const std::string& From) {
        RepairFile(From, "-", NoHandler, Dash);
    };

    struct TRedirect {
        int Stream;
        std::string Path;
        int Flags;
    };
    struct TCase {
        const char* What;
        std::vector<TRedirect> Redirects;
        std::function<void()> Run;
        std::string Message;
    };
    const TCase Cases[] = {
        {"1<> onto the input",
         {{STDOUT_FILENO, In, O_RDWR}},
         [&] { RepairToStandardOutput(In); },
         "Cannot create file standard output: it is the input file"},
        {">> onto the input",
         {{STDOUT_FILENO, In, O_WRONLY | O_APPEND}},
         [&] { RepairToStandardOutput(In); },
         "Cannot create file standard output: it is the input file"},
        {"both standard streams on the input",
         {{STDIN_FILENO, In, O_RDONLY}, {STDOUT_FILENO, In, O_RDWR}},
         [&] { RepairToStandardOutput("-"); },
         "Cannot create file standard output: it is the input file"},
        {"the report on standard output's file",
         {{STDOUT_FILENO, Other, O_WRONLY}},
         [&] {
             CheckReportPath(Other, {{In, "-"}});
         },
         "Cannot create file " + Other + ": it is the output file, written to standard output"},
        {"the report on standard input's file",
         {{STDIN_FILENO, Other, O_RDONLY}},
         [&] {
             CheckReportPath(Other, {{"-", Dir / "out.zip"}});
         },
         "Cannot create file " + Other + ": it is the input file, read from standard input"},
        {"1<> onto another file",
         {{STDOUT_FILENO, Other, O_RDWR}},
         [&] { RepairToStandardOutput(In); },
         "no failure"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TTempDir::WriteFile(In, Input);
        TTempDir::WriteFile(Other, "");
        std::string Message;
        {
            // Nothing may print while the streams are on the files.
            std::vector<std::unique_ptr<TStreamOnFile>> Streams;
            for (const TRedirect& Redirect : Case.Redirects) {
                Streams.push_back(std::make_unique<TStreamOnFile>(Redirect.Stream, Redirect.Path,
                                                                  Redirect.Flags));
            }
            Message = Failure(Case.Run);
        }
        EXPECT_EQ(Message, Case.Message);
        EXPECT_EQ(TTempDir::ReadFile(In), Input);
        EXPECT_EQ(TTempDir::ReadFile(Other),
                  Case.Message == "no failure" ? Repair(Input).Output : "");
    }
}

// A file replaced keeps its mode and, for root, its owner and group; a new
// file gets 0666 less the umask (RepairJobTest).
TEST(RepairFile, AReplacedOutputKeepsItsModeAndOwner) {
    struct TCase {
        const char* What;
        mode_t Mode;
        uid_t Owner;  // given when run as root
        gid_t Group;
        mode_t Kept;
    };
    const TCase Cases[] = {
        {"another user's private file", 0600, 12345, 23456, 0600},
        {"a read-only file", 0444, 0, 0, 0444},
        {"a file for its group", 0640, 0, 23456, 0640},
        {"set-ID bits stay behind", 06755, 0, 0, 0755},
    };
    const bool Root = ::geteuid() == 0;
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Out = Dir / "out.zip";
    TTempDir::WriteFile(In, Archive({TEntry{}}));
    const mode_t OldMask = ::umask(022);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TTempDir::WriteFile(Out, "an earlier repair");
        if (Root) {
            ASSERT_EQ(::chown(Out.c_str(), Case.Owner, Case.Group), 0);
        }
        ASSERT_EQ(::chmod(Out.c_str(), Case.Mode), 0);
        RepairFile(In, Out, NoHandler);
        struct stat Info {};
        ASSERT_EQ(::stat(Out.c_str(), &Info), 0);
        EXPECT_EQ(TTempDir::ReadFile(Out), Repair(Archive({TEntry{}})).Output);
        EXPECT_EQ(Info.st_mode & 07777, Case.Kept);
        if (Root) {
            EXPECT_EQ(Info.st_uid, Case.Owner);
            EXPECT_EQ(Info.st_gid, Case.Group);
        }
    }
    ::umask(OldMask);
}
