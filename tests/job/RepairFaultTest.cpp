// The file job under faults of the file system beyond unusable paths
// (RepairJobTest.cpp): permissions and a file-size limit. Each run fails with
// a message that names the file and the system's reason, leaves no temporary
// file behind and keeps an existing output file as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/RepairJob.h"

namespace fs = std::filesystem;
using namespace ZipTest;

namespace {

std::string ReadAll(const fs::path& Path) {
    return TTempDir::ReadFile(Path.string());
}

void WriteAll(const fs::path& Path, const std::string& Bytes) {
    TTempDir::WriteFile(Path.string(), Bytes);
}

// A fresh folder with a sound archive "in.zip" and an earlier repair at
// "in_fixed.zip"; removed again at the end of the test.
class TScratch {
  public:
    TScratch() : Dir(Temp.Path()), Input(Dir / "in.zip"), Output(Dir / "in_fixed.zip") {
        // Large enough that a small file-size limit cuts its repair short.
        TEntry Big;
        Big.Name = "big.bin";
        Big.Data = std::string(256 * 1024, 'b');
        WriteAll(Input, Archive({Big, TEntry{}}));
        WriteAll(Output, EarlierOutput);
    }

    // Files in the folder that begin with a dot: the job's temporaries.
    std::vector<std::string> Temporaries(const fs::path& Folder) const {
        std::vector<std::string> Found;
        std::error_code Ignored;
        for (const auto& Item : fs::directory_iterator(Folder, Ignored)) {
            if (Item.path().filename().string().starts_with(".")) {
                Found.push_back(Item.path().string());
            }
        }
        return Found;
    }

    const std::string EarlierOutput = "an earlier repair";
    TTempDir Temp;
    fs::path Dir;
    fs::path Input;
    fs::path Output;
};

// Lowers the file-size limit for the length of a test, with SIGXFSZ ignored
// so that a write beyond it fails with EFBIG instead of killing the process.
class TFileSizeLimit {
  public:
    explicit TFileSizeLimit(rlim_t Bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FSaved);
        FSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit Limit = FSaved;
        Limit.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &Limit);
    }
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FSaved);
        std::signal(SIGXFSZ, FSavedHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

  private:
    rlimit FSaved{};
    void (*FSavedHandler)(int) = nullptr;
};

struct TFault {
    const char* Name;
    bool NeedsNonRoot;  // permission bits do not stop root
    // Damages the scratch folder; returns the input and output paths to use.
    std::function<std::pair<fs::path, fs::path>(TScratch&)> Arrange;
    const char* NamedFile;  // "input" or "output": which path the message names
    const char* Reason;     // the system's reason, as strerror gives it
    int ErrorNumber;        // the same, as errno
    bool FileSizeLimit = false;
};

void PrintTo(const TFault& Fault, std::ostream* Out) {
    *Out << Fault.Name;
}

class RepairFileFault : public ::testing::TestWithParam<TFault> {};

TEST_P(RepairFileFault, FailsNamingFileAndReasonAndKeepsEarlierOutput) {
    const TFault& Fault = GetParam();
    if (Fault.NeedsNonRoot && ::geteuid() == 0) {
        GTEST_SKIP() << "root is not stopped by permission bits";
    }
    TScratch Scratch;
    const auto [Input, Output] = Fault.Arrange(Scratch);
    const std::string Named = (std::string(Fault.NamedFile) == "input" ? Input : Output).string();

    std::string Message;
    std::string FileName;
    int ErrorNumber = 0;
    int Reports = 0;
    {
        std::optional<TFileSizeLimit> Limit;
        if (Fault.FileSizeLimit) {
            Limit.emplace(64 * 1024);
        }
        try {
            RepairFile(Input.string(), Output.string(),
                       [&](TObject*, const std::string&, bool) { ++Reports; });
        } catch (const Exception& Error) {
            Message = Error.Message();
            FileName = Error.FileName();
            ErrorNumber = Error.ErrorNumber();
        }
    }
    ASSERT_FALSE(Message.empty()) << "the run did not fail";
    EXPECT_NE(Message.find(Named), std::string::npos) << Message;
    EXPECT_EQ(FileName, Named);
    EXPECT_EQ(ErrorNumber, Fault.ErrorNumber);
    EXPECT_NE(Message.find(Fault.Reason), std::string::npos) << Message;
    EXPECT_EQ(Scratch.Temporaries(Output.parent_path()), std::vector<std::string>{});
    EXPECT_EQ(ReadAll(Scratch.Output), Scratch.EarlierOutput);
}

using TPaths = std::pair<fs::path, fs::path>;

INSTANTIATE_TEST_SUITE_P(
    Faults, RepairFileFault,
    ::testing::Values(TFault{"OutputFolderReadOnly", true,
                             [](TScratch& S) {
                                 fs::create_directory(S.Dir / "ro");
                                 fs::permissions(S.Dir / "ro",
                                                 fs::perms::owner_read | fs::perms::owner_exec);
                                 return TPaths{S.Input, S.Dir / "ro" / "out.zip"};
                             },
                             "output", "Permission denied", EACCES},
                      TFault{"InputUnreadable", true,
                             [](TScratch& S) {
                                 fs::permissions(S.Input, fs::perms::none);
                                 return TPaths{S.Input, S.Output};
                             },
                             "input", "Permission denied", EACCES},
                      // A write the system refuses part-way; a really full
                      // disk (a small tmpfs) is tested on the command line,
                      // in faults/cli_faults.py.
                      TFault{"FileSizeLimitWhileWriting", false,
                             [](TScratch& S) {
                                 return TPaths{S.Input, S.Output};
                             },
                             "output", "File too large", EFBIG, true}));

