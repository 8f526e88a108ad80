// A check of the kept entries' data that runs between the scan and the
// rebuild (verification). The engine knows nothing of how the data is
// checked: it hands over where each kept entry lies and what its headers say,
// and drops the entries whose verdict is not a kept one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "salvage/VerdictReason.h"

// A verdict with the details that its reason alone does not say (a
// decoder's message, the method number).
struct TEntryVerdict {
    TVerdictReason Reason = TVerdictReason::Sound;
    std::string Detail;
};

// Where a kept entry's parts lie in the input, and what its headers say of
// its data.
struct TEntryExtent {
    uint64_t LocalHeaderOffset = 0;
    uint64_t ExtraOffset = 0;  // the local extra field
    uint16_t ExtraLength = 0;
    uint64_t DataOffset = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc32 = 0;
    uint16_t Method = 0;
    uint16_t Flags = 0;
};

class TEntryChecker {
  public:
    virtual ~TEntryChecker() = default;
    // One verdict per entry, in the order given. Buffer holds the whole input.
    virtual std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                             const std::vector<TEntryExtent>& Entries) = 0;
};
