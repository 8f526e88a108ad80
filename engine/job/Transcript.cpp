#include "job/Transcript.h"

std::vector<std::string> OpeningLines(const std::string& InputPath,
                                      const std::optional<std::string>& OutputPath) {
    if (!OutputPath) {
        return {"Broken File: " + InputPath, ""};
    }
    return {"Broken File: " + InputPath, "Fixed File: " + *OutputPath, ""};
}

std::string EntryLine(const std::string& Filename, bool FileInfoIsOK) {
    return (Filename.empty() ? std::string(EmptyNameText) : Filename) +
           (FileInfoIsOK ? "\t seems to be OK" : "\t is corrupted");
}

std::string GivenBackLine(const std::string& Name, const TDroppedSummary::TGivenBack& Entry,
                          const std::string& Archive) {
    std::string Line =
        Name + "\t given back: " + std::to_string(Entry.Bytes) + " bytes in " + Archive;
    if (Entry.Bounded) {
        const TVerdictText Text = VerdictText(TVerdictReason::ExpandsTooFar);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence + ")";
    }
    if (Entry.Pieces.Resynced()) {
        const size_t Pieces = Entry.Pieces.Ranges.size();
        Line += " (" + std::to_string(Entry.Pieces.KnownBytes()) + " known bytes in " +
                std::to_string(Pieces) + (Pieces == 1 ? " piece, " : " pieces, ") +
                (Entry.Pieces.Verified ? "verified)" : "unverified)");
    }
    return Line;
}

std::array<std::string, 2> ClosingLines(int64_t OkCount, int64_t FileCount) {
    return {"", SummaryLine(OkCount, FileCount)};
}

std::string SummaryLine(int64_t OkCount, int64_t FileCount) {
    return std::to_string(OkCount) + " out of " + std::to_string(FileCount) + " files were OK";
}
