#include "job/RepairJob.h"

#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#include "job/InputFile.h"
#include "job/RunFiles.h"
#include "job/SafeOutput.h"
#include "job/VolumeSet.h"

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
          FStandardOutput(Options.DashIsStandardStream && OutputPath == "-"),
          FDropped(Options.PartialWriter != nullptr) {}

    void Run() {
        if (FOptions.JoinVolumes && !FStandardInput) {
            FSet = FindVolumeSet(FInputPath);
        }
        const std::optional<TOutputTarget> Target = CheckPaths();
        const std::unique_ptr<TInputFile> Opened =
            FSet.Joined() ? std::make_unique<TInputFile>(FSet)
                          : std::make_unique<TInputFile>(FInputPath, FStandardInput,
                                                         [this] { CheckCancel(); });
        const TInputFile& Input = *Opened;
        Step(TRepairStep::InputRead);
        // Everything that decodes in the run, the partial salvage included.
        TDecodeBudget Budget(TDecodeBudget::ForInput(static_cast<uint64_t>(Input.Size())));
        FBudget = &Budget;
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
    // Refuses what cannot be repaired before anything is read or written
    // (RunFiles.h), the input's own failure first, and resolves the named
    // outputs once, for the safe outputs to use.
    std::optional<TOutputTarget> CheckPaths() {
        if (!FSet.Joined()) {
            IdentifyInput(FInputPath, FStandardInput);
        }
        if (FOptions.DryRun) {
            return std::nullopt;
        }
        TRunPaths Paths;
        Paths.Runs = {{FInputPath, FOutputPath,
                       FOptions.PartialWriter != nullptr ? FOptions.PartialOutput : ""}};
        Paths.DashIsStandardStream = FOptions.DashIsStandardStream;
        if (const std::string Refusal = CheckRunFiles(Paths).Runs[0]; !Refusal.empty()) {
            throw Exception(Refusal, RefusedFile(Refusal));
        }
        if (FOptions.PartialWriter != nullptr) {
            FPartialTarget = ResolveOutput(FOptions.PartialOutput);
        }
        if (FStandardOutput) {
            return std::nullopt;
        }
        return ResolveOutput(FOutputPath);
    }

    // The file a refusal of this one run is of: the partial output when its
    // message names it (on the input or on the output), else the output.
    const std::string& RefusedFile(const std::string& Refusal) const {
        const bool Partial = FOptions.PartialWriter != nullptr &&
                             Refusal.starts_with(CannotCreateMessage(FOptions.PartialOutput, ""));
        return Partial ? FOptions.PartialOutput : FOutputPath;
    }

    // The second archive, of what the dropped entries give back; none when
    // nothing is, and then an earlier file of its name stays as it was.
    std::unique_ptr<TSafeOutput> WritePartial(const TInputFile& Input,
                                              const TSafeOutput::TCheckPoint& CheckPoint) {
        if (FOptions.PartialWriter == nullptr || !FPartialTarget) {
            return nullptr;
        }
        const std::vector<TDroppedEntry> Entries = FDropped.Entries();
        if (Entries.empty()) {
            return nullptr;
        }
        auto Output =
            std::make_unique<TSafeOutput>(FOptions.PartialOutput, *FPartialTarget, CheckPoint);
        const std::vector<TEntryGivenBack> Given = FOptions.PartialWriter->Write(
            Input.Stream().Memory(), Entries, *Output, [this] { CheckCancel(); }, *FBudget);
        Input.CheckIntact();
        for (size_t I = 0; I < Entries.size() && I < Given.size(); ++I) {
            if (Given[I].Bytes > 0) {
                const TFileInfo& Info = Entries[I].Info;
                const auto* Name =
                    reinterpret_cast<const char*>(Input.Stream().Memory()) + Info.NamePlace();
                FGivenBack.push_back({Info.LocalHeaderOffset, Given[I].Bytes,
                                      std::string(Name, Info.NameLength), Given[I].Bounded,
                                      Info.Reason == TVerdictReason::LocalHeaderLost,
                                      Given[I].Pieces});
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
        Summary.Entries = FDropped.Count();
        Summary.BytesPresent = FDropped.BytesPresent();
        Summary.GivenBack = FGivenBack;
        FOptions.OnDroppedData(Summary);
    }

    // The engine's reports go to the caller, one call per entry.
    void Follow(TArcMend& ArcMend, const TInputFile& Input) {
        ArcMend.SetEntryChecker(FOptions.Checker);
        ArcMend.SetStreamEndFinder(FOptions.StreamEnd);
        ArcMend.SetDecodeBudget(FBudget);
        if (FOptions.PartialWriter != nullptr) {
            ArcMend.SetOnLostLocalHeader([this, &Input](const TFileInfo& Entry) {
                FDropped.AddLost(Entry, static_cast<uint64_t>(Input.Size()));
            });
        }
        ArcMend.SetOnFileFound(
            [this, &Input](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
                CheckCancel();
                const TEntryReport& Report = TArcMend::ReportOf(Sender);
                if (FOptions.OnProgress) {
                    FOptions.OnProgress(static_cast<int64_t>(Report.Info.LocalHeaderOffset),
                                        Input.Size());
                }
                if (FOptions.PartialWriter != nullptr || FOptions.OnDroppedData) {
                    FDropped.Add(Report, static_cast<uint64_t>(Input.Size()));
                }
                // A report made from bytes of a mapping that failed would be
                // wrong, so the run ends before it.
                if (!Input.Intact(false)) {
                    Input.CheckIntact();
                }
                if (FOnFileFound) {
                    FOnFileFound(Sender, Filename, FileInfoIsOK);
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
    TVolumeSet FSet;  // the input's volumes when it is a split archive's
    std::optional<TOutputTarget> FPartialTarget;
    TDroppedEntries FDropped;
    TDecodeBudget* FBudget = nullptr;  // the run's, while it runs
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
        throw Exception("Cannot repair file " + InputPath + ": there is not enough memory",
                        InputPath, ENOMEM);
    }
}
