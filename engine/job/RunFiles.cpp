#include "job/RunFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "job/FilePlace.h"
#include "job/LinkWalk.h"
#include "job/SafeOutput.h"

namespace {

using TPlaces = std::vector<TFilePlace>;

// Which files count for a name: any, or only those that keep what is
// written to them (and files not there yet).
enum class TCounted { AnyFile, KeepingFile };

bool Counts(TCounted Counted, mode_t Mode) {
    return Counted == TCounted::AnyFile || S_ISREG(Mode) || S_ISBLK(Mode);
}

TPlaces PlaceOfStream(int Handle, TCounted Counted) {
    struct stat Info {};
    if (::fstat(Handle, &Info) != 0 || !Counts(Counted, Info.st_mode)) {
        return {};
    }
    return {TFilePlace{Info.st_dev, Info.st_ino, {}}};
}

TPlaces PlaceOfPath(const std::string& Path, TCounted Counted) {
    mode_t Mode = 0;
    const std::optional<TFilePlace> Place = PlaceOf(Path, &Mode);
    if (!Place || (Place->Name.empty() && !Counts(Counted, Mode))) {
        return {};
    }
    return {*Place};
}

void Add(TPlaces& Places, const TPlaces& More) {
    Places.insert(Places.end(), More.begin(), More.end());
}

// The places a file named for writing may take: the one it is written to now
// and, for a last link that leads nowhere yet, the place it leads to, where
// another run's file may stand by the time this one is written. Raises what
// ResolveOutput raises.
TPlaces PlacesWritten(const std::string& Name, TCounted Counted) {
    const TOutputTarget Target = ResolveOutput(Name);
    TPlaces Places = PlaceOfPath(Target.Path, Counted);
    if (!Target.Exists) {
        bool ThroughLink = false;
        Add(Places, PlaceOfPath(FollowEveryLink(Name, Name, ThroughLink), Counted));
    }
    return Places;
}

// The file an input is, or, when it is not there yet, the places another run
// may create it at: its name and where its links lead.
TPlaces PlacesRead(const std::string& Name) {
    TPlaces Places = PlaceOfPath(Name, TCounted::AnyFile);
    if (!Places.empty() && !Places.front().Name.empty()) {
        try {
            bool ThroughLink = false;
            Add(Places, PlaceOfPath(FollowEveryLink(Name, Name, ThroughLink), TCounted::AnyFile));
        } catch (const Exception&) {
            // A link that may not be followed is no file a run writes.
        }
    }
    return Places;
}

// Files not there yet matter only across runs: a run whose own input is not
// there fails before it writes anything.
TPlaces There(const TPlaces& Places) {
    TPlaces Found;
    std::copy_if(Places.begin(), Places.end(), std::back_inserter(Found),
                 [](const TFilePlace& Place) { return Place.Name.empty(); });
    return Found;
}

bool Meet(const TPlaces& These, const TPlaces& Those) {
    return std::any_of(These.begin(), These.end(), [&](const TFilePlace& Place) {
        return std::find(Those.begin(), Those.end(), Place) != Those.end();
    });
}

struct TRunPlaces {
    TPlaces Input;
    TPlaces Output;
    TPlaces PartialOutput;
};

class TRunFileCheck {
  public:
    explicit TRunFileCheck(const TRunPaths& Paths)
        : FPaths(Paths), FStandardOutput(PlaceOfStream(STDOUT_FILENO, TCounted::KeepingFile)) {
        for (size_t Index = 0; Index < Paths.Runs.size(); ++Index) {
            const TRunFiles& Run = Paths.Runs[Index];
            FRuns.push_back({IsStandard(Run.Input) ? PlaceOfStream(STDIN_FILENO, TCounted::AnyFile)
                                                   : PlacesRead(Run.Input),
                             PlacesOfOutput(Run.Output), PlacesOfOutput(Run.PartialOutput)});
            for (const TFilePlace& Place : FRuns.back().Input) {
                FReaders.emplace(Place, Index);
            }
        }
    }

    TRunRefusals Refusals() {
        TRunRefusals Refusals{{}, RefusalOfAll()};
        for (size_t Index = 0; Index < FRuns.size(); ++Index) {
            Refusals.Runs.push_back(RefusalOfRun(Index));
            // A refused run writes nothing.
            if (Refusals.Runs.back().empty()) {
                Claim(FRuns[Index].Output, {Index, "output"});
                Claim(FRuns[Index].PartialOutput, {Index, "partial output"});
            }
        }
        return Refusals;
    }

  private:
    bool IsStandard(const std::string& Name) const {
        return FPaths.DashIsStandardStream && Name == "-";
    }

    std::string Shown(const std::string& Name, const char* StandardStream) const {
        return IsStandard(Name) ? StandardStream : " " + Name;
    }

