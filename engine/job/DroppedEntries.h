// The entries that a run dropped after reading their names, with how far
// their data can run in the input: what a partial salvage can give back,
// and what the run counts when it only says so. Built from the reports
// alone; nothing is decoded here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "salvage/FileInfo.h"

struct TDroppedEntry {
    TFileInfo Info;
    TVerdictReason Reason = TVerdictReason::Sound;
    // The data lies in [Info.DataOffset(), DataEnd) of the input at most: to
    // its recorded end, cut by the end of the input; for sizes that are not
    // known, to the next local header found or the end of the input.
    uint64_t DataEnd = 0;
    // Whether the recorded sizes can be taken for the data's (the drop was
    // for something else: the data is cut short, damaged or fails its CRC).
    bool SizesKnown = false;

    uint64_t DataLength() const { return DataEnd - Info.DataOffset(); }
};

// What a run's dropped entries held, once it is complete.
struct TDroppedSummary {
    size_t Entries = 0;         // dropped entries whose data the input holds
    uint64_t BytesPresent = 0;  // bytes of that data
    // With a partial salvage: the entries given back, by their local
    // header's offset in the input, and the bytes of each.
    struct TGivenBack {
        uint64_t LocalHeaderOffset = 0;
        uint64_t Bytes = 0;
        std::string Name;      // the name's bytes as the archive holds them
        bool Bounded = false;  // stopped at the most its bytes present decode to
    };
    std::vector<TGivenBack> GivenBack;
};

class TDroppedEntries {
  public:
    // Every report of the run, in the order of the headers; InputSize is the
    // input's.
    void Add(const TEntryReport& Report, uint64_t InputSize);

    // The entries with data, in the order of their headers.
    std::vector<TDroppedEntry> Entries() const;
    // The bytes of those entries' data that the input holds.
    uint64_t BytesPresent() const;

  private:
    std::vector<TDroppedEntry> FEntries;
    std::vector<size_t> FOpen;  // the entries whose data waits for the next header
};
