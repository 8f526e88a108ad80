#include "job/RepairJob.h"

#include <sys/stat.h>
#include <unistd.h>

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

// The sequence of one run: check the paths, read the input, repair it into
// the output, and make the output the file of its name.
class TRepairRun {
  public:
    TRepairRun(const std::string& InputPath, const std::string& OutputPath,
               const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options)
        : FInputPath(InputPath),
          FOutputPath(OutputPath),
          FOnFileFound(OnFileFound),
          FOptions(Options),
          FStandardInput(Options.DashIsStandardStream && InputPath == "-"),
          FStandardOutput(Options.DashIsStandardStream && OutputPath == "-") {}

    void Run() {
        const std::optional<TOutputTarget> Target = CheckPaths();
        TInputFile Input(FInputPath, FStandardInput, [this] { CheckCancel(); });
        Step(TRepairStep::InputRead);
        TArcMend ArcMend(nullptr);
        Follow(ArcMend, Input);
        // Whatever failed, an input that changed under the run is the reason
        // to give; and the output is only kept when the input held still.
        try {
            if (FOptions.DryRun) {
                TNullStream Output;
                ArcMend.Repair(&Input.Stream(), &Output);
                Input.CheckIntact();
                ReportDropped();
                return;
            }
            const auto CheckPoint = [this](TRepairStep At) { Step(At); };
            std::unique_ptr<TSafeOutput> Output =
                FStandardOutput
                    ? std::make_unique<TSafeOutput>(TSafeOutput::TStandardOutput{}, CheckPoint)
                    : std::make_unique<TSafeOutput>(FOutputPath, *Target, CheckPoint);
            ArcMend.Repair(&Input.Stream(), Output.get());
            Input.CheckIntact();
            const std::unique_ptr<TSafeOutput> Partial = WritePartial(Input, CheckPoint);
            CheckCancel();
            Output->Commit();
            if (Partial) {
                Partial->Commit();
            }
        } catch (const Exception&) {
            Input.CheckIntact();
            throw;
        }
        ReportDropped();
    }

  private:
    // Refuses what cannot be repaired before anything is read or written,
    // and resolves the named output once, for the safe output to use.
    // Standard output has no name: the file it is open on is checked.
    std::optional<TOutputTarget> CheckPaths() {
        const TFileIdentity Input = IdentifyInput(FInputPath, FStandardInput);
        if (FOptions.DryRun) {
            return std::nullopt;
        }
        if (FOptions.Partial != nullptr) {
            FPartialTarget = ResolveOutputBeside(FOptions.PartialOutput, Input);
        }
        if (FStandardOutput) {
            CheckStandardOutputIsNotInput(Input);
            return std::nullopt;
        }
        return ResolveOutputBeside(FOutputPath, Input);
    }

    // Renaming a repair over its own input would destroy the original.
    static TOutputTarget ResolveOutputBeside(const std::string& Path, const TFileIdentity& Input) {
        TOutputTarget Output = ResolveOutput(Path);
        if (Output.Exists && Output.Device == Input.Device && Output.Inode == Input.Inode) {
            throw Exception(CannotCreateMessage(Path, "it is the input file"));
        }
        return Output;
    }

    // Standard output opened onto the input (1<>in.zip, >>in.zip) would
    // write the repair over the bytes still to be read. Only a file that
    // keeps what is written counts: a socket that is both standard input and
    // output carries the two directions apart.
    static void CheckStandardOutputIsNotInput(const TFileIdentity& Input) {
        struct stat Output {};
        if (::fstat(STDOUT_FILENO, &Output) == 0 &&
            (S_ISREG(Output.st_mode) || S_ISBLK(Output.st_mode)) && Output.st_dev == Input.Device &&
            Output.st_ino == Input.Inode) {
            throw Exception(CannotCreateMessage("standard output", "it is the input file"));
        }
    }

