#include "job/RepairJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#include "job/InputFile.h"
#include "job/SafeOutput.h"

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

// Refuses what cannot be repaired before anything is read or written, and
// resolves the named output once, for the safe output to use. A standard
// stream has no name to check.
std::optional<TOutputTarget> CheckPaths(const std::string& InputPath, const std::string& OutputPath,
                                        bool DryRun, bool StandardInput, bool StandardOutput) {
    struct stat Input {};
    if (StandardInput) {
        ::fstat(STDIN_FILENO, &Input);  // `arcmend - -o x.zip < x.zip` is still refused below
    } else {
        if (::stat(InputPath.c_str(), &Input) != 0) {
            throw Exception("Cannot open file " + InputPath + ": " + SystemReason(errno));
        }
        if (S_ISDIR(Input.st_mode)) {
            throw Exception("Cannot open file " + InputPath + ": " + SystemReason(EISDIR));
        }
    }
    if (DryRun || StandardOutput) {
        return std::nullopt;
    }
    TOutputTarget Output = ResolveOutput(OutputPath);
    // Renaming the repair over its own input would destroy the original.
    if (Output.Exists && Output.Device == Input.st_dev && Output.Inode == Input.st_ino) {
        throw Exception(CannotCreateMessage(OutputPath, "it is the input file"));
    }
    return Output;
}

TRepairStep RepairStep(TOutputStep Step) {
    switch (Step) {
        case TOutputStep::Copying:
            return TRepairStep::Copying;
        case TOutputStep::Writing:
            return TRepairStep::Writing;
        case TOutputStep::Flushed:
            break;
    }
    return TRepairStep::Flushed;
}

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
    const bool StandardInput = Options.DashIsStandardStream && InputPath == "-";
    const bool StandardOutput = Options.DashIsStandardStream && OutputPath == "-";
    const auto CheckCancel = [&] {
        if (Options.Cancel != nullptr && Options.Cancel->load()) {
            throw ERepairCancelled();
        }
    };
    const auto Step = [&](TRepairStep Step) {
        if (Options.OnStep) {
            Options.OnStep(Step);
        }
        CheckCancel();
    };
    const std::optional<TOutputTarget> Target =
        CheckPaths(InputPath, OutputPath, DryRun, StandardInput, StandardOutput);
    TInputFile Input(InputPath, StandardInput, CheckCancel);
    Step(TRepairStep::InputRead);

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
            ArcMend.Repair(&Input.Stream(), &Output);
            Input.CheckIntact();
            return;
        }
        const auto CheckPoint = [&](TOutputStep At) { Step(RepairStep(At)); };
        std::unique_ptr<TSafeOutput> Output =
            StandardOutput
                ? std::make_unique<TSafeOutput>(TSafeOutput::TStandardOutput{}, CheckPoint)
                : std::make_unique<TSafeOutput>(OutputPath, *Target, CheckPoint);
        ArcMend.Repair(&Input.Stream(), Output.get());
        Input.CheckIntact();
        CheckCancel();
        Output->Commit();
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
