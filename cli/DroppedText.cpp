/*
 * Builds the lines about dropped entries as plain strings and prints nothing itself: the hint
 * carries its own line break, while the given-back line is returned without one.
 */
#include "DroppedText.h"

std::string DroppedDataHint(const TDroppedSummary& Dropped) {
    if (Dropped.Entries == 0) {
        return {};
    }
    // One entry changes three words together: "entry holds", "its" and "it" in place of "entries
    // hold", "their" and "them".
    const bool One = Dropped.Entries == 1;
    return "arcmend: " + std::to_string(Dropped.Entries) +
           (One ? " corrupted entry holds " : " corrupted entries hold ") +
           std::to_string(Dropped.BytesPresent) + " bytes of " + (One ? "its" : "their") +
           " data; --partial gives back what can be read of " + (One ? "it" : "them") + "\n";
}

std::string GivenBackLine(const std::string& Name, const TDroppedSummary::TGivenBack& Entry,
                          const std::string& Archive) {
    std::string Line =
        Name + "\t given back: " + std::to_string(Entry.Bytes) + " bytes in " + Archive;
    if (Entry.Bounded) {
        const TVerdictText Text = VerdictText(TVerdictReason::ExpandsTooFar);
        Line += std::string(" (") + Text.Code + ": " + Text.Sentence + ")";
    }
    return Line;
}