    // An output that cannot be resolved fails its run, which then writes
    // nothing.
    TPlaces PlacesOfOutput(const std::string& Name) const {
        if (Name.empty()) {
            return {};
        }
        if (IsStandard(Name)) {
            return FStandardOutput;
        }
        try {
            return PlacesWritten(Name, TCounted::AnyFile);
        } catch (const Exception&) {
            return {};
        }
    }

    std::string RefusalOfRun(size_t Index) const {
        const TRunFiles& Files = FPaths.Runs[Index];
        const TRunPlaces& Run = FRuns[Index];
        const TPlaces Input = There(Run.Input);
        if (Meet(Run.Output, Input)) {
            return CannotCreateMessage(IsStandard(Files.Output) ? "standard output" : Files.Output,
                                       "it is the input file");
        }
        if (Meet(Run.PartialOutput, Input)) {
            return CannotCreateMessage(Files.PartialOutput, "it is the input file");
        }
        if (Meet(Run.PartialOutput, Run.Output)) {
            return CannotCreateMessage(
                Files.PartialOutput,
                "it is the output file" + Shown(Files.Output, ", written to standard output"));
        }
        struct TWritten {
            const char* What;
            const std::string& Name;
            const TPlaces& Places;
        };
        for (const TWritten& Written :
             {TWritten{"output", Files.Output, Run.Output},
              TWritten{"partial output", Files.PartialOutput, Run.PartialOutput}}) {
            const std::string Start =
                "Cannot repair file " + Files.Input + ": its " + Written.What + " " + Written.Name;
            for (const TFilePlace& Place : Written.Places) {
                const auto [First, Last] = FReaders.equal_range(Place);
                for (auto Reader = First; Reader != Last; ++Reader) {
                    if (Reader->second != Index) {
                        return Start + " is the archive " + FPaths.Runs[Reader->second].Input +
                               ", given too";
                    }
                }
            }
            for (const TFilePlace& Place : Written.Places) {
                if (const auto Writer = FWriters.find(Place); Writer != FWriters.end()) {
                    return Start + " is also the " + Writer->second.What + " of " +
                           FPaths.Runs[Writer->second.Run].Input;
                }
            }
            if (FPaths.StandardOutputWritten && !IsStandard(Written.Name) &&
                Meet(Written.Places, FStandardOutput)) {
                return CannotCreateMessage(Written.Name, "it is standard output's file");
            }
        }
        return {};
    }

    std::string RefusalOfAll() const {
        if (!FPaths.Report.empty() && FPaths.Report != "-") {
            TPlaces Report;
            try {
                Report = PlacesWritten(FPaths.Report, TCounted::KeepingFile);
            } catch (const Exception& Error) {
                return Error.Message();
            }
            const auto Refusal = [&](const std::string& Reason) {
                return CannotCreateMessage(FPaths.Report, Reason);
            };
            for (size_t Index = 0; Index < FRuns.size(); ++Index) {
                const TRunFiles& Files = FPaths.Runs[Index];
                if (Meet(Report, There(FRuns[Index].Input))) {
                    return Refusal("it is the input file" +
                                   Shown(Files.Input, ", read from standard input"));
                }
                if (Meet(Report, FRuns[Index].Output)) {
                    return Refusal("it is the output file" +
                                   Shown(Files.Output, ", written to standard output"));
                }
                if (Meet(Report, FRuns[Index].PartialOutput)) {
                    return Refusal("it is the partial output " + Files.PartialOutput);
                }
            }
            if (FPaths.StandardOutputWritten && Meet(Report, FStandardOutput)) {
                return Refusal("it is standard output's file");
            }
        }
        if (FPaths.StandardOutputWritten) {
            for (size_t Index = 0; Index < FRuns.size(); ++Index) {
                if (Meet(FStandardOutput, There(FRuns[Index].Input))) {
                    return CannotCreateMessage(
                        "standard output",
                        "it is the input file" +
                            Shown(FPaths.Runs[Index].Input, ", read from standard input"));
                }
            }
        }
        return {};
    }

    struct TWriter {
        size_t Run;
        const char* What;
    };

    // The first run that writes at each place keeps it.
    void Claim(const TPlaces& Places, const TWriter& Writer) {
        for (const TFilePlace& Place : Places) {
            FWriters.emplace(Place, Writer);
        }
    }

    const TRunPaths& FPaths;
    const TPlaces FStandardOutput;
    std::vector<TRunPlaces> FRuns;
    std::multimap<TFilePlace, size_t> FReaders;  // the runs that read at each place, in order
    std::map<TFilePlace, TWriter> FWriters;      // the runs that may start, so far
};

}  // namespace

TRunRefusals CheckRunFiles(const TRunPaths& Paths) {
    return TRunFileCheck(Paths).Refusals();
}