    // The second archive, of what the dropped entries give back; none when
    // nothing is, and then an earlier file of its name stays as it was.
    std::unique_ptr<TSafeOutput> WritePartial(const TInputFile& Input,
                                              const TSafeOutput::TCheckPoint& CheckPoint) {
        if (FOptions.Partial == nullptr || !FPartialTarget) {
            return nullptr;
        }
        const std::vector<TDroppedEntry> Entries = FDropped.Entries();
        if (Entries.empty()) {
            return nullptr;
        }
        auto Output =
            std::make_unique<TSafeOutput>(FOptions.PartialOutput, *FPartialTarget, CheckPoint);
        const std::vector<TEntryGivenBack> Given = FOptions.Partial->Write(
            Input.Stream().Memory(), Entries, *Output, [this] { CheckCancel(); });
        Input.CheckIntact();
        for (size_t I = 0; I < Entries.size() && I < Given.size(); ++I) {
            if (Given[I].Bytes > 0) {
                const TFileInfo& Info = Entries[I].Info;
                const auto* Name =
                    reinterpret_cast<const char*>(Input.Stream().Memory()) + Info.NameOffset();
                FGivenBack.push_back({Info.LocalHeaderOffset, Given[I].Bytes,
                                      std::string(Name, Info.NameLength), Given[I].Bounded});
            }
        }
        if (FGivenBack.empty()) {
            return nullptr;
        }
        return Output;
    }

    void ReportDropped() const {
        if (!FOptions.OnDroppedData) {
            return;
        }
        TDroppedSummary Summary;
        Summary.Entries = FDropped.Entries().size();
        Summary.BytesPresent = FDropped.BytesPresent();
        Summary.GivenBack = FGivenBack;
        FOptions.OnDroppedData(Summary);
    }

    // The engine's reports go to the caller; a report made from bytes of a
    // mapping that failed would be wrong, so the run ends before it.
    void Follow(TArcMend& ArcMend, const TInputFile& Input) {
        ArcMend.SetEntryChecker(FOptions.Checker);
        ArcMend.SetStreamEndFinder(FOptions.StreamEnd);
        ArcMend.SetOnFileFound(
            [this, &Input](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
                if (!Input.Intact(false)) {
                    Input.CheckIntact();
                }
                if (FOnFileFound) {
                    FOnFileFound(Sender, Filename, FileInfoIsOK);
                }
            });
        ArcMend.SetOnEntryJudged([this, &Input](const TEntryReport& Report) {
            CheckCancel();
            if (FOptions.OnProgress) {
                FOptions.OnProgress(static_cast<int64_t>(Report.Info.LocalHeaderOffset),
                                    Input.Size());
            }
            if (FOptions.OnEntryJudged) {
                FOptions.OnEntryJudged(Report);
            }
            if (FOptions.Partial != nullptr || FOptions.OnDroppedData) {
                FDropped.Add(Report, static_cast<uint64_t>(Input.Size()));
            }
        });
    }

    void CheckCancel() const {
        if (FOptions.Cancel != nullptr && FOptions.Cancel->load()) {
            throw ERepairCancelled();
        }
    }

    void Step(TRepairStep At) const {
        if (FOptions.OnStep) {
            FOptions.OnStep(At);
        }
        CheckCancel();
    }

    const std::string& FInputPath;
    const std::string& FOutputPath;
    const TOnFileFoundEvent& FOnFileFound;
    const TRepairOptions& FOptions;
    const bool FStandardInput;
    const bool FStandardOutput;
    std::optional<TOutputTarget> FPartialTarget;
    TDroppedEntries FDropped;
    std::vector<TDroppedSummary::TGivenBack> FGivenBack;
};

}  // namespace

// Memory that runs out anywhere in a run fails it like any other fault: the
// temporary file has been removed by the time the exception gets here.
void RepairFile(const std::string& InputPath, const std::string& OutputPath,
                const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
    try {
        TRepairRun(InputPath, OutputPath, OnFileFound, Options).Run();
    } catch (const std::bad_alloc&) {
        throw Exception("Cannot repair file " + InputPath + ": there is not enough memory");
    }
}
