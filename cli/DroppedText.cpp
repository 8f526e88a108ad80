#include "DroppedText.h"

std::string DroppedDataHint(const TDroppedSummary& Dropped) {
    if (Dropped.Entries == 0) {
        return {};
    }
    const bool One = Dropped.Entries == 1;
    return "arcmend: " + std::to_string(Dropped.Entries) +
           (One ? " corrupted entry holds " : " corrupted entries hold ") +
           std::to_string(Dropped.BytesPresent) + " bytes of " + (One ? "its" : "their") +
           " data; --partial gives back what can be read of " + (One ? "it" : "them") + "\n";
}
