// The rules of the paths a run writes beyond the output's own name
// (RepairJobTest.cpp): no output, partial output, report or standard output
// lands on an input or on another of them, and a file replaced keeps who may
// read and change it.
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
#include "job/RunFiles.h"

using namespace ZipTest;
namespace fs = std::filesystem;

namespace {

// Stands in for the entry reports in the calls to RepairFile here, none of which look at what was
// found.
const TOnFileFoundEvent NoHandler;

// Turns a run's outcome into one string, so that success and refusal go through the same
// comparison. The message is returned rather than printed because Run may be working with standard
// output redirected. The text "no failure" is also a marker: the StandardStreams test compares
// against it to decide whether a repaired file is expected.
std::string Failure(const std::function<void()>& Run) {
    try {
        Run();
    } catch (const Exception& Error) {
        return Error.Message();
    }
    return "no failure";
}

// Builds the argument of CheckRunFiles from a case's short form. The defaults describe runs
// without a report whose standard output carries nothing.
TRunPaths Paths(const std::vector<TRunFiles>& Runs, const std::string& Report = "",
                bool StandardOutputWritten = false) {
    // Inside this body the variable hides the function of the same name.
    TRunPaths Paths;
    Paths.Runs = Runs;
    Paths.Report = Report;
    Paths.StandardOutputWritten = StandardOutputWritten;
    return Paths;
}

// The report's refusal, raised.
void ReportCheck(const std::string& Report, const std::vector<TRunFiles>& Runs) {
    // Looks only at the refusal that concerns every run, so a clash within a single run would pass
    // unnoticed here. Raising it lets Failure treat this check and a real RepairFile call alike.
    const std::string Refusal = CheckRunFiles(Paths(Runs, Report)).All;
    if (!Refusal.empty()) {
        throw Exception(Refusal);
    }
}

// Opens Path as the standard stream Stream for the length of a scope, as a
// shell's "1<>Path", ">>Path" or "<Path" does.
class TStreamOnFile {
  public:
    // The duplicate is taken in the initializer list, before the body points Stream elsewhere;
    // taken later, it would save the file instead of the original stream.
    TStreamOnFile(int Stream, const std::string& Path, int Flags)
        : FStream(Stream), FSaved(::dup(Stream)) {
        // Flags are passed without O_CREAT or O_TRUNC by the cases here, so the file must exist
        // and keeps its bytes on opening. Once dup2 has made Stream refer to the same open file,
        // Handle is no longer needed and closing it leaves the stream usable.
        const int Handle = ::open(Path.c_str(), Flags | O_CLOEXEC);
        ::dup2(Handle, Stream);
        ::close(Handle);
    }
    // Putting the saved descriptor back also closes the stream's hold on the file. Objects on
    // different streams can end in any order, but two on the same stream would have to end in
    // reverse.
    ~TStreamOnFile() {
        ::dup2(FSaved, FStream);
        ::close(FSaved);
    }
    // A copy would restore the stream twice and close FSaved twice, the second time perhaps
    // hitting a descriptor since reused.
    TStreamOnFile(const TStreamOnFile&) = delete;
    TStreamOnFile& operator=(const TStreamOnFile&) = delete;

  private:
    int FStream;
    // Owned by this object: a second descriptor for whatever the stream referred to before.
    int FSaved;
};

}  // namespace

