#include "RepairJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "MappedFileStream.h"

namespace {

// Counts what would be written, for a dry run.
class TNullStream : public TStream {
  public:
    int64_t Position() const override { return FSize; }
    int64_t Size() const override { return FSize; }
    int64_t Write(const void*, int64_t Count) override {
        FSize += Count;
        return Count;
    }

  private:
    int64_t FSize = 0;
};

// The process's file mode mask, read once before main: umask() can only be
// read by setting it, and doing that during a run would race with the files
// that other threads' runs create.
const mode_t ProcessUmask = [] {
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    return Mask;
}();

std::string FolderOf(const std::string& Path) {
    const size_t Slash = Path.find_last_of('/');
    if (Slash == std::string::npos) {
        return ".";
    }
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string CannotCreate(const std::string& OutputPath, int ErrorNumber) {
    return "Cannot create file " + OutputPath + ": " + SystemReason(ErrorNumber);
}

// Refuses what cannot be repaired before anything is read or written.
void CheckPaths(const std::string& InputPath, const std::string& OutputPath, bool DryRun) {
    struct stat Input {};
    if (::stat(InputPath.c_str(), &Input) != 0) {
        throw Exception("Cannot open file " + InputPath + ": " + SystemReason(errno));
    }
    if (S_ISDIR(Input.st_mode)) {
        throw Exception("Cannot open file " + InputPath + ": " + SystemReason(EISDIR));
    }
    if (DryRun) {
        return;
    }
    struct stat Output {};
    if (::stat(OutputPath.c_str(), &Output) == 0) {
        if (S_ISDIR(Output.st_mode)) {
            throw Exception(CannotCreate(OutputPath, EISDIR));
        }
        // Renaming the repair over its own input would destroy the original.
        if (Output.st_dev == Input.st_dev && Output.st_ino == Input.st_ino) {
            throw Exception("Cannot create file " + OutputPath + ": it is the input file");
        }
    }
}

// Where the repaired archive goes. A regular file (or none yet) is replaced
// whole by renaming a finished temporary file over it; through a symbolic
// link it is the link's target that is replaced, so the link stays. Anything
// else that already exists, /dev/null or a pipe, is written to directly:
// renaming over it would put a regular file in place of the device.
struct TOutputTarget {
    std::string Path;
    bool Direct = false;
};

TOutputTarget ResolveOutput(const std::string& OutputPath) {
    struct stat Info {};
    if (::stat(OutputPath.c_str(), &Info) != 0) {
        return {OutputPath, false};
    }
    if (!S_ISREG(Info.st_mode)) {
        return {OutputPath, true};
    }
    struct stat Link {};
    if (::lstat(OutputPath.c_str(), &Link) == 0 && S_ISLNK(Link.st_mode)) {
        if (char* Target = ::realpath(OutputPath.c_str(), nullptr)) {
            std::string Resolved(Target);
            std::free(Target);
            return {Resolved, false};
        }
    }
    return {OutputPath, false};
}

// A temporary file in the output's folder, so that the final rename stays
// on one file system; removed again unless Commit() has renamed it.
class TTemporaryOutput {
  public:
    // Messages name OutputPath, the name the user gave; the file renamed
    // over is TargetPath.
    TTemporaryOutput(const std::string& OutputPath, const std::string& TargetPath)
        : FOutputPath(OutputPath), FTargetPath(TargetPath) {
        const size_t Slash = TargetPath.find_last_of('/');
        const std::string Base =
            Slash == std::string::npos ? TargetPath : TargetPath.substr(Slash + 1);
        std::string Template = FolderOf(TargetPath) + "/." + Base + ".XXXXXX";
        const int Handle = ::mkostemp(Template.data(), O_CLOEXEC);
        if (Handle < 0) {
            throw Exception(CannotCreate(OutputPath, errno));
        }
        FTempPath = Template;
        // mkstemp creates the file for its owner alone; give it the mode that
        // creating the output directly would have given.
        ::fchmod(Handle, 0666 & ~ProcessUmask);
        FStream = std::make_unique<TFileStream>(Handle, OutputPath);
    }
    ~TTemporaryOutput() {
        if (!FTempPath.empty()) {
            FStream.reset();
            ::unlink(FTempPath.c_str());
        }
    }
    TTemporaryOutput(const TTemporaryOutput&) = delete;
    TTemporaryOutput& operator=(const TTemporaryOutput&) = delete;

    TFileStream& Stream() { return *FStream; }

    void Commit() {
        FStream->Close();
        if (::rename(FTempPath.c_str(), FTargetPath.c_str()) != 0) {
            throw Exception(CannotCreate(FOutputPath, errno));
        }
        FTempPath.clear();
    }

  private:
    std::string FOutputPath;
    std::string FTargetPath;
    std::string FTempPath;
    std::unique_ptr<TFileStream> FStream;
};

}  // namespace

std::string FixedFileName(const std::string& InputPath) {
    return ChangeFileExt(InputPath, "_fixed.zip");
}

void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, bool DryRun) {
    TRepairOptions Options;
    Options.DryRun = DryRun;
    RepairFile(InputPath, OutputPath, OnFileFound, Options);
}

