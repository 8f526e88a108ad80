/*
 * Turns a run's names, volume states and counts into lines of text, returned without line ends and
 * not printed here. No state is kept between calls. Volume lines are built first and handed to
 * OpeningLines as ready text, while ClosingLines takes its last line from SummaryLine.
 */
#include "job/Transcript.h"

std::vector<std::string> OpeningLines(const std::string& InputPath,
                                      const std::optional<std::string>& OutputPath,
                                      const std::vector<std::string>& Volumes) {
    std::vector<std::string> Lines{"Broken File: " + InputPath};
    Lines.insert(Lines.end(), Volumes.begin(), Volumes.end());
    // Without an output path this line is left out, but the blank line that ends the block still
    // follows.
    if (OutputPath) {
        Lines.push_back("Fixed File: " + *OutputPath);
    }
    Lines.emplace_back();
    return Lines;
}

std::vector<std::string> VolumeLines(const TVolumeSet& Set, bool Sizes) {
    std::vector<std::string> Lines;
    if (!Set.Joined()) {
        return Lines;
    }
    for (size_t I = 0; I < Set.Volumes.size(); ++I) {
        const TVolume& Volume = Set.Volumes[I];
        // A missing volume is reported as missing whatever Readable says; either way its size and
        // cut are not looked at.
        if (!Volume.Present || !Volume.Readable) {
            Lines.push_back(Volume.Path + (Volume.Present ? " cannot be read" : " is missing") +
                            ": the entries in it are lost");
            continue;
        }
        Lines.push_back("Volume: " + Volume.Path +
                        (Sizes ? " (" + std::to_string(Volume.Size) + " bytes)" : ""));
        // A cut volume gets two lines, its "Volume:" line and then this one.
        if (Set.Cut(I)) {
            Lines.push_back(Volume.Path + " is cut short: the entries past its end are lost");
        }
    }
    return Lines;
}

std::string EntryLine(const std::string& Filename, bool FileInfoIsOK) {
    return (Filename.empty() ? std::string(EmptyNameText) : Filename) +
           (FileInfoIsOK ? "\t seems to be OK" : "\t is corrupted");
}

std::string GivenBackLine(const std::string& Name, const TDroppedSummary::TGivenBack& Entry,
                          const std::string& Archive) {
    std::string Line =
        Name + "\t given back: " + std::to_string(Entry.Bytes) + " bytes in " + Archive;
    // The notes are independent, so one entry can carry several, in this order.
    if (Entry.Bounded) {
        const TVerdictText Text = VerdictText(TVerdictReason::ExpandsTooFar);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence + ")";
    }
    if (Entry.LocalHeaderLost) {
        const TVerdictText Text = VerdictText(TVerdictReason::LocalHeaderLost);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence + ")";
    }
    // One range with 500 known bytes, not verified, adds " (500 known bytes in 1 piece,
    // unverified)".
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

// Nothing is divided, so zero counts simply give "0 out of 0 files were OK".
std::string SummaryLine(int64_t OkCount, int64_t FileCount) {
    return std::to_string(OkCount) + " out of " + std::to_string(FileCount) + " files were OK";
}