// A device read to its end that fills the file holding it: the input is
// named as what was being read, the folder of that file as what could not
// be written, with the system's reason.
TEST(RepairFileSpool, AFullSpoolNamesTheFileThatCouldNotHoldTheInput) {
    TScratch Scratch;
    const char* Saved = std::getenv("TMPDIR");
    const std::optional<std::string> OldFolder =
        Saved != nullptr ? std::optional<std::string>(Saved) : std::nullopt;
    ::setenv("TMPDIR", Scratch.Dir.c_str(), 1);
    std::string Message = "no failure";
    std::string FileName;
    int ErrorNumber = 0;
    {
        TFileSizeLimit Limit(64 * 1024);
        try {
            RepairFile("/dev/zero", Scratch.Output.string(),
                       [](TObject*, const std::string&, bool) {});
        } catch (const Exception& Error) {
            Message = Error.Message();
            FileName = Error.FileName();
            ErrorNumber = Error.ErrorNumber();
        }
    }
    if (OldFolder) {
        ::setenv("TMPDIR", OldFolder->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(Message, "Cannot read file /dev/zero: cannot write to the file in " +
                           Scratch.Dir.string() + " that holds it: File too large");
    EXPECT_EQ(FileName, "/dev/zero");
    EXPECT_EQ(ErrorNumber, EFBIG);
    EXPECT_EQ(Scratch.Temporaries(Scratch.Dir), std::vector<std::string>{});
    EXPECT_EQ(ReadAll(Scratch.Output), Scratch.EarlierOutput);
}

// A program that links the engine tells failures apart without reading the
// message: each names its file and the system's error number, or 0 for a
// refusal, whose reason is the run's own.
TEST(RepairFileFailure, NamesItsFileAndTheSystemsErrorApart) {
    class TNoPartial : public TPartialWriter {
      public:
        std::vector<TEntryGivenBack> Write(const uint8_t*, const std::vector<TDroppedEntry>&,
                                           TStream&, const std::function<void()>&,
                                           TDecodeBudget&) override {
            return {};
        }
    };
    struct TCase {
        const char* Name;
        std::function<TPaths(TScratch&)> Arrange;
        bool Partial;
        const char* NamedFile;  // "input", "output" or "partial"
        int ErrorNumber;
    };
    const TCase Cases[] = {
        {"missing input",
         [](TScratch& S) {
             return TPaths{S.Dir / "none.zip", S.Output};
         },
         false, "input", ENOENT},
        {"input is a folder",
         [](TScratch& S) {
             return TPaths{S.Dir, S.Output};
         },
         false, "input", EISDIR},
        {"no output folder",
         [](TScratch& S) {
             return TPaths{S.Input, S.Dir / "no" / "out.zip"};
         },
         false, "output", ENOENT},
        {"output is a folder",
         [](TScratch& S) {
             fs::create_directory(S.Dir / "sub");
             return TPaths{S.Input, S.Dir / "sub"};
         },
         false, "output", EISDIR},
        {"output is the input",
         [](TScratch& S) {
             return TPaths{S.Input, S.Input};
         },
         false, "output", 0},
        {"partial output is the input",
         [](TScratch& S) {
             return TPaths{S.Input, S.Dir / "in.zip_partial.zip"};
         },
         true, "partial", 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScratch Scratch;
        const auto [Input, Output] = Case.Arrange(Scratch);
        TNoPartial Partial;
        TRepairOptions Options;
        if (Case.Partial) {
            Options.PartialWriter = &Partial;
            Options.PartialOutput = Input.string();
        }
        const std::string NamedFile = Case.NamedFile;
        const std::string Named = NamedFile == "input"    ? Input.string()
                                  : NamedFile == "output" ? Output.string()
                                                          : Options.PartialOutput;
        try {
            RepairFile(Input.string(), Output.string(), {}, Options);
            ADD_FAILURE() << "the run did not fail";
        } catch (const Exception& Error) {
            EXPECT_EQ(Error.FileName(), Named) << Error.Message();
            EXPECT_EQ(Error.ErrorNumber(), Case.ErrorNumber) << Error.Message();
        }
    }
}

// An input too short to hold a local header is no fault: the run completes,
// reports nothing and leaves an empty output, as a run that keeps no entry
// does.
TEST(RepairFileShortInput, CompletesWithEmptyOutputAndNoTemporary) {
    for (const size_t Length : {0, 1, 4, 29, 30}) {
        SCOPED_TRACE(Length);
        TScratch Scratch;
        // Begins with a local header signature where there is room for one.
        WriteAll(Scratch.Input, LocalPart({.Name = "a"}).substr(0, Length));
        int Reports = 0;
        RepairFile(Scratch.Input.string(), Scratch.Output.string(),
                   [&](TObject*, const std::string&, bool) { ++Reports; });
        EXPECT_EQ(Reports, 0);
        EXPECT_EQ(ReadAll(Scratch.Output), "");
        EXPECT_EQ(Scratch.Temporaries(Scratch.Dir), std::vector<std::string>{});
    }
}

}  // namespace