namespace {

void RepairFileOrThrow(const std::string& InputPath, const std::string& OutputPath,
                       const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
    const bool DryRun = Options.DryRun;
    const auto CheckCancel = [&] {
        if (Options.Cancel != nullptr && Options.Cancel->load()) {
            throw ERepairCancelled();
        }
    };
    CheckPaths(InputPath, OutputPath, DryRun);
    TMappedFileStream Input(InputPath);

    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(Options.Checker);
    // A report made from bytes of a mapping that failed would be wrong, so
    // the run ends before it.
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
        if (!Input.Intact(false)) {
            Input.CheckIntact();
        }
        if (OnFileFound) {
            OnFileFound(Sender, Filename, FileInfoIsOK);
        }
    });
    ArcMend.SetOnEntryJudged([&](const TFileInfo& Info, const TEntryVerdict& Verdict) {
        CheckCancel();
        if (Options.OnProgress) {
            Options.OnProgress(Info.LocalHeaderOffset, Input.Size());
        }
        if (Options.OnEntryJudged) {
            Options.OnEntryJudged(Info, Verdict);
        }
    });
    // Whatever failed, an input that changed under the run is the reason to
    // give; and the output is only kept when the input held still.
    try {
        if (DryRun) {
            TNullStream Output;
            ArcMend.Repair(&Input, &Output);
            Input.CheckIntact();
            return;
        }
        const TOutputTarget Target = ResolveOutput(OutputPath);
        if (Target.Direct) {
            TFileStream Output(OutputPath, TFileStream::TMode::Create);
            ArcMend.Repair(&Input, &Output);
            Input.CheckIntact();
            Output.Close();
            return;
        }
        TTemporaryOutput Output(OutputPath, Target.Path);
        ArcMend.Repair(&Input, &Output.Stream());
        Input.CheckIntact();
        CheckCancel();
        Output.Commit();
    } catch (const Exception&) {
        Input.CheckIntact();
        throw;
    }
}

}  // namespace

// Memory that runs out anywhere in a run fails it like any other fault: the
// temporary file has been removed by the time the exception gets here.
void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
    try {
        RepairFileOrThrow(InputPath, OutputPath, OnFileFound, Options);
    } catch (const std::bad_alloc&) {
        throw Exception("Cannot repair file " + InputPath + ": there is not enough memory");
    }
}

std::string BrokenFileLine(const std::string& InputPath) {
    return "Broken File: " + InputPath;
}

std::string FixedFileLine(const std::string& OutputPath) {
    return "Fixed File: " + OutputPath;
}

std::string EntryLine(const std::string& Filename, bool FileInfoIsOK) {
    return (Filename.empty() ? std::string(EmptyNameText) : Filename) +
           (FileInfoIsOK ? "\t seems to be OK" : "\t is corrupted");
}

std::string SummaryLine(int OkCount, int FileCount) {
    return std::to_string(OkCount) + " out of " + std::to_string(FileCount) + " files were OK";
}

std::string DisplayMessage(const std::string& Message) {
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') {
        return Message + ".";
    }
    return Message;
}