// Every file the runs write (outputs, partial outputs, the report, standard
// output) against every file they read and each other, however named, and
// the names they may take.
TEST(CheckRunFiles, RefusesEveryFileWrittenOverAFileInUse) {
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Out = Dir / "out.zip";
    const std::string New = Dir / "new.zip";
    const std::string Other = Dir / "other.zip";
    const std::string Part = Dir / "out_partial.zip";
    const std::string Text = Dir / "text.txt";
    // Each file holds its own path as its content, so a write to it or a swap with another shows
    // in the comparison at the end. New and Report are left out on purpose: they play the paths
    // that do not exist yet.
    for (const std::string& File : {In, Out, Other, Part, Text}) {
        TTempDir::WriteFile(File, File);
    }
    // A hard link has no target to follow, so only the file's identity, not its path, can reveal
    // that it is the input.
    fs::create_hard_link(In, Dir / "hard.zip");
    fs::create_symlink("in.zip", Dir / "in-link.json");
    // This link dangles, as new.zip is never made. The cases using it need a clash found between
    // two names of a file that is not there.
    fs::create_symlink("new.zip", Dir / "to-new.json");
    fs::create_symlink("out.zip", Dir / "to-out.zip");
    fs::create_symlink("out_partial.zip", Dir / "to-part.json");
    fs::create_symlink("text.txt", Dir / "to-text.json");
    // Must exist for "sub/../new.zip" to lead back to new.zip.
    fs::create_directory(Dir / "sub");
    const std::string Report = Dir / "report.json";
    const std::string Output = ": its output ";
    const std::string Partial = ": its partial output ";

    struct TCase {
        const char* What;
        TRunPaths Paths;
        // One element for each run, in the order given, compared as a whole.
        std::vector<std::string> Runs;  // the refusal of each run, empty where it may start
        std::string All;                // the refusal of every run
    };
    const auto Create = [](const std::string& File, const std::string& Reason) {
        return CannotCreateMessage(File, Reason);
    };
    // Hides the Repair function that the other tests call. Reason brings its own ": ", so
    // Repair(In, Partial + Other + " is the archive " + Other + ", given too") reads "Cannot
    // repair file <In>: its partial output <Other> is the archive <Other>, given too".
    const auto Repair = [](const std::string& File, const std::string& Reason) {
        return "Cannot repair file " + File + Reason;
    };
    // A clash of the report or of standard output with a run's files goes to All; one that a run
    // causes itself goes to that run's element. When two runs write the same file, the later one
    // is refused: with Part taken by In's run, Other's run gets the message. Writing over another
    // run's input refuses the writer, whichever comes first. A refused run claims nothing, so
    // after {In, Out, In} fails, the next may use Out for its partial output.
    const TCase Cases[] = {
        // The report.
        {"the report on the input",
         Paths({{In, Out, ""}}, In),
         {""},
         Create(In, "it is the input file " + In)},
        {"the report on a hard link of the input",
         Paths({{In, Out, ""}}, Dir / "hard.zip"),
         {""},
         Create(Dir / "hard.zip", "it is the input file " + In)},
        {"the report on a link to the input",
         Paths({{In, Out, ""}}, Dir / "in-link.json"),
         {""},
         Create(Dir / "in-link.json", "it is the input file " + In)},
        {"the report on a later archive's input",
         Paths({{Other, New, ""}, {In, Out, ""}}, In),
         {"", ""},
         Create(In, "it is the input file " + In)},
        {"the report on an output that is there",
         Paths({{In, Out, ""}}, Out),
         {""},
         Create(Out, "it is the output file " + Out)},
        {"the report on an output not there yet, named otherwise",
         Paths({{In, New, ""}}, Dir / "sub/../new.zip"),
         {""},
         Create(Dir / "sub/../new.zip", "it is the output file " + New)},
        {"the report on a link to an output not there yet",
         Paths({{In, New, ""}}, Dir / "to-new.json"),
         {""},
         Create(Dir / "to-new.json", "it is the output file " + New)},
        {"the report on a partial output",
         Paths({{In, Out, Part}}, Part),
         {""},
         Create(Part, "it is the partial output " + Part)},
        {"the report on a link to a partial output",
         Paths({{Other, New, ""}, {In, Out, Part}}, Dir / "to-part.json"),
         {"", ""},
         Create(Dir / "to-part.json", "it is the partial output " + Part)},
        {"the report on the output a dry run would have", Paths({{In, "", ""}}, New), {""}, ""},
        {"the report on a file of its own", Paths({{In, Out, Part}}, Report), {""}, ""},
        {"the report and the output on a device that keeps nothing",
         Paths({{In, "/dev/null", ""}}, "/dev/null"),
         {""},
         ""},
        // A run's own files.
        {"the output on the input",
         Paths({{In, Dir / "hard.zip", ""}}),
         {Create(Dir / "hard.zip", "it is the input file")},
         ""},
        {"the partial output on the input",
         Paths({{In, Out, Dir / "in-link.json"}}),
         {Create(Dir / "in-link.json", "it is the input file")},
         ""},
        {"the partial output on the output through a link",
         Paths({{In, Out, Dir / "to-out.zip"}}),
         {Create(Dir / "to-out.zip", "it is the output file " + Out)},
         ""},
        {"the partial output on an output not there yet through a link",
         Paths({{In, New, Dir / "to-new.json"}}),
         {Create(Dir / "to-new.json", "it is the output file " + New)},
         ""},
        // Several archives at once.
        {"the partial output on a later archive's input",
         Paths({{In, Out, Other}, {Other, New, ""}}),
         {Repair(In, Partial + Other + " is the archive " + Other + ", given too"), ""},
         ""},
        {"the partial output on an earlier archive's input, through a link",
         Paths({{In, New, ""}, {Other, Out, Dir / "in-link.json"}}),
         {"",
          Repair(Other, Partial + Dir / "in-link.json" + " is the archive " + In + ", given too")},
         ""},
        {"the partial output on an archive not there yet",
         Paths({{In, Out, New}, {New, Dir / "new_fixed.zip", ""}}),
         {Repair(In, Partial + New + " is the archive " + New + ", given too"), ""},
         ""},
        {"the partial output on an earlier archive's output",
         Paths({{In, New, ""}, {Other, Out, Dir / "to-new.json"}}),
         {"", Repair(Other, Partial + Dir / "to-new.json" + " is also the output of " + In)},
         ""},
        {"the output on an earlier archive's partial output",
         Paths({{In, Out, Part}, {Other, Dir / "to-part.json", ""}}),
         {"",
          Repair(Other, Output + Dir / "to-part.json" + " is also the partial output of " + In)},
         ""},
        {"two partial outputs on one file",
         Paths({{In, Out, Part}, {Other, New, Dir / "to-part.json"}}),
         {"",
          Repair(Other, Partial + Dir / "to-part.json" + " is also the partial output of " + In)},
         ""},
        {"a refused run takes no file from a later one",
         Paths({{In, Out, In}, {Other, New, Out}}),
         {Create(In, "it is the input file"), ""},
         ""},
        {"each archive with its own files",
         Paths({{In, Out, Part}, {Other, New, Report}}),
         {"", ""},
         ""},
        // Standard output, here on text.txt.
        {"the report on standard output's file",
         Paths({{In, Out, Part}}, Dir / "to-text.json", true),
         {""},
         Create(Dir / "to-text.json", "it is standard output's file")},
        {"the output on standard output's file",
         Paths({{In, Text, ""}}, "", true),
         {Create(Text, "it is standard output's file")},
         ""},
        {"the partial output on standard output's file",
         Paths({{In, Out, Dir / "to-text.json"}}, "", true),
         {Create(Dir / "to-text.json", "it is standard output's file")},
         ""},
        {"standard output on an input",
         Paths({{In, Out, ""}, {Text, New, ""}}, "", true),
         {"", ""},
         Create("standard output", "it is the input file " + Text)},
        {"standard output on the input of a dry run",
         Paths({{Text, "", ""}}, "", true),
         {""},
         Create("standard output", "it is the input file " + Text)},
        {"standard output that carries nothing",
         Paths({{Text, Text, ""}}, Text, false),
         {Create(Text, "it is the input file")},
         Create(Text, "it is the input file " + Text)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Declared outside the block so that the comparisons run after standard output is
        // restored; a failure printed earlier would land in text.txt.
        TRunRefusals Refusals;
        {
            // Nothing may print while standard output is on the file.
            TStreamOnFile StandardOutput(STDOUT_FILENO, Text, O_WRONLY | O_APPEND);
            Refusals = CheckRunFiles(Case.Paths);
        }
        EXPECT_EQ(Refusals.Runs, Case.Runs);
        EXPECT_EQ(Refusals.All, Case.All);
    }
    for (const std::string& File : {In, Out, Other, Part, Text}) {
        EXPECT_EQ(TTempDir::ReadFile(File), File);
    }
    // new.zip, new_fixed.zip and report.json are absent from this list: checking the paths creates
    // none of them.
    EXPECT_EQ(Dir.Names(),
              (std::vector<std::string>{
                  "hard.zip", "in-link.json", "in.zip", "other.zip", "out.zip", "out_partial.zip",
                  "sub", "text.txt", "to-new.json", "to-out.zip", "to-part.json", "to-text.json"}));
}

// The standard streams as the shell opens them onto files: refused where they
// would write over the input or put the report on a stream's file.
TEST(StandardStreams, NeitherTheArchiveNorTheReportGoesOverAFileInUse) {
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Other = Dir / "other.zip";
    const std::string Input = Archive({TEntry{}});
    TRepairOptions Dash;
    // Makes "-" mean a standard stream instead of a file of that name.
    Dash.DashIsStandardStream = true;
    const auto RepairToStandardOutput = [&](const std::string& From) {
        RepairFile(From, "-", NoHandler, Dash);
    };

    // Flags are those the shell's operator opens with, O_RDWR for "<>" and O_WRONLY with O_APPEND
    // for ">>". Neither truncates, so the input is still whole when the run starts.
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
    // The last case is the counterpart to the refusals: standard output on an unrelated file must
    // work, so a check that refused every redirected stream would fail here.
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
             // The report is given by path and the output as "-", so the clash appears only
             // through the file behind the descriptor. StandardOutputWritten stays false in
             // ReportCheck, hence the message speaks of the output file rather than of standard
             // output's file.
             ReportCheck(Other, {{In, "-", ""}});
         },
         "Cannot create file " + Other + ": it is the output file, written to standard output"},
        {"the report on standard input's file",
         {{STDIN_FILENO, Other, O_RDONLY}},
         [&] {
             ReportCheck(Other, {{"-", Dir / "out.zip", ""}});
         },
         "Cannot create file " + Other + ": it is the input file, read from standard input"},
        {"1<> onto another file",
         {{STDOUT_FILENO, Other, O_RDWR}},
         [&] { RepairToStandardOutput(In); },
         "no failure"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Both files are written afresh for each case. Other has to exist, as the redirections do
        // not create it, and has to be empty, as they do not truncate it and old bytes could
        // remain behind a shorter repair.
        TTempDir::WriteFile(In, Input);
        TTempDir::WriteFile(Other, "");
        std::string Message;
        {
            // Nothing may print while the streams are on the files.
            std::vector<std::unique_ptr<TStreamOnFile>> Streams;
            for (const TRedirect& Redirect : Case.Redirects) {
                // TStreamOnFile cannot be copied or moved, so the vector holds pointers to it.
                Streams.push_back(std::make_unique<TStreamOnFile>(Redirect.Stream, Redirect.Path,
                                                                  Redirect.Flags));
            }
            Message = Failure(Case.Run);
        }
        EXPECT_EQ(Message, Case.Message);
        EXPECT_EQ(TTempDir::ReadFile(In), Input);
        // A refused case must leave Other empty, which shows that the refusal comes before the
        // first byte is written.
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
    // With the umask of 022 set below, a new file would get 0666 less 022, that is 0644. None of
    // the kept modes equals it, so a mode that was not carried over cannot pass by chance. In the
    // last row 06755 loses 04000 and 02000 and leaves 0755.
    const TCase Cases[] = {
        {"another user's private file", 0600, 12345, 23456, 0600},
        {"a read-only file", 0444, 0, 0, 0444},
        {"a file for its group", 0640, 0, 23456, 0640},
        {"set-ID bits stay behind", 06755, 0, 0, 0755},
    };
    // Giving a file to another user takes root; without it only the content and mode are checked.
    const bool Root = ::geteuid() == 0;
    TTempDir Dir;
    const std::string In = Dir / "in.zip";
    const std::string Out = Dir / "out.zip";
    TTempDir::WriteFile(In, Archive({TEntry{}}));
    // Fixed here so that the result does not depend on the umask the tests are started with.
    const mode_t OldMask = ::umask(022);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TTempDir::WriteFile(Out, "an earlier repair");
        if (Root) {
            ASSERT_EQ(::chown(Out.c_str(), Case.Owner, Case.Group), 0);
        }
        // Comes after chown, which can clear the set-ID bits; in the other order the 06755 case
        // might start without them.
        ASSERT_EQ(::chmod(Out.c_str(), Case.Mode), 0);
        RepairFile(In, Out, NoHandler);
        struct stat Info {};
        ASSERT_EQ(::stat(Out.c_str(), &Info), 0);
        // Shows that the file really was replaced, since one left untouched would keep its mode
        // and owner too.
        EXPECT_EQ(TTempDir::ReadFile(Out), Repair(Archive({TEntry{}})).Output);
        // The mask drops the file type but keeps the set-ID bits, so 06755 carried over whole
        // would fail against 0755; a mask of 0777 would hide it.
        EXPECT_EQ(Info.st_mode & 07777, Case.Kept);
        if (Root) {
            EXPECT_EQ(Info.st_uid, Case.Owner);
            EXPECT_EQ(Info.st_gid, Case.Group);
        }
    }
    ::umask(OldMask);
}
