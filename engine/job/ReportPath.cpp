#include "job/ReportPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "job/FilePlace.h"
#include "job/LinkWalk.h"
#include "job/SafeOutput.h"

namespace {

using TPlaces = std::vector<TFilePlace>;

// Only files that keep what is written to them count.
bool KeepsWhatIsWritten(mode_t Mode) {
    return S_ISREG(Mode) || S_ISBLK(Mode);
}

TPlaces PlaceOfFile(int StatResult, const struct stat& Info) {
    if (StatResult != 0 || !KeepsWhatIsWritten(Info.st_mode)) {
        return {};
    }
    return {TFilePlace{Info.st_dev, Info.st_ino, {}}};
}

// Where the file of a path without links is, or would be created.
TPlaces PlaceOfPath(const std::string& Path) {
    mode_t Mode = 0;
    const std::optional<TFilePlace> Place = PlaceOf(Path, &Mode);
    if (!Place || (Place->Name.empty() && !KeepsWhatIsWritten(Mode))) {
        return {};
    }
    return {*Place};
}

// The places a file named for writing may take: the one it is written to now
// and, for a last link that leads nowhere yet, the place it leads to, where
// another run's file may stand by the time the report is written.
TPlaces PlacesOfName(const std::string& Name) {
    const TOutputTarget Target = ResolveOutput(Name);
    TPlaces Places = PlaceOfPath(Target.Path);
    if (!Target.Exists) {
        bool ThroughLink = false;
        const TPlaces LedTo = PlaceOfPath(FollowEveryLink(Name, Name, ThroughLink));
        Places.insert(Places.end(), LedTo.begin(), LedTo.end());
    }
    return Places;
}

TPlaces PlacesOfInput(const std::string& Input) {
    struct stat Info {};
    return PlaceOfFile(Input == "-" ? ::fstat(STDIN_FILENO, &Info) : ::stat(Input.c_str(), &Info),
                       Info);
}

// An output that cannot be resolved fails its run, which then writes nothing.
TPlaces PlacesOfOutput(const std::string& Output) {
    if (Output == "-") {
        struct stat Info {};
        return PlaceOfFile(::fstat(STDOUT_FILENO, &Info), Info);
    }
    try {
        return PlacesOfName(Output);
    } catch (const Exception&) {
        return {};
    }
}

bool Meet(const TPlaces& These, const TPlaces& Those) {
    return std::any_of(These.begin(), These.end(), [&](const TFilePlace& Place) {
        return std::find(Those.begin(), Those.end(), Place) != Those.end();
    });
}

std::string Shown(const std::string& Name, const char* StandardStream) {
    return Name == "-" ? StandardStream : " " + Name;
}

}  // namespace

void CheckReportPath(const std::string& ReportPath, const std::vector<TRunFiles>& Runs) {
    const TPlaces Report = PlacesOfName(ReportPath);
    for (const TRunFiles& Run : Runs) {
        if (Meet(PlacesOfInput(Run.Input), Report)) {
            throw Exception(CannotCreateMessage(
                ReportPath,
                "it is the input file" + Shown(Run.Input, ", read from standard input")));
        }
        if (!Run.Output.empty() && Meet(PlacesOfOutput(Run.Output), Report)) {
            throw Exception(CannotCreateMessage(
                ReportPath,
                "it is the output file" + Shown(Run.Output, ", written to standard output")));
        }
    }
}
